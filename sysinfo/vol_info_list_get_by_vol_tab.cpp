// Volume records from volume table rows: the kind and number of each volume,
// and the facts of its mounted file system.
#include "vexo/volume_info.h"

#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "vexo/fs.h"
#include "vexo/volume.h"
#include "vlibc/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Fills info from row; false (logged) when the row's mount point is not a
// volume path or does not fit the record.
[[nodiscard]] bool FillInfo(VOL_INFO *info, const VOL_TAB *row)
{
    VOL_PATH_INFO where{};
    if (VEXOVolumePathParse(row->mount_point, &where) != 1) {
        VLOG(LOG_ERR, "Failed to parse volume path: %s", row->mount_point);
        return false;
    }
    // Callers build paths from the mount point; a cut one would name some
    // other directory.
    const size_t len = strnlen(row->mount_point, sizeof(row->mount_point));
    if (len >= sizeof(info->mount_point)) {
        VLIBC_ERR_SET(ERR_VALUE_TOO_LONG);
        VLOG(LOG_ERR, "Volume path too long: %s", row->mount_point);
        return false;
    }

    // A record comes only with a result above 0; a failure counts as not
    // mounted.
    FS_INFO *fs = nullptr;
    if (FSInfoGet(row->mount_point, &fs) < 0)
        VLOG(LOG_ERR, "Failed to get file system information: %s", row->mount_point);

    info->number = where.number;
    info->type = where.type;
    info->container = row->container;
    memcpy(info->mount_point, row->mount_point, len);
    info->mount_point[len] = '\0';
    // The device path is a label only; it is cut to the record.
    snprintf(info->dev_path, sizeof(info->dev_path), "%.*s",
             static_cast<int>(sizeof(info->dev_path) - 1), row->dev_path);
    if (fs) {
        info->mounted = 1;
        info->writable =
            row->status != VOL_STATUS_CRASHED && fs->access != FS_MOUNT_RO ? 1 : 0;
        info->avail_bytes = fs->avail_bytes;
        info->total_bytes = fs->total_bytes;
        info->fs_type = fs->fs_type;
        FSInfoFree(fs);
    } else {
        info->fs_type = -1; // not mounted; the other facts stay 0
    }
    return true;
}

} // namespace

extern "C" void VEXOVolInfoListFree(VOL_INFO *list)
{
    while (list) {
        VOL_INFO *next = list->next;
        free(list);
        list = next;
    }
}

extern "C" int VEXOVolInfoListGetByVolTab(VOL_INFO **out, const VOL_TAB *rows, int first_only,
                                          int with_gluster)
{
    if (!out) {
        VLOG(LOG_ERR, "Bad parameters");
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }

    VOL_INFO *made = nullptr; // this call's records, last made first
    vx::ScopeExit freeMade([&] { VEXOVolInfoListFree(made); });

    for (const VOL_TAB *row = rows; row; row = row->next) {
        if ((row->location & (VOL_LOC_INTERNAL | VOL_LOC_EUNIT)) &&
            VEXOVolumeIsUsedByGlusterfs(row->mount_point) == 1 && !(with_gluster & 1))
            continue;
        auto *info = static_cast<VOL_INFO *>(calloc(1, sizeof(VOL_INFO)));
        if (!info) {
            VLOG(LOG_ERR, "Fail to allocate. errno=%m");
            VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (!FillInfo(info, row)) {
            free(info);
            return -1;
        }
        info->next = made;
        made = info;
        if (first_only)
            break;
    }

    if (made) {
        VOL_INFO **tail = out;
        while (*tail)
            tail = &(*tail)->next;
        *tail = made;
        made = nullptr;
    }
    return 0;
}
