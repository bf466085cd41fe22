#include "core/internal/file_rewrite.h"
#include "core/internal/key_value.h"
#include "core/internal/raii.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// The key's value from the open file fp, as VLIBCFileGetKeyValue gives it.
int GetFrom(const vx::UniqueFile &fp, const char *key, char *buf, int size, int flags)
{
    // The deciding line: the first with the key, or with FILE_GET_LAST_MATCH
    // the last one. Its value (NULL when it has none) is what the call
    // returns; in last-match mode its buffer is kept aside while reading on.
    vx::UniqueMalloc<char> line;
    vx::UniqueMalloc<char> decided;
    size_t cap = 0;
    const char *value = nullptr;
    size_t len = 0;
    bool last = (flags & FILE_GET_LAST_MATCH) != 0;
    bool stopped = false;
    while (vx::ReadLine(line.addr(), &cap, fp.get()) > 0) {
        if (!vx::LineMatchesKey(line.get(), key))
            continue;
        // The value is the rest after the '=' that ends the key piece, up to
        // the newline, trimmed; nothing there means no value.
        char *p = line.get();
        VLIBCStringSep(&p, "=");
        char *v = VLIBCStringSep(&p, "\n");
        if (v) {
            const char *b = v;
            const char *e = v + strlen(v);
            vx::TrimBounds(&b, &e);
            len = static_cast<size_t>(e - b);
            v = const_cast<char *>(b);
        }
        value = v;
        if (!last) {
            stopped = true;
            break;
        }
        decided.reset(line.release());
        cap = 0;
    }
    // A read failure in the middle must not pass for an absent key.
    if (!stopped) {
        if (int code = vx::ReadFailed(fp.get(), ERR_READ_FAILED)) {
            VLIBC_ERR_SET(code);
            return -1;
        }
    }

    if (!value) {
        VLIBC_ERR_SET(ERR_NOT_FOUND);
        return 0;
    }
    if (len >= static_cast<size_t>(INT_MAX) || (buf && static_cast<int>(len) + 1 > size)) {
        VLIBC_ERR_SET(ERR_VALUE_TOO_LONG);
        return -1;
    }
    if (buf) {
        memcpy(buf, value, len);
        buf[len] = '\0';
    }
    return static_cast<int>(len) + 1;
}

bool ArgumentsValid(const char *path, const char *key, const char *buf, int size, int flags)
{
    return flags >= 0 && path && key && (buf || size == 0);
}

} // namespace

extern "C" int VLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size,
                                    int flags)
{
    if (!ArgumentsValid(path, key, buf, size, flags)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    vx::UniqueFile fp(fopen(path, "re"));
    if (!fp) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    return GetFrom(fp, key, buf, size, flags);
}

int vx::FileGetKeyValueNoFollow(const char *path, const char *key, char *buf, int size,
                                int flags)
{
    if (!ArgumentsValid(path, key, buf, size, flags)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    vx::UniqueFd fd = vx::OpenRegularNoFollow(path);
    vx::UniqueFile fp(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!fp) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    fd.release();
    return GetFrom(fp, key, buf, size, flags);
}
