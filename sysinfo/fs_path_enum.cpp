// Mount points of the kernel's mount table, filtered by prefix and access.
#include "vexo/fs.h"

#include "core/internal/log.h"
#include "sysinfo/internal/mount_table.h"

#include <cstring>

namespace {

bool Passes(const FS_PATH_FILTER *filter, const struct mntent *entry)
{
    if (!filter)
        return true;
    if (filter->prefix && strncmp(entry->mnt_dir, filter->prefix, strlen(filter->prefix)) != 0)
        return false;
    if (filter->flags == 0)
        return true;
    // Only the leading word counts here; "corrupt" among the options does not.
    if ((filter->flags & FS_MOUNT_RO) && strncmp(entry->mnt_opts, "ro", 2) == 0)
        return true;
    if ((filter->flags & FS_MOUNT_RW) && strncmp(entry->mnt_opts, "rw", 2) == 0)
        return true;
    return false;
}

} // namespace

extern "C" int VEXOFSPathEnum(const FS_PATH_FILTER *filter, STR_LIST **list)
{
    if (!list || !*list) {
        VLOG(LOG_DEBUG, "bad parameter");
        return -1;
    }

    vx::MountTable table;
    if (!table.open()) {
        VLOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }

    while (const struct mntent *entry = table.next()) {
        if (!Passes(filter, entry))
            continue;
        // A list missing a mount point would be taken for the whole answer.
        if (VLIBCListAppend(list, entry->mnt_dir) < 0) {
            VLOG(LOG_ERR, "Failed to append %s to the mount point list", entry->mnt_dir);
            return -1;
        }
    }
    return 0;
}
