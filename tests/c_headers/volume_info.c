/*
 * Drives a table row through a custom filter and through VEXOVolTabLocationFilter. It also checks
 * the VOL_INFO layout and the signatures of the enumeration functions.
 */
#include "vexo/vexo.h"

#include <stddef.h>

/* Keeps a row only when its location is exactly internal. A row with several location bits would
   be skipped here, even though the mask filter would keep it. */
static int KeepInternal(const VOL_TAB *row, void *user)
{
    (void)user;
    return row->location == VOL_LOC_INTERNAL ? VOL_TAB_FILTER_KEEP : VOL_TAB_FILTER_SKIP;
}

int CheckVolumeInfoHeader(void)
{
    int mask = VOL_LOC_INTERNAL | VOL_LOC_EUNIT | VOL_LOC_USB | VOL_LOC_ESATA;
    /* The seven values follow the VOL_TAB member order, ending with a null next link. */
    VOL_TAB row = {"/dev/vg1/volume_1", "/volume1", VOL_STATUS_NORMAL, VOL_TASK_NONE,
                   VOL_CNR_INTERNAL, VOL_LOC_INTERNAL, NULL};
    VOL_TAB_FILTER own = {KeepInternal, NULL};
    VOL_TAB_FILTER byLocation = {VEXOVolTabLocationFilter, &mask};
    VOL_INFO info = {1, VOL_TYPE_NORMAL, VOL_CNR_INTERNAL, FS_TYPE_EXT4, "/dev/vg1/volume_1",
                     1, "/volume1", 0, 0, 1, NULL};
    int (*tableEnum)(VOL_TAB **, const VOL_TAB_FILTER *) = VEXOVolumeTableEnum;
    VOL_INFO *(*allEnum)(int, int, int) = VEXOVolumeMountVolAllEnum;
    (void)tableEnum;
    (void)allEnum;
    (void)info;
    /* Both filters keep this internal row, so the result is twice VOL_TAB_FILTER_KEEP. Multiplying
       by 0 makes the other constants compile without changing the result. */
    return own.fn(&row, own.user) + byLocation.fn(&row, byLocation.user) +
           (VOL_STATUS_CRASHED + VOL_TASK_BUILDING + VOL_CNR_CROSS + VOL_CNR_EUNIT +
            VOL_CNR_OTHER + VOL_TAB_FILTER_STOP + VOL_TAB_FILTER_ABORT) * 0;
}
