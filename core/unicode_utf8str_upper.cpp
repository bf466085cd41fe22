// Full upper-casing of a UTF-8 string (root locale) into the caller's
// buffer, snprintf-like: the result's length is returned whether or not it
// fit.
#include "core/internal/raii.h"
#include "core/internal/unicode_upper.h"
#include "vlibc/error.h"
#include "vlibc/unicode.h"

#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>

extern "C" int VLIBCUnicodeUtf8strUpper(const char *src, char *dst, int size)
{
    if (!src || size < 0 || (size > 0 && !dst)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // An empty source yields an empty result without converting; dst is written only when it has
    // room.
    if (src[0] == '\0') {
        if (size > 0)
            dst[0] = '\0';
        return 0;
    }

    vx::UniqueMalloc<UChar> upper;
    int32_t upperLength = 0;
    // Any nonzero code fails the call; only a positive code is recorded here.
    if (int code = vx::Utf8ToUpperUtf16(src, &upper, &upperLength)) {
        if (code > 0)
            VLIBC_ERR_SET(code);
        return -1;
    }

    // Keeps 6 * upperLength + 1 within int32; for example, 10 units give a 61-byte buffer.
    if (upperLength > (INT32_MAX - 1) / 6) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    auto outCapacity = static_cast<int32_t>(6 * upperLength + 1);
    vx::UniqueMalloc<char> out;
    if (!out.allocate(static_cast<size_t>(outCapacity))) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t bytes = 0;
    u_strToUTF8(out.get(), outCapacity, &bytes, upper.get(), upperLength, &status);
    if (U_FAILURE(status)) {
        VLIBC_ERR_SET(ERR_CONVERSION_FAILED);
        return -1;
    }

    // Copies only when the result and its NUL fit, so 5 bytes need size 6; otherwise dst becomes
    // empty, and the full length is still returned.
    if (size > 0) {
        if (bytes < size)
            memcpy(dst, out.get(), static_cast<size_t>(bytes) + 1);
        else
            dst[0] = '\0';
    }
    return bytes;
}
