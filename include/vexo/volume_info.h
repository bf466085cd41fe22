/* The volume table "/run/vexostorage/volumetab" and the volume records built
 * from it.
 *
 * The table is written by the storage daemons and only read here: one line
 * per data volume or external share, six words separated by blanks, tabs
 * or newlines:
 *   device-path mount-point status task location container
 * e.g. "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal".
 * Words are compared exactly (case matters). Other lines are skipped.
 *
 * Lists (VOL_TAB, VOL_INFO) are singly linked and built by putting each new
 * node at the head. A caller owns every list it is handed and frees it with
 * the matching free function. Nothing is cached: every call reads the
 * table, the mount table and the gluster configuration again. */
#ifndef VEXO_VOLUME_INFO_H
#define VEXO_VOLUME_INFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Column 3: "crashed", anything else is normal. */
#define VOL_STATUS_NORMAL  1
#define VOL_STATUS_CRASHED 2

/* Column 4: "building", anything else is none. */
#define VOL_TASK_NONE     1
#define VOL_TASK_BUILDING 2

/* Column 5, single bits so that callers pass masks: "loc-internal",
 * "loc-eunit" (expansion unit), "loc-usb", "loc-esata". Any other word
 * rejects the row. */
#define VOL_LOC_INTERNAL 1
#define VOL_LOC_EUNIT    2
#define VOL_LOC_USB      4
#define VOL_LOC_ESATA    8

/* Column 6: "cnr-cross", "cnr-internal", "cnr-eunit"; anything else is
 * VOL_CNR_OTHER. */
#define VOL_CNR_CROSS    1
#define VOL_CNR_INTERNAL 2
#define VOL_CNR_EUNIT    4
#define VOL_CNR_OTHER    8

/* Results of a VOL_TAB_FILTER function; any other value counts as KEEP. */
#define VOL_TAB_FILTER_KEEP  0 /* keep the row, go on */
#define VOL_TAB_FILTER_SKIP  1 /* drop the row, go on */
#define VOL_TAB_FILTER_STOP  2 /* keep the row and stop with success */
#define VOL_TAB_FILTER_ABORT 3 /* drop everything and fail */

/* One row of the table; zero-filled when made. */
typedef struct _tag_VOL_TAB_ {
    char dev_path[128];    /* column 1 */
    char mount_point[128]; /* column 2 */
    int status;            /* VOL_STATUS_* */
    int task;              /* VOL_TASK_* */
    int container;         /* VOL_CNR_* */
    int location;          /* VOL_LOC_* */
    struct _tag_VOL_TAB_ *next;
} VOL_TAB;

/* Chooses the rows the table enumeration keeps: fn is called with each
 * parsed row and user, and returns a VOL_TAB_FILTER_* value. */
typedef struct _tag_VOL_TAB_FILTER_ {
    int (*fn)(const VOL_TAB *row, void *user);
    void *user;
} VOL_TAB_FILTER;

/* One volume; zero-filled when made. */
typedef struct _tag_VOL_INFO_ {
    int number;             /* from the mount point (VEXOVolumePathParse) */
    int type;               /* VOL_TYPE_* of the mount point */
    int container;          /* VOL_CNR_* of the row */
    int fs_type;            /* FS_TYPE_* of the mounted file system; -1 when not mounted */
    char dev_path[32];      /* the row's device path, cut to 31 characters */
    int mounted;            /* 1 when mounted, else 0 */
    char mount_point[32];   /* the row's mount point (a row whose mount point
                               does not fit is left out, never cut) */
    uint64_t avail_bytes;   /* 0 when not mounted */
    uint64_t total_bytes;   /* 0 when not mounted */
    int writable;           /* 1: mounted, not crashed and not read-only */
    struct _tag_VOL_INFO_ *next;
} VOL_INFO;

/* Reads the table and stores the rows that filter keeps in *out, last kept
 * line first. A missing table (not a regular file) is no failure: 0 with
 * *out untouched. A line that is not a row (not six words, a location word
 * outside the four, a device path or mount point longer than 127
 * characters, a line longer than 1023 bytes) is skipped with a debug log
 * line; a rejected row records ERR_VOLUME_TABLE without failing the call.
 * -1 when out or filter (or its fn) is missing (ERR_BAD_PARAMETER), the
 * table cannot be read, memory runs out or the filter aborts: *out is then
 * untouched and nothing stays allocated. */
int VEXOVolumeTableEnum(VOL_TAB **out, const VOL_TAB_FILTER *filter);

/* Frees every row of list; NULL is allowed. */
void VEXOVolTabListFree(VOL_TAB *list);

/* Filter keeping the rows whose location has a bit of the int mask that
 * user points at (NULL: mask 0): KEEP or SKIP; ABORT for a NULL row. */
int VEXOVolTabLocationFilter(const VOL_TAB *row, void *user);

/* Builds one VOL_INFO per row, in the order opposite to the rows (so file
 * order for a list from VEXOVolumeTableEnum), and appends them at the tail
 * of *out (which may already hold a list). Internal and expansion-unit
 * volumes that carry gluster bricks are left out unless bit 0 of
 * with_gluster is set, and so is a row whose mount point does not fit
 * VOL_INFO.mount_point (with an error log line). With first_only, only the
 * first record is built. 0, or -1 with *out untouched: out missing, a mount
 * point that is not a volume path, memory. */
int VEXOVolInfoListGetByVolTab(VOL_INFO **out, const VOL_TAB *rows, int first_only,
                               int with_gluster);

/* Sorts the list ascending by number (not stable) by relinking its nodes;
 * the new head. */
VOL_INFO *VEXOVolInfoListSortByNum(VOL_INFO *list);

/* Frees every node of list; NULL is allowed. */
void VEXOVolInfoListFree(VOL_INFO *list);

/* The internal and expansion-unit volumes sorted by number (with
 * first_only: the one of the last qualifying table line), or NULL (none, or
 * failure: ERR_VOLUME_TABLE or ERR_VOLUME_INFO recorded). Success records
 * ERR_NONE. */
VOL_INFO *VEXOVolumeMountVolInfoEnum(int first_only, int with_gluster);

/* The volumes of the locations in mask (0 means VOL_LOC_INTERNAL): first
 * the internal and expansion-unit ones by number (both kinds when either
 * bit is set), then the USB and eSATA ones in table order; with first_only
 * at most one of each part. Never fails as a whole: NULL when nothing was
 * built. */
VOL_INFO *VEXOVolumeMountVolAllEnum(int first_only, int location_mask, int with_gluster);

/* 1 when the volume holding path carries gluster bricks (its root has an
 * entry whose name contains "@brick"), 0 when not or when the host is no
 * gluster storage node, negative on failure. */
int VEXOVolumeIsUsedByGlusterfs(const char *path);

#ifdef __cplusplus
}
#endif

#endif
