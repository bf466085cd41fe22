/* The full update: the default mode of the updater and its two variants,
 * the small update (-r) and the group update (-g, gGroupUpdate).
 *
 * The road, in order: enter the update directory (the directory of the
 * program path, or "<gVolume>/upd@te" when the path has none); the analysis
 * (full update), the model check (small update) or nothing (group update);
 * the cluster preparation; the patch's own tool "updater_manutil"; the
 * flash step (boot partition with up to five install-and-verify passes,
 * factory partition, BIOS), skipped when the update directory holds
 * "noflashupdate"; then the post-action steps (updater_post_action.h).
 * Every failure leaves through updater_failure.h; the result is the exit
 * code of the run. */
#ifndef UPDATER_UPDATER_FULL_UPDATE_H
#define UPDATER_UPDATER_FULL_UPDATE_H

#ifdef __cplusplus
extern "C" {
#endif

/* What the command line asks of a full update, besides the process-wide
 * state of updater.h. */
typedef struct _tag_UPDT_FULL_UPDATE_ {
    const char *programPath; /* argv[0]: its directory is the update directory */
    int smallUpdate;         /* -r */
    int migrationCopy;       /* -i: the system-migration copy in a small update too */
    int alwaysDecompress;    /* -x: decompress hda1.tgz whatever the free space */
    int finishS;             /* -s: the final progress line uses 'S' */
} UPDT_FULL_UPDATE;

/* Files of the update directory that steer the road. */
#define UPDT_PATCH_TOOL        "updater_manutil"
#define UPDT_NO_FLASH_MARKER   "noflashupdate"
#define UPDT_BOOTLOADER_SCRIPT "uboot_do_upd.sh"
#define UPDT_FACTORY_COPY_MARK ".update_vexoboot1"
/* The update directory on the data volume when the program path has no
 * directory. */
#define UPDT_DEFAULT_UPDATE_DIR "upd@te"
/* Install-and-verify passes of the boot partition, and the pause before each
 * verification (seconds). */
#define UPDT_FLASH_PASSES 5
#define UPDT_VERIFY_PAUSE 5

/* Runs the full update and returns the exit code (0 on success). */
int UPDTFullUpdate(const UPDT_FULL_UPDATE *run);

#ifdef __cplusplus
}
#endif

#endif
