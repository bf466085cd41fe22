/* Shell commands of the engine, the system-partition mount on "/tmpRoot"
 * and the removal of what a failed update staged on the data volume. */
#ifndef UPDATER_UPDATER_SHELL_H
#define UPDATER_UPDATER_SHELL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Where the system partition is mounted for the migration copy and the
 * on-disk version check. */
#define UPDT_ROOT_MOUNT_POINT "/tmpRoot"

/* Runs cmd through the system shell: 0 when it exited with status 0; -1
 * when cmd is NULL, the shell could not be run, or the command exited with
 * another status or was ended by a signal (logged). */
int UPDTExecute(const char *cmd);

/* Unmounts path: recursively on the installed system ("/bin/umount -R"),
 * forced during a network install ("/bin/umount -f"). The command's exit
 * status; 128 + the signal when it was killed; -1 when it could not be run,
 * path is NULL or a symbolic link (never followed). */
int UPDTUmount(const char *path);

/* Mounts dev on "/tmpRoot" (made when missing) unless dev is mounted there
 * already. 0, or the non-zero status of the failed command (as UPDTUmount
 * gives it); -1 for a NULL dev. "/tmpRoot" stays even when the mount fails;
 * the caller unmounts it with UPDTUmount after use. */
int UPDTMountRoot(const char *dev);

/* Removes from gVolume what an update staged there: "VexoUpgrade.tar",
 * "VexoUpgrade.tar.gz", "VexoUpgradePackages" (a tree), "VexoUpgradeIndexdb.txz"
 * and "VexoUpgradeVexohdpackImg.txz". A failure is logged and the next one
 * is removed all the same. During an update (gUpdaterDir an absolute path),
 * the four that are moved from the update directory ("hda1.tgz",
 * "packages", "indexdb.txz", "vexohdpack_img.txz") are judged by the
 * record of the moves this update directory made (updater_staging.h): a
 * whole staged item whose origin is no longer whole goes back to the
 * update directory, a part of an unfinished move is removed, and what the
 * run found staged as its own stays. One it did not move is removed only
 * when it holds nothing but the update directory's own item's bytes, and
 * left (logged) otherwise: it may be another update's only copy.
 * "VexoUpgrade.tar" goes during an update only when this run began that
 * decompression, with its temporary name and its list. */
void UPDTRemoveUpgradeFiles(void);

#ifdef __cplusplus
}
#endif

#endif
