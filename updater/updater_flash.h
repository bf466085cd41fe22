/* The MTD flash update family: updating a boot flash divided into MTD
 * partitions, one image file of the update directory per partition.
 *
 * It works on the working table of the boot patch (gPatchInfo,
 * gPatchInfoCount; updater_boot_patch.h), whose rows here mean: `name` the
 * flash partition, `file` its image in the update directory (relative to
 * the working directory), `start` and `size` the partition's bytes in the
 * flash, `datalen` the bytes of data (the image's size when it is written),
 * `balance` the erase blocks of the partition less those its data needs
 * (negative when it does not fit), `resize` the blocks added or taken by
 * the rebalancing, `fneedupdate` 1 when the partition is to be written.
 *
 * Two variants share these functions: a flash described by a directory of
 * 256-byte partition records (MTD_PARTITION) with the erase block size of
 * its "FIS Directory" device, and the MSys flash (updater_flash_msys.h).
 * Whoever drives the family fills gMtdDeviceTable and sets gTotalBytes
 * first; nothing in the updater does, and no mode of it calls the family.
 *
 * Progress goes to the progress file in stage 'P'; partition dumps go to
 * <gUpdaterDir>/b@ckup/mtd_<name>. All messages go to the system log at
 * LOG_ERR. A failing step stops its function at once; what was done before
 * stays, and undoing it is the caller's work. */
#ifndef UPDATER_UPDATER_FLASH_H
#define UPDATER_UPDATER_FLASH_H

#include <stddef.h>
#include <stdint.h>

#include "updater_boot_patch.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MTD_PARTITION_NAME_SIZE 16

/* One partition record of the flash's image directory, 256 bytes. Only
 * name, start, size and datalen are read or written here. */
typedef struct _tag_MTD_PARTITION_ {
    char name[MTD_PARTITION_NAME_SIZE]; /* NUL-terminated when shorter */
    uint32_t start;                     /* byte address in the flash */
    uint32_t reserved0;
    uint32_t size;                      /* bytes of the partition */
    uint32_t reserved1;
    uint32_t datalen;                   /* bytes of data held */
    uint8_t reserved2[220];
} MTD_PARTITION;

/* A partition name and its MTD device path. */
typedef struct _tag_MTD_DEVICE_MAP_ {
    const char *name;
    const char *device;
} MTD_DEVICE_MAP;

/* Room for 16 pairs and the pair with a NULL name that ends the table. */
#define MTD_DEVICE_TABLE_SIZE 17

/* Partition name to device, ended by a NULL name; empty in the updater. */
extern MTD_DEVICE_MAP gMtdDeviceTable[MTD_DEVICE_TABLE_SIZE];
/* Erase block size in bytes of the flash being updated. */
extern uint32_t gEraseBlockSize;
/* Bytes copied or compared so far in this process; only grows. */
extern uint64_t gProcessedBytes;
/* The byte total of all copying and comparing of a run; 0 (no progress is
 * reported then) until the caller sets it. */
extern uint64_t gTotalBytes;

/* The dump directory under gUpdaterDir, the scratch copy of the boot
 * loader image, and that image's name. */
#define UPDT_FLASH_BACKUP_DIR "b@ckup"
#define UPDT_FLASH_IMGBUFF "/tmp/imgbuff.tmp"
#define UPDT_FLASH_MSYS_IMAGE "RedBoot.msys"
/* Bytes of the buffers UPDTGetFileChecksum fills (15 characters and NUL). */
#define UPDT_CKSUM_WORD_SIZE 16

/* The CRC and the byte count "/usr/bin/cksum" prints for path, as decimal
 * words, into cksum and size (UPDT_CKSUM_WORD_SIZE bytes each). 0, or -1
 * (the tool could not run or failed, or a word is missing or too long). */
int UPDTGetFileChecksum(const char *path, char *cksum, char *size);

/* The device of a partition name from gMtdDeviceTable (case ignored), or
 * NULL (logged). */
const char *SzUPDTGetDeviceByName(const char *name);

/* The index of the first of count records named name (case ignored), or -1
 * (logged). */
int GetIdxByName(const char *name, const MTD_PARTITION *parts, int count);

/* 1 for "vendor", "RedBoot Config" and "FIS Directory" (case ignored):
 * partitions never moved, resized or asked for blocks; else 0. */
int UPDTIsReservedPartition(const char *name);

/* Copies src into the existing dst (never created or truncated) in chunks
 * of chunk bytes, adding each to gProcessedBytes and reporting progress
 * 60 to 100 against gTotalBytes. The whole source is copied; a total other
 * than size is only logged. 0, or -1 (any argument NULL or 0 included). */
int UPDTCopyFile(const char *src, const char *dst, long size, size_t chunk);

/* Compares a with the start of b in chunks (what follows in b is not
 * looked at), with progress as UPDTCopyFile. 0 when equal, else -1 with
 * the offset of the chunk that differs logged. */
int UPDTVerifyFile(const char *a, const char *b, long size, size_t chunk);

/* Moves erase blocks so that no row has a negative balance, one at a time
 * from the row with the most to spare (the lower row among equals; never
 * from reserved rows or "RedBoot.msys"), then moves and resizes the rows
 * after a change and marks them for writing. 0, or -1 when blocks are
 * lacking (rows already changed stay changed). */
int ErrUPDTAdjustPartitionSize(PATCHINFO *rows, int count);

/* Fills the working table for a flash described by count records: the
 * erase block size from the "FIS Directory" device, each row from its
 * partition and its image ("RedBoot.msys" is written only when it differs
 * from the flash). 0, or -1 (also when the images do not fit the flash). */
int UPDTInitPatchInfo(const MTD_PARTITION *parts, int count);

/* Dumps every partition of the records into the freshly made dump
 * directory with "/bin/dd". 0, or -1. */
int UPDTBackupOldPartition(const MTD_PARTITION *parts, int count);

#ifdef __cplusplus
}
#endif

#endif
