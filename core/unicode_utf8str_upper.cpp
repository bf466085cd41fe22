// Full upper-casing of a UTF-8 string (root locale) into the caller's
// buffer, snprintf-like: the result's length is returned whether or not it
// fit.
#include "core/internal/raii.h"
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
    if (src[0] == '\0') {
        if (size > 0)
            dst[0] = '\0';
        return 0;
    }

    size_t n = strlen(src);
    if (n > (INT32_MAX - 1) / 2) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    auto capacity = static_cast<int32_t>(2 * n + 1);
    vx::UniqueMalloc<UChar> utf16;
    if (!utf16.allocate(static_cast<size_t>(capacity))) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8(utf16.get(), capacity, &units, src, -1, &status);
    if (U_FAILURE(status)) {
        VLIBC_ERR_SET(ERR_CONVERSION_FAILED);
        return -1;
    }

    // units <= n, so this cannot overflow.
    int32_t upperCapacity = 2 * units + 1;
    vx::UniqueMalloc<UChar> upper;
    if (!upper.allocate(static_cast<size_t>(upperCapacity))) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    int upperLength = VLIBCUnicodeUtf16strUpper(utf16.get(), upper.addr(), upperCapacity);
    if (upperLength < 0)
        return -1;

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
    status = U_ZERO_ERROR;
    int32_t bytes = 0;
    u_strToUTF8(out.get(), outCapacity, &bytes, upper.get(), upperLength, &status);
    if (U_FAILURE(status)) {
        VLIBC_ERR_SET(ERR_CONVERSION_FAILED);
        return -1;
    }

    if (size > 0) {
        if (bytes < size)
            memcpy(dst, out.get(), static_cast<size_t>(bytes) + 1);
        else
            dst[0] = '\0';
    }
    return bytes;
}
