// The block device of the system partition.
#include "vexo/system.h"

#include "core/internal/log.h"
#include "vlibc/conf.h"

#include <cstdio>

extern "C" int VEXODiskSysDevicePathGet(char *szDevPath, int size)
{
    // Asked first: the flag is cached even when the arguments are refused.
    const bool raid = VLIBCConfSupportRaid() != 0;
    if (!szDevPath || size <= 0) {
        VLOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    snprintf(szDevPath, static_cast<size_t>(size), "%s", raid ? "/dev/md0" : "/dev/sda1");
    return 0;
}
