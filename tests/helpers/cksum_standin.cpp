// The appliance's checksum tool, for machines that lack it: tests bind it
// over "/usr/bin/cksum", and the appliance sandbox installs it there.
//
//   cksum_standin [-o 3] [file ...]
//
// For each file (standard input when none is given) prints one line
// "<crc> <size> <name>" (no name for standard input), both numbers in
// decimal:
//   -o 3     the 32-bit CRC used by zip and Ethernet (reflected polynomial
//            0xEDB88320, start and final value inverted), over the bytes
//            alone;
//   default  the POSIX cksum CRC (polynomial 0x04C11DB7, the length
//            appended in bytes, low byte first, the result inverted).
// A file that cannot be read is reported on standard error as
// "cksum: <name>: <reason>"; the others are still printed and the exit
// status is 1. Any other option or algorithm: a usage line, status 1.
//
// For tests that want to see or steer it (both optional):
//   CKSUM_STANDIN_LOG=<file>   append the arguments, blank-separated, as one
//                              line to <file>
//   CKSUM_STANDIN_EXIT=<n>     exit with status n after the work is done
//
// Self-contained: only the C library.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Algorithm { Posix, Crc32 };

uint32_t gReflected[256];
uint32_t gForward[256];

void MakeTables()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        uint32_t f = i << 24;
        for (int k = 0; k < 8; ++k) {
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
            f = (f & 0x80000000u) ? (f << 1) ^ 0x04C11DB7u : f << 1;
        }
        gReflected[i] = r;
        gForward[i] = f;
    }
}

struct Sum {
    Algorithm algorithm;
    uint32_t crc;
    uint64_t length = 0;

    explicit Sum(Algorithm a) : algorithm(a), crc(a == Algorithm::Crc32 ? 0xFFFFFFFFu : 0) {}

    void Add(const unsigned char *p, size_t n)
    {
        length += n;
        if (algorithm == Algorithm::Crc32) {
            for (size_t i = 0; i < n; ++i)
                crc = (crc >> 8) ^ gReflected[(crc ^ p[i]) & 0xFF];
        } else {
            for (size_t i = 0; i < n; ++i)
                crc = (crc << 8) ^ gForward[((crc >> 24) ^ p[i]) & 0xFF];
        }
    }

    uint32_t Value() const
    {
        if (algorithm == Algorithm::Crc32)
            return ~crc;
        uint32_t c = crc;
        for (uint64_t len = length; len != 0; len >>= 8)
            c = (c << 8) ^ gForward[((c >> 24) ^ (len & 0xFF)) & 0xFF];
        return ~c;
    }
};

// Sums what fd holds; false (errno set) when a read fails.
bool SumFd(int fd, Sum *sum)
{
    static unsigned char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        sum->Add(buf, static_cast<size_t>(n));
    }
}

// Reports one file; false when it could not be read.
bool Report(const char *name, Algorithm algorithm)
{
    Sum sum(algorithm);
    if (!name) {
        if (!SumFd(0, &sum)) {
            fprintf(stderr, "cksum: stdin: %s\n", strerror(errno));
            return false;
        }
        printf("%lu %llu\n", static_cast<unsigned long>(sum.Value()),
               static_cast<unsigned long long>(sum.length));
        return true;
    }
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !SumFd(fd, &sum)) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        fprintf(stderr, "cksum: %s: %s\n", name, strerror(e));
        return false;
    }
    close(fd);
    printf("%lu %llu %s\n", static_cast<unsigned long>(sum.Value()),
           static_cast<unsigned long long>(sum.length), name);
    return true;
}

void LogArguments(int argc, char **argv)
{
    const char *log = getenv("CKSUM_STANDIN_LOG");
    if (!log || !*log)
        return;
    FILE *f = fopen(log, "ae");
    if (!f)
        return;
    for (int i = 1; i < argc; ++i)
        fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
    fputc('\n', f);
    fclose(f);
}

int Usage()
{
    fprintf(stderr, "usage: cksum [-o 3] [file ...]\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    LogArguments(argc, argv);

    Algorithm algorithm = Algorithm::Posix;
    int i = 1;
    for (; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            ++i;
            break;
        }
        if (a[0] != '-' || a[1] == '\0')
            break;
        if (a[1] != 'o')
            return Usage();
        const char *value = a[2] ? a + 2 : (i + 1 < argc ? argv[++i] : nullptr);
        if (!value || strcmp(value, "3") != 0)
            return Usage();
        algorithm = Algorithm::Crc32;
    }

    MakeTables();
    int status = 0;
    if (i == argc) {
        if (!Report(nullptr, algorithm))
            status = 1;
    }
    for (; i < argc; ++i) {
        if (!Report(argv[i], algorithm))
            status = 1;
    }
    if (fflush(stdout) != 0 || ferror(stdout))
        status = 1;

    const char *forced = getenv("CKSUM_STANDIN_EXIT");
    if (forced && *forced)
        status = atoi(forced);
    return status;
}
