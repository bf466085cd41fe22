/* Facts of the machine and of an update patch: the patch files copied into
 * the system partition, the system partition's device, the hardware model
 * name, and the geometry of a disk partition. */
#ifndef VEXO_SYSTEM_H
#define VEXO_SYSTEM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the patch file list: a file name and its terminating zero. */
#define PATCH_FILE_NAME_SIZE 64

/* Fills rgszPathInfo (bytes in all, PATCH_FILE_NAME_SIZE per row) with the
 * names of the regular files of dir, in directory order, leaving out the
 * archives and lists handled elsewhere ("hda1.tgz", "indexdb.txz",
 * "vexohdpack_img.txz", "checksum.vexo", "Halvoran.sig", "RedBoot.msys").
 * *count is their number. Returns 0; -1 for a NULL argument or bytes of 0
 * or less; -5 when dir cannot be opened; -7 when a further name does not
 * fit, in the array or in its row (the names copied so far and *count
 * stay). *count is set to 0 once dir is open. */
int VEXOSystemPatchFileGet(const char *dir, char rgszPathInfo[][PATCH_FILE_NAME_SIZE], int bytes,
                           int *count);

/* Writes the system partition's device ("/dev/md0" on a RAID system, else
 * "/dev/sda1") into szDevPath (size bytes, cut to size - 1 characters).
 * 0, or -1 for a NULL szDevPath or a size of 0 or less. */
int VEXODiskSysDevicePathGet(char *szDevPath, int size);

/* Reads the model name from "/proc/sys/kernel/vexo_hw_version" into buf
 * (size bytes, zero-filled first; at most size - 1 characters of the first
 * line). A "-j" suffix is cut off with everything after it, the line end
 * included; a line without it keeps its line end. 0, or -1 when buf is
 * NULL, the file cannot be opened or nothing is read. */
int VEXOHWVersionGet(char *buf, size_t size);

/* The size in 512-byte sectors of partition partno of disk ("sda" or
 * "/dev/sda"), as the partition tool "/sbin/sfdisk" lists it, with *start
 * (first sector) and *id (type id) set. -1 (*start and *id untouched) for
 * a partno of 0 or less, a NULL or overlong disk name, a NULL start or id,
 * a tool that cannot be started or prints nothing, or a short first line. */
long RCPartitionConfigs(int partno, const char *disk, unsigned long *start, unsigned long *id);

#ifdef __cplusplus
}
#endif

#endif
