// Run a program in a child made with start flags and wait for it.
#include "core/internal/arg_vector.h"
#include "core/internal/raii.h"
#include "vlibc/credentials.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

// The child: builds {path, arg, ..., NULL} and runs the program. Nothing is
// logged here; every failure shows as exit code 255.
[[noreturn]] void RunProgram(const char *path, int flags, const char *arg, va_list ap)
{
    char **argv = vx::ArgVector(path, arg, ap);
    if (!argv)
        _exit(255);

    if ((flags & PROC_EXEC_RESET_CRED) && !ApplyCredentialsByExecutable(path, true)) {
        free(argv);
        _exit(255);
    }
    execv(path, argv);
    free(argv);
    _exit(255);
}

} // namespace

extern "C" int VLIBCProcExecl(const char *path, int flags, const char *arg, ...)
{
    if (!path) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }

    // A caller that asked the system not to keep children for waiting would
    // take the exit code away from us: lift that for the time of the call.
    struct sigaction act {};
    sigaction(SIGCHLD, nullptr, &act);
    bool noWaitCleared = false;
    if (act.sa_flags & SA_NOCLDWAIT) {
        act.sa_flags &= ~SA_NOCLDWAIT;
        sigaction(SIGCHLD, &act, nullptr);
        noWaitCleared = true;
    }

    int pid = VLIBCProcForkWithFlags(flags);
    if (pid == 0) {
        va_list ap;
        va_start(ap, arg);
        RunProgram(path, flags, arg, ap);
    }

    int result;
    if (pid == -1) {
        result = -1;
    } else if (flags & PROC_FORK_DETACH) {
        // Only the intermediate child was ours, and it has been waited for.
        result = 0;
    } else {
        int status = 0;
        if (vx::RetryEintr([&] { return waitpid(pid, &status, 0); }) == -1)
            result = errno == ECHILD ? 0 : -1; // ECHILD: reaped by the system
        else if ((status & 0x7f) != 0)
            result = -1; // ended by a signal
        else
            result = (status >> 8) & 0xff;
    }

    if (noWaitCleared) {
        // The action may have been changed meanwhile: keep that change.
        struct sigaction now {};
        sigaction(SIGCHLD, nullptr, &now);
        now.sa_flags |= SA_NOCLDWAIT;
        sigaction(SIGCHLD, &now, nullptr);
    }

    if (result == -1)
        VLIBC_ERR_SET(ERR_EXEC_FAILED);
    return result;
}

extern "C" int VLIBCProcExec(const char *path, const char *a1, const char *a2, const char *a3,
                             const char *a4)
{
    return VLIBCProcExecl(path,
                          PROC_FORK_NULL_STDIO | PROC_FORK_CLOSE_LOCKS | PROC_FORK_CLEAN_ENV |
                              PROC_FORK_CHDIR_ROOT | PROC_FORK_SETSID | PROC_FORK_RESET_PRIORITY,
                          a1, a2, a3, a4, static_cast<const char *>(nullptr));
}
