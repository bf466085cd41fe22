// The valid service definitions; invalid ones are moved aside.
#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "core/internal/formatted.h"
#include "sysinfo/internal/servicecfg.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"
#include "vlibc/list.h"
#include "vlibc/listing.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Invalid definitions are moved here and keep their file names.
constexpr const char kErrorDir[] = "/usr/vexo/etc/vexoservice.d/error";

bool HasCfgSuffix(const char *name)
{
    size_t len = strlen(name);
    // A length of exactly 4 counts, so ".cfg" alone matches: that is the service with the empty
    // name.
    return len >= 4 && strcmp(name + len - 4, ".cfg") == 0;
}

// Moves an invalid definition into the "error" directory; failures are
// logged and the enumeration goes on.
void MoveAside(const char *path, const char *name)
{
    // mkdir also fails, and logs, when the directory already exists; the rename is tried
    // regardless.
    if (mkdir(kErrorDir, 0755) != 0)
        VLOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%m", kErrorDir, errno);
    char dest[vx::kServicecfgPathSize];
    if (!vx::Formatted(snprintf(dest, sizeof(dest), "%s/%s", kErrorDir, name), sizeof(dest))) {
        errno = ENAMETOOLONG;
        VLOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", path, dest, errno);
        return;
    }
    if (rename(path, dest) != 0)
        VLOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", path, dest, errno);
}

} // namespace

// Appends the full path of each valid .cfg file in the main directory to *plist. Returns 0 even
// when files were moved aside or skipped, and -1 only on bad arguments or a failed listing.
extern "C" int VEXOServicecfgEnum(STR_LIST **plist)
{
    if (!plist || !*plist) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // Scratch list of directory entries, freed on every return by the guard below.
    STR_LIST *names = VLIBCListAlloc(1024);
    if (!names)
        return -1;
    vx::ScopeExit freeNames([&] { VLIBCListFree(names); });
    if (VLIBCFileEnumDir(vx::kServicecfgMainDir, nullptr, &names, FILE_ENUM_FILES) < 0)
        return -1;

    for (int i = 0; i < names->count; ++i) {
        const char *name = VLIBCListGet(names, i);
        if (!name || !HasCfgSuffix(name))
            continue;
        char path[vx::kServicecfgPathSize];
        // A path that would be cut short is skipped: it is neither listed nor moved.
        if (!vx::Formatted(snprintf(path, sizeof(path), "%s/%s", vx::kServicecfgMainDir, name),
                           sizeof(path)))
            continue;
        // Validation opens and parses the file again; a failed append is ignored.
        if (VEXOServicecfgValidate(path) == 0) {
            (void)VLIBCListAppend(plist, path);
            continue;
        }
        MoveAside(path, name);
    }
    return 0;
}
