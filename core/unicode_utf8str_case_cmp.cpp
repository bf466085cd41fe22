// Case-insensitive comparison of two UTF-8 strings: both are upper-cased
// (full case mapping, root locale) and ordered by the root collator.
#include "core/internal/raii.h"
#include "core/internal/unicode_upper.h"
#include "vlibc/error.h"
#include "vlibc/unicode.h"

#include <unicode/ucol.h>

#include <cstdint>

extern "C" int VLIBCUnicodeUtf8strCaseCmp(const char *a, const char *b)
{
    if (!a || !b) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -2;
    }
    UCollator *collator = VLIBCUnicodeOpenCollator();
    if (!collator)
        return -2;

    // A failure is recorded here, unless the upper-casing recorded it.
    auto upperCase = [](const char *text, vx::UniqueMalloc<UChar> *upper, int32_t *length) {
        int code = vx::Utf8ToUpperUtf16(text, upper, length);
        if (code > 0)
            VLIBC_ERR_SET(code);
        return code == 0;
    };
    vx::UniqueMalloc<UChar> upperA, upperB;
    int32_t lengthA = 0, lengthB = 0;
    if (!upperCase(a, &upperA, &lengthA) || !upperCase(b, &upperB, &lengthB))
        return -2;

    // The lengths tell where each result ends: one that filled its block
    // exactly has no terminator.
    return static_cast<int>(ucol_strcoll(collator, upperA.get(), lengthA, upperB.get(), lengthB));
}
