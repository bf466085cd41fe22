// The run lock (see updater_run_lock.h).
#include "updater_run_lock.h"

#include "core/internal/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace updt {

namespace {

// A lock seen held whose holder has gone before it could be named is
// tried again, a few times.
constexpr int kAttempts = 3;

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

} // namespace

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
        // F_SETLK never waits.
        struct flock want = WholeFile(F_WRLCK);
        if (fcntl(fd.get(), F_SETLK, &want) == 0) {
            fd_ = std::move(fd);
            return true;
        }
        if (errno != EACCES && errno != EAGAIN) {
            ReportFailure(errno);
            return false;
        }
        struct flock holder = WholeFile(F_WRLCK);
        if (fcntl(fd.get(), F_GETLK, &holder) != 0) {
            ReportHeld(0);
            return false;
        }
        if (holder.l_type != F_UNLCK) {
            // 0 when the holder lives in a PID namespace this one cannot see.
            ReportHeld(holder.l_pid);
            return false;
        }
        // Released between the two calls: the holder has just ended.
    }
    ReportHeld(0);
    return false;
}

} // namespace updt
