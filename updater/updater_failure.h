/* The ends of a failed full update: the rollback gate, the return to the
 * saved directory and the failure end.
 *
 * Every failed step of the full update hands its exit code and the stage
 * letter of its progress line to one of three ways out:
 * - UPDTRollbackGate for the late failures (the fifth failed verification
 *   of the boot partition, the factory-partition, special-copy and BIOS
 *   updates, the system-migration copy on a dual-head model, the system
 *   archive): puts the boot files saved in "vexob@ckup" back onto the boot
 *   partition and removes what was staged on the data volume, unless the
 *   run is a group update or its flash step did not run, then removes the
 *   boot backup unless it is still needed (UPDTRemoveBootBackup), then
 *   returns and ends;
 * - UPDTReturnAndFail for the other failures once the saved directory is
 *   open: returns to it, then ends;
 * - UPDTFailureEnd when there is no saved directory to return to.
 * Each returns the exit code of the run. */
#ifndef UPDATER_UPDATER_FAILURE_H
#define UPDATER_UPDATER_FAILURE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The last steps of every failed update: the upgrade-reason reset, the line
 * "Failed to accomplish the update! (errno = <code>)" in the system log and
 * the update log, and the progress line with stage and minus code. Returns
 * code. */
int UPDTFailureEnd(int code, char stage);

/* Returns to the saved directory (fchdir; the code becomes
 * UPDT_ERR_RESTORE_CWD when that fails), closes its descriptor and ends
 * through UPDTFailureEnd. Returns the exit code. */
int UPDTReturnAndFail(int savedDir, int code, char stage);

/* The rollback gate. When no_rollback is 0 and the run is no group update,
 * the boot partition is mounted under the boot lock, restored from the
 * backup (VEXOBootRestorePatch on gPatchInfo; the outcome is recorded in
 * gBootBackupFacts.restored) and released, and the staged results are
 * removed; a failed mount skips all of this and keeps the backup. Then
 * UPDTRemoveBootBackup, then UPDTReturnAndFail. */
int UPDTRollbackGate(int savedDir, int no_rollback, int code, char stage);

/* The end of a run with the backup "<gVolume>/vexob@ckup", called by the
 * success end and the rollback gate; it decides by gBootBackupFacts. The
 * backup is removed (its record of completeness first, then "/bin/rm -rf";
 * a failure is logged) when this run verified the boot partition, restored
 * it from the backup, or made the backup itself; one the run's flash step
 * did not look at is removed unless it is complete and made for the
 * installed build (or cannot be judged). It stays when the rollback's
 * restore failed ("keep <path> for another restore"), and a complete backup
 * of an earlier run stays when this run neither verified nor restored the
 * boot partition ("keep <path>: the boot partition was not verified by this
 * run"), or verified a boot partition that lacks a boot file the backup
 * holds (gBootBackupFacts.lacking: "keep <path>: it holds boot files the
 * boot partition lacks"): it may be the only copy of the boot files the
 * appliance last booted. The next run keeps such a backup and restores
 * every row it covers from it. */
void UPDTRemoveBootBackup(void);

#ifdef __cplusplus
}
#endif

#endif
