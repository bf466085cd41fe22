/*
 * The tests' stand-in for device drivers.
 *
 * The hardware driver node, the MTD devices and the flash driver do not
 * exist on a build machine; tests put regular files at their paths. While
 * VXTEST_IOCTL_LOG names a file, every ioctl() on a regular file is answered
 * here instead of by the kernel (which would refuse it), and recorded as one
 * line:
 *
 *     <path of the descriptor> <request, 8 hex digits> <argument>
 *
 * where <argument> is the bytes the caller passed, in hex (two digits per
 * byte), or "=<decimal>" for a request whose argument is a plain number.
 * Descriptors that are not regular files, and every call while the variable
 * is unset, go to the C library unchanged.
 *
 * Answers: by default 0, argument untouched. VXTEST_IOCTL_ANSWERS may name a
 * file of lines
 *
 *     <request hex> <result> <errno> [<hex bytes>]
 *
 * the first line of a request wins: a negative result makes the call fail
 * with that errno; the hex bytes (if any) are copied into the argument
 * first (for requests that fill a record).
 *
 * Argument sizes come from the request code, except for the flash driver's
 * own requests, whose codes understate them (the partition table: 8 sizes
 * of 4 bytes; the partition information: 8 records of 8 bytes) or that
 * take a number (the format request).
 *
 * Linked into the test programs (so that functions run in forked children
 * see it) and preloadable into programs run inside the sandbox. Built
 * without sanitizers, like the sleep library.
 */
#include "vxioctl.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define REQ_MSYS_FORMAT         0x40044D18ul
#define REQ_MSYS_PARTITION      0x40084D19ul
#define REQ_MSYS_GET_PARTITIONS 0x80084D1Aul

const char *vxioctl_log_env_name(void)
{
    return VXIOCTL_LOG_ENV;
}

static size_t arg_size(unsigned long req)
{
    if (req == REQ_MSYS_PARTITION)
        return 32;
    if (req == REQ_MSYS_GET_PARTITIONS)
        return 64;
    return (req >> 16) & 0x3FFF; /* the size field of the request code */
}

static int real_ioctl(int fd, unsigned long req, void *arg)
{
    int (*real)(int, unsigned long, ...) =
        (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, req, arg);
}

static void record(const char *log, int fd, unsigned long req, const void *arg)
{
    char link[64], path[512];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';

    size_t size = req == REQ_MSYS_FORMAT ? 0 : arg_size(req);
    size_t cap = strlen(path) + 32 + 2 * size;
    char *line = malloc(cap);
    if (!line)
        return;
    int len = snprintf(line, cap, "%s %08lx ", path, req);
    if (req == REQ_MSYS_FORMAT) {
        len += snprintf(line + len, cap - (size_t)len, "=%lu", (unsigned long)arg);
    } else {
        const unsigned char *p = arg;
        for (size_t i = 0; i < size && p; ++i)
            len += snprintf(line + len, cap - (size_t)len, "%02x", p[i]);
    }
    len += snprintf(line + len, cap - (size_t)len, "\n");

    int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out >= 0) {
        ssize_t w;
        do {
            w = write(out, line, (size_t)len);
        } while (w < 0 && errno == EINTR);
        close(out);
    }
    free(line);
}

static int hexval(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The answer for req: the result (-1 with *err set on failure); the
 * argument filled as the answer says. */
static int answer(unsigned long req, void *arg, int *err)
{
    const char *path = getenv(VXIOCTL_ANSWERS_ENV);
    FILE *f = path && *path ? fopen(path, "re") : NULL;
    if (!f)
        return 0;
    char line[4096];
    int result = 0;
    while (fgets(line, sizeof line, f)) {
        unsigned long code;
        int res, e, used = 0;
        if (sscanf(line, "%lx %d %d %n", &code, &res, &e, &used) < 3 || code != req)
            continue;
        const char *hex = line + used;
        unsigned char *p = arg;
        size_t size = arg_size(req);
        for (size_t i = 0; p && i < size; ++i) {
            int hi = hexval(hex[2 * i]);
            int lo = hi < 0 ? -1 : hexval(hex[2 * i + 1]);
            if (lo < 0)
                break;
            p[i] = (unsigned char)(hi << 4 | lo);
        }
        result = res < 0 ? -1 : res;
        *err = e;
        break;
    }
    fclose(f);
    return result;
}

int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    const char *log = getenv(VXIOCTL_LOG_ENV);
    struct stat st;
    if (!log || !*log || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return real_ioctl(fd, req, arg);

    int saved = errno, err = 0;
    record(log, fd, req, arg);
    int rc = answer(req, req == REQ_MSYS_FORMAT ? NULL : arg, &err);
    errno = rc < 0 ? err : saved;
    return rc;
}
