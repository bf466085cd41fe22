#include "core/internal/key_value.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

#include <climits>
#include <cstdint>
#include <cstring>

extern "C" int VLIBCStringTrimSpace(char *src, char *dst)
{
    if (!src) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    size_t srclen = strlen(src);
    auto s = reinterpret_cast<uintptr_t>(src);
    auto d = reinterpret_cast<uintptr_t>(dst);
    if (dst && d > s && d <= s + srclen) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (!dst)
        dst = src;

    const char *b = src;
    const char *e = src + srclen;
    vx::TrimBounds(&b, &e);
    size_t n = static_cast<size_t>(e - b);
    if (n > INT_MAX) {
        VLIBC_ERR_SET(ERR_VALUE_TOO_LONG);
        return -1;
    }
    // The kept text lies at or after src; dst is src, before it, or outside
    // it, so a forward move never overwrites bytes still to be read.
    memmove(dst, b, n);
    dst[n] = '\0';
    return static_cast<int>(n);
}

extern "C" char *VLIBCStringSep(char **pstr, const char *delims)
{
    if (!pstr || !*pstr || !delims)
        return nullptr;
    char *tok;
    while ((tok = strsep(pstr, delims)) != nullptr) {
        if (*tok != '\0')
            return tok;
    }
    return nullptr;
}
