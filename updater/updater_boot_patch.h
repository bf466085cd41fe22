/* The boot-partition patch: the files of "/dev/vexoboot2" (kernel, ramdisk,
 * boot-loader checksum file, the boot checksum list) replaced by those of
 * the update patch, with a safety copy on the data volume that is put back
 * when the update fails.
 *
 * One constant table drives it: gBootPatchInfo names each boot file, the
 * patch file it comes from and whether the patch must hold it. An update
 * works on gPatchInfo, a fresh copy of the template made for the run
 * (gPatchInfoCount rows); VEXOBootInitPatch decides once which rows take
 * part (fneedupdate), and backup and install act on those rows only; the
 * restore also puts back the rows a backup kept from an earlier run covers.
 *
 * VEXOBootInitPatch, VEXOBootBackupPatch, VEXOBootInstallPatch and
 * VEXOBootRestorePatch expect the boot partition mounted on "/tmp/bootmnt"
 * under the boot lock (the caller takes and releases it, vexo/boot.h) and
 * the working directory to be the update directory (gUpdaterDir): the
 * `file` names are relative to it. VEXOBootRemoveFile mounts and releases
 * by itself. All messages go to the system log at LOG_ERR. */
#ifndef UPDATER_UPDATER_BOOT_PATCH_H
#define UPDATER_UPDATER_BOOT_PATCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rows of the boot patch table. */
#define BOOT_PATCH_ROWS 8
/* The safety copy: a directory on the data volume (gVolume), one file per
 * backed-up row under its `name`. */
#define BOOT_BACKUP_DIR "vexob@ckup"
/* The record of a complete safety copy, inside it: "build=<installed build>"
 * and one "row=<name>" line per row it covers. Written last when the copy is
 * made, removed first when it goes: a copy without it is partial. */
#define BOOT_BACKUP_RECORD ".complete"
/* The boot checksum list while an installation builds it. */
#define BOOT_CKSUM_LIST_TMP "/tmp/checksum.vexo.tmp"

/* One row of the boot patch table. */
typedef struct _tag_PATCHINFO_ {
    const char *name;    /* the file on the boot partition, relative to "/tmp/bootmnt" */
    const char *file;    /* the file in the update directory */
    uint32_t start;      /* flash partition start (flash-partition families only) */
    int64_t datalen;     /* bytes allocated to the row's file (blocks x 512): of the
                            update's file when it holds it, else of the boot file of
                            that `file` name, else 0 */
    uint32_t size;       /* flash partition size (flash-partition families only) */
    int32_t balance;     /* erase blocks to spare (flash-partition families only) */
    int32_t resize;      /* erase blocks added (flash-partition families only) */
    int32_t fneedupdate; /* 1 when the update directory holds `file` */
    int32_t required;    /* 1 when the update must hold `file` */
} PATCHINFO;

/* The template, never changed: zImage, rd.gz, vendor (from the update's
 * "vender"), grub_cksum.vexo, hda1.tgz, updater, VERSION, checksum.vexo. */
extern const PATCHINFO gBootPatchInfo[BOOT_PATCH_ROWS];
/* The working table of a run and its row count. */
extern PATCHINFO gPatchInfo[BOOT_PATCH_ROWS];
extern int gPatchInfoCount;

/* Fills fneedupdate and datalen of every row. 0, or -1 when a required
 * file is missing from the update or a file cannot be looked at (later
 * rows keep their values). */
int VEXOBootInitPatch(PATCHINFO *rows, int count);

/* Copies the boot files of the rows to be updated into "vexob@ckup" on
 * gVolume. Every boot file that exists must be copied; a stale copy of a
 * boot file that does not exist is removed, so that the backup holds
 * exactly what the boot partition held. The copy holds the boot files the
 * appliance last booted: a complete one made for the installed build (left
 * by a run that failed or was killed after it, when the boot partition may
 * hold new files already) is kept, and only rows it does not cover yet are
 * added; a partial one, or one made for another build, is made anew. Its
 * record is judged without following a link or blocking: anything but a
 * regular file there is no record. Sets gBootBackupFacts.made or .kept.
 * 0, or -1 (the backup then cannot be relied on and the update must not go
 * on; also when the record is there but cannot be read: the backup is left
 * as it was). */
int VEXOBootBackupPatch(PATCHINFO *rows, int count);

/* Removes the safety copy at dir (its record first, then "/bin/rm" "-rf"
 * dir); rm's result (0 when it exited with 0). */
int UPDTRemoveBootBackupAt(const char *dir);

/* Whether the safety copy at dir holds the boot files the appliance last
 * booted: 1 when it is complete and made for the installed build; 0 when it
 * is absent, partial or made for another build; -1 when that cannot be told
 * (its record or the system's version cannot be read). */
int UPDTBootBackupIsCurrent(const char *dir);

/* What the current run did with the safety copy and the boot partition,
 * each set where it happens. The end of the run decides by them whether the
 * copy goes (UPDTRemoveBootBackup): a kept copy of an earlier run may be the
 * only copy of the boot files the appliance last booted. All 0 at the start
 * of the flash step. */
typedef struct _tag_BOOT_BACKUP_FACTS_ {
    int32_t made;     /* VEXOBootBackupPatch made it afresh: the run's own */
    int32_t kept;     /* VEXOBootBackupPatch kept the complete one of an earlier run */
    int32_t verified; /* a verification pass found the installed boot files whole */
    int32_t restored; /* the rollback restored the boot partition from it: 1, or -1
                         when that failed; 0 when it was not tried */
    int32_t lacking;  /* the verified boot partition lacks a boot file the kept copy
                         holds (UPDTBootBackupHoldsMore): the copy stays */
} BOOT_BACKUP_FACTS;

/* After a verification of the boot partition mounted on "/tmp/bootmnt"
 * passed: whether the safety copy "<gVolume>/vexob@ckup", complete and made
 * for the installed build, holds a boot file the appliance last booted that
 * the boot partition no longer holds: a row the copy covers that the rows to
 * be updated (fneedupdate) leave alone, whose boot file is gone or differs
 * from the copy (an earlier run replaced it). Each such row is logged. 1 when
 * there is one, 0 when there is none (or no such copy), -1 when that cannot
 * be told. */
int UPDTBootBackupHoldsMore(const PATCHINFO *rows, int count);
extern BOOT_BACKUP_FACTS gBootBackupFacts;

/* Installs the rows to be updated on the boot partition: "updater",
 * "VERSION" and, without eMMC boot support, "hda1.tgz" are removed from it;
 * the others are copied under their `file` names. Unless small_update is
 * set, the boot list "checksum.vexo" is rebuilt from the lines of the
 * update's own list that hold each copied row's `name`, and a copied row
 * without such a line fails. 0; the error code of a failed version read
 * (UPDT_ERR_SYS_VERSION, UPDT_ERR_SYS_UNIQUE, UPDT_ERR_PATCH_VERSION,
 * UPDT_ERR_PATCH_UNIQUE); or -1. Files installed before a failure stay:
 * the caller restores. */
int VEXOBootInstallPatch(PATCHINFO *rows, int count, int small_update);

/* Puts the safety copy back, row by row, going on after a failed row: the
 * rows to be updated, and every row a complete copy made for the installed
 * build covers (one kept from an earlier run may cover rows this run leaves
 * alone: "restore [<name>]: kept from an earlier run"); the other rows are
 * skipped. A row with a backup is copied back; a row without one has its
 * boot file removed (already absent is fine). 0, or -1 when any row failed
 * or the rows the copy covers cannot be told; the caller must then keep
 * "vexob@ckup". */
int VEXOBootRestorePatch(PATCHINFO *rows, int count);

/* Removes /tmp/bootmnt/<name>, taking the boot lock and mounting the boot
 * partition for it and releasing both once. 0 (also when the file is not
 * there); -1 when the partition cannot be mounted or the removal cannot be
 * run; the positive wait status of a removal that failed. */
int VEXOBootRemoveFile(const char *name);

/* 0 when the checksum list of dir verifies (VEXOCksumVerify), else -1. */
int VEXOBootVerifyPatch(const char *dir);

#ifdef __cplusplus
}
#endif

#endif
