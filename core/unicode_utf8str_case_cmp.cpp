// Case-insensitive comparison of two UTF-8 strings: both are upper-cased
// (full case mapping, root locale) and ordered by the root collator.
#include "core/internal/raii.h"
#include "vlibc/error.h"
#include "vlibc/unicode.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>

namespace {

// Converts the UTF-8 text to UTF-16 and upper-cases it into *upper, whose
// first *length units are the result (not always NUL-terminated).
[[nodiscard]] bool Utf8ToUpperUtf16(const char *text, vx::UniqueMalloc<UChar> *utf16,
                                    vx::UniqueMalloc<UChar> *upper, int32_t *length)
{
    size_t n = strlen(text);
    if (n > (INT32_MAX - 1) / 2) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return false;
    }
    auto capacity = static_cast<int32_t>(2 * n + 1);
    if (!utf16->allocate(static_cast<size_t>(capacity))) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8(utf16->get(), capacity, &units, text, -1, &status);
    if (U_FAILURE(status)) {
        VLIBC_ERR_SET(ERR_CONVERSION_FAILED);
        return false;
    }

    // units <= n, so this cannot overflow.
    int32_t upperCapacity = 2 * units + 1;
    if (!upper->allocate(static_cast<size_t>(upperCapacity))) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return false;
    }
    int result = VLIBCUnicodeUtf16strUpper(utf16->get(), upper->addr(), upperCapacity);
    if (result < 0)
        return false;
    *length = result;
    return true;
}

} // namespace

extern "C" int VLIBCUnicodeUtf8strCaseCmp(const char *a, const char *b)
{
    if (!a || !b) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -2;
    }
    UCollator *collator = VLIBCUnicodeOpenCollator();
    if (!collator)
        return -2;

    vx::UniqueMalloc<UChar> utf16A, upperA, utf16B, upperB;
    int32_t lengthA = 0, lengthB = 0;
    if (!Utf8ToUpperUtf16(a, &utf16A, &upperA, &lengthA) ||
        !Utf8ToUpperUtf16(b, &utf16B, &upperB, &lengthB))
        return -2;

    // The lengths tell where each result ends: one that filled its block
    // exactly has no terminator.
    return static_cast<int>(ucol_strcoll(collator, upperA.get(), lengthA, upperB.get(), lengthB));
}
