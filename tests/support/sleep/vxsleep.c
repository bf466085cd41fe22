/*
 * The tests' sleep library.
 *
 * While the environment variable VXTEST_SLEEP_LOG names a file, sleep(),
 * usleep(), nanosleep() and clock_nanosleep() return at once (as if the whole
 * time had passed) and append one line per call to that file:
 *
 *     sleep 5
 *     usleep 250000
 *     nanosleep 1.500000000
 *     clock_nanosleep 0.010000000          (relative)
 *     clock_nanosleep abs 1733999999.0     (TIMER_ABSTIME)
 *
 * A pause taken while the caller has a child that has ended and that it has
 * not waited for yet (a time in which the end goes unnoticed) is marked:
 *
 *     sleep 1 after a child ended
 *
 * A wait for children through poll() or ppoll() on pidfds alone, with a
 * time limit, is a pause as well. When a child has already ended it returns
 * at once as the real call does; otherwise it returns at once as if the
 * whole time had passed with the children still running (0, nothing ready).
 * Either way one line is appended:
 *
 *     poll pidfd 1000                      (the time passed, in ms)
 *     poll pidfd 1000 ready                (a child had ended)
 *     ppoll pidfd 1.000000000
 *
 * Other waits on descriptors go to the C library unchanged.
 *
 * Without the variable every call goes to the C library unchanged.
 *
 * The sandbox preloads this library (LD_PRELOAD) into the programs it runs,
 * and the test programs link it, so that a function run in a forked child
 * skips its pauses as well. It is built without sanitizers so that it can be
 * preloaded into any program; an ASan program then needs
 * ASAN_OPTIONS=verify_asan_link_order=0, which the sandbox sets.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vxsleep.h"

#define VXSLEEP_ENV "VXTEST_SLEEP_LOG"

const char *vxsleep_env_name(void)
{
    return VXSLEEP_ENV;
}

static const char *log_path(void)
{
    const char *p = getenv(VXSLEEP_ENV);
    return (p && *p) ? p : NULL;
}

/* Appends one line with a single write, keeping errno as it was. */
static void record(const char *path, const char *line)
{
    int saved = errno;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        size_t len = strlen(line);
        ssize_t n;
        do {
            n = write(fd, line, len);
        } while (n < 0 && errno == EINTR);
        close(fd);
    }
    errno = saved;
}

static int bad_timespec(const struct timespec *ts)
{
    return ts == NULL || ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L;
}

static void *next_symbol(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

/* Whether the caller has a child that has ended and was not waited for
 * (without waiting for it). */
static int child_ended(void)
{
    int saved = errno;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int ended = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    errno = saved;
    return ended;
}

/* Records a pause: `what` with the mark of an unnoticed end. */
static void record_pause(const char *path, const char *what)
{
    char line[160];
    snprintf(line, sizeof line, "%s%s\n", what, child_ended() ? VXSLEEP_CHILD_ENDED_MARK : "");
    record(path, line);
}

static int is_pidfd(int fd)
{
    int saved = errno;
    char link[64], target[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    errno = saved;
    if (n <= 0)
        return 0;
    target[n] = '\0';
    return strcmp(target, "anon_inode:[pidfd]") == 0 || strncmp(target, "pidfd:", 6) == 0;
}

/* Whether every descriptor polled (negative ones are skipped) is a pidfd. */
static int only_pidfds(const struct pollfd *fds, nfds_t nfds)
{
    int any = 0;
    for (nfds_t i = 0; i < nfds; i++) {
        if (fds[i].fd < 0)
            continue;
        if (!is_pidfd(fds[i].fd))
            return 0;
        any = 1;
    }
    return any;
}

unsigned int sleep(unsigned int seconds)
{
    const char *path = log_path();
    if (!path) {
        unsigned int (*real)(unsigned int) =
            (unsigned int (*)(unsigned int))next_symbol("sleep");
        return real ? real(seconds) : 0;
    }
    char line[64];
    snprintf(line, sizeof line, "sleep %u", seconds);
    record_pause(path, line);
    return 0;
}

int usleep(useconds_t usec)
{
    const char *path = log_path();
    if (!path) {
        int (*real)(useconds_t) = (int (*)(useconds_t))next_symbol("usleep");
        return real ? real(usec) : 0;
    }
    char line[64];
    snprintf(line, sizeof line, "usleep %u", (unsigned)usec);
    record_pause(path, line);
    return 0;
}

int nanosleep(const struct timespec *req, struct timespec *rem)
{
    const char *path = log_path();
    if (!path) {
        int (*real)(const struct timespec *, struct timespec *) =
            (int (*)(const struct timespec *, struct timespec *))next_symbol("nanosleep");
        if (!real) {
            errno = ENOSYS;
            return -1;
        }
        return real(req, rem);
    }
    if (bad_timespec(req)) {
        errno = EINVAL;
        return -1;
    }
    char line[96];
    snprintf(line, sizeof line, "nanosleep %lld.%09ld", (long long)req->tv_sec, req->tv_nsec);
    record_pause(path, line);
    if (rem) {
        rem->tv_sec = 0;
        rem->tv_nsec = 0;
    }
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
    const char *path = log_path();
    if (!path) {
        int (*real)(clockid_t, int, const struct timespec *, struct timespec *) =
            (int (*)(clockid_t, int, const struct timespec *, struct timespec *))next_symbol(
                "clock_nanosleep");
        return real ? real(clock, flags, req, rem) : ENOSYS;
    }
    if (bad_timespec(req))
        return EINVAL;
    char line[112];
    snprintf(line, sizeof line, "clock_nanosleep %s%lld.%09ld",
             (flags & TIMER_ABSTIME) ? "abs " : "", (long long)req->tv_sec, req->tv_nsec);
    record_pause(path, line);
    if (rem && !(flags & TIMER_ABSTIME)) {
        rem->tv_sec = 0;
        rem->tv_nsec = 0;
    }
    return 0;
}

int poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    int (*real)(struct pollfd *, nfds_t, int) =
        (int (*)(struct pollfd *, nfds_t, int))next_symbol("poll");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const char *path = log_path();
    if (!path || timeout <= 0 || !only_pidfds(fds, nfds))
        return real(fds, nfds, timeout);
    int n = real(fds, nfds, 0);
    if (n < 0)
        return n;
    char line[64];
    snprintf(line, sizeof line, "poll pidfd %d%s\n", timeout, n > 0 ? " ready" : "");
    record(path, line);
    return n;
}

int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *tmo, const sigset_t *mask)
{
    int (*real)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *) =
        (int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *))next_symbol(
            "ppoll");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const char *path = log_path();
    if (!path || !tmo || bad_timespec(tmo) || (tmo->tv_sec == 0 && tmo->tv_nsec == 0) ||
        !only_pidfds(fds, nfds))
        return real(fds, nfds, tmo, mask);
    const struct timespec now = {0, 0};
    int n = real(fds, nfds, &now, mask);
    if (n < 0)
        return n;
    char line[112];
    snprintf(line, sizeof line, "ppoll pidfd %lld.%09ld%s\n", (long long)tmo->tv_sec,
             tmo->tv_nsec, n > 0 ? " ready" : "");
    record(path, line);
    return n;
}
