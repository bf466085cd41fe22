// The first half of every case-insensitive step: UTF-8 text converted to
// UTF-16 and upper-cased (full case mapping, root locale).
#pragma once

#include "core/internal/raii.h"
#include "vlibc/error.h"
#include "vlibc/unicode.h"

#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>

namespace vx {

// Upper-cases the UTF-8 text into *upper, whose first *length units are the
// result (not always NUL-terminated). 0 on success; otherwise the code for
// the caller to record in its own name, or -1 when the upper-casing has
// recorded its failure already.
[[nodiscard]] inline int Utf8ToUpperUtf16(const char *text, UniqueMalloc<UChar> *upper,
                                          int32_t *length)
{
    size_t n = strlen(text);
    if (n > (INT32_MAX - 1) / 2)
        return ERR_OUT_OF_MEMORY;
    auto capacity = static_cast<int32_t>(2 * n + 1);
    UniqueMalloc<UChar> utf16;
    if (!utf16.allocate(static_cast<size_t>(capacity)))
        return ERR_OUT_OF_MEMORY;
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8(utf16.get(), capacity, &units, text, -1, &status);
    if (U_FAILURE(status))
        return ERR_CONVERSION_FAILED;

    // units <= n, so this cannot overflow.
    int32_t upperCapacity = 2 * units + 1;
    if (!upper->allocate(static_cast<size_t>(upperCapacity)))
        return ERR_OUT_OF_MEMORY;
    int result = VLIBCUnicodeUtf16strUpper(utf16.get(), upper->addr(), upperCapacity);
    if (result < 0)
        return -1;
    *length = result;
    return 0;
}

} // namespace vx
