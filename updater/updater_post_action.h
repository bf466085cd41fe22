/* The post-action steps of the full update and its success end.
 *
 * After the flash step (or in its place with "noflashupdate"): a copy of
 * the patch on the system partition for system migration
 * ("/tmpRoot/.vexo/patch" with its checksum list), the system archive on
 * the data volume ("VexoUpgrade.tar", decompressed from "hda1.tgz" by
 * "/usr/bin/xz" in a child while the progress is written once a second, or
 * "VexoUpgrade.tar.gz", moved unchanged) with its one-line "checksum.vexo",
 * the packages, the index database and the hdpack image beside it, a
 * database dump on installed builds below 5874, and the final progress
 * line. A failed migration copy on a dual-head model and a failed archive
 * step leave through the rollback gate (updater_failure.h). The archive's
 * bytes were checked against the patch's list before the run's first
 * change (updater_staging.h). What an earlier run left of the archive
 * ("VexoUpgrade.tar", "VexoUpgrade.tar.gz", "checksum.vexo") is removed
 * before the archive is staged anew. xz reads the archive from a
 * descriptor of the file the run checked, and writes a file created
 * afresh under UPDT_ARCHIVE_TAR_TEMP (never through what stood at that
 * name), synced and renamed once xz has ended well.
 * Every move onto the volume is recorded before it starts: the removal of
 * the staged results after a failed archive step puts a moved archive back
 * as the update directory's "hda1.tgz", and the record is removed only at
 * the very end of a successful run. What was staged reaches the disk
 * before the run ends 0. The dump script ends with the dump's own exit
 * status. */
#ifndef UPDATER_UPDATER_POST_ACTION_H
#define UPDATER_UPDATER_POST_ACTION_H

#include "updater_full_update.h"
#include "updater_util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results on the data volume. */
#define UPDT_ARCHIVE_TAR      "VexoUpgrade.tar"
/* The decompressed archive while it is written: it takes its name
 * UPDT_ARCHIVE_TAR only whole and on the disk. */
#define UPDT_ARCHIVE_TAR_TEMP ".VexoUpgrade.tar.decompressing"
#define UPDT_ARCHIVE_TAR_GZ   "VexoUpgrade.tar.gz"
#define UPDT_ARCHIVE_LIST     "checksum.vexo"
/* The migration copy on the system partition, under UPDT_ROOT_MOUNT_POINT. */
#define UPDT_MIGRATION_DIR    "/.vexo/patch"
/* The checksum lines of the migration copy while they are collected. */
#define UPDT_RECOVER_LIST     "/tmp/checksum.vexo.recover"
/* The database dump script of old installed builds. */
#define UPDT_PGDUMP_SCRIPT    "/tmp/.@DDPGDUMP.sh"
/* Installed builds up to this one get the database dump. */
#define UPDT_PGDUMP_LAST_BUILD 5873
/* Room on the volume besides the extract sizes before hda1.tgz is
 * decompressed (KB). */
#define UPDT_DECOMPRESS_SPARE_KB 10240

/* The post-action and the success end. patch is the record the analysis
 * filled (zeroes outside a full update), no_rollback the run's flag
 * (updater_failure.h), savedDir the descriptor of the saved directory,
 * which this function closes on every path. Returns the exit code. */
int UPDTPostAction(const UPDT_FULL_UPDATE *run, const PATCH_VERSION_INFO *patch,
                   int no_rollback, int savedDir);

/* The decompression share of the progress line: 0.7 x the share of
 * extractKb that written bytes make, in whole percent (0 when extractKb is
 * not positive). */
int UPDTDecompressProgress(long long written, long long extractKb);

#ifdef __cplusplus
}
#endif

#endif
