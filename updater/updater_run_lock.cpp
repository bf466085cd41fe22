// The run lock (see updater_run_lock.h).
#include "updater_run_lock.h"

#include "core/internal/formatted.h"
#include "core/internal/log.h"
#include "core/internal/raii.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

namespace updt {

namespace {

// A lock seen held whose holder has gone before it could be named is
// tried again, a few times.
constexpr int kAttempts = 3;

// The descriptor of the lock this process holds, for the scopes that hand
// it to children or keep it from them; -1 when none is held.
int gHeldFd = -1;

struct flock WholeFile(short type)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0; // to the end of the file, however long it grows
    return fl;
}

// The lock is held by another process, pid when it could be known (> 0).
void ReportHeld(pid_t pid)
{
    if (pid > 0) {
        VLOG(LOG_ERR, "another update is running (pid %d)", static_cast<int>(pid));
        fprintf(stderr, "updater: another update is running (pid %d)\n", static_cast<int>(pid));
    } else {
        VLOG(LOG_ERR, "another update is running");
        fprintf(stderr, "updater: another update is running\n");
    }
}

// The lock cannot be taken for another reason, given by err.
void ReportFailure(int err)
{
    errno = err;
    VLOG(LOG_ERR, "fail to take the update lock %s [%m]", UPDT_RUN_LOCK_FILE);
    errno = err;
    fprintf(stderr, "updater: fail to take the update lock %s [%m]\n", UPDT_RUN_LOCK_FILE);
    errno = err;
}

// Leaves "<pid>\n" of this process in the lock's file. Only the name of the
// holder depends on it: a failure is not an error of the run.
void WriteHolderPid(int fd)
{
    char text[24];
    int n = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) != 0 || !vx::Formatted(n, sizeof(text)))
        return;
    (void)vx::RetryEintr([&] { return pwrite(fd, text, static_cast<size_t>(n), 0); });
}

// The holder writes its pid right after taking the lock: a run that finds
// the file without one waits this long for it.
constexpr long kPidWaitNs = 1000L * 1000 * 1000;

// The pid the holder wrote into the lock's file, when the file holds a
// whole line of one and that process exists; 0 otherwise. written tells
// whether the file holds a whole line (else the holder has not written it
// yet, or could not).
pid_t ReadHolderPid(int fd, bool &written)
{
    written = false;
    char text[24];
    ssize_t n = vx::RetryEintr([&] { return pread(fd, text, sizeof(text) - 1, 0); });
    if (n <= 1)
        return 0;
    text[n] = '\0';
    long long pid = 0;
    int digits = 0;
    for (const char *c = text; *c >= '0' && *c <= '9'; ++c, ++digits) {
        pid = pid * 10 + (*c - '0');
        if (pid > INT_MAX)
            return 0;
    }
    if (digits == 0 || text[digits] != '\n')
        return 0;
    // A line naming a process that is gone was left by a run that has
    // ended while its children hold the lock.
    written = true;
    if (pid <= 0 || pid == getpid())
        return 0;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return 0;
    return static_cast<pid_t>(pid);
}

// Who holds the lock, as far as can be told (0 when it cannot); false when
// it is free by now.
bool QueryHolder(int fd, pid_t &pid)
{
    struct timespec start = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pid = 0;
        // The kernel names the process of a classic record lock; an
        // open-file-description lock it shows with pid -1.
        struct flock holder = WholeFile(F_WRLCK);
        if (fcntl(fd, F_OFD_GETLK, &holder) != 0)
            return true;
        if (holder.l_type == F_UNLCK)
            return false;
        if (holder.l_pid > 0) {
            pid = holder.l_pid;
            return true;
        }
        struct flock classic = WholeFile(F_WRLCK);
        if (fcntl(fd, F_GETLK, &classic) == 0 && classic.l_type != F_UNLCK &&
            classic.l_pid > 0) {
            pid = classic.l_pid;
            return true;
        }
        bool written = false;
        pid = ReadHolderPid(fd, written);
        struct timespec now = {};
        if (pid > 0 || written || clock_gettime(CLOCK_MONOTONIC, &now) != 0 ||
            (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) >=
                kPidWaitNs)
            return true;
        // The holder has just taken the lock: let it write its pid.
        sched_yield();
    }
}

// Sets or clears the close-on-exec flag of the held lock's descriptor. The
// flags found, or -1 when none is held or they could not be changed.
int SetCloseOnExec(bool set)
{
    if (gHeldFd < 0)
        return -1;
    int flags = fcntl(gHeldFd, F_GETFD);
    if (flags < 0)
        return -1;
    int want = set ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC;
    if (want != flags && fcntl(gHeldFd, F_SETFD, want) != 0)
        return -1;
    return flags;
}

void PutBack(int saved)
{
    if (saved >= 0 && gHeldFd >= 0)
        (void)fcntl(gHeldFd, F_SETFD, saved);
}

} // namespace

RunLock::~RunLock()
{
    if (fd_ && gHeldFd == fd_.get())
        gHeldFd = -1;
}

bool RunLock::Take()
{
    if (fd_)
        return true;
    // Never through a link planted at the path, never blocking on a FIFO
    // planted there; created for root alone.
    vx::UniqueFd fd(vx::RetryEintr([] {
        return open(UPDT_RUN_LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                    0600);
    }));
    if (!fd) {
        ReportFailure(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        ReportFailure(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        // Something else stands at the lock's path: only a regular file will do.
        ReportFailure(EEXIST);
        return false;
    }

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // F_OFD_SETLK never waits.
        struct flock want = WholeFile(F_WRLCK);
        if (fcntl(fd.get(), F_OFD_SETLK, &want) == 0) {
            WriteHolderPid(fd.get());
            fd_ = std::move(fd);
            gHeldFd = fd_.get();
            return true;
        }
        if (errno != EACCES && errno != EAGAIN) {
            ReportFailure(errno);
            return false;
        }
        pid_t pid = 0;
        if (QueryHolder(fd.get(), pid)) {
            ReportHeld(pid);
            return false;
        }
        // Released between the two calls: the holder has just ended.
    }
    ReportHeld(0);
    return false;
}

void LeaveRunLockInChild()
{
    if (gHeldFd < 0)
        return;
    (void)close(gHeldFd);
    gHeldFd = -1;
}

RunLockToChildren::RunLockToChildren() : saved_(SetCloseOnExec(false)) {}

RunLockToChildren::~RunLockToChildren()
{
    PutBack(saved_);
}

RunLockKeptFromChildren::RunLockKeptFromChildren() : saved_(SetCloseOnExec(true)) {}

RunLockKeptFromChildren::~RunLockKeptFromChildren()
{
    PutBack(saved_);
}

} // namespace updt
