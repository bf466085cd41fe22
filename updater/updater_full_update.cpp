// The road of the full update up to the end of the flash step: the update
// directory, the analysis, the cluster preparation, the patch's own tool,
// and the boot partition, factory partition and BIOS.
#include "updater_full_update.h"

#include "ccc.h"
#include "core/internal/log.h"
#include "updater/internal/engine_util.h"
#include "updater.h"
#include "updater_analyze.h"
#include "updater_bios.h"
#include "updater_boot_patch.h"
#include "updater_factory.h"
#include "updater_failure.h"
#include "updater_post_action.h"
#include "updater_progress.h"
#include "updater_run_lock.h"
#include "updater_staging.h"
#include "updater_util.h"
#include "vexo/boot.h"
#include "vlibc/file.h"
#include "vlibc/proc.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPathSize = 4096;
using Path = char[kPathSize];

constexpr char kVersionFile[] = "VERSION";
constexpr int kUniqueSize = 129;

// "/bin/cp" keeps the working directory (the update directory), so that the
// patch's file names resolve there.
constexpr int kCpFlags = PROC_FORK_NULL_STDIO | PROC_FORK_CLOSE_LOCKS | PROC_FORK_CLEAN_ENV |
                         PROC_FORK_SETSID | PROC_FORK_RESET_PRIORITY;

// The tool archives of older releases that the boot partition no longer
// carries.
constexpr const char *kObsoleteBootFiles[] = {"i211Tools.tgz", "i211-tools.txz",
                                              "realtek-r8168-pg-tools.txz"};

// Where a failed step leaves the road.
enum class Route {
    kGoOn,       // no failure
    kEnd,        // return to the saved directory, then the failure end
    kGate,       // the rollback gate first
    kFailureEnd, // no saved directory to return to
};

struct Outcome {
    Route route = Route::kGoOn;
    int code = 0;
    char stage = 0;
};

Outcome End(int code, char stage)
{
    return {Route::kEnd, code, stage};
}

// The state of one run along the road.
struct Road {
    const UPDT_FULL_UPDATE &run;
    int savedDir = -1;
    // Set while a rollback of the boot partition would do harm or nothing:
    // in a small update before the end of its flash step, and when the
    // flash step was skipped.
    int noRollback = 0;
    PATCH_VERSION_INFO patch{};

    Outcome Gate(int code, char stage)
    {
        noRollback = 0;
        return {Route::kGate, code, stage};
    }
};

// A file of the update directory exists.
bool InUpdateDir(const char *name)
{
    Path path;
    return vx::JoinPath(path, gUpdaterDir, name) && vx::PathExists(path);
}

void LogChdirFailure(int err)
{
    VLOG(LOG_ERR, "fail to chdir, errno = %d, %s", err, strerror(err));
}

// gUpdaterDir from the program path: its directory, or the volume's update
// directory when the path has none. false when the path does not fit (a
// cut path could name another directory).
[[nodiscard]] bool UpdateDirFrom(const char *programPath)
{
    memset(gUpdaterDir, 0, sizeof(gUpdaterDir));
    const char *slash = programPath ? strrchr(programPath, '/') : nullptr;
    if (!slash) {
        snprintf(gUpdaterDir, sizeof(gUpdaterDir), "%s/%s", gVolume, UPDT_DEFAULT_UPDATE_DIR);
        return true;
    }
    if (strlen(programPath) >= sizeof(gUpdaterDir)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(gUpdaterDir, programPath, static_cast<size_t>(slash - programPath));
    return true;
}

// Enters gUpdaterDir and stores its absolute path there. false (logged)
// when either fails.
[[nodiscard]] bool EnterUpdateDir()
{
    char cwd[sizeof(gUpdaterDir)];
    if (chdir(gUpdaterDir) != 0 || !getcwd(cwd, sizeof(cwd))) {
        LogChdirFailure(errno);
        return false;
    }
    memcpy(gUpdaterDir, cwd, sizeof(cwd));
    return true;
}

// Whether the update directory (entered) is the data volume's own root:
// what the run stages there would take the patch's own names (its
// "checksum.vexo" is the name of the staged archive's list), and nothing
// of the patch could be told from what was staged.
bool UpdateDirIsVolume()
{
    struct stat dir, volume;
    if (stat(".", &dir) != 0 || stat(gVolume, &volume) != 0 || dir.st_dev != volume.st_dev ||
        dir.st_ino != volume.st_ino)
        return false;
    VLOG(LOG_ERR,
         "fail to use %s as the update directory: it is the volume %s; unpack the patch into a "
         "directory of its own",
         gUpdaterDir, gVolume);
    return true;
}

// The working directory, to return to at the end; -1 (logged) on failure.
int OpenSavedDir()
{
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        VLOG(LOG_ERR, "fail to open current directory. errno=%d, %s", err, strerror(err));
    }
    return fd;
}

// The small update's model check: the patch must be for this model.
bool SmallUpdateModelMatches()
{
    SYS_VERSION_INFO sys;
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) != 0)
        return false;

    Path path;
    struct stat st;
    bool fits = vx::JoinPath(path, gUpdaterDir, kVersionFile);
    // A non-empty regular file of the patch that its owner may read.
    if (!fits || vx::JudgePatchEntry(path, st) != vx::PatchEntry::kUsable || st.st_size <= 0 ||
        (st.st_mode & S_IRUSR) == 0) {
        VLOG(LOG_ERR, "the file [%s] is not exist", path);
        return false;
    }
    char unique[kUniqueSize] = "";
    if (VLIBCFileGetKeyValue(path, "unique", unique, sizeof(unique), 0) <= 0) {
        VLOG(LOG_ERR, "Fail to Read Patch Unique");
        return false;
    }
    if (strncasecmp(sys.unique, unique, kUniqueSize - 1) != 0) {
        VLOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", sys.unique, unique);
        return false;
    }
    return true;
}

// Step 2: the analysis, the model check or nothing, by variant.
Outcome Analyze(Road &road)
{
    if (road.run.smallUpdate) {
        if (!SmallUpdateModelMatches()) {
            VLOG(LOG_ERR, "fail to analyze smallupdate Unique");
            return End(UPDT_ERR_UNIQUE_MISMATCH, UPDT_STAGE_ANALYZE);
        }
        return {};
    }
    if (gGroupUpdate)
        return {};
    int rc = UPDTAnalyze(gNetInstall, &road.patch);
    if (rc != 0) {
        int err = errno;
        VLOG(LOG_ERR, "fail to analyze, error = %d, %s", rc, strerror(err));
        return End(rc, UPDT_STAGE_ANALYZE);
    }
    // The archive the run will stage holds the bytes the patch lists, or
    // nothing changes: no boot file is written, nothing staged is removed.
    if (!vx::CheckOwnArchive())
        return End(UPDT_ERR_UPGRADE_ARCHIVE, UPDT_STAGE_ANALYZE);
    return {};
}

// Step 3: the hosts of a running cluster are prepared for the upgrade.
Outcome PrepareCluster()
{
    if (CCCIsRunning() != 1)
        return {};
    int code = UPDTCCCExitCode(CCCHostUpgradePrepare());
    if (code != 0) {
        VLOG(LOG_ERR, "fail to analyze ccc, error = %d", code);
        return End(code, UPDT_STAGE_ANALYZE);
    }
    return {};
}

// Step 4: the patch's own tool, given the update directory and the volume.
// Its failure is only logged.
void RunPatchTool()
{
    Path tool;
    if (!vx::JoinPath(tool, gUpdaterDir, UPDT_PATCH_TOOL))
        return;
    // Only the patch's own program runs, never one that a link leads to.
    if (vx::JudgePatchEntry(tool) != vx::PatchEntry::kUsable)
        return;
    VLOG(LOG_ERR, "%s exist, execute %s", UPDT_PATCH_TOOL, UPDT_PATCH_TOOL);
    if (VLIBCProcExec(tool, gUpdaterDir, gVolume, nullptr, nullptr) != 0)
        VLOG(LOG_ERR, "Fail to execute %s", tool);
}

// The patch's boot-loader script, when it has one. Only a script that could
// not be run, or that a signal ended, fails: its exit status is its own.
int VEXORedBootUpdCheckAndApply()
{
    // The patch's own script: it never holds the run lock.
    updt::RunLockKeptFromChildren keptFromScript;
    vx::PatchEntry script = vx::JudgePatchEntry(UPDT_BOOTLOADER_SCRIPT);
    if (script == vx::PatchEntry::kAbsent) {
        VLOG(LOG_ERR, "%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__,
             UPDT_BOOTLOADER_SCRIPT);
        return 0;
    }
    // The shell would wait for ever on a FIFO or read a device without end.
    if (script != vx::PatchEntry::kUsable)
        return -1;
    char cmd[kPathSize];
    (void)vx::ShellCommandLine(cmd, "/bin/sh", {UPDT_BOOTLOADER_SCRIPT}); // a fixed name: fits
    int status = system(cmd);
    if (status == -1 || WIFSIGNALED(status)) {
        VLOG(LOG_ERR, "%s(%d):Execute %s Error", __func__, __LINE__, cmd);
        return -1;
    }
    return 0;
}

// The 5-second pause before a verification, whole even when a signal
// cuts it short.
void VerifyPause()
{
    unsigned left = UPDT_VERIFY_PAUSE;
    while ((left = sleep(left)) > 0) {
    }
}

// Step 5.7 to 5.11: the boot partition, held under the boot lock from the
// first mount to the last release.
Outcome PatchBootPartition(Road &road)
{
    if (VEXOBootPartitionMount() != 0) {
        VLOG(LOG_ERR, "fail to unlock boot partition");
        return End(UPDT_ERR_FLASH, UPDT_STAGE_FLASH);
    }
    (void)UPDTSetProgress(UPDT_STAGE_FLASH, 10);
    if (VEXOBootInitPatch(gPatchInfo, gPatchInfoCount) != 0) {
        VLOG(LOG_ERR, "fail to initialize patch info");
        (void)VEXOBootPartitionUnlock();
        return End(UPDT_ERR_PATCH_INIT, UPDT_STAGE_FLASH);
    }
    (void)UPDTSetProgress(UPDT_STAGE_FLASH, 30);
    if (!gGroupUpdate && VEXOBootBackupPatch(gPatchInfo, gPatchInfoCount) != 0) {
        VLOG(LOG_ERR, "failed to backup images");
        (void)VEXOBootPartitionUnlock();
        return End(UPDT_ERR_BACKUP_IMAGES, UPDT_STAGE_FLASH);
    }
    (void)UPDTSetProgress(UPDT_STAGE_FLASH, 40);

    for (int pass = 0;; ++pass) {
        if (VEXOBootInstallPatch(gPatchInfo, gPatchInfoCount, road.noRollback) != 0) {
            VLOG(LOG_ERR, "failed to install images");
            if (!gGroupUpdate)
                (void)VEXOBootRestorePatch(gPatchInfo, gPatchInfoCount);
            (void)VEXOBootPartitionUnlock();
            return End(UPDT_ERR_INSTALL, UPDT_STAGE_FLASH);
        }
        (void)UPDTSetProgress(UPDT_STAGE_FLASH, 60);
        if (road.noRollback)
            break; // a small update does not verify

        // Verified from a fresh mount, after the written files have settled.
        (void)VEXOBootPartitionUnlock();
        VerifyPause();
        if (VEXOBootPartitionMount() != 0) {
            VLOG(LOG_ERR, "fail to unlock boot partition");
            // The new files are on the boot partition, unverified: the
            // rollback puts the old ones back, or keeps their backup.
            if (gGroupUpdate)
                return End(UPDT_ERR_FLASH, UPDT_STAGE_FLASH);
            return road.Gate(UPDT_ERR_FLASH, UPDT_STAGE_FLASH);
        }
        if (VEXOBootVerifyPatch(BOOT_MOUNT_DIR) == 0) {
            // The boot partition holds the new files whole: the old ones'
            // backup is needed no longer.
            gBootBackupFacts.verified = 1;
            // Unless a backup kept from an earlier run holds boot files
            // the appliance last booted that this run left replaced.
            gBootBackupFacts.lacking =
                UPDTBootBackupHoldsMore(gPatchInfo, gPatchInfoCount) != 0 ? 1 : 0;
            break;
        }
        VLOG(LOG_ERR, "failed to verify images, retry %d", pass);
        if (gGroupUpdate) {
            (void)VEXOBootPartitionUnlock();
            return End(UPDT_ERR_FLASH, UPDT_STAGE_FLASH);
        }
        if (pass == UPDT_FLASH_PASSES - 1) {
            (void)VEXOBootPartitionUnlock();
            return road.Gate(UPDT_ERR_FLASH, UPDT_STAGE_FLASH);
        }
    }

    (void)UPDTSetProgress(UPDT_STAGE_FLASH, 70);
    if (VEXOBootPartitionUnlock() != 0)
        VLOG(LOG_ERR, "fail to lock boot partition");
    (void)UPDTSetProgress(UPDT_STAGE_FLASH, 80);
    return {};
}

// One attempt of the group update's special copy onto the factory
// partition. true when all three files were copied.
bool CopyToFactoryPartition()
{
    if (VEXOFactoryPartitionMount() != 0) {
        VLOG(LOG_ERR, "Failed to mount factory partition");
        return false;
    }
    struct Copy {
        const char *source;
        char target[128];
    } copies[3] = {{"rd.gz", ""}, {"zImage", ""}, {"grub.conf", ""}};
    snprintf(copies[0].target, sizeof(copies[0].target), "%s/%s", BOOT_MOUNT_DIR, "rd.gz");
    snprintf(copies[1].target, sizeof(copies[1].target), "%s/%s", BOOT_MOUNT_DIR, "zImage");
    snprintf(copies[2].target, sizeof(copies[2].target), "%s/%s%s", BOOT_MOUNT_DIR,
             FACTORY_LOADER_DIR, "grub.conf");
    bool copied = true;
    for (const auto &c : copies) {
        if (vx::JudgePatchEntry(c.source) != vx::PatchEntry::kUsable ||
            VLIBCProcExecl("/bin/cp", kCpFlags, "-af", "--", c.source, c.target, nullptr) != 0) {
            VLOG(LOG_ERR, "Failed to update %s on vexoboot1", c.source);
            copied = false;
            break;
        }
    }
    if (VEXOFactoryPartitionUnlock() != 0)
        VLOG(LOG_ERR, "Failed to unlock factory partition");
    return copied;
}

// Step 5: the boot media, unless the patch asks to skip them.
Outcome FlashStep(Road &road)
{
    // What the boot media's writers start holds the run lock to its end.
    updt::RunLockToChildren handed;
    gBootBackupFacts = BOOT_BACKUP_FACTS{};
    if (InUpdateDir(UPDT_NO_FLASH_MARKER)) {
        VLOG(LOG_ERR, "==== Skip flash update ====");
        road.noRollback = 1;
        return {};
    }
    VLOG(LOG_ERR, "==== Start flash update ====");
    VLOG(LOG_ERR, "This is X86 platform");

    for (const char *name : kObsoleteBootFiles) {
        if (VEXOBootRemoveFile(name) < 0)
            return End(UPDT_ERR_FLASH, UPDT_STAGE_ANALYZE);
    }

    memcpy(gPatchInfo, gBootPatchInfo, sizeof(gPatchInfo));
    gPatchInfoCount = BOOT_PATCH_ROWS;
    VLOG(LOG_ERR, "The VexoBoot partitions exist.");

    // From here on the run returns to the update directory.
    int dir = OpenSavedDir();
    if (dir < 0) {
        close(road.savedDir);
        road.savedDir = -1;
        return {Route::kFailureEnd, UPDT_ERR_OPEN_CWD, UPDT_STAGE_ANALYZE};
    }
    close(road.savedDir);
    road.savedDir = dir;
    if (!EnterUpdateDir())
        return End(UPDT_ERR_CHDIR, UPDT_STAGE_ANALYZE);

    (void)UPDTSetProgress(UPDT_STAGE_ANALYZE, 10);
    (void)UPDTSetProgress(UPDT_STAGE_FLASH, 0);

    if (VEXORedBootUpdCheckAndApply() != 0) {
        VLOG(LOG_ERR, "fail to check if the uboot update is needed");
        return End(UPDT_ERR_PATCH_INIT, UPDT_STAGE_FLASH);
    }

    Outcome boot = PatchBootPartition(road);
    if (boot.route != Route::kGoOn)
        return boot;

    int stop = 0;
    int rc = UPDTUpgradeFactoryPartition(&stop);
    if (stop) // a group update ends at once, keeping what it has
        return End(rc != 0 ? rc : UPDT_ERR_FLASH, UPDT_STAGE_FLASH);
    if (rc != 0) {
        VLOG(LOG_ERR, "fail to upgrade factory partition");
        return road.Gate(UPDT_ERR_FLASH, UPDT_STAGE_FLASH);
    }

    if (gGroupUpdate && InUpdateDir(UPDT_FACTORY_COPY_MARK)) {
        bool copied = false;
        for (int attempt = 0; attempt < UPDT_FLASH_PASSES && !copied; ++attempt) {
            copied = CopyToFactoryPartition();
            if (!copied)
                VLOG(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
        }
        if (!copied) {
            VLOG(LOG_ERR, "fail to specially upgrade factory partition");
            return road.Gate(UPDT_ERR_FLASH, UPDT_STAGE_FLASH);
        }
    }

    if (UPDTUpgradeBios() != 0) {
        VLOG(LOG_ERR, "fail to upgrade BIOS");
        return road.Gate(UPDT_ERR_FLASH, UPDT_STAGE_FLASH);
    }

    (void)UPDTSetProgress(UPDT_STAGE_FLASH, 100);
    VLOG(LOG_ERR, "==== Finish flash update ====");
    road.noRollback = 0;
    return {};
}

// Leaves the road by the way the outcome names; the exit code.
int Leave(Road &road, const Outcome &o)
{
    switch (o.route) {
    case Route::kFailureEnd:
        return UPDTFailureEnd(o.code, o.stage);
    case Route::kGate:
        return UPDTRollbackGate(road.savedDir, road.noRollback, o.code, o.stage);
    case Route::kEnd:
    case Route::kGoOn:
        break;
    }
    return UPDTReturnAndFail(road.savedDir, o.code, o.stage);
}

} // namespace

extern "C" int UPDTFullUpdate(const UPDT_FULL_UPDATE *run)
{
    if (!run) {
        VLOG(LOG_ERR, "Bad parameters");
        return UPDT_ERR_GENERIC;
    }
    Road road{*run};
    road.noRollback = run->smallUpdate ? 1 : 0;

    road.savedDir = OpenSavedDir();
    if (road.savedDir < 0)
        return UPDTFailureEnd(UPDT_ERR_OPEN_CWD, UPDT_STAGE_ANALYZE);
    if (!UpdateDirFrom(run->programPath)) {
        LogChdirFailure(errno);
        return UPDTReturnAndFail(road.savedDir, UPDT_ERR_CHDIR, UPDT_STAGE_ANALYZE);
    }
    if (!EnterUpdateDir() || UpdateDirIsVolume())
        return UPDTReturnAndFail(road.savedDir, UPDT_ERR_CHDIR, UPDT_STAGE_ANALYZE);
    // What an interrupted run of this patch (in this update directory)
    // moved onto the volume comes back before anything reads the update
    // directory: this run then finds the patch as the interrupted one did.
    {
        updt::RunLockToChildren handed;
        (void)vx::SettleMoveRecord();
    }

    Outcome o = Analyze(road);
    if (o.route == Route::kGoOn)
        o = PrepareCluster();
    if (o.route == Route::kGoOn) {
        RunPatchTool();
        o = FlashStep(road);
    }
    if (o.route != Route::kGoOn)
        return Leave(road, o);
    return UPDTPostAction(run, &road.patch, road.noRollback, road.savedDir);
}
