// The factory partition's boot loader: deciding whether the update's loader
// goes there, installing it with its checksum lines and version file,
// verifying it and retrying.
#include "updater_factory.h"

#include "core/internal/conf_files.h"
#include "core/internal/log.h"
#include "updater/internal/engine_util.h"
#include "core/internal/raii.h"
#include "core/internal/formatted.h"
#include "updater.h"
#include "vexo/boot.h"
#include "vexo/cksum.h"
#include "vexo/system.h"
#include "vlibc/file.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr char kBootMnt[] = BOOT_MOUNT_DIR;
constexpr char kLoader[] = FACTORY_LOADER_FILE;
constexpr char kOldLoader[] = FACTORY_OLD_LOADER_FILE;
constexpr char kGrubVer[] = FACTORY_GRUB_VER_FILE;
constexpr char kGrubVerKey[] = FACTORY_GRUB_VER_KEY;
constexpr char kLoaderDir[] = FACTORY_LOADER_DIR;
constexpr char kListName[] = CKSUM_LIST_NAME;
constexpr char kListTmp[] = FACTORY_CKSUM_LIST_TMP;

// The installed version taken when the update has no "VexoBootLoader.efi":
// no newer loader can then be asked for by version.
constexpr int kNoLoaderVersion = 5566;
// Versions that never ask for an update: an unknown installed one, an
// unknown new one.
constexpr int kUnknownInstalled = 9999;
constexpr int kUnknownNew = -1;
constexpr int kMinGrubVersion = 1;
constexpr int kMaxGrubVersion = 99;
// Logged for a checksum list whose loader name could not be rewritten.
constexpr int kReplaceFailed = 255;

constexpr size_t kValueSize = 1024;
constexpr size_t kBufSize = 4096;
using Buf = char[kBufSize];

// Which loader a model gets, and below which installed build it is
// installed whatever the versions say.
struct LoaderChoice {
    const char *model;  // hardware version, compared exactly
    const char *file;   // in the update directory
    int threshold;
};

constexpr LoaderChoice kOldModels[] = {
    {"VX340+", kOldLoader, 7173},
    {"VR20410hx+", kOldLoader, 7173},
};
constexpr LoaderChoice kOtherModels = {nullptr, kLoader, 5566};

const LoaderChoice &ChooseLoader(const char *hwVersion)
{
    for (const auto &row : kOldModels)
        if (strcmp(hwVersion, row.model) == 0)
            return row;
    return kOtherModels;
}

bool IsOldModel(const LoaderChoice &choice)
{
    return &choice != &kOtherModels;
}

// A GRUB version read from text: its value from 1 to 99, else invalid.
int GrubVersion(const char *text, int invalid)
{
    int v = vx::DecimalToInt(text);
    return v >= kMinGrubVersion && v <= kMaxGrubVersion ? v : invalid;
}

// Reads key of path into buf (kValueSize bytes, empty when the key is
// missing); the reader's result.
int ReadKey(const char *path, const char *key, char (&buf)[kValueSize])
{
    buf[0] = '\0';
    int rc = VLIBCFileGetKeyValue(path, key, buf, static_cast<int>(sizeof(buf)), 0);
    if (rc <= 0)
        buf[0] = '\0';
    return rc;
}

// The patch's files that this update reads, copies or searches are its own
// regular files (or absent), judged before the factory partition changes.
bool PatchFilesUsable(const LoaderChoice &choice)
{
    for (const char *name : {choice.file, kGrubVer, kListName}) {
        if (vx::JudgePatchEntry(name) == vx::PatchEntry::kBroken)
            return false;
    }
    return true;
}

// The version of the installed loader, read under the boot lock; a
// partition without a version file first gets the update's.
int InstalledGrubVersion()
{
    if (VEXOFactoryPartitionMount() != 0) {
        VLOG(LOG_ERR, "Failed to mount factory partition");
        return kUnknownInstalled;
    }
    vx::ScopeExit release([] { (void)VEXOFactoryPartitionUnlock(); });

    Buf path;
    if (!vx::JoinPath(path, kBootMnt, kGrubVer)) {
        VLOG(LOG_ERR, "Failed to get old GRUB version");
        return kUnknownInstalled;
    }
    if (!vx::PathExists(path)) {
        VLOG(LOG_ERR, "GRUB version file %s does not exist", path);
        if (!vx::PathExists(kGrubVer)) {
            VLOG(LOG_ERR, "new GRUB version file does not exist");
            return kUnknownInstalled;
        }
        // The partition takes the update's version, so that only the
        // build threshold can ask for the loader.
        Buf cmd;
        if (vx::ShellCommandLine(cmd, "cp -af --", {kGrubVer, path}))
            (void)vx::ShellStatus(cmd);
    }
    char value[kValueSize];
    if (ReadKey(path, kGrubVerKey, value) < 0) {
        VLOG(LOG_ERR, "Failed to get old GRUB version");
        return kUnknownInstalled;
    }
    return GrubVersion(value, kUnknownInstalled);
}

// The version of the update's loader.
int NewGrubVersion()
{
    if (!vx::PathExists(kGrubVer)) {
        VLOG(LOG_ERR, "GRUB version file does not exist");
        return kUnknownNew;
    }
    char value[kValueSize];
    if (ReadKey(kGrubVer, kGrubVerKey, value) < 0) {
        VLOG(LOG_ERR, "Failed to get build number");
        return kUnknownNew;
    }
    return GrubVersion(value, kUnknownNew);
}

// The checksum list of the loader's lines, made afresh in /tmp and never
// through a link that someone placed there. -1 when it cannot be made.
[[nodiscard]] vx::UniqueFd CreateListTmp()
{
    const char *step = "";
    vx::UniqueFd fd = vx::CreateFresh(kListTmp, 0, &step);
    if (!fd)
        VLOG(LOG_ERR, "Failed to %s %s [%m]", step, kListTmp);
    return fd;
}

// Puts the loader's lines of the update's checksum list into
// /tmp/checksum.vexo.boot1 under the name the loader is installed as.
// 0 or -1 (logged).
int PrepareLoaderList(const LoaderChoice &choice)
{
    vx::UniqueFd list = CreateListTmp();
    if (!list)
        return -1;
    Buf cmd;
    if (!vx::ShellCommandLine(cmd, "/bin/grep -i --", {choice.file, kListName})) {
        VLOG(LOG_ERR, "Failed to get checksum, Error[%d]", -1);
        return -1;
    }
    int status = vx::ShellOutputTo(cmd, list.get());
    if (close(list.release()) != 0 && status == 0)
        status = -1;
    if (status != 0) {
        VLOG(LOG_ERR, "Failed to get checksum, Error[%d]", status);
        return -1;
    }
    // No occurrence is no failure: the line may name the loader already.
    if (IsOldModel(choice) && VLIBCFileReplaceSubStr(kListTmp, kOldLoader, kLoader) < 0) {
        VLOG(LOG_ERR, "Failed to get checksum at replace step, Error[%d]", kReplaceFailed);
        return -1;
    }
    return 0;
}

// Installs the loader, its checksum list and its version file on the
// mounted factory partition. 0 or -1 (logged); what was copied before a
// failure stays.
int InstallLoader(const LoaderChoice &choice)
{
    if (PrepareLoaderList(choice) != 0)
        return -1;

    Buf dir, cmd;
    if (vx::JoinPath(dir, kBootMnt, kLoaderDir) && vx::ShellCommandLine(cmd, "/bin/mkdir -p --", {dir}))
        (void)vx::ShellStatus(cmd);

    // The old models' loader is installed under the same name as the
    // others', so that the firmware finds it.
    Buf target;
    bool composed = IsOldModel(choice) ? vx::JoinPath(target, dir, kLoader) &&
                                             vx::ShellCommandLine(cmd, "/bin/cp -af --", {choice.file, target})
                                       : vx::ShellCommandLine(cmd, "/bin/cp -af --", {choice.file, dir});
    int status = composed ? vx::ShellStatus(cmd) : -1;
    if (status != 0) {
        VLOG(LOG_ERR, "Failed to update GRUB, Error[%d]", status);
        return -1;
    }

    Buf list;
    composed = vx::Formatted(snprintf(list, kBufSize, "%s/%s%s", kBootMnt, kLoaderDir, kListName),
                             kBufSize) &&
               vx::ShellCommandLine(cmd, "/bin/cp -af --", {kListTmp, list});
    status = composed ? vx::ShellStatus(cmd) : -1;
    if (status != 0) {
        VLOG(LOG_ERR, "Failed to update checksum, Error[%d]", status);
        return -1;
    }

    Buf version;
    if (vx::JoinPath(version, kBootMnt, kGrubVer) && vx::ShellCommandLine(cmd, "cp -f --", {kGrubVer, version}))
        (void)vx::ShellStatus(cmd);
    return 0;
}

// One installation. With force set the loader is installed whatever the
// versions and the build say: an earlier try installed one that did not
// verify, and the version file it left would otherwise make this try find
// nothing to do.
int UpgradeGrub(bool force)
{
    int installed = 0;
    bool installedKnown = false;
    vx::PatchEntry loader = vx::JudgePatchEntry(kLoader);
    if (loader == vx::PatchEntry::kBroken)
        return -1;
    if (loader == vx::PatchEntry::kAbsent) {
        VLOG(LOG_ERR, "GRUB upgrade needed file %s does not exist", kLoader);
        installed = kNoLoaderVersion;
        installedKnown = true;
    }

    char hwVersion[32];
    if (VEXOHWVersionGet(hwVersion, sizeof(hwVersion)) != 0) {
        VLOG(LOG_ERR, "Failed to get HW version");
        return 0;
    }
    hwVersion[sizeof(hwVersion) - 1] = '\0';
    // The kernel ends the model name with a line end; it is no part of it.
    hwVersion[strcspn(hwVersion, "\n")] = '\0';
    const LoaderChoice &choice = ChooseLoader(hwVersion);
    if (!PatchFilesUsable(choice))
        return -1;

    char build[kValueSize];
    if (ReadKey(vx::kSystemVersion, "buildnumber", build) < 0) {
        VLOG(LOG_ERR, "Failed to get build number");
        return 0;
    }

    if (!installedKnown)
        installed = InstalledGrubVersion();
    const int newVersion = NewGrubVersion();
    const int buildNumber = vx::DecimalToInt(build);

    if (VEXOFactoryPartitionMount() != 0) {
        VLOG(LOG_ERR, "Failed to mount factory partition");
        return -1;
    }
    vx::ScopeExit release([] { (void)VEXOFactoryPartitionUnlock(); });

    if (!force && !(choice.threshold > buildNumber || installed < newVersion))
        return 0;
    return InstallLoader(choice) == 0 ? 1 : -1;
}

} // namespace

extern "C" int VEXOFactoryUpgradeGrub(void)
{
    return UpgradeGrub(false);
}

extern "C" int VEXOFactoryVerifyPatch(int mask)
{
    // A negative mask asks for nothing that can be told apart.
    if (mask <= 0) {
        VLOG_FN(LOG_ERR, "invalid parameters.");
        return -1;
    }
    if (mask & FACTORY_VERIFY_LOADER_DIR) {
        Buf dir;
        if (!vx::JoinPath(dir, kBootMnt, kLoaderDir) || VEXOCksumVerify(dir) != 0) {
            VLOG_FN(LOG_ERR, "fail to verify checksum.");
            return -1;
        }
    }
    if (mask > FACTORY_VERIFY_LOADER_DIR && VEXOCksumVerify(kBootMnt) != 0) {
        VLOG_FN(LOG_ERR, "fail to verify checksum.");
        return -1;
    }
    return 0;
}

extern "C" int UPDTUpgradeFactoryPartition(int *stop)
{
    if (!stop) {
        VLOG(LOG_ERR, "Error parameter");
        return UPDT_ERR_FLASH;
    }
    *stop = 0;

    int result = 0;
    // A loader was installed by an earlier try and not found good.
    bool unverified = false;
    for (int i = 0; i < FACTORY_UPGRADE_TRIES; ++i) {
        int rc = UpgradeGrub(unverified);
        if (rc == 0) {
            // Nothing installed. After a loader that did not verify, that
            // is no success: the partition still holds that loader.
            if (!unverified)
                return 0;
            result = UPDT_ERR_FLASH;
            continue;
        }
        if (rc < 0) {
            VLOG(LOG_INFO, "failed to update factory partition, retry %d", i);
            result = -1;
            continue;
        }
        unverified = true;
        if (VEXOFactoryPartitionMount() != 0) {
            VLOG(LOG_ERR, "Failed to mount factory partition");
            result = UPDT_ERR_FLASH;
            continue;
        }
        int verified = VEXOFactoryVerifyPatch(FACTORY_VERIFY_LOADER_DIR);
        (void)VEXOFactoryPartitionUnlock();
        if (verified == 0)
            return 0;
        VLOG(LOG_ERR, "failed to verify images, retry %d", i);
        if (gGroupUpdate) {
            *stop = 1;
            return UPDT_ERR_FLASH;
        }
        result = UPDT_ERR_FLASH;
    }
    return result;
}
