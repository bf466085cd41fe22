// fgets that goes on when a read is interrupted by a signal.
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <cerrno>
#include <cstdio>

namespace {

constexpr int kMaxCalls = 3;

// Reads like fgets, one byte at a time, so that an interrupted read keeps
// the part of the line already taken from the stream: a retried fgets would
// start over in its buffer and lose it. An interrupted read is tried again
// while fewer than three reads in all have been interrupted.
char *ReadLine(char *buf, int size, FILE *fp)
{
    int n = 0;
    int calls = 1;
    bool failed = false;
    flockfile(fp);
    while (n < size - 1) {
        errno = 0;
        int c = getc_unlocked(fp);
        if (c != EOF) {
            buf[n++] = static_cast<char>(c);
            if (c == '\n')
                break;
            continue;
        }
        if (errno == EINTR && calls < kMaxCalls) {
            ++calls;
            continue;
        }
        // As fgets: a read error fails the call, except a non-blocking
        // stream with nothing more to give, which returns what it has.
        failed = ferror_unlocked(fp) && errno != 0 && errno != EAGAIN;
        break;
    }
    funlockfile(fp);

    if (failed || (n == 0 && size > 1))
        return nullptr;
    buf[n] = '\0';
    return buf;
}

} // namespace

extern "C" char *VLIBCProcFgets(char *buf, int size, FILE *fp)
{
    int saved = errno;
    if (size <= 0 || !fp || !buf) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        errno = saved;
        return nullptr;
    }
    char *result = ReadLine(buf, size, fp);
    errno = saved;
    return result;
}
