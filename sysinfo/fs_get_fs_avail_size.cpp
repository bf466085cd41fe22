// Space an unprivileged user may still write on a file system.
#include "vexo/fs.h"

#include "core/internal/log.h"

#include <sys/vfs.h>

extern "C" uint64_t VEXOFSGetFSAvailSize(const char *path)
{
    if (!path) {
        VLOG_RAW(LOG_ERR, "%s(%d)bad parameter", __FILE_NAME__, __LINE__);
        return 0;
    }
    struct statfs st;
    if (statfs(path, &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
}
