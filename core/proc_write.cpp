// write that is repeated when interrupted by a signal.
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <unistd.h>

#include <cerrno>

namespace {
constexpr int kMaxCalls = 3;
}

extern "C" ssize_t VLIBCProcWrite(int fd, const void *buf, size_t len)
{
    int saved = errno;
    if (!buf || len == 0 || fd < 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        errno = saved;
        return -1;
    }
    ssize_t r = -1;
    for (int call = 0; call < kMaxCalls; ++call) {
        errno = 0;
        r = write(fd, buf, len);
        if (r != -1 || errno != EINTR)
            break;
    }
    // A short count is returned as it is; the rest is the caller's.
    errno = saved;
    return r;
}
