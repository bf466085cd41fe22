// The geometry of an MTD flash device.
#include "vexo/hardware.h"

#include "core/internal/log.h"
#include "core/internal/raii.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

// The record the ioctl fills must be exactly 32 bytes.
static_assert(sizeof(struct mtd_info_user) == 32);
static_assert(MEMGETINFO == 0x80204D01u);

extern "C" int VEXOMTDGetDeviceInfo(const char *path, struct mtd_info_user *info, int size)
{
    // A buffer smaller than the record is refused before anything is written to it.
    if (!path || !info || size < static_cast<int>(sizeof(struct mtd_info_user))) {
        VLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    // The whole of the caller's buffer, not only the record.
    memset(info, 0, static_cast<size_t>(size));

    vx::UniqueFd fd(vx::RetryEintr([&] { return open(path, O_RDONLY | O_CLOEXEC); }));
    if (!fd) {
        VLOG_FN(LOG_ERR, "fail to open mtd device, errno = %d", errno);
        return -1;
    }
    // The request fills info in place; on failure the errno of the ioctl is logged and -1
    // returned.
    if (ioctl(fd.get(), MEMGETINFO, info) < 0) {
        VLOG_FN(LOG_ERR, "fail to get mtd size, errno = %d", errno);
        return -1;
    }
    return 0;
}
