/*
 * Replaces every occurrence of a substring in a file through a FileRewrite, committing only when
 * at least one replacement was made. Returns the count, 0 with ERR_NOT_FOUND, or -1 with the error
 * record set.
 */
#include "core/internal/file_rewrite.h"
#include "core/internal/raii.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

#include <climits>
#include <cstring>

extern "C" int VLIBCFileReplaceSubStr(const char *path, const char *old_str, const char *new_str)
{
    // An empty old_str would match at every position without moving p forward, so the loop would
    // never end.
    if (!path || !old_str || !new_str || *old_str == '\0') {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    vx::FileRewrite rw;
    switch (rw.Open(path)) {
    case vx::FileRewrite::Opened::kOk:
        break;
    case vx::FileRewrite::Opened::kMissing:
        VLIBC_ERR_SET(ERR_OPEN_FAILED); // nothing is created
        return -1;
    case vx::FileRewrite::Opened::kFailed:
        VLIBC_ERR_SET(rw.failure());
        return -1;
    }

    size_t oldlen = strlen(old_str);
    size_t newlen = strlen(new_str);
    // Counted in long long so that more than INT_MAX replacements are caught rather than
    // overflowing the int result.
    long long count = 0;
    vx::UniqueMalloc<char> line;
    size_t cap = 0;
    ssize_t n;
    while ((n = vx::ReadLine(line.addr(), &cap, rw.in())) > 0) {
        // Occurrences within the line, left to right, never overlapping and
        // never inside the inserted text.
        const char *p = line.get();
        // The end comes from ReadLine's length, not strlen, so a NUL inside the line does not cut
        // the search short.
        const char *end = p + n;
        const char *hit;
        while ((hit = static_cast<const char *>(
                    memmem(p, static_cast<size_t>(end - p), old_str, oldlen))) != nullptr) {
            if (!vx::WriteAll(rw.out(), p, static_cast<size_t>(hit - p)) ||
                !vx::WriteAll(rw.out(), new_str, newlen)) {
                VLIBC_ERR_SET(ERR_WRITE_FAILED);
                return -1;
            }
            count++;
            // Resuming past the match keeps new_str from being searched: with old "aa" and new
            // "a", "aaaa" becomes "aa", count 2.
            p = hit + oldlen;
        }
        if (!vx::WriteAll(rw.out(), p, static_cast<size_t>(end - p))) {
            VLIBC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
    }
    // A read failure is a failure even before the first replacement: the
    // file may hold occurrences that were never seen.
    if (int code = vx::ReadFailed(rw.in(), ERR_READ_FAILED)) {
        VLIBC_ERR_SET(code);
        return -1;
    }
    if (count == 0) {
        VLIBC_ERR_SET(ERR_NOT_FOUND);
        return 0;
    }
    if (count > INT_MAX) {
        VLIBC_ERR_SET(ERR_OUT_OF_RANGE);
        return -1;
    }
    if (!rw.Commit()) {
        VLIBC_ERR_SET(rw.failure());
        return -1;
    }
    return static_cast<int>(count);
}
