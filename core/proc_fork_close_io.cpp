// A plain fork whose child has its standard streams on "/dev/null".
#include "core/internal/child_fd.h"
#include "core/internal/log.h"
#include "vlibc/proc.h"

#include <unistd.h>

extern "C" pid_t VLIBCProcFork(void)
{
    // No flush first: the caller decides what its buffers do.
    pid_t pid = fork();
    if (pid < 0) {
        VLOG(LOG_ERR, "fork error, errno=%m");
        return -1;
    }
    if (pid == 0)
        vx::ChildNullStdio();
    return pid;
}
