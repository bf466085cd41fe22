// The 4-byte sample of a checksum-list entry: writers record it, the
// verifier takes it again and compares.
#include "core/internal/raii.h"
#include "sysinfo/internal/cksum_sample.h"
#include "vexo/cksum.h"
#include "vlibc/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

constexpr long kWindow = 4;

// Fixed samples of the files that have no content to sample.
constexpr long kBlockOffset = 0x75, kBlockValue = 0x9F8;
constexpr long kCharOffset = 0x82, kCharValue = 0x716;
constexpr long kFifoOffset = 0x33, kFifoValue = 0x720;
constexpr long kEmptyValue = 0xACF;

// Start of the window for a sample offset in a file of size bytes (> 0):
// the offset itself while four bytes fit from there; else four bytes
// before the offset; else the last four bytes of the file, or all of a
// smaller one.
long WindowStart(long offset, long size)
{
    if (offset < size - 3) // offset + 3 < size, without overflow
        return offset;
    if (offset > 3)
        return offset - kWindow;
    return size >= kWindow ? size - kWindow : 0;
}

} // namespace

extern "C" int VEXOCksumSampleGet(const char *path, long *offset, long *value, long *size)
{
    if (!path || !offset || !value || !size)
        return ERR_BAD_PARAMETER;

    struct stat st;
    if (lstat(path, &st) != 0)
        return ERR_STAT_FAILED;
    return vx::CksumSampleOf(path, st, offset, value, size);
}

int vx::CksumSampleOf(const char *path, const struct stat &st, long *offset, long *value,
                      long *size)
{
    long fixedOffset = 0, fixedValue = 0;
    bool fixed = true;
    if (S_ISBLK(st.st_mode)) {
        fixedOffset = kBlockOffset;
        fixedValue = kBlockValue;
    } else if (S_ISCHR(st.st_mode)) {
        fixedOffset = kCharOffset;
        fixedValue = kCharValue;
    } else if (S_ISFIFO(st.st_mode)) {
        fixedOffset = kFifoOffset;
        fixedValue = kFifoValue;
    } else if (st.st_size == 0) {
        fixedValue = kEmptyValue;
    } else {
        fixed = false;
    }
    if (fixed) {
        *offset = fixedOffset;
        *value = fixedValue;
        *size = 0;
        return 0;
    }

    const long fileSize = st.st_size;
    long want = *offset;
    if (want < 0)
        want = random() % fileSize;

    if (S_ISLNK(st.st_mode)) {
        // A link is not followed: its own length and the offset stand for
        // its content.
        *offset = want;
        *value = want;
        *size = fileSize;
        return 0;
    }

    // O_NONBLOCK: should the path turn into a FIFO after lstat, opening it
    // must not wait for a writer.
    vx::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return ERR_OPEN_FAILED;

    const long start = WindowStart(want, fileSize);
    if (lseek(fd.get(), start, SEEK_SET) == static_cast<off_t>(-1))
        return ERR_SEEK_FAILED;

    unsigned char buf[kWindow] = {0, 0, 0, 0};
    const size_t count = static_cast<size_t>(fileSize < kWindow ? fileSize : kWindow);
    size_t got = 0;
    while (got < count) {
        ssize_t n = vx::RetryEintr([&] { return read(fd.get(), buf + got, count - got); });
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    fd.reset();
    if (got < count)
        return ERR_READ_FAILED;

    *offset = start;
    *value = static_cast<long>(buf[0]) + buf[1] + buf[2] + buf[3];
    *size = fileSize;
    return 0;
}
