// Full upper-casing of UTF-16 text with the root locale, into a heap block
// that is grown once when the result does not fit.
#include "vlibc/error.h"
#include "vlibc/unicode.h"

#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>

extern "C" int VLIBCUnicodeUtf16strUpper(const UChar *src, UChar **pdst, int capacity)
{
    if (!pdst || !*pdst || capacity <= 0 || !src) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }

    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strToUpper(*pdst, capacity, src, -1, "", &status);
    if (U_SUCCESS(status))
        return length; // a result that fills the block has no terminator
    if (status != U_BUFFER_OVERFLOW_ERROR || length < capacity) {
        VLIBC_ERR_SET(ERR_CONVERSION_FAILED);
        return -1;
    }

    // Grow to the exact size ICU asks for, with room for the terminator.
    if (length >= INT32_MAX) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    size_t units = static_cast<size_t>(length) + 1;
    auto *grown = static_cast<UChar *>(realloc(*pdst, units * sizeof(UChar)));
    if (!grown) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    *pdst = grown;

    status = U_ZERO_ERROR;
    length = u_strToUpper(*pdst, static_cast<int32_t>(units), src, -1, "", &status);
    if (U_FAILURE(status)) {
        VLIBC_ERR_SET(ERR_CONVERSION_FAILED);
        return -1;
    }
    return length;
}
