#include "core/internal/file_rewrite.h"
#include "core/internal/key_value.h"
#include "core/internal/raii.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"

#include <cstring>

namespace {
constexpr size_t kSectionLineMax = 1024; // with its terminator
}

extern "C" int VLIBCFileEnumSection(const char *path, STR_LIST **plist)
{
    if (!path || !plist || !*plist) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    vx::UniqueFile fp(fopen(path, "re"));
    if (!fp) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }

    vx::UniqueMalloc<char> line;
    size_t cap = 0;
    ssize_t n;
    while ((n = vx::ReadLine(line.addr(), &cap, fp.get())) > 0) {
        if (!vx::LineIsSection(line.get(), static_cast<size_t>(n)))
            continue;
        if (static_cast<size_t>(n) >= kSectionLineMax) {
            VLIBC_ERR_SET(ERR_VALUE_TOO_LONG);
            return -1;
        }
        // The text between the opening '[' and the last ']', as it is:
        // only white space follows that ']', so the line needs no trimming.
        // A NUL inside the line ends the search for it.
        char *close = strrchr(line.get(), ']');
        if (!close)
            continue;
        *close = '\0';
        if (VLIBCListAppend(plist, line.get() + 1) < 0)
            return -1;
    }
    // A read failure would leave sections out of a list reported complete.
    if (int code = vx::ReadFailed(fp.get(), ERR_READ_FAILED)) {
        VLIBC_ERR_SET(code);
        return -1;
    }
    return (*plist)->count;
}
