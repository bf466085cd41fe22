#include "core/internal/log.h"

#include <cerrno>
#include <cstdarg>

extern "C" void VLIBCLogPrintf(int priority, const char *fmt, ...)
{
    // Logging must never change what the caller reads from errno.
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
    errno = saved;
}
