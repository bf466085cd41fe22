/*
 * The tests' read fault: a disk that fails to read one file.
 *
 * While the environment variable VXTEST_EIO_PATH names a path, read() and
 * its checked form on a descriptor open on that path (as /proc/self/fd
 * names it, relative to the process's root) fail with EIO; opening, status
 * and everything else work. Every other read, and every read while the
 * variable is unset, goes to the C library unchanged.
 *
 * Preloaded (LD_PRELOAD, beside the sleep library) into a program that a
 * test runs inside the sandbox. Built without sanitizers, like the sleep
 * library.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vxfault.h"

typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*read_chk_fn)(int, void *, size_t, size_t);

/* Whether fd is open on the path of the variable. Keeps errno. */
static int faulty(int fd)
{
    const char *path = getenv(VXFAULT_EIO_ENV);
    if (!path || !*path)
        return 0;
    int saved = errno;
    char link[64], target[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    errno = saved;
    if (n < 0)
        return 0;
    target[n] = '\0';
    return strcmp(target, path) == 0;
}

ssize_t read(int fd, void *buf, size_t count)
{
    static read_fn real;
    if (faulty(fd)) {
        errno = EIO;
        return -1;
    }
    if (!real)
        real = (read_fn)dlsym(RTLD_NEXT, "read");
    return real(fd, buf, count);
}

ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
    static read_chk_fn real;
    if (faulty(fd)) {
        errno = EIO;
        return -1;
    }
    if (!real)
        real = (read_chk_fn)dlsym(RTLD_NEXT, "__read_chk");
    return real(fd, buf, count, buflen);
}
