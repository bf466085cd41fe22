// The names of the valid services.
#include "core/internal/raii.h"
#include "vexo/service.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

#include <cstring>

extern "C" int VEXOServiceEnum(STR_LIST **plist)
{
    // The caller's list must already exist; names are appended behind what it holds.
    if (!plist || !*plist) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    STR_LIST *paths = VLIBCListAlloc(512);
    if (!paths)
        return -1;
    vx::ScopeExit freePaths([&] { VLIBCListFree(paths); });
    // A failed enumeration leaves the caller's list untouched.
    if (VEXOServicecfgEnum(&paths) != 0)
        return -1;

    for (int i = 0; i < paths->count; ++i) {
        const char *path = VLIBCListGet(paths, i);
        if (!path)
            continue;
        const char *slash = strrchr(path, '/');
        const char *file = slash ? slash + 1 : path;
        // The file name without ".cfg"; a file name fits 255 bytes.
        char name[256];
        size_t len = strlen(file);
        // The last four bytes are dropped without checking them: "ssh.cfg" (7 bytes) gives "ssh".
        // Shorter or overlong names are skipped.
        if (len < 4 || len >= sizeof(name))
            continue;
        memcpy(name, file, len - 4);
        name[len - 4] = '\0';
        (void)VLIBCListAppend(plist, name);
    }
    // 0 even when names were skipped.
    return 0;
}
