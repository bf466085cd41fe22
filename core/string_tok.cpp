// The tokens of a string as string list items.
#include "core/internal/raii.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/listing.h"

#include <cstring>

extern "C" int VLIBCStringTok(const char *str, const char *delims, STR_LIST **plist)
{
    if (!delims || !plist || !str || !*plist) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // Splitting a copy leaves str unchanged, since strsep writes NULs into the text it walks.
    vx::UniqueMalloc<char> copy(strdup(str));
    if (!copy) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    char *rest = copy.get();
    int count = 0;
    // Empty tokens are skipped, so "a,,b" with delimiter "," appends two items.
    while (char *token = VLIBCStringSep(&rest, delims)) {
        // Items appended before a failure stay in the list.
        if (VLIBCListAppend(plist, token) < 0)
            return -1;
        ++count;
    }
    return count;
}
