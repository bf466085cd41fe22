/*
 * Initialises a filesystem path filter and a volume base path positionally; both are only marked
 * used.
 */
#include "vexo/vexo.h"

int CheckFsAndVolumeHeaders(void)
{
    FS_PATH_FILTER filter = {"/volume", FS_MOUNT_RW};
    VOL_BASE_PATH base = {"", VOL_TYPE_NORMAL};
    (void)filter;
    (void)base;
    return 0;
}
