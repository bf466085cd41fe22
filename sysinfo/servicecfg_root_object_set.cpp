// Writes a service configuration file: pretty-printed JSON through a
// temporary file beside the target and a rename.
#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "core/internal/formatted.h"
#include "sysinfo/internal/servicecfg.h"
#include "vexo/fs.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Makes the directory of a file to write. 0, or -1 (logged).
[[nodiscard]] int MakeParentDir(const char *dir)
{
    if (VEXOFSMkdirP(dir, nullptr, 1, 0, 0, 0755) == 0)
        return 0;
    if (errno == EEXIST) {
        // Something stands there: only a directory will do.
        struct stat st;
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        errno = EEXIST;
    }
    VLOG(LOG_ERR, "VEXOFSMkdirP(%s) failed. " VLIBC_ERR_FMT " (%m)", dir, VLIBC_ERR_ARGS);
    return -1;
}

// Syncs the directory so the rename survives a crash; best effort.
void SyncDir(const char *dir)
{
    vx::UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        (void)fsync(fd.get());
}

} // namespace

extern "C" int VEXOServicecfgRootObjectSetByPath(const char *szPath, json_object *pObj)
{
    if (!szPath) {
        VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (!pObj) {
        VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "NULL != pObj", 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }

    // The temporary file's name: the target's and six unique characters.
    char tmp[vx::kServicecfgPathSize];
    if (!vx::Formatted(snprintf(tmp, sizeof(tmp), "%s.XXXXXX", szPath), sizeof(tmp))) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }

    char dir[vx::kServicecfgPathSize];
    snprintf(dir, sizeof(dir), "%s", szPath);
    if (char *slash = strrchr(dir, '/')) {
        if (slash == dir)
            slash[1] = '\0';
        else
            *slash = '\0';
    } else {
        snprintf(dir, sizeof(dir), ".");
    }
    if (MakeParentDir(dir) != 0)
        return -1;

    // mkostemp creates the file exclusively: a planted link is never
    // followed, and the text goes through the descriptor it returns.
    vx::UniqueFd fd(mkostemp(tmp, O_CLOEXEC));
    if (!fd) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    vx::TempPath guard;
    guard.arm(tmp);

    if (json_object_to_fd(fd.get(), pObj, JSON_C_TO_STRING_PRETTY) != 0) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    // The mode and the content are in place before the file replaces the
    // old one, so readers only ever see a whole file.
    if (fchmod(fd.get(), 0644) != 0) {
        VLOG(LOG_ERR, "Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    if (fsync(fd.get()) != 0 || close(fd.release()) != 0) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (rename(tmp, szPath) != 0) {
        VLIBC_ERR_SET(ERR_RENAME_FAILED);
        return -1;
    }
    guard.commit();
    SyncDir(dir);
    return 0;
}

extern "C" int VEXOServicecfgRootObjectSet(const char *szServ, json_object *pObj, int type)
{
    if (!szServ || !pObj) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    char path[vx::kServicecfgPathSize];
    if (VEXOServicecfgConfigPathGet(type, szServ, path, sizeof(path)) != 0)
        return -1;
    return VEXOServicecfgRootObjectSetByPath(path, pObj) == 0 ? 0 : -1;
}
