// A daemon's pid file and whether its process exists.
#include "core/internal/raii.h"
#include "vlibc/proc.h"

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>

extern "C" int VLIBCProcPidFileRead(const char *path)
{
    if (!path)
        return -1;
    vx::UniqueFile fp(fopen(path, "re"));
    if (!fp)
        return -1;

    // Leading white space, then an unsigned decimal number. A sign, or a
    // number beyond the range of a pid, counts as no number: it must never
    // turn into a negative pid.
    int c;
    do {
        c = getc(fp.get());
    } while (c != EOF && isspace(c));
    if (c == EOF || !isdigit(c))
        return 0;
    long long value = 0;
    for (; c != EOF && isdigit(c); c = getc(fp.get())) {
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            return 0;
    }
    return static_cast<int>(value);
}

extern "C" int VLIBCProcAlive(pid_t pid)
{
    if (kill(pid, 0) == 0)
        return 1;
    // The process exists but belongs to another user.
    return errno == EPERM ? 1 : 0;
}
