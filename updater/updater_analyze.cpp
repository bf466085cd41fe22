// Patch analysis: upgrade path, model, and room on the system partition and
// on the data volumes.
#include "updater_analyze.h"

#include "core/internal/key_value.h"
#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "updater/internal/engine_util.h"
#include "updater.h"
#include "updater_progress.h"
#include "updater_shell.h"
#include "vexo/fs.h"
#include "vexo/system.h"
#include "vexo/volume.h"
#include "vlibc/conf.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Installed builds up to this one must pass an intermediate version first.
constexpr int kLastBuildNeedingIntermediate = 7320;
// Installed builds up to this one get the package space check.
constexpr int kLastBuildWithPackageCheck = 7277;

constexpr uint64_t kSysPartitionReserveKb = 10240;
constexpr uint64_t kResizableCapacityKb = 361431;
constexpr unsigned long kResizableAfterSector = 1333331;
constexpr uint64_t kResizableSectors1 = 273042;
constexpr uint64_t kResizableSectors2 = 530082;

constexpr char kSysPartitionRaid[] = "/dev/md0";
constexpr char kDisk[] = "/dev/sda";
// The buffer of the system partition's device name.
constexpr size_t kDevSize = 32;
constexpr char kMessageKey[] = "extramsg";
// The message file's line: key, "=", the value in double quotes, line end.
constexpr char kMessageLine[] = "%s=\"%s\"\n";
constexpr char kPackageCheck[] = "CheckPackageSize";
constexpr size_t kUniqueCompareLength = 128;

// The sentence for the user in the message file; a failed write is only
// logged. The file lies in "/tmp": never read or written through a link or
// anything else someone placed at its name.
void SetExtraMessage(const char *text)
{
    if (vx::FileSetKeyValueNoFollow(UPDT_MESSAGE_FILE, kMessageKey, text, kMessageLine) < 0)
        VLOG(LOG_ERR, "Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
}

// The intermediate version an installed system must reach first.
const char *IntermediateVersion(const SYS_VERSION_INFO *sys)
{
    if (sys->version <= 200)
        return "Please upgrade to QRX 2.1 first.";
    if (sys->version <= 402)
        return "Please upgrade to QRX 4.3 first.";
    if (sys->version <= 499)
        return "Please upgrade to QRX 5.0 first.";
    if (sys->buildnumber <= 5564)
        return "Please upgrade to QRX 5.2-5565 first.";
    return "Please upgrade to QRX 6.0-7321 first.";
}

// The value of a version token of len characters: its number, or for a
// token that reads as 0, the rank of its word.
long TokenValue(const char *token, size_t len)
{
    long value = strtol(token, nullptr, 10); // stops at the '.' that ends the token
    if (value != 0)
        return value;
    struct Word {
        const char *text;
        long value;
    };
    static constexpr Word kWords[] = {{"alpha", -30}, {"beta", -20}, {"rc", -10}};
    for (const auto &w : kWords) {
        if (strlen(w.text) == len && strncasecmp(token, w.text, len) == 0)
            return w.value;
    }
    return 0;
}

// Twice the package size, the room the packages need on a volume (KB); a
// size too large to double needs more than any volume has.
int64_t PackageRequirementKb(int64_t packageKb)
{
    int64_t req = 0;
    if (__builtin_mul_overflow(packageKb, 2, &req))
        return INT64_MAX;
    return req;
}

// Whether free_kb is strictly above the requirement.
bool Enough(uint64_t freeKb, int64_t requirementKb)
{
    return requirementKb < 0 || freeKb > static_cast<uint64_t>(requirementKb);
}

// Mounts the disk's system partition on "/tmpRoot", its device going into
// dev; false (logged) when the mount failed.
[[nodiscard]] bool MountDiskSystem(char (&dev)[kDevSize])
{
    (void)VEXODiskSysDevicePathGet(dev, kDevSize);
    if (UPDTMountRoot(dev) == 0)
        return true;
    VLOG(LOG_ERR, "fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    return false;
}

} // namespace

extern "C" int UPDTCheckVersion(const SYS_VERSION_INFO *sys, const PATCH_VERSION_INFO *patch,
                                int net_install, int on_disk, int *err)
{
    if (!sys || !patch || !err) {
        VLOG(LOG_ERR, "bad parameters");
        return -1;
    }

    if (sys->majorversion <= 1 || patch->majorversion <= 1) {
        VLOG(LOG_ERR, "orgMajorVersion=%d, patch version: %d", sys->majorversion,
             patch->majorversion);
        *err = UPDT_ERR_MAJOR_VERSION;
        return -1;
    }

    if (!net_install && sys->buildnumber <= kLastBuildNeedingIntermediate) {
        VLOG(LOG_ERR, "orgQRXVersion=%d", sys->version);
        SetExtraMessage(IntermediateVersion(sys));
        *err = UPDT_ERR_NEED_INTERMEDIATE;
        return -1;
    }

    // A network install or the system on the disk may take the same build
    // again; the running system needs a newer one.
    bool newEnough = (net_install || on_disk) ? patch->buildnumber >= sys->buildnumber
                                              : patch->buildnumber > sys->buildnumber;
    VLOG(LOG_ERR, "orgBuildNumber = %d, newBuildNumber=%d", sys->buildnumber,
         patch->buildnumber);
    if (!newEnough) {
        *err = UPDT_ERR_NOT_NEWER;
        return -1;
    }

    char line[1024];
    if (sys->productversion[0] != '\0')
        snprintf(line, sizeof(line), "Upgrade from version %s.%d to version %s.%d",
                 sys->productversion, sys->buildnumber, patch->productversion,
                 patch->buildnumber);
    else
        snprintf(line, sizeof(line), "Upgrade from version %d.%d.%d.%d to version %s.%d",
                 sys->majorversion, sys->minorversion, sys->buildphase, sys->buildnumber,
                 patch->productversion, patch->buildnumber);
    UPDTWriteLog(line);
    return 0;
}

extern "C" int UPDTIsSysPartitionResizable(uint64_t sectors)
{
    unsigned long start = 0;
    unsigned long id = 0;
    if (RCPartitionConfigs(3, kDisk, &start, &id) < 0) {
        VLOG(LOG_ERR, "RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (start <= kResizableAfterSector) {
        VLOG(LOG_ERR, "System Partition is not resizeable. (%llu)",
             static_cast<unsigned long long>(start));
        return 0;
    }
    return sectors == kResizableSectors1 || sectors == kResizableSectors2 ? 1 : 0;
}

extern "C" int UPDTCheckSysPartitionSize(int64_t extract_kb)
{
    // A negative size would wrap around to a small requirement.
    if (extract_kb < 0) {
        VLOG(LOG_ERR, "invalid extract size %" PRId64, extract_kb);
        return 0;
    }
    const uint64_t requirement = static_cast<uint64_t>(extract_kb) + kSysPartitionReserveKb;

    uint64_t capacity = 0;
    if (VLIBCConfSupportRaid()) {
        vx::UniqueFd fd(open(kSysPartitionRaid, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            VLOG(LOG_ERR, "Failed to open [%s]", kSysPartitionRaid);
            return 0;
        }
        uint64_t bytes = 0;
        if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
            VLOG(LOG_ERR, "Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        capacity = bytes >> 10;
    } else {
        unsigned long start = 0;
        unsigned long id = 0;
        long sectors = RCPartitionConfigs(1, kDisk, &start, &id);
        if (sectors < 0) {
            VLOG(LOG_ERR, "RCPartitionConfigs(/dev/sda1) failed");
            return 0;
        }
        capacity = UPDTIsSysPartitionResizable(static_cast<uint64_t>(sectors))
                       ? kResizableCapacityKb
                       : static_cast<uint64_t>(sectors) / 2;
    }

    if (capacity < requirement) {
        VLOG(LOG_ERR, "System Partition is not sufficient. (%lu < %lld)",
             static_cast<unsigned long>(capacity), static_cast<long long>(requirement));
        return 0;
    }
    return 1;
}

extern "C" int UPDTPackageRoomOnVolumes(int64_t package_kb, const char *check_name)
{
    int result = -1;
    STR_LIST *list = nullptr;
    vx::ScopeExit done([&] {
        VLIBCListFree(list);
        VLOG(LOG_ERR, "%s, err=%d", check_name, result);
    });

    list = VLIBCListAlloc(1024);
    if (!list)
        return result;

    const int64_t requirement = PackageRequirementKb(package_kb);
    FS_PATH_FILTER filter = {"/volume", FS_MOUNT_RW};
    if (VEXOFSPathEnum(&filter, &list) < 0) {
        VLOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", VLIBCErrorCodeGet());
        return result;
    }

    int external = 0;
    for (int i = 0; i < list->count; ++i) {
        const char *path = VLIBCListGet(list, i);
        VOL_PATH_INFO info;
        if (!path || VEXOVolumePathParse(path, &info) != 1 || info.type != VOL_TYPE_NORMAL) {
            ++external; // USB, eSATA and other volumes do not take the packages
            continue;
        }
        uint64_t freeKb = VEXOFSGetFSAvailSize(path) >> 10;
        if (Enough(freeKb, requirement)) {
            VLOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]",
                 check_name, list->count, external);
            result = 0;
            return result;
        }
    }
    if (external == list->count) {
        result = 0;
        return result;
    }
    VLOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", check_name,
         list->count, external);
    return 1; // logged as err=-1, the check's failure
}

extern "C" int CheckPackageSize(const PATCH_VERSION_INFO *patch)
{
    if (!patch) {
        VLOG(LOG_ERR, "%s, err=%d", kPackageCheck, -1);
        return -1;
    }
    int room = UPDTPackageRoomOnVolumes(patch->packageextractsize, kPackageCheck);
    if (room <= 0)
        return room;
    const int64_t requirement = PackageRequirementKb(patch->packageextractsize);
    char text[256];
    snprintf(text, sizeof(text),
             "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
             "available.",
             static_cast<double>(requirement / 1024 + 1));
    SetExtraMessage(text);
    return -1;
}

extern "C" int UPDTAnalyze(int net_install, PATCH_VERSION_INFO *patch)
{
    if (!patch) {
        VLOG(LOG_ERR, "bad parameters");
        return UPDT_ERR_GENERIC;
    }

    int result = 0;
    // During a network install the system partition may be mounted on
    // "/tmpRoot" by this analysis; it never stays mounted.
    vx::ScopeExit unmount([&] {
        if (net_install)
            (void)UPDTUmount(UPDT_ROOT_MOUNT_POINT);
    });

    memset(patch, 0, sizeof(*patch));
    int err = UPDT_ERR_PATCH_VERSION;
    if (UPDTGetPatchInfo(gUpdaterDir, patch, &err) != 0)
        return result = err;

    if (!UPDTCheckSysPartitionSize(patch->extractsize)) {
        SetExtraMessage("System volume is insufficient to extract upgrade patch, please backup "
                        "all files and restore to factory default.");
        return result = UPDT_ERR_INSTALL;
    }

    SYS_VERSION_INFO sys;
    memset(&sys, 0, sizeof(sys));
    err = UPDT_ERR_SYS_VERSION;
    if (UPDTGetSysInfo("/", &sys, &err) != 0)
        return result = err;

    err = UPDT_ERR_NOT_NEWER;
    if (UPDTCheckVersion(&sys, patch, net_install, 0, &err) != 0)
        return result = err;

    if (strncasecmp(sys.unique, patch->unique, kUniqueCompareLength) != 0) {
        VLOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", sys.unique, patch->unique);
        return result = UPDT_ERR_UNIQUE_MISMATCH;
    }

    if (sys.buildnumber <= kLastBuildWithPackageCheck && CheckPackageSize(patch) != 0)
        return result = UPDT_ERR_INSTALL;

    if (!net_install)
        return result;

    // The system on the disk must be upgradable to the patch as well.
    char dev[kDevSize];
    if (!MountDiskSystem(dev))
        return result = UPDT_ERR_MOUNT_ROOT;
    SYS_VERSION_INFO disk;
    memset(&disk, 0, sizeof(disk));
    err = UPDT_ERR_SYS_VERSION;
    if (UPDTGetSysInfo(UPDT_ROOT_MOUNT_POINT, &disk, &err) != 0)
        return result; // no readable system on the disk: nothing to compare with
    err = UPDT_ERR_NOT_NEWER;
    if (UPDTCheckVersion(&disk, patch, net_install, 1, &err) != 0)
        result = err;
    return result;
}

extern "C" int UPDTOnDiskVersionCheck(void)
{
    const char *root = UPDT_ROOT_MOUNT_POINT;
    char dev[kDevSize];
    if (!MountDiskSystem(dev)) {
        (void)UPDTUmount(root);
        return UPDT_ERR_MOUNT_ROOT;
    }

    int result = 0;
    SYS_VERSION_INFO sys;
    memset(&sys, 0, sizeof(sys));
    int err = UPDT_ERR_SYS_VERSION;
    // A disk without a readable system has nothing to compare with.
    if (UPDTGetSysInfo(root, &sys, &err) == 0) {
        PATCH_VERSION_INFO patch;
        memset(&patch, 0, sizeof(patch));
        err = UPDT_ERR_PATCH_VERSION;
        if (UPDTGetPatchInfo(gVolume, &patch, &err) != 0) {
            result = err;
        } else {
            err = UPDT_ERR_NOT_NEWER;
            if (UPDTCheckVersion(&sys, &patch, gNetInstall, 1, &err) != 0)
                result = err;
        }
    }

    // The installer goes on with the disk only when it is free again.
    if (UPDTUmount(root) != 0 && vx::MountedOn(root, dev)) {
        VLOG(LOG_ERR, "fail to unmount %s", root);
        if (result == 0)
            result = UPDT_ERR_MOUNT_ROOT;
    }
    return result;
}

extern "C" int UPDTCompareVersionString(const char *a, const char *b)
{
    if (!a || !b)
        return 0;
    if (a[0] == '\0' && b[0] != '\0')
        return -1;
    if (a[0] != '\0' && b[0] == '\0')
        return 1;

    char ca[32];
    char cb[32];
    snprintf(ca, sizeof(ca), "%s", a);
    snprintf(cb, sizeof(cb), "%s", b);

    const char *pa = ca;
    const char *pb = cb;
    for (;;) {
        size_t la = strcspn(pa, ".");
        size_t lb = strcspn(pb, ".");
        long va = TokenValue(pa, la);
        long vb = TokenValue(pb, lb);
        if (va != vb)
            return va > vb ? 1 : -1;

        bool dotA = pa[la] == '.';
        bool dotB = pb[lb] == '.';
        bool moreA = dotA && pa[la + 1] != '\0';
        bool moreB = dotB && pb[lb + 1] != '\0';
        if (!moreA && !moreB)
            return 0;
        // A side that ended without a dot has no further token; one whose
        // text ended at a dot goes on with an empty token (value 0).
        if (moreA && !moreB && !dotB)
            return 1;
        if (moreB && !moreA && !dotA)
            return -1;
        pa += dotA ? la + 1 : la;
        pb += dotB ? lb + 1 : lb;
    }
}
