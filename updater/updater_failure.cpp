// The rollback of the boot partition and the failure end of the full update.
#include "updater_failure.h"

#include "core/internal/log.h"
#include "updater/internal/engine_util.h"
#include "updater.h"
#include "updater_boot_patch.h"
#include "updater_progress.h"
#include "updater_reason.h"
#include "updater_run_lock.h"
#include "updater_shell.h"
#include "vexo/boot.h"
#include "vlibc/proc.h"

#include <unistd.h>

#include <cstdio>

namespace {

constexpr size_t kPathSize = 4096;

} // namespace

extern "C" void UPDTRemoveBootBackup(void)
{
    const BOOT_BACKUP_FACTS &run = gBootBackupFacts;
    if (run.restored < 0) {
        // The restore failed: the backup is all that is left of the old boot
        // files.
        VLOG(LOG_ERR, "keep %s/%s for another restore", gVolume, BOOT_BACKUP_DIR);
        return;
    }
    char path[kPathSize];
    if (!vx::JoinPath(path, gVolume, BOOT_BACKUP_DIR)) {
        VLOG(LOG_ERR, "fail to remove %s/%s [%d]", gVolume, BOOT_BACKUP_DIR, -1);
        return;
    }
    // The backup is needed no longer once this run has verified the boot
    // partition or put the backup back onto it; and one this run made itself
    // is its own. A complete backup kept from an earlier run may be the only
    // copy of the boot files the appliance last booted while the boot
    // partition holds files no run has verified: only such a run removes it.
    // A verified boot partition may still lack a boot file that only a kept
    // backup holds (an earlier run replaced it, this one left it alone).
    if (run.verified && run.lacking && run.restored <= 0 && !run.made) {
        VLOG(LOG_ERR, "keep %s: it holds boot files the boot partition lacks", path);
        return;
    }
    bool remove = run.verified || run.restored > 0 || run.made;
    // A run whose flash step did not look at the backup judges it here: a
    // partial one, or one of another build, holds nothing worth keeping.
    if (!remove && !run.kept)
        remove = UPDTBootBackupIsCurrent(path) == 0;
    if (!remove) {
        VLOG(LOG_ERR, "keep %s: the boot partition was not verified by this run", path);
        return;
    }
    int ret = UPDTRemoveBootBackupAt(path);
    if (ret != 0)
        VLOG(LOG_ERR, "fail to remove %s [%d]", path, ret);
}

extern "C" int UPDTFailureEnd(int code, char stage)
{
    updt::RunLockToChildren handed;
    UPDTResetUpgradeReason();

    char msg[128];
    snprintf(msg, sizeof(msg), "Failed to accomplish the update! (errno = %d)", code);
    VLOG(LOG_ERR, "%s", msg);
    UPDTWriteLog(msg);

    (void)UPDTSetProgress(stage, -code);
    return code;
}

extern "C" int UPDTReturnAndFail(int savedDir, int code, char stage)
{
    if (fchdir(savedDir) != 0)
        code = UPDT_ERR_RESTORE_CWD;
    if (savedDir >= 0)
        close(savedDir);
    return UPDTFailureEnd(code, stage);
}

extern "C" int UPDTRollbackGate(int savedDir, int no_rollback, int code, char stage)
{
    // The restore of the boot partition and the removals hold the run lock
    // to their end.
    updt::RunLockToChildren handed;
    if (no_rollback == 0 && !gGroupUpdate) {
        if (VEXOBootPartitionMount() != 0) {
            // Nothing can be put back now: the backup is all that is left
            // of the old boot files.
            VLOG(LOG_ERR, "fail to rollback flash (mount)");
            return UPDTReturnAndFail(savedDir, code, stage);
        }
        if (VEXOBootRestorePatch(gPatchInfo, gPatchInfoCount) != 0) {
            VLOG(LOG_ERR, "fail to rollback flash (restore)");
            gBootBackupFacts.restored = -1;
        } else {
            gBootBackupFacts.restored = 1;
        }
        if (VEXOBootPartitionUnlock() != 0)
            VLOG(LOG_ERR, "fail to rollback flash (unmount)");
        UPDTRemoveUpgradeFiles();
    }
    UPDTRemoveBootBackup();
    return UPDTReturnAndFail(savedDir, code, stage);
}
