// The lines of a text file as string list items.
#include "core/internal/raii.h"
#include "vlibc/error.h"
#include "vlibc/listing.h"

#include <cstdio>

extern "C" int VLIBCFileReadLines(const char *path, STR_LIST **plist)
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
    // Up to 1023 bytes per item; a longer line is split over several.
    char buf[1024];
    while (fgets(buf, sizeof buf, fp.get())) {
        if (VLIBCListAppend(plist, buf) < 0)
            return -1;
    }
    if (ferror(fp.get())) {
        VLIBC_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    return 0;
}
