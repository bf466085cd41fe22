// The MTD flash update family: image checks against the flash, partition
// dumps, the partition table of an update and its rebalancing, and the
// chunked copy and comparison of images.
#include "updater_flash.h"
#include "updater_flash_internal.h"

#include "core/internal/log.h"
#include "updater/internal/engine_util.h"
#include "core/internal/raii.h"
#include "core/internal/shell_quote.h"
#include "updater.h"
#include "updater_progress.h"
#include "updater_shell.h"
#include "vexo/hardware.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// These checks pin the size of MTD_PARTITION and the offsets of start, size and datalen, so any
// edit of the structure that moves one of them stops the build instead of misreading partition
// tables.
static_assert(sizeof(MTD_PARTITION) == 256);
static_assert(offsetof(MTD_PARTITION, start) == 16);
static_assert(offsetof(MTD_PARTITION, size) == 24);
static_assert(offsetof(MTD_PARTITION, datalen) == 32);

extern "C" {

// SzUPDTGetDeviceByName scans this table from the front and stops at the first row whose name is
// null, so rows after such a row are never found.
MTD_DEVICE_MAP gMtdDeviceTable[MTD_DEVICE_TABLE_SIZE];
// UPDTInitPatchInfo sets this from the "FIS Directory" device and refuses 0. BlocksOf gives 0
// while it is 0, but Balance and the layout step divide or multiply by it, so they must run only
// after UPDTInitPatchInfo succeeded.
uint32_t gEraseBlockSize = 0;
// Processed adds each copied or compared chunk here and measures it against gTotalBytes; while
// gTotalBytes is 0 no progress is reported.
uint64_t gProcessedBytes = 0;
uint64_t gTotalBytes = 0;

} // extern "C"

namespace {

// The path given after "--" is never read as an option.
constexpr char kCksumTool[] = "/usr/bin/cksum --";
constexpr char kFisDirectory[] = "FIS Directory";
constexpr char kRedBoot[] = "RedBoot";
constexpr size_t kBufSize = vx::kFlashBufSize;

// Case-insensitive, and false when either side is null, so a null name never matches any table
// row.
bool SameName(const char *a, const char *b)
{
    return a && b && strcasecmp(a, b) == 0;
}

bool IsMsysImage(const char *name)
{
    return SameName(name, UPDT_FLASH_MSYS_IMAGE);
}

// Erase blocks that len bytes take, counting a part block as whole.
int64_t BlocksOf(int64_t len)
{
    // Rounds up to whole erase blocks: with a block of 65536, len 65537 gives (65537 + 65535) /
    // 65536 = 2. Zero or negative lengths take no blocks.
    if (len <= 0 || gEraseBlockSize == 0)
        return 0;
    return (len + gEraseBlockSize - 1) / gEraseBlockSize;
}

// Whole blocks of the partition minus blocks its data needs: positive is spare, negative is
// lacking. With 65536-byte blocks, size 262144 (4 blocks) and datalen 151552 (3 blocks) give 1.
int32_t Balance(uint32_t size, int64_t datalen)
{
    return static_cast<int32_t>(static_cast<int64_t>(size / gEraseBlockSize) - BlocksOf(datalen));
}

// Adds n bytes to the bytes processed and reports progress 60 to 100, when
// there is a total to measure them against.
void Processed(size_t n)
{
    gProcessedBytes += n;
    if (gTotalBytes == 0)
        return;
    // The 128-bit product cannot overflow for any 64-bit byte count. The cap keeps an overshoot at
    // 100: processed equal to 3/4 of the total gives 30, so progress 90.
    unsigned __int128 part = static_cast<unsigned __int128>(gProcessedBytes) * 40 / gTotalBytes;
    UPDTSetProgress(UPDT_STAGE_FLASH, 60 + static_cast<int>(std::min<unsigned __int128>(part, 40)));
}

ssize_t ReadSome(int fd, char *buf, size_t n)
{
    errno = 0;
    return vx::RetryEintr([&] { return read(fd, buf, n); });
}


using vx::FlashDdCommand;
using vx::FlashDumpPath;
using vx::PartName;

// The row of a partition whose flash content stays.
void KeepPartition(PATCHINFO &row, const MTD_PARTITION &p)
{
    // The flash table's datalen is kept and fneedupdate cleared, so the layout step only touches
    // this row when blocks move into or out of it or a row before it changes.
    row.start = p.start;
    row.size = p.size;
    row.datalen = p.datalen;
    row.balance = Balance(p.size, p.datalen);
    row.resize = 0;
    row.fneedupdate = 0;
}

// The row of a partition to be written with an image of imageBytes; the
// blocks the image takes.
int64_t WritePartition(PATCHINFO &row, const MTD_PARTITION &p, int64_t imageBytes)
{
    // The returned block count is what UPDTInitPatchInfo sums against the flash size; kept
    // partitions add nothing there.
    row.start = p.start;
    row.size = p.size;
    row.datalen = imageBytes;
    row.balance = Balance(p.size, imageBytes);
    row.resize = 0;
    row.fneedupdate = 1;
    return BlocksOf(imageBytes);
}

// The scratch file of the boot loader comparison, made afresh by this
// process: whatever was at the fixed path (a link someone planted
// included) is removed first, and the new file is created, never opened.
// In the sticky /tmp nobody else can replace it afterwards.
[[nodiscard]] bool CreateScratch()
{
    const char *step = "";
    return static_cast<bool>(vx::CreateFresh(UPDT_FLASH_IMGBUFF, 0, &step, 0600));
}

void RemoveScratch()
{
    // Each exit of CompareWithFlash after a successful CreateScratch reaches this, so the scratch
    // file never outlives one comparison.
    unlink(UPDT_FLASH_IMGBUFF);
}

// Appends n bytes of 0xFF (erased flash) to the scratch copy.
[[nodiscard]] bool PadScratch(uint64_t n)
{
    vx::UniqueFd fd(vx::RetryEintr([] {
        // O_APPEND puts the padding after the copied image, and O_NOFOLLOW refuses a link placed
        // at the path after creation.
        return open(UPDT_FLASH_IMGBUFF, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!fd)
        return false;
    char ff[16384];
    memset(ff, 0xFF, sizeof(ff));
    // Writes in parts of at most 16384 bytes: a pad of 40000 goes out as 16384, 16384 and 7232. A
    // pad of 0 writes nothing and succeeds when the close does.
    while (n > 0) {
        size_t part = static_cast<size_t>(std::min<uint64_t>(n, sizeof(ff)));
        if (!vx::WriteAll(fd.get(), ff, part))
            return false;
        n -= part;
    }
    // A write error the system reports only at close still counts as a failed padding.
    return close(fd.release()) == 0;
}

// Failed means the comparison could not be made, so whether the flash already holds the image is
// unknown.
enum class Compare { Same, Differs, Failed };

// Compares the boot loader image with partition idx of the flash, as the
// flash holds it: the image filled up with 0xFF to the device's size.
Compare CompareWithFlash(const char *image, int idx, int64_t imageBytes)
{
    char device[64];
    // The partition's index in the parsed table is taken as its MTD number: idx 3 reads
    // "/dev/mtd3".
    snprintf(device, sizeof(device), "/dev/mtd%d", idx);
    char devCrc[UPDT_CKSUM_WORD_SIZE], devBytes[UPDT_CKSUM_WORD_SIZE];
    // The checksum tool reads the whole device, giving its CRC and its byte count; the byte count
    // decides how much padding the image copy needs.
    if (UPDTGetFileChecksum(device, devCrc, devBytes) != 0)
        return Compare::Failed;

    if (!CreateScratch()) {
        VLOG(LOG_ERR, "fail to create %s [%m]", UPDT_FLASH_IMGBUFF);
        return Compare::Failed;
    }
    char cmd[kBufSize];
    int status = vx::ShellCommandLine(cmd, "/bin/cp --", {image, UPDT_FLASH_IMGBUFF})
                     ? vx::ShellStatus(cmd)
                     : -1;
    // A failed copy is reported as a difference, so the caller writes the image rather than
    // stopping the update.
    if (status != 0) {
        VLOG(LOG_ERR, "fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", image, status);
        RemoveScratch();
        return Compare::Differs;
    }

    // Pad is device bytes minus image bytes, or 0 when the image is at least as large: a device of
    // 262144 bytes and an image of 200000 give 62144 bytes of 0xFF.
    const uint32_t flashBytes = static_cast<uint32_t>(strtoul(devBytes, nullptr, 10));
    const uint64_t pad =
        flashBytes > imageBytes ? static_cast<uint64_t>(flashBytes - imageBytes) : 0;
    char copyCrc[UPDT_CKSUM_WORD_SIZE], copyBytes[UPDT_CKSUM_WORD_SIZE];
    if (!PadScratch(pad)) {
        VLOG(LOG_ERR, "fail to fill %s [%m]", UPDT_FLASH_IMGBUFF);
        RemoveScratch();
        return Compare::Failed;
    }
    int rc = UPDTGetFileChecksum(UPDT_FLASH_IMGBUFF, copyCrc, copyBytes);
    RemoveScratch();
    if (rc != 0)
        return Compare::Failed;
    // Only the CRC words are compared; the byte counts are not.
    return strcmp(devCrc, copyCrc) == 0 ? Compare::Same : Compare::Differs;
}

} // namespace

namespace vx {

bool FlashDumpPath(char (&buf)[kFlashBufSize], const char *name)
{
    // Builds "<gUpdaterDir>/<UPDT_FLASH_BACKUP_DIR>/mtd_<name>"; false when the result does not
    // fit the buffer.
    return Formatted(snprintf(buf, kFlashBufSize, "%s/%s/mtd_%s", gUpdaterDir,
                              UPDT_FLASH_BACKUP_DIR, name),
                     kFlashBufSize);
}

bool FlashDdCommand(char (&cmd)[kFlashBufSize], const char *from, const char *to)
{
    // Each path becomes one quoted shell word; false when quoting or the whole command line does
    // not fit. The dd block size is 16384 bytes.
    ShellWord<kFlashBufSize> in(from), out(to);
    return in && out &&
           Formatted(snprintf(cmd, kFlashBufSize, "/bin/dd if=%s of=%s bs=16384", in.c_str(),
                              out.c_str()),
                     kFlashBufSize);
}

} // namespace vx

extern "C" int UPDTGetFileChecksum(const char *path, char *cksum, char *size)
{
    // Runs cksum on path and takes its first output word as the CRC and its second as the byte
    // count. Null arguments give -1 without running anything.
    if (!path || !cksum || !size)
        return -1;
    char cmd[kBufSize];
    if (!vx::ShellCommandLine(cmd, kCksumTool, {path})) {
        VLOG_RAW(LOG_ERR, "Fail to get checksum of %s\n", path);
        return -1;
    }
    // "r" reads the command's output; "e" keeps the pipe from leaking into other children.
    FILE *out = popen(cmd, "re");
    if (!out) {
        VLOG_RAW(LOG_ERR, "Fail to get checksum of %s\n", path);
        return -1;
    }
    // Each word must fit the caller's buffer whole.
    char crc[64] = "", bytes[64] = "";
    int result = 0;
    // %63s stops at 63 characters, and a word that would not fit UPDT_CKSUM_WORD_SIZE with its
    // terminator is a failure rather than a truncated value.
    if (fscanf(out, "%63s", crc) != 1 || strlen(crc) >= UPDT_CKSUM_WORD_SIZE) {
        VLOG(LOG_ERR, "Fail to get checksum, err=%m");
        result = -1;
    } else if (fscanf(out, "%63s", bytes) != 1 || strlen(bytes) >= UPDT_CKSUM_WORD_SIZE) {
        VLOG(LOG_ERR, "Fail to get file size, err=%m");
        result = -1;
    }
    // Read to the end, so that the tool never dies of a closed pipe.
    char drain[512];
    while (fread(drain, 1, sizeof(drain), out) > 0) {
    }
    // A failing exit status turns a parsed result into -1; when parsing already failed, that first
    // message is the one logged.
    if (vx::CommandStatus(pclose(out)) != 0 && result == 0) {
        VLOG_RAW(LOG_ERR, "Fail to get checksum of %s\n", path);
        result = -1;
    }
    if (result == 0) {
        // The caller's buffers are written only on success; on any failure they keep their old
        // content. Each needs UPDT_CKSUM_WORD_SIZE bytes.
        memcpy(cksum, crc, strlen(crc) + 1);
        memcpy(size, bytes, strlen(bytes) + 1);
    }
    return result;
}

extern "C" const char *SzUPDTGetDeviceByName(const char *name)
{
    if (!name) {
        VLOG_FN(LOG_ERR, "parameter error");
        return nullptr;
    }
    for (const MTD_DEVICE_MAP &pair : gMtdDeviceTable) {
        if (!pair.name)
            break;
        if (SameName(pair.name, name))
            return pair.device;
    }
    VLOG_FN(LOG_ERR, "unknown partition name [%s]", name);
    return nullptr;
}

// Returns the first case-insensitive match; null arguments, a count of 0 or less, or no match give
// -1 with a log line.
extern "C" int GetIdxByName(const char *name, const MTD_PARTITION *parts, int count)
{
    if (!name || !parts) {
        VLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    for (int i = 0; i < count; ++i)
        if (SameName(PartName(parts[i]).text, name))
            return i;
    VLOG_FN(LOG_ERR, "unknown partition name [%s]", name);
    return -1;
}

extern "C" int UPDTIsReservedPartition(const char *name)
{
    // Rows with these three names never give blocks in ErrUPDTAdjustPartitionSize and are skipped
    // by its layout step, so they are neither moved nor resized there.
    return SameName(name, "vendor") || SameName(name, "RedBoot Config") ||
                   SameName(name, kFisDirectory)
               ? 1
               : 0;
}

extern "C" int UPDTCopyFile(const char *src, const char *dst, long size, size_t chunk)
{
    // Only a size of 0 is refused; the copy itself runs to the end of src whatever size says.
    if (!src || !dst || size == 0 || chunk == 0)
        return -1;
    vx::UniqueFd in(vx::RetryEintr([&] { return open(src, O_RDONLY | O_CLOEXEC); }));
    if (!in) {
        VLOG_FILE_FN(LOG_ERR, "open [%s] error: (%d) %s.", src, errno, strerror(errno));
        return -1;
    }
    // The target exists (an MTD device): never created, never truncated.
    vx::UniqueFd out(vx::RetryEintr([&] { return open(dst, O_WRONLY | O_CLOEXEC); }));
    if (!out) {
        VLOG_FILE_FN(LOG_ERR, "open [%s] error: (%d) %s.", dst, errno, strerror(errno));
        return -1;
    }
    vx::UniqueMalloc<char> buf;
    if (!buf.allocate(chunk)) {
        VLOG_FILE_FN(LOG_ERR, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(chunk), errno,
                     strerror(errno));
        return -1;
    }
    // A total that differs from size is only logged; it does not change the result.
    long total = 0;
    for (;;) {
        ssize_t n = ReadSome(in.get(), buf.get(), chunk);
        if (n == 0)
            break;
        if (n < 0) {
            VLOG_FILE_FN(LOG_ERR, "read file [%s] error: (%d) %s.", src, errno, strerror(errno));
            return -1;
        }
        if (!vx::WriteAll(out.get(), buf.get(), static_cast<size_t>(n))) {
            VLOG_FILE_FN(LOG_ERR, "write file [%s] error: (%d) %s.", dst, errno, strerror(errno));
            return -1;
        }
        total += n;
        // Each chunk counts toward the flash stage's progress, as the comparison's chunks do in
        // UPDTVerifyFile.
        Processed(static_cast<size_t>(n));
    }
    if (total != size)
        VLOG_FILE_FN(LOG_ERR, "read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.", src,
                     total, size, errno, strerror(errno));
    // A write the device could not complete shows at the latest here.
    if (close(out.release()) != 0) {
        VLOG_FILE_FN(LOG_ERR, "write file [%s] error: (%d) %s.", dst, errno, strerror(errno));
        return -1;
    }
    return 0;
}

// The length of a drives the loop: each chunk read from a must be matched by exactly as many bytes
// of b, and bytes of b past the end of a are never read.
extern "C" int UPDTVerifyFile(const char *a, const char *b, long size, size_t chunk)
{
    if (!a || !b || size == 0 || chunk == 0)
        return -1;
    vx::UniqueFd fa(vx::RetryEintr([&] { return open(a, O_RDONLY | O_CLOEXEC); }));
    if (!fa) {
        VLOG_FILE_FN(LOG_ERR, "open [%s] error: (%d) %s.", a, errno, strerror(errno));
        return -1;
    }
    vx::UniqueFd fb(vx::RetryEintr([&] { return open(b, O_RDONLY | O_CLOEXEC); }));
    if (!fb) {
        VLOG_FILE_FN(LOG_ERR, "open [%s] error: (%d) %s.", b, errno, strerror(errno));
        return -1;
    }
    vx::UniqueMalloc<char> ba, bb;
    if (!ba.allocate(chunk) || !bb.allocate(chunk)) {
        VLOG_FILE_FN(LOG_ERR, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(chunk), errno,
                     strerror(errno));
        return -1;
    }
    long total = 0;
    for (;;) {
        ssize_t n = ReadSome(fa.get(), ba.get(), chunk);
        if (n == 0)
            break;
        if (n < 0) {
            VLOG_FILE_FN(LOG_ERR, "read file [%s] error: (%d) %s.", a, errno, strerror(errno));
            return -1;
        }
        // A b shorter than a fails here, as a read error.
        if (vx::ReadFull(fb.get(), bb.get(), static_cast<size_t>(n)) != n) {
            VLOG_FILE_FN(LOG_ERR, "read file [%s] error: (%d) %s.", b, errno, strerror(errno));
            return -1;
        }
        if (memcmp(ba.get(), bb.get(), static_cast<size_t>(n)) != 0) {
            // The offset logged is the start of the differing chunk, not of the differing byte.
            VLOG_FILE_FN(LOG_ERR, "compare file [%s] vs [%s] error at offset 0x%ld", a, b, total);
            return -1;
        }
        total += n;
        Processed(static_cast<size_t>(n));
    }
    if (total != size)
        VLOG_FILE_FN(LOG_ERR, "read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.", a,
                     total, size, errno, strerror(errno));
    return 0;
}

extern "C" int ErrUPDTAdjustPartitionSize(PATCHINFO *rows, int count)
{
    if (!rows || count < 0) {
        VLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    // Only named rows that are neither reserved nor the msys image give blocks; any row may
    // receive them.
    auto mayGive = [&](int j) {
        return rows[j].name && !UPDTIsReservedPartition(rows[j].name) &&
               !IsMsysImage(rows[j].name);
    };

    // Balancing: each block a row lacks comes from the row that has the
    // most to spare at that moment (the lower row among equals). Blocks
    // move in runs that give the same result as moving them one by one.
    for (int i = 0; i < count; ++i) {
        // Rows A -3, B +5, C +2: donor B, second C, run 5 - 2 = 3, capped at A's 3, so B ends at 2
        // and A at 0. With B and C both at 2, one block moves from B, the lower row.
        while (rows[i].balance < 0) {
            int donor = -1, second = -1;
            for (int j = 0; j < count; ++j) {
                if (j == i || !mayGive(j))
                    continue;
                if (donor < 0 || rows[j].balance > rows[donor].balance) {
                    second = donor;
                    donor = j;
                } else if (second < 0 || rows[j].balance > rows[second].balance) {
                    second = j;
                }
            }
            // No donor, or a best donor with nothing to spare, ends the run with -1; moves already
            // made stay in the rows.
            if (donor < 0 || rows[donor].balance <= 0) {
                VLOG_FN(LOG_ERR, "negative balance");
                return -1;
            }
            // The donor stays the one with the most to spare until it is
            // down to the next one's spare; when they are equal, one block.
            int64_t next = second < 0 ? 0 : std::max<int64_t>(rows[second].balance, 0);
            int64_t run = std::max<int64_t>(rows[donor].balance - next, 1);
            if (second >= 0 && rows[second].balance == rows[donor].balance)
                run = 1;
            // Never moves more than row i still lacks, so no row ends above 0 through receiving.
            run = std::min<int64_t>(run, -static_cast<int64_t>(rows[i].balance));
            int32_t moved = static_cast<int32_t>(run);
            rows[donor].balance -= moved;
            rows[donor].resize -= moved;
            rows[i].balance += moved;
            rows[i].resize += moved;
        }
    }

    // Layout: every row after a change moves by the blocks added before it.
    int32_t shift = 0;
    // Stops at the first unnamed row. With 65536-byte blocks, A resize +2 keeps its start, grows
    // by 131072 and sets the shift to 2; B resize -2 starts 131072 later and shrinks by 131072,
    // and the shift returns to 0; C, unchanged, is skipped.
    for (int i = 0; i < count && rows[i].name; ++i) {
        PATCHINFO &row = rows[i];
        if (UPDTIsReservedPartition(row.name))
            continue;
        if (shift == 0 && row.resize == 0)
            continue;
        row.fneedupdate = 1;
        // The unsigned casts rely on modular arithmetic, so a negative shift or resize still
        // subtracts the right byte count.
        row.start += static_cast<uint32_t>(shift) * gEraseBlockSize;
        shift += row.resize;
        row.size += static_cast<uint32_t>(row.resize) * gEraseBlockSize;
    }
    return 0;
}

extern "C" int UPDTInitPatchInfo(const MTD_PARTITION *parts, int count)
{
    if (!parts || count <= 0) {
        VLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    // The erase block size comes from the "FIS Directory" device and holds for every partition in
    // the balancing and the block counts.
    const char *fisDevice = SzUPDTGetDeviceByName(kFisDirectory);
    struct mtd_info_user info;
    if (!fisDevice || VEXOMTDGetDeviceInfo(fisDevice, &info, sizeof(info)) != 0) {
        VLOG_FN(LOG_ERR, "fail to get device info");
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        VLOG_FN(LOG_ERR, "gEraseBlockSize == 0");
        return -1;
    }

    uint32_t fisStart = 0, fisSize = 0, redbootStart = 0;
    for (int i = 0; i < count; ++i) {
        PartName name(parts[i]);
        if (SameName(name.text, kFisDirectory)) {
            fisStart = parts[i].start;
            fisSize = parts[i].size;
        } else if (SameName(name.text, kRedBoot)) {
            redbootStart = parts[i].start;
        }
    }
    // The usable flash runs from the start of RedBoot to the end of the FIS Directory: RedBoot at
    // 0 and a FIS Directory at 0xFE0000 of 0x20000 bytes give 0x1000000. A missing FIS Directory
    // leaves its size 0 and fails here.
    if (fisSize == 0 || fisStart <= redbootStart) {
        VLOG_FN(LOG_ERR, "ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx",
                static_cast<unsigned long>(fisStart), static_cast<unsigned long>(redbootStart),
                static_cast<unsigned long>(fisSize));
        VLOG_FN(LOG_ERR, "flashsize == 0");
        return -1;
    }
    const uint32_t flashSize = fisStart + fisSize - redbootStart;
    if (flashSize == 0) {
        VLOG_FN(LOG_ERR, "flashsize == 0");
        return -1;
    }
    VLOG_RAW(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, gEraseBlockSize);

    // Only rows 0 to BOOT_PATCH_ROWS - 1 are filled, whatever gPatchInfoCount says, and a negative
    // count fills none.
    const int rowCount = std::clamp(gPatchInfoCount, 0, BOOT_PATCH_ROWS);
    int64_t total = 0;
    for (int k = 0; k < rowCount; ++k) {
        PATCHINFO &row = gPatchInfo[k];
        int idx = row.name ? GetIdxByName(row.name, parts, count) : -1;
        if (idx < 0) {
            VLOG_FN(LOG_ERR, "get idx of partition %d [%s] fail", k, row.name ? row.name : "");
            return -1;
        }
        const MTD_PARTITION &part = parts[idx];
        const char *file = row.file ? row.file : "";
        int64_t blocks = 0;
        struct stat st;
        // A row without a readable file keeps its partition's flash content and adds no blocks to
        // the total.
        if (!row.file || stat(row.file, &st) != 0) {
            VLOG_FN(LOG_ERR, "file [%s] not included in the patch package ", file);
            KeepPartition(row, part);
        } else if (strcmp(row.file, UPDT_FLASH_MSYS_IMAGE) != 0) {
            blocks = WritePartition(row, part, st.st_size);
        } else {
            switch (CompareWithFlash(row.file, idx, st.st_size)) {
            case Compare::Same:
                VLOG(LOG_ERR,
                     "Skipping %s due to the checksum matches the given MTD or one of white "
                     "list checksums",
                     row.file);
                KeepPartition(row, part);
                break;
            case Compare::Differs:
                blocks = WritePartition(row, part, st.st_size);
                break;
            case Compare::Failed:
                // Whether the flash holds the image is unknown: stop before
                // anything is written.
                VLOG_FN(LOG_ERR, "fail to compare %s with the flash", row.file);
                return -1;
            }
        }
        total += blocks;
        VLOG_RAW(LOG_ERR,
                 "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] "
                 "nblock[%d] balance[%d] fneedupdate[%d]",
                 row.name, file, row.start, static_cast<int>(row.size),
                 static_cast<unsigned long>(row.datalen), static_cast<int>(blocks), row.balance,
                 row.fneedupdate);
    }
    // Only the blocks of images to be written count against the whole flash: with 256 blocks of
    // flash, images taking 257 blocks stop the update before anything is written.
    if (total > static_cast<int64_t>(flashSize / gEraseBlockSize)) {
        VLOG_FN(LOG_ERR, "the binary size exceeds flash size limit(total = %d)",
                static_cast<int>(total));
        return -1;
    }
    return 0;
}

extern "C" int UPDTBackupOldPartition(const MTD_PARTITION *parts, int count)
{
    if (!parts || count <= 0) {
        VLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    char dir[kBufSize], cmd[kBufSize];
    if (!vx::JoinPath(dir, gUpdaterDir, UPDT_FLASH_BACKUP_DIR)) {
        VLOG_FN(LOG_ERR, "path too long: %s/%s", gUpdaterDir, UPDT_FLASH_BACKUP_DIR);
        return -1;
    }
    vx::ShellWord<kBufSize> dirWord(dir);
    // Removing first leaves no dump of an earlier run in the directory; both commands get the same
    // quoted word and run as one command line.
    if (!dirWord || !vx::Formatted(snprintf(cmd, sizeof(cmd), "/bin/rm -rf -- %s; /bin/mkdir -p -- %s",
                                            dirWord.c_str(), dirWord.c_str()),
                                   sizeof(cmd))) {
        VLOG_FN(LOG_ERR, "path too long: %s", dir);
        return -1;
    }
    VLOG_RAW(LOG_ERR, "szCmd=[%s]", cmd);
    if (UPDTExecute(cmd) != 0)
        return -1;

    // Each partition is dumped with dd into "mtd_<name>"; the first failure returns -1 and earlier
    // dumps stay. Progress climbs by 5 per partition: 30, 35, 40 and on.
    for (int i = 0; i < count; ++i) {
        PartName name(parts[i]);
        const char *device = SzUPDTGetDeviceByName(name.text);
        if (!device) {
            VLOG_FN(LOG_ERR, "fail to get device path");
            return -1;
        }
        char dump[kBufSize];
        if (!FlashDumpPath(dump, name.text) || !FlashDdCommand(cmd, device, dump)) {
            VLOG_FN(LOG_ERR, "path too long: %s", name.text);
            return -1;
        }
        VLOG_FN(LOG_ERR, "command=[%s]", cmd);
        if (UPDTExecute(cmd) != 0)
            return -1;
        UPDTSetProgress(UPDT_STAGE_FLASH, 30 + 5 * i);
    }
    return 0;
}
