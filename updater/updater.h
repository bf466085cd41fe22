/* The update engine: its process-wide state, exit codes, progress stages
 * and entry function. */
#ifndef UPDATER_UPDATER_H
#define UPDATER_UPDATER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Exit codes: the value the entry function returns and the process exits
 * with (its low byte, so -1 becomes 255); after a failure of the update the
 * progress line carries minus the code. */
#define UPDT_ERR_GENERIC            (-1)
#define UPDT_ERR_OPEN_CWD           1
#define UPDT_ERR_RESTORE_CWD        2
#define UPDT_ERR_CHDIR              3
#define UPDT_ERR_MOUNT_ROOT         5
#define UPDT_ERR_SYS_VERSION        6
#define UPDT_ERR_PATCH_VERSION      7
#define UPDT_ERR_SYS_UNIQUE         8
#define UPDT_ERR_PATCH_UNIQUE       9
#define UPDT_ERR_NOT_NEWER          10
#define UPDT_ERR_UNIQUE_MISMATCH    12
#define UPDT_ERR_MAJOR_VERSION      13
#define UPDT_ERR_BACKUP_IMAGES      15
#define UPDT_ERR_INSTALL            16
#define UPDT_ERR_PATCH_INIT         19
#define UPDT_ERR_NEED_INTERMEDIATE  20
#define UPDT_ERR_FLASH              21
#define UPDT_ERR_UPGRADE_ARCHIVE    26
#define UPDT_ERR_CCC_RESULT2        56
#define UPDT_ERR_CCC_FAILED         57
#define UPDT_ERR_CCC_RESULT3        58
#define UPDT_ERR_MIGRATION_BACKUP   61
#define UPDT_ERR_PRECHECK           62
/* Another update holds the run lock (or the lock cannot be taken): the run
 * ended at once without changing anything. 75: a temporary failure, try
 * again later. */
#define UPDT_ERR_UPDATE_RUNNING     75

/* Progress stages: the first field of the progress line. */
#define UPDT_STAGE_ANALYZE     'A' /* start, analysis, cluster step, option errors */
#define UPDT_STAGE_FLASH       'P' /* boot partition, factory partition, BIOS */
#define UPDT_STAGE_POST_ACTION 'C' /* copy and extraction after the flash step */
#define UPDT_STAGE_FINISH      'R' /* 0 at the end of a successful update */
#define UPDT_STAGE_FINISH_S    'S' /* the same with -s */

/* Process-wide state of a run. Every copy into the arrays is cut to the
 * array size less one and terminated. */
extern char gVolume[32];       /* data volume, "/volume1" by default */
extern char gUpdaterDir[256];  /* update directory */
extern char gLanguage[8];      /* language of the pre-check texts, "enu" */
extern char gSelfPath[1024];   /* the program path, for the pre-check */
extern int gGroupUpdate;       /* 1 after -g */
extern int gSupportEmmcBoot;   /* "support_emmc_boot" is yes */
extern int gNetInstall;        /* 1 when "/initrd" does not exist */

/* The program's main: reads the options, carries out one mode and returns
 * the exit code. */
int UPDTMain(int argc, char **argv);

/* Prints the one-line build banner that precedes the usage text. */
void PrintBuildBanner(void);

#ifdef __cplusplus
}
#endif

#endif
