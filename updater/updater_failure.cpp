// The rollback of the boot partition and the failure end of the full update.
#include "updater_failure.h"

#include "core/internal/log.h"
#include "updater/internal/engine_util.h"
#include "updater.h"
#include "updater_boot_patch.h"
#include "updater_progress.h"
#include "updater_reason.h"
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
    char path[kPathSize];
    if (!vx::JoinPath(path, gVolume, BOOT_BACKUP_DIR)) {
        VLOG(LOG_ERR, "fail to remove %s/%s [%d]", gVolume, BOOT_BACKUP_DIR, -1);
        return;
    }
    int ret = UPDTRemoveBootBackupAt(path);
    if (ret != 0)
        VLOG(LOG_ERR, "fail to remove %s [%d]", path, ret);
}

extern "C" int UPDTFailureEnd(int code, char stage)
{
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
    bool keepBackup = false;
    if (no_rollback == 0 && !gGroupUpdate) {
        if (VEXOBootPartitionMount() != 0) {
            // Nothing can be put back now: the backup is all that is left
            // of the old boot files.
            VLOG(LOG_ERR, "fail to rollback flash (mount)");
            return UPDTReturnAndFail(savedDir, code, stage);
        }
        if (VEXOBootRestorePatch(gPatchInfo, gPatchInfoCount) != 0) {
            VLOG(LOG_ERR, "fail to rollback flash (restore)");
            keepBackup = true;
        }
        if (VEXOBootPartitionUnlock() != 0)
            VLOG(LOG_ERR, "fail to rollback flash (unmount)");
        UPDTRemoveUpgradeFiles();
    }
    if (keepBackup)
        VLOG(LOG_ERR, "keep %s/%s for another restore", gVolume, BOOT_BACKUP_DIR);
    else
        UPDTRemoveBootBackup();
    return UPDTReturnAndFail(savedDir, code, stage);
}
