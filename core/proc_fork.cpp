// A fork whose child prepares itself according to a word of start flags
// before it runs a program.
#include "core/internal/child_fd.h"
#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "vlibc/error.h"
#include "vlibc/lock_table.h"
#include "vlibc/proc.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void CleanEnvironment()
{
    // Keep a copy: the value must outlive clearenv.
    const char *path = getenv("PATH");
    char *copy = path ? strdup(path) : nullptr;
    clearenv();
    if (path)
        setenv("PATH", copy ? copy : path, 1);
    free(copy);
}

void CloseDescriptorsFrom3()
{
    if (close_range(3, UINT_MAX, 0) == 0)
        return;
    long n = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < n; ++fd)
        close(static_cast<int>(fd));
}

// The child's side, in this order.
void PrepareChild(int flags)
{
    if (flags & PROC_FORK_RESET_PRIORITY)
        setpriority(PRIO_PROCESS, 0, 0);
    if (flags & PROC_FORK_CLEAN_ENV)
        CleanEnvironment();
    if (flags & (PROC_FORK_CLOSE_LOCKS | PROC_FORK_CLOSE_FDS))
        (void)VLIBCFileLockTableCloseAll();
    if (flags & PROC_FORK_NULL_STDIO)
        vx::ChildNullStdio();
    if (flags & PROC_FORK_CLOSE_FDS)
        CloseDescriptorsFrom3();
    if (flags & PROC_FORK_DETACH) {
        pid_t pid = fork();
        if (pid < 0) {
            VLOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        if (pid > 0)
            _exit(0);
        usleep(1);
    }
    if (flags & PROC_FORK_SETSID)
        setsid();
    if (flags & PROC_FORK_CHDIR_ROOT) {
        if (chdir("/") != 0) {
            // Not looked at: the program runs where it is.
        }
    }
}

} // namespace

extern "C" int VLIBCProcForkWithFlags(int flags)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        VLIBC_ERR_SET(ERR_FORK_FAILED);
        return -1;
    }
    if (pid == 0) {
        PrepareChild(flags);
        return 0;
    }
    if (!(flags & PROC_FORK_DETACH))
        return pid;

    // Detached start: only the intermediate child is ours to wait for.
    int status = 0;
    if (vx::RetryEintr([&] { return waitpid(pid, &status, 0); }) == -1)
        return errno == ECHILD ? 1 : -1;
    // An intermediate child killed by a signal has not started the program.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}
