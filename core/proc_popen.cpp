// Pipes to child programs: the library's own popen. A program named by its
// path runs with an argument vector (no shell, no PATH search), joined to
// the caller by one pipe in the direction the mode asks for.
//
// The popen list holds every open child stream, so that VLIBCProcPclose
// finds a stream's child and every new child closes the pipe ends of the
// streams opened before it. A spin lock guards the list; it is held across
// fork, and the fork handler releases it in every child of the process.
#include "core/internal/arg_vector.h"
#include "core/internal/child_fd.h"
#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "vlibc/credentials.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

POPEN_NODE *gPopenList = nullptr;
int gPopenLock = 0;
pthread_once_t gInitOnce = PTHREAD_ONCE_INIT;

constexpr int kSpinTries = 65536;

struct Mode {
    bool read = false;
    bool write = false;
    bool keepCloexec = false; // e
    bool credentials = false; // p
    char stderrChoice = 0;    // 0, 'E' or 'B': the last of them given
};

[[nodiscard]] bool ParseMode(const char *text, Mode *mode)
{
    for (const char *c = text; *c; ++c) {
        switch (*c) {
        case 'r': mode->read = true; break;
        case 'w': mode->write = true; break;
        case 'e': mode->keepCloexec = true; break;
        case 'E': mode->stderrChoice = 'E'; break;
        case 'B': mode->stderrChoice = 'B'; break;
        case 'p': mode->credentials = true; break;
        default: return false;
        }
    }
    return mode->read != mode->write;
}

// Puts fd on descriptor `to` for the program; a failure to clear the
// close-on-exec flag of a descriptor already in place is logged.
void ChildPut(int fd, int to)
{
    if (vx::ChildPutFd(fd, to) == -1 && fd == to)
        VLOG(LOG_ERR, "fcntl failed, %m");
}

// The new child: arranges its standard descriptors, drops the pipe ends of
// the other child streams and runs the program. Never returns.
[[noreturn]] void RunChild(const char *path, char *const argv[], const Mode &mode, int end)
{
    // The fork handler has released the lock already; release it once more
    // in case the handler could not be registered.
    VLIBCProcPopenUnlock();

    if (mode.write) {
        ChildPut(end, 0);
    } else {
        if (mode.stderrChoice != 'E')
            ChildPut(end, 1);
        if (mode.stderrChoice != 0)
            ChildPut(end, 2);
    }

    int null = vx::ChildOpenNull();
    if (null != -1) {
        if (mode.write) {
            (void)vx::ChildPutFd(null, 1);
            (void)vx::ChildPutFd(null, 2);
        } else {
            (void)vx::ChildPutFd(null, 0);
            if (mode.stderrChoice == 'E')
                (void)vx::ChildPutFd(null, 1);
            if (mode.stderrChoice == 0)
                (void)vx::ChildPutFd(null, 2);
        }
        if (null > 2)
            close(null);
    }

    // The list cannot change under us: the parent held the lock across fork
    // and this process has no other thread.
    for (POPEN_NODE *n = gPopenList; n; n = n->next) {
        int fd = fileno(n->fp);
        if (fd > 2)
            close(fd);
    }

    if (mode.credentials && !ApplyCredentialsByExecutable(path, true))
        _exit(127);
    execv(path, argv);
    _exit(127);
}

void InitOnce()
{
    pthread_atfork(nullptr, nullptr, VLIBCProcPopenUnlock);
}

} // namespace

extern "C" void VLIBCProcPopenInit(void)
{
    pthread_once(&gInitOnce, InitOnce);
}

extern "C" void VLIBCProcPopenLock(void)
{
    for (;;) {
        for (int i = 0; i < kSpinTries; ++i) {
            if (__atomic_exchange_n(&gPopenLock, 1, __ATOMIC_ACQUIRE) == 0)
                return;
        }
        sched_yield();
    }
}

extern "C" void VLIBCProcPopenUnlock(void)
{
    __atomic_store_n(&gPopenLock, 0, __ATOMIC_RELEASE);
}

extern "C" FILE *VLIBCProcPopenArgv(const char *path, const char *mode, char *const argv[])
{
    Mode m;
    if (!mode || !argv || !path || !ParseMode(mode, &m)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        VLIBC_ERR_SET(ERR_SYSTEM);
        return nullptr;
    }
    vx::UniqueFd readEnd(fds[0]);
    vx::UniqueFd writeEnd(fds[1]);
    vx::UniqueFd &mine = m.read ? readEnd : writeEnd;
    vx::UniqueFd &theirs = m.read ? writeEnd : readEnd;

    vx::UniqueMalloc<POPEN_NODE> node;
    if (!node.allocateZeroed(1)) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    VLIBCProcPopenLock();
    pid_t pid = fork();
    if (pid == 0)
        RunChild(path, argv, m, theirs.get());
    node.get()->pid = pid;
    VLIBCProcPopenUnlock();

    theirs.reset();
    if (pid < 0) {
        VLIBC_ERR_SET(ERR_FORK_FAILED);
        return nullptr;
    }

    FILE *fp = fdopen(mine.get(), m.read ? "r" : "w");
    if (!fp) {
        // The child finds its pipe closed and ends; it is not left behind.
        mine.reset();
        int status;
        (void)vx::RetryEintr([&] { return waitpid(pid, &status, 0); });
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return nullptr;
    }
    mine.release();
    node.get()->fp = fp;

    // The descriptor becomes inheritable and enters the list in one step
    // under the lock, so a child started meanwhile by another thread either
    // loses it at exec or finds it in the list and closes it.
    int fcntlError = 0;
    VLIBCProcPopenLock();
    if (!m.keepCloexec && fcntl(fileno(fp), F_SETFD, 0) != 0)
        fcntlError = errno;
    node.get()->next = gPopenList;
    gPopenList = node.release();
    VLIBCProcPopenUnlock();

    if (fcntlError != 0) {
        errno = fcntlError;
        VLOG(LOG_ERR, "fcntl failed, %m");
    }
    return fp;
}

extern "C" FILE *VLIBCProcPopen(const char *path, const char *mode, const char *arg, ...)
{
    if (!path || !mode) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }

    va_list ap;
    va_start(ap, arg);
    vx::UniqueMalloc<char *> argv(vx::ArgVector(path, arg, ap));
    va_end(ap);
    if (!argv) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return VLIBCProcPopenArgv(path, mode, argv.get());
}

extern "C" int VLIBCProcPclose(FILE *fp)
{
    if (!fp) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }

    pid_t pid = -1;
    bool found = false;
    VLIBCProcPopenLock();
    for (POPEN_NODE **link = &gPopenList; *link; link = &(*link)->next) {
        POPEN_NODE *n = *link;
        if (n->fp != fp)
            continue;
        // Closed under the lock: a child started now must not inherit it.
        fclose(fp);
        *link = n->next;
        pid = n->pid;
        free(n);
        found = true;
        break;
    }
    VLIBCProcPopenUnlock();

    if (!found) {
        VLIBC_ERR_SET(ERR_WAIT_FAILED);
        return -1;
    }

    int status = 0;
    if (vx::RetryEintr([&] { return waitpid(pid, &status, 0); }) == -1) {
        // The system reaped the child itself (SIGCHLD ignored by the caller).
        if (errno == ECHILD)
            return 0;
        VLIBC_ERR_SET(ERR_WAIT_FAILED);
        return -1;
    }
    return status;
}
