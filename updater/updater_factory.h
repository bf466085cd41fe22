/* The factory partition's boot loader: "/dev/vexoboot1", mounted on
 * "/tmp/bootmnt" under the boot lock (vexo/boot.h), carries the machine's
 * EFI loader under "EFI/boot/" with the checksum list of that directory, and
 * the loader's version in "GRUB_VER" at its root.
 *
 * The update installs the update patch's loader ("VexoBootLoader.efi", or
 * "grub.oldmodel" on the old models, always installed as
 * "EFI/boot/VexoBootLoader.efi") when the installed build is below the
 * model's threshold or the patch's GRUB version is newer, verifies it and
 * retries. The working directory must be the update directory: the patch
 * files are relative to it. Messages go to the system log at LOG_ERR, the
 * retry notice "failed to update factory partition, retry %d" at LOG_INFO. */
#ifndef UPDATER_UPDATER_FACTORY_H
#define UPDATER_UPDATER_FACTORY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Files of the update directory and of the factory partition. */
#define FACTORY_LOADER_FILE      "VexoBootLoader.efi"
#define FACTORY_OLD_LOADER_FILE  "grub.oldmodel"
#define FACTORY_GRUB_VER_FILE    "GRUB_VER"
#define FACTORY_GRUB_VER_KEY     "GRUB_VERSION"
#define FACTORY_LOADER_DIR       "EFI/boot/"
/* The loader's lines of the patch's checksum list while they are installed. */
#define FACTORY_CKSUM_LIST_TMP   "/tmp/checksum.vexo.boot1"
/* Tries of UPDTUpgradeFactoryPartition. */
#define FACTORY_UPGRADE_TRIES    5

/* Masks of VEXOFactoryVerifyPatch. */
#define FACTORY_VERIFY_LOADER_DIR 0x1 /* "/tmp/bootmnt/EFI/boot/" */
#define FACTORY_VERIFY_ROOT       0x2 /* any mask above 1: "/tmp/bootmnt" too */

/* Updates the factory partition's loader, up to FACTORY_UPGRADE_TRIES tries,
 * each followed by a verification when it installed something. 0 (nothing
 * to do, or installed and verified); UPDT_ERR_FLASH (21: the partition could
 * not be mounted for the verification or the installed loader did not
 * verify; also for a NULL stop); -1 (the last try failed to install). Sets
 * *stop to 1 when a group update meets a failed verification (it ends at
 * once with 21), else to 0. */
int UPDTUpgradeFactoryPartition(int *stop);

/* One installation: 1 (loader installed), 0 (nothing to do, or the hardware
 * version or the build number cannot be read), -1 (failure). Takes and
 * releases the boot lock itself; the partition is left unmounted. */
int VEXOFactoryUpgradeGrub(void);

/* Checks the checksum lists of the mounted factory partition: bit 0 of mask
 * the one of "EFI/boot/", a mask above 1 the one of its root as well. 0, or
 * -1 (a mask of 0, or a list that does not verify). */
int VEXOFactoryVerifyPatch(int mask);

#ifdef __cplusplus
}
#endif

#endif
