/* Patch analysis: the upgrade path, the model and the room for the new
 * system and its packages. */
#ifndef UPDATER_UPDATER_ANALYZE_H
#define UPDATER_UPDATER_ANALYZE_H

#include <stdint.h>

#include "updater_util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the installed system sys may be upgraded to patch directly: 0, or
 * -1 with *err = UPDT_ERR_MAJOR_VERSION (a major version below 2),
 * UPDT_ERR_NEED_INTERMEDIATE (an installed build up to 7320 outside a network
 * install; the intermediate version goes to "extramsg" of the message file)
 * or UPDT_ERR_NOT_NEWER (the patch build is lower than the system's, or equal
 * on the installed system when sys is not read from disk). net_install is
 * the run's network-install state; on_disk is 1 when sys was read from the
 * system partition mounted on "/tmpRoot". On success the upgrade line goes to
 * the update log. A NULL argument gives -1 with *err untouched. */
int UPDTCheckVersion(const SYS_VERSION_INFO *sys, const PATCH_VERSION_INFO *patch,
                     int net_install, int on_disk, int *err);

/* 1 when the system partition (partition 1 of "/dev/sda", sectors long) can
 * be resized: partition 3 starts after sector 1333331 and sectors is 273042
 * or 530082. Else 0. */
int UPDTIsSysPartitionResizable(uint64_t sectors);

/* 1 when the system partition ("/dev/md0" on a RAID system, else partition
 * 1 of "/dev/sda") holds extract_kb + 10240 KB; else 0 (also when it cannot
 * be measured, or extract_kb is negative). */
int UPDTCheckSysPartitionSize(int64_t extract_kb);

/* 0 when an internal read-write volume under "/volume" has more than twice
 * packageextractsize KB free, or there is no internal one; else -1 (the
 * room needed goes to "extramsg" of the message file when the volumes
 * were measured; not when they could not be listed). */
int CheckPackageSize(const PATCH_VERSION_INFO *patch);

/* The volume test of the package room, shared by the analysis and the
 * pre-check: 0 when an internal read-write volume under "/volume" has
 * strictly more than twice package_kb free, or there is no internal volume;
 * 1 when none has; -1 when the volumes cannot be listed. Its log lines carry
 * check_name. */
int UPDTPackageRoomOnVolumes(int64_t package_kb, const char *check_name);

/* Reads the patch record of gUpdaterDir into *patch (zero-filled first) and
 * checks it against the running system: room on the system partition,
 * upgrade path, model, room for the packages on systems up to build 7277,
 * and, with net_install, the upgrade path from the system on the disk
 * (mounted on "/tmpRoot" and unmounted again on every return). 0, or the
 * exit code that ends the run. */
int UPDTAnalyze(int net_install, PATCH_VERSION_INFO *patch);

/* The on-disk version check of a network install (-d): mounts the system
 * partition on "/tmpRoot", reads the system found there and checks the
 * patch of the update directory gVolume against it (network install, on
 * disk). 0 when the disk holds no readable system or the check passes;
 * UPDT_ERR_MOUNT_ROOT when the partition cannot be mounted, or cannot be
 * unmounted again after a check that passed; else the code of the patch
 * record or of the check. "/tmpRoot" is unmounted before every return. */
int UPDTOnDiskVersionCheck(void);

/* Compares two dotted version strings token by token ("alpha" < "beta" <
 * "rc" < 0 for words): 1, 0 or -1. A NULL argument gives 0. */
int UPDTCompareVersionString(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif
