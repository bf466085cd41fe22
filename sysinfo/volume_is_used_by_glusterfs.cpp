// Whether a volume carries bricks of the gluster service: on a storage node,
// bricks live in entries of the volume's root whose names hold "@brick".
#include "vexo/volume_info.h"

#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "vexo/gluster.h"
#include "vexo/volume.h"
#include "vlibc/conf.h"
#include "vlibc/list.h"
#include "vlibc/listing.h"

extern "C" int VEXOVolumeIsUsedByGlusterfs(const char *path)
{
    if (!path) {
        VLOG(LOG_ERR, "Bad Parameter.");
        return -1;
    }

    int storageNode = VEXOGlusterfsIsStorageNode();
    if (storageNode < 0) {
        VLOG(LOG_ERR, "Failed to check storage node of glusterservice.");
        return storageNode;
    }
    if (storageNode == 0)
        return 0;

    VOL_BASE_PATH root{};
    if (VEXOVolumeBasePathParse(path, &root) != 0)
        return -1;
    // Bricks are only ever made on the data volumes of either head.
    if (root.type != VOL_TYPE_NORMAL &&
        !(root.type == VOL_TYPE_X && VLIBCConfSupportDualHead() == 1))
        return 0;

    STR_LIST *names = VLIBCListAlloc(1024);
    if (!names) {
        VLOG(LOG_ERR, "Failed to alloc list.");
        return -1;
    }
    vx::ScopeExit freeNames([&] { VLIBCListFree(names); });
    int found = VLIBCFileEnumDir(root.path, "@brick", &names, 0);
    return found >= 1 ? 1 : found;
}
