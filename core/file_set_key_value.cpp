#include "core/internal/file_rewrite.h"
#include "core/internal/key_value.h"
#include "core/internal/raii.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kDefaultFormat = "%s=%s\n";

// A line format takes exactly two string conversions (key, then value);
// "%%" is the only other conversion allowed.
bool FormatIsValid(const char *fmt)
{
    int strings = 0;
    for (const char *p = fmt; *p; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == 's')
            strings++;
        else if (*p != '%')
            return false;
    }
    return strings == 2;
}

// A key that Set could write but never find again is refused: empty, with
// a '=' (it would set another key), a line end, a comment mark in front,
// or blanks or enclosing quotes that reading trims away.
bool KeyIsWritable(const char *key)
{
    size_t n = strlen(key);
    if (n == 0 || strpbrk(key, "=\n\r") || key[0] == '#' || key[0] == ';')
        return false;
    const char *b = key;
    const char *e = key + n;
    vx::TrimBounds(&b, &e);
    return b == key && e == key + n;
}

// Writes fmt with key (keylen bytes, not terminated) and value filled in.
[[nodiscard]] bool WritePair(FILE *fp, const char *fmt, const char *key, size_t keylen,
                             const char *value)
{
    int arg = 0;
    const char *run = fmt;
    for (const char *p = fmt; *p; p++) {
        if (*p != '%')
            continue;
        if (!vx::WriteAll(fp, run, static_cast<size_t>(p - run)))
            return false;
        p++;
        bool ok = *p == '%'           ? vx::WriteAll(fp, "%", 1)
                  : arg++ == 0 ? vx::WriteAll(fp, key, keylen)
                               : vx::WriteAll(fp, value, strlen(value));
        if (!ok)
            return false;
        run = p + 1;
    }
    return vx::WriteAll(fp, run, strlen(run));
}

enum class Created { kOk, kExists, kFailed };

// Creates the missing file with the pair alone: mode 0666 less the umask,
// owned by the process. A symbolic link at path is never followed, and an
// existing file is never opened here (kExists: someone made it meanwhile).
// On failure the half-written file is removed again.
Created CreateWithPair(const char *path, const char *key, const char *value, const char *fmt)
{
    vx::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        if (errno == EEXIST)
            return Created::kExists;
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return Created::kFailed;
    }
    struct stat made {};
    bool haveStat = fstat(fd.get(), &made) == 0;
    auto removeMade = [&] {
        struct stat now {};
        if (haveStat && lstat(path, &now) == 0 && now.st_dev == made.st_dev &&
            now.st_ino == made.st_ino)
            unlink(path);
    };

    // Making the stream is part of opening the new file.
    vx::UniqueFile fp(fdopen(fd.get(), "w"));
    if (!fp) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        removeMade();
        return Created::kFailed;
    }
    fd.release();
    if (!WritePair(fp.get(), fmt, key, strlen(key), value) || fflush(fp.get()) != 0 ||
        fsync(fileno(fp.get())) != 0 || fclose(fp.release()) != 0) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        removeMade();
        return Created::kFailed;
    }
    return Created::kOk;
}

// The key text a rewritten line keeps: the line from its start to the end
// of its key piece, blanks, quotes and leading '=' included, without the
// line end when the line holds the key alone.
size_t KeptKeyLength(const char *line, const vx::KeyPiece &kp)
{
    const char *e = kp.end;
    if (*e != '=') {
        if (e > line && e[-1] == '\n')
            e--;
        if (e > line && e[-1] == '\r')
            e--;
    }
    return static_cast<size_t>(e - line);
}

// Copies the old file (when there is one) to the new one with the pair set:
// the first line with the key takes the new value, later ones go, and a key
// not found is appended. Then commits. 1, or -1 with the record set.
int RewriteWithPair(vx::FileRewrite &rw, const char *key, const char *value, const char *fmt)
{
    FILE *in = rw.in();
    vx::UniqueMalloc<char> line;
    size_t cap = 0;
    ssize_t n;
    bool matched = false;
    bool empty = true;
    bool endsWithNewline = true;
    while (in && (n = vx::ReadLine(line.addr(), &cap, in)) > 0) {
        const char *l = line.get();
        empty = false;
        endsWithNewline = l[n - 1] == '\n';
        vx::KeyPiece kp;
        if (vx::LineMatchesKey(l, key, &kp)) {
            // The first line with the key takes the new value; later ones go.
            if (!matched && !WritePair(rw.out(), fmt, l, KeptKeyLength(l, kp), value)) {
                VLIBC_ERR_SET(ERR_WRITE_FAILED);
                return -1;
            }
            matched = true;
            continue;
        }
        if (!vx::WriteAll(rw.out(), l, static_cast<size_t>(n))) {
            VLIBC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
    }
    if (in) {
        if (int code = vx::ReadFailed(in, ERR_WRITE_FAILED)) {
            VLIBC_ERR_SET(code);
            return -1;
        }
    }

    if (!matched) {
        bool ok = (empty || endsWithNewline || vx::WriteAll(rw.out(), "\n", 1)) &&
                  WritePair(rw.out(), fmt, key, strlen(key), value);
        if (!ok) {
            VLIBC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
    }
    if (!rw.Commit()) {
        VLIBC_ERR_SET(rw.failure());
        return -1;
    }
    return 1;
}

// The line format to write with (the default for a null one), or null with
// the error recorded when an argument is refused.
const char *CheckedFormat(const char *path, const char *key, const char *value, const char *fmt)
{
    if (!fmt)
        fmt = kDefaultFormat;
    if (path && key && value && KeyIsWritable(key) && !strpbrk(value, "\n\r") &&
        FormatIsValid(fmt))
        return fmt;
    VLIBC_ERR_SET(ERR_BAD_PARAMETER);
    return nullptr;
}

} // namespace

extern "C" int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value,
                                    const char *fmt)
{
    fmt = CheckedFormat(path, key, value, fmt);
    if (!fmt)
        return -1;

    vx::FileRewrite rw;
    for (int attempt = 0;; attempt++) {
        vx::FileRewrite::Opened opened = rw.Open(path);
        if (opened == vx::FileRewrite::Opened::kOk)
            break;
        if (opened == vx::FileRewrite::Opened::kFailed) {
            VLIBC_ERR_SET(rw.failure());
            return -1;
        }
        Created created = CreateWithPair(path, key, value, fmt);
        if (created == Created::kOk)
            return 1;
        if (created == Created::kFailed)
            return -1;
        // The file appeared between the two opens: read it this time. A
        // link whose target is missing lands here twice and is refused.
        if (attempt > 0) {
            VLIBC_ERR_SET(ERR_OPEN_FAILED);
            return -1;
        }
    }

    return RewriteWithPair(rw, key, value, fmt);
}

int vx::FileSetKeyValueNoFollow(const char *path, const char *key, const char *value,
                                const char *fmt)
{
    fmt = CheckedFormat(path, key, value, fmt);
    if (!fmt)
        return -1;
    vx::FileRewrite rw;
    if (rw.OpenNoFollow(path) != vx::FileRewrite::Opened::kOk) {
        VLIBC_ERR_SET(rw.failure());
        return -1;
    }
    return RewriteWithPair(rw, key, value, fmt);
}
