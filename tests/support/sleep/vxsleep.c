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
 * Without the variable every call goes to the C library unchanged.
 *
 * The sandbox preloads this library (LD_PRELOAD) into the programs it runs,
 * and the test programs link it, so that a function run in a forked child
 * skips its pauses as well. It is built without sanitizers so that it can be
 * preloaded into any program; an ASan program then needs
 * ASAN_OPTIONS=verify_asan_link_order=0, which the sandbox sets.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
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

unsigned int sleep(unsigned int seconds)
{
    const char *path = log_path();
    if (!path) {
        unsigned int (*real)(unsigned int) =
            (unsigned int (*)(unsigned int))next_symbol("sleep");
        return real ? real(seconds) : 0;
    }
    char line[64];
    snprintf(line, sizeof line, "sleep %u\n", seconds);
    record(path, line);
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
    snprintf(line, sizeof line, "usleep %u\n", (unsigned)usec);
    record(path, line);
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
    snprintf(line, sizeof line, "nanosleep %lld.%09ld\n", (long long)req->tv_sec, req->tv_nsec);
    record(path, line);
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
    snprintf(line, sizeof line, "clock_nanosleep %s%lld.%09ld\n",
             (flags & TIMER_ABSTIME) ? "abs " : "", (long long)req->tv_sec, req->tv_nsec);
    record(path, line);
    if (rem && !(flags & TIMER_ABSTIME)) {
        rem->tv_sec = 0;
        rem->tv_nsec = 0;
    }
    return 0;
}
