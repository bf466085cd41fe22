// The MSys flash: 8 partitions on 967 erase blocks, formatted and
// partitioned by its own driver, written and rolled back with "/bin/dd".
#include "updater_flash_msys.h"

#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "updater/internal/engine_util.h"
#include "updater.h"
#include "updater_flash_internal.h"
#include "updater_progress.h"
#include "updater_shell.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

static_assert(sizeof(MSYS_PARTITION_INFO) == 8);
static_assert(MSYS_IOC_FORMAT == _IOW('M', 24, uint32_t));
static_assert(MSYS_IOC_PARTITION == _IOW('M', 25, uint64_t));
static_assert(MSYS_IOC_GET_PARTITIONS == _IOR('M', 26, uint64_t));

namespace {

constexpr size_t kBufSize = vx::kFlashBufSize;

// The format's lines carry the name of the function that callers know.
#define FORMAT_LOG(fmt, ...) \
    VLOG_RAW(LOG_ERR, "%s(%d): " fmt, "UPDTMSysFormat", __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Erase blocks of len bytes, counting a part block as whole.
int64_t Blocks(int64_t len)
{
    return len <= 0 ? 0 : (len + MSYS_ERASE_BLOCK - 1) / MSYS_ERASE_BLOCK;
}

// The working table and the records hold the 8 partitions of this flash.
bool EightRows(const MTD_PARTITION *parts, int count)
{
    return parts && count >= MSYS_PARTITIONS && gPatchInfoCount == MSYS_PARTITIONS;
}

// The command that writes path to partition k, only its first `blocks`
// erase blocks when that is not negative; false when it does not fit.
[[nodiscard]] bool DdToPartition(char (&cmd)[kBufSize], int k, const char *path,
                                 int64_t blocks = -1)
{
    char device[32];
    snprintf(device, sizeof(device), "/dev/mtd%d", k);
    bool fits = vx::FlashDdCommand(cmd, path, device);
    if (fits && blocks >= 0) {
        size_t used = strlen(cmd);
        fits = vx::Formatted(snprintf(cmd + used, kBufSize - used, " count=%lld",
                                      static_cast<long long>(blocks)),
                             kBufSize - used);
    }
    if (!fits) {
        VLOG(LOG_ERR, "path too long: %s", path);
        return false;
    }
    return true;
}

// Formats the flash, then gives it the 8 partition sizes in erase blocks.
// *wiped becomes true once the format request went through: from then on
// the old layout and content are gone, whatever the partition request does.
int FormatFlash(const uint32_t *blocks, int count, bool *wiped)
{
    *wiped = false;
    // A table the flash cannot hold is refused before the flash is wiped.
    uint64_t sum = 0;
    for (int k = 0; blocks && count == MSYS_PARTITIONS && k < count; ++k)
        sum += blocks[k];
    if (!blocks || count != MSYS_PARTITIONS || sum > MSYS_FLASH_UNITS) {
        FORMAT_LOG("parameter error");
        return -1;
    }
    vx::UniqueFd fd(vx::RetryEintr([] { return open(MSYS_DEVICE, O_RDWR | O_CLOEXEC); }));
    if (!fd) {
        FORMAT_LOG("failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    if (ioctl(fd.get(), MSYS_IOC_FORMAT, static_cast<unsigned long>(MSYS_FLASH_UNITS)) < 0) {
        FORMAT_LOG("failed to format, errno = %d", errno);
        return -1;
    }
    *wiped = true;
    // The driver gets a copy: the caller's array is never written to.
    uint32_t sizes[MSYS_PARTITIONS];
    memcpy(sizes, blocks, sizeof(sizes));
    if (ioctl(fd.get(), MSYS_IOC_PARTITION, sizes) < 0) {
        FORMAT_LOG("failed to partition, errno = %d", errno);
        return -1;
    }
    return 0;
}

// The sizes in erase blocks of 8 partition sizes in bytes.
void SizesInBlocks(uint32_t (&blocks)[MSYS_PARTITIONS], const uint32_t (&bytes)[MSYS_PARTITIONS])
{
    for (int k = 0; k < MSYS_PARTITIONS; ++k)
        blocks[k] = static_cast<uint32_t>(Blocks(bytes[k]));
}

} // namespace

extern "C" int UPDTMSysGetPartitionInfo(MTD_PARTITION *parts)
{
    if (!parts) {
        VLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    vx::UniqueFd fd(vx::RetryEintr([] { return open(MSYS_DEVICE, O_RDWR | O_CLOEXEC); }));
    if (!fd) {
        VLOG_FN(LOG_ERR, "fail to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    MSYS_PARTITION_INFO info[MSYS_PARTITIONS];
    memset(info, 0, sizeof(info));
    if (ioctl(fd.get(), MSYS_IOC_GET_PARTITIONS, info) < 0) {
        VLOG_FN(LOG_ERR, "fail to get partition information, errno = %d", errno);
        return -1;
    }
    uint32_t start = 0;
    for (int k = 0; k < MSYS_PARTITIONS; ++k) {
        MTD_PARTITION &p = parts[k];
        memset(p.name, 0, sizeof(p.name));
        if (const char *name = gPatchInfo[k].name)
            memcpy(p.name, name, strnlen(name, sizeof(p.name) - 1));
        p.start = start;
        p.size = info[k].size;
        p.datalen = info[k].datalen;
        start += info[k].size;
    }
    return MSYS_PARTITIONS;
}

extern "C" int UPDTMSysInitPatchInfo(const MTD_PARTITION *parts, int count)
{
    if (!EightRows(parts, count)) {
        VLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    gEraseBlockSize = MSYS_ERASE_BLOCK;
    VLOG_RAW(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes",
             MSYS_FLASH_UNITS, MSYS_ERASE_BLOCK);

    int64_t total = 0;
    for (int k = 0; k < gPatchInfoCount; ++k) {
        PATCHINFO &row = gPatchInfo[k];
        const MTD_PARTITION &part = parts[k];
        const char *file = row.file ? row.file : "";
        row.start = part.start;
        row.size = part.size;
        row.resize = 0;
        struct stat st;
        if (row.file && stat(row.file, &st) == 0) {
            row.datalen = st.st_size;
            row.fneedupdate = 1;
        } else {
            VLOG_FN(LOG_ERR, "file [%s] not included in the patch package ", file);
            row.datalen = part.datalen;
            row.fneedupdate = 0;
        }
        int64_t blocks = Blocks(row.datalen);
        row.balance = static_cast<int32_t>(part.size / MSYS_ERASE_BLOCK - blocks);
        total += blocks;
        VLOG_RAW(LOG_ERR,
                 "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] "
                 "datalen=[0x%08lX] nblock[%d] balance[%d] fneedupdate[%d]",
                 row.name ? row.name : "", file, row.start, static_cast<int>(row.size),
                 static_cast<unsigned long>(row.datalen), static_cast<int>(blocks), row.balance,
                 row.fneedupdate);
    }
    if (total > MSYS_FLASH_UNITS) {
        VLOG_FN(LOG_ERR, "the binary size exceeds flash size limit(total = %d blocks)",
                static_cast<int>(total));
        return -1;
    }
    return 0;
}

extern "C" int UPDTMSysFormat(const uint32_t *blocks, int count)
{
    bool wiped = false;
    return FormatFlash(blocks, count, &wiped);
}

extern "C" int UPDTMSysDoPatch(const MTD_PARTITION *parts, int count, int *repartitioned)
{
    // The rows must come from UPDTMSysInitPatchInfo (16384-byte blocks).
    if (!EightRows(parts, count) || !repartitioned || gEraseBlockSize != MSYS_ERASE_BLOCK) {
        VLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }

    bool lacking = false;
    for (int k = 0; k < gPatchInfoCount; ++k)
        lacking = lacking || gPatchInfo[k].balance < 0;
    if (lacking) {
        VLOG_FN(LOG_ERR, "NEED RE-PARTITION!!");
        if (gGroupUpdate == 1) {
            for (int k = 0; k < gPatchInfoCount; ++k) {
                const char *file = gPatchInfo[k].file;
                if (!file || access(file, F_OK) != 0) {
                    VLOG_FN(LOG_ERR, "failed to update. [%s] does not exist", file ? file : "");
                    return -1;
                }
            }
        }
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount) != 0) {
            VLOG_FN(LOG_ERR, "fail to resize");
            return -1;
        }
        uint32_t bytes[MSYS_PARTITIONS], blocks[MSYS_PARTITIONS];
        for (int k = 0; k < MSYS_PARTITIONS; ++k)
            bytes[k] = gPatchInfo[k].size;
        SizesInBlocks(blocks, bytes);
        bool wiped = false;
        int rc = FormatFlash(blocks, MSYS_PARTITIONS, &wiped);
        // Once the flash is wiped the rollback must lay out the old sizes
        // again, also when the new ones could not be set.
        if (wiped)
            *repartitioned = 1;
        if (rc != 0) {
            VLOG_FN(LOG_ERR, "fail to resize");
            return -1;
        }
    }

    for (int k = 0; k < gPatchInfoCount; ++k) {
        const PATCHINFO &row = gPatchInfo[k];
        const char *name = row.name ? row.name : "";
        if (*repartitioned == 0 && !row.fneedupdate) {
            VLOG_RAW(LOG_ERR, "%s: skip updating [%s]", __func__, name);
            continue;
        }
        char source[kBufSize];
        struct stat st;
        bool image = row.file && vx::JoinPath(source, gUpdaterDir, row.file) &&
                     stat(source, &st) == 0;
        if (!image) {
            // No image in the update: the partition gets its old content.
            if (!vx::FlashDumpPath(source, vx::PartName(parts[k]).text)) {
                VLOG(LOG_ERR, "path too long: %s", name);
                return -1;
            }
        }
        // Nothing goes past the partition's end. A dump holds the old
        // partition whole; one that shrank in the re-partition keeps its
        // data, and gets only as many blocks of the dump as it holds now.
        const int64_t room = Blocks(row.size);
        int64_t blocks = -1;
        if ((image || stat(source, &st) == 0) && st.st_size > room * MSYS_ERASE_BLOCK) {
            if (image || Blocks(row.datalen) > room) {
                VLOG_FN(LOG_ERR, "%s does not fit partition %d (%lld bytes, %lld blocks)", source,
                        k, static_cast<long long>(image ? st.st_size : row.datalen),
                        static_cast<long long>(room));
                return -1;
            }
            blocks = room;
        }
        char cmd[kBufSize];
        if (!DdToPartition(cmd, k, source, blocks))
            return -1;
        VLOG_RAW(LOG_ERR, "szCmd=[%s]", cmd);
        if (UPDTExecute(cmd) != 0)
            return -1;
        UPDTSetProgress(UPDT_STAGE_FLASH, 65 + 5 * k);
        VLOG_RAW(LOG_ERR, "%s: Finish updating [%s]", __func__, name);
    }
    return 0;
}

extern "C" int UPDTMSysRollBack(const MTD_PARTITION *parts, int count, int repartitioned)
{
    if (!EightRows(parts, count)) {
        VLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    if (repartitioned == 1) {
        uint32_t bytes[MSYS_PARTITIONS], blocks[MSYS_PARTITIONS];
        for (int k = 0; k < MSYS_PARTITIONS; ++k)
            bytes[k] = parts[k].size;
        SizesInBlocks(blocks, bytes);
        if (UPDTMSysFormat(blocks, MSYS_PARTITIONS) != 0) {
            VLOG_FN(LOG_ERR, "fail to resize");
            return -1;
        }
    }
    // Every partition gets its old content back, also after one that could
    // not: each one restored is one less left in the new state.
    int result = 0;
    for (int k = 0; k < gPatchInfoCount; ++k) {
        const char *name = gPatchInfo[k].name ? gPatchInfo[k].name : "";
        char dump[kBufSize], cmd[kBufSize];
        if (!vx::FlashDumpPath(dump, vx::PartName(parts[k]).text) || !DdToPartition(cmd, k, dump)) {
            result = -1;
            continue;
        }
        VLOG_FN(LOG_ERR, "command=[%s]", cmd);
        if (UPDTExecute(cmd) != 0) {
            result = -1;
            continue;
        }
        UPDTSetProgress(UPDT_STAGE_FLASH, 65 + 5 * k);
        VLOG_RAW(LOG_ERR, "%s: Finish updating [%s]", __func__, name);
    }
    return result;
}
