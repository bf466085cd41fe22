/* The MSys variant of the flash update family (updater_flash.h): a boot
 * flash of 967 erase blocks of 16384 bytes in exactly 8 partitions, the
 * devices "/dev/mtd0" to "/dev/mtd7", formatted and partitioned through
 * requests of its own driver on "/dev/mtd0".
 *
 * Row k of the working table (gPatchInfo, 8 rows), record k of the
 * partition array and device k belong together. An update reads the
 * partitions (UPDTMSysGetPartitionInfo), fills the working table
 * (UPDTMSysInitPatchInfo), dumps the partitions (UPDTBackupOldPartition)
 * and writes them (UPDTMSysDoPatch), which re-partitions the flash first
 * when an image outgrew its partition and then says so through the
 * repartitioned flag; UPDTMSysRollBack, given the records as they were and
 * that flag, restores the old layout and writes every dump back.
 *
 * Progress goes to the progress file in stage 'P' (65, 70, ... for the
 * partitions written). All messages go to the system log at LOG_ERR. */
#ifndef UPDATER_UPDATER_FLASH_MSYS_H
#define UPDATER_UPDATER_FLASH_MSYS_H

#include <stdint.h>

#include "updater_flash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MSYS_FLASH_UNITS 967
#define MSYS_ERASE_BLOCK 16384
#define MSYS_PARTITIONS 8
#define MSYS_DEVICE "/dev/mtd0"

/* What the flash reports for one partition, 8 bytes. */
typedef struct _tag_MSYS_PARTITION_INFO_ {
    uint32_t size;     /* bytes */
    uint32_t datalen;  /* bytes */
} MSYS_PARTITION_INFO;

/* Requests of the flash's driver on "/dev/mtd0" (type 'M'). */
#define MSYS_IOC_FORMAT         0x40044D18u /* the unit count itself, not a pointer */
#define MSYS_IOC_PARTITION      0x40084D19u /* uint32_t[8]: sizes in erase blocks */
#define MSYS_IOC_GET_PARTITIONS 0x80084D1Au /* MSYS_PARTITION_INFO[8], filled */

/* Fills records 0 to 7 from the flash: names from working-table rows 0 to
 * 7 (at most 15 characters), sizes and data lengths from the driver,
 * starts one after another from 0. 8, or -1. */
int UPDTMSysGetPartitionInfo(MTD_PARTITION *parts);

/* Fills the 8 rows of the working table from the records by position and
 * from the images of the update directory (the working directory); sets
 * gEraseBlockSize to 16384. 0, or -1 (also when all rows together need more
 * than 967 blocks, written or not). */
int UPDTMSysInitPatchInfo(const MTD_PARTITION *parts, int count);

/* Formats the flash and gives it the 8 partition sizes in erase blocks
 * (count must be 8, and the sizes must fit the flash, or no device is
 * touched). 0, or -1. */
int UPDTMSysFormat(const uint32_t *blocks, int count);

/* Re-partitions the flash when a row lacks blocks (every image must exist
 * in a group update; *repartitioned becomes 1 once the flash is wiped by
 * the format request, also when the partition request then fails), then
 * writes the rows marked for writing, or every row when *repartitioned is
 * set: from the image, or from the row's dump when the update has no image.
 * Nothing is written past a partition's end: a dump larger than its shrunk
 * partition is written up to that end when the row's data fits there (a
 * "count=" of blocks on the dd line); an image, or data, that does not fit
 * fails the row before it is written. 0, or -1. */
int UPDTMSysDoPatch(const MTD_PARTITION *parts, int count, int *repartitioned);

/* Restores the sizes of the records when repartitioned is 1, then writes
 * every row's dump back, going on after a dump that cannot be written.
 * 0, or -1 when anything failed. */
int UPDTMSysRollBack(const MTD_PARTITION *parts, int count, int repartitioned);

#ifdef __cplusplus
}
#endif

#endif
