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

enum class Fill {
    kDone,    // the record holds the volume
    kSkipped, // the row is left out (logged); the others still count
    kFailed,  // the conversion fails as a whole (logged)
};

// Fills info from row. A mount point that is not a volume path fails the
// conversion; one that does not fit the record leaves that row out.
[[nodiscard]] Fill FillInfo(VOL_INFO *info, const VOL_TAB *row)
{
    VOL_PATH_INFO where{};
    if (VEXOVolumePathParse(row->mount_point, &where) != 1) {
        VLOG(LOG_ERR, "Failed to parse volume path: %s", row->mount_point);
        return Fill::kFailed;
    }
    // Callers build paths from the mount point; a cut one would name some
    // other directory. Such a row is left out rather than cut, and the
    // volumes of the other rows are kept.
    const size_t len = strnlen(row->mount_point, sizeof(row->mount_point));
    if (len >= sizeof(info->mount_point)) {
        VLOG(LOG_ERR, "Volume path too long, row left out: %s", row->mount_point);
        return Fill::kSkipped;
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
    return Fill::kDone;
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
        const Fill filled = FillInfo(info, row);
        if (filled != Fill::kDone) {
            free(info);
            if (filled == Fill::kFailed)
                return -1;
            continue; // not counted by first-only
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
