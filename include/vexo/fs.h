/* Mounted file systems: facts of mount points (device, access, type, space,
 * inodes), mount points under a prefix, free space, and directory paths
 * made with their missing parents. */
#ifndef VEXO_FS_H
#define VEXO_FS_H

#include <stdint.h>
#include <sys/types.h>

#include "vlibc/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Access of a mount (FS_INFO.access), and the bits of FS_PATH_FILTER.flags. */
#define FS_MOUNT_RW 1
#define FS_MOUNT_RO 2

/* File-system types (FS_INFO.fs_type); FS_TYPE_NAME_TABLE gives the names.
 * tmpfs and ext2/ext3 (and ext4 not mounted as "ext4") are FS_TYPE_EXT3. */
#define FS_TYPE_VFAT      0
#define FS_TYPE_EXT3      1
#define FS_TYPE_EXT4      2
#define FS_TYPE_BTRFS     3
#define FS_TYPE_NTFS      5
#define FS_TYPE_CIFS      6
#define FS_TYPE_HFSPLUS   7
#define FS_TYPE_ISO9660   8
#define FS_TYPE_UDF       9
#define FS_TYPE_GLUSTERFS 10
#define FS_TYPE_UBIFS     11
#define FS_TYPE_GVFS      12
#define FS_TYPE_AUFS      13
#define FS_TYPE_NFS       14
#define FS_TYPE_EXFAT     18
#define FS_TYPE_EXT2      19
#define FS_TYPE_KESPVFS   20

#define FS_TYPE_NAME_COUNT 21
#define FS_TYPE_NAME_SIZE  32
/* The name of each type code; empty for codes without a name. */
extern const char FS_TYPE_NAME_TABLE[FS_TYPE_NAME_COUNT][FS_TYPE_NAME_SIZE];

/* The facts of one mount point; a heap record freed with FSInfoFree. */
typedef struct _tag_FS_INFO_ {
    char path[256];        /* the requested directory (cut to 255) */
    char device[256];      /* the mount source, e.g. "/dev/sda4" (cut to 255) */
    uint64_t avail_bytes;  /* space available to unprivileged users */
    uint64_t total_bytes;
    int access;            /* FS_MOUNT_RO or FS_MOUNT_RW */
    int fs_type;           /* FS_TYPE_* */
    uint64_t free_inodes;
    uint64_t total_inodes;
} FS_INFO;

/* Filter of VEXOFSPathEnum. */
typedef struct _tag_FS_PATH_FILTER_ {
    const char *prefix; /* NULL: any mount point */
    int flags;          /* 0: any; else FS_MOUNT_RW and/or FS_MOUNT_RO */
} FS_PATH_FILTER;

/* Builds a new array with one slot per item of paths, in list order: the
 * record of each path that is a mount point of a known file system, NULL
 * otherwise. Returns the number of records built, or -1 (*rgpFSInfo NULL,
 * nothing allocated). The caller frees the records and the array. */
int FSInfoGetAll(const STR_LIST *paths, FS_INFO ***rgpFSInfo);

/* The record of one path: 1 or more with *out set, 0 with *out NULL when
 * path is not a mount point, -1 on failure (*out untouched). */
int FSInfoGet(const char *path, FS_INFO **out);

/* Frees a record; NULL is allowed. */
void FSInfoFree(FS_INFO *info);

/* Appends to *list the mount points that pass filter (NULL: all), in
 * mount-table order. 0, or -1 on a bad argument or when the mount table
 * cannot be read or an append fails. */
int VEXOFSPathEnum(const FS_PATH_FILTER *filter, STR_LIST **list);

/* Bytes an unprivileged user may still write on the file system holding
 * path; 0 when path is NULL or cannot be queried. */
uint64_t VEXOFSGetFSAvailSize(const char *path);

/* Makes every missing directory of szPath, owned by uid:gid (-1 in one:
 * the effective id; -1 in both: owner unchanged) with mode (applied under
 * mask 0; -1: 0777 under the process mask). With replace, a non-directory
 * in the way is removed. *end (when end is not NULL) points into szPath
 * where the walk stopped. 0, or -1 with errno and the error record set. */
int VEXOFSMkdirP(const char *szPath, char **end, int replace, uid_t uid, gid_t gid,
                 mode_t mode);

#ifdef __cplusplus
}
#endif

#endif
