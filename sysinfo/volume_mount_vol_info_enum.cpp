// The volumes of the machine as volume records: the internal and
// expansion-unit volumes by number, then the USB and eSATA shares.
#include "vexo/volume_info.h"

#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "vlibc/error.h"

namespace {

// Locations read by VEXOVolumeMountVolInfoEnum; in VEXOVolumeMountVolAllEnum any bit of
// location_mask inside this mask runs that enumeration in full, with both internal and
// expansion-unit rows.
constexpr int kInternalMask = VOL_LOC_INTERNAL | VOL_LOC_EUNIT;
constexpr int kExternalMask = VOL_LOC_USB | VOL_LOC_ESATA;

} // namespace

// Reads the table rows whose location is internal or expansion unit, turns them into a VOL_INFO
// list and sorts it by number. On failure it sets the error code and returns nullptr; on success
// it sets ERR_NONE.
extern "C" VOL_INFO *VEXOVolumeMountVolInfoEnum(int first_only, int with_gluster)
{
    // The filter keeps only the address of mask, so mask must stay alive for the whole
    // VEXOVolumeTableEnum call.
    int mask = kInternalMask;
    VOL_TAB_FILTER filter = {VEXOVolTabLocationFilter, &mask};
    VOL_TAB *rows = nullptr;
    // Runs on every return. rows starts as nullptr, and freeing an empty list does nothing.
    vx::ScopeExit freeRows([&] { VEXOVolTabListFree(rows); });

    if (VEXOVolumeTableEnum(&rows, &filter) != 0) {
        VLOG(LOG_ERR, "Fail to enum volume table");
        VLIBC_ERR_SET(ERR_VOLUME_TABLE);
        return nullptr;
    }
    VOL_INFO *list = nullptr;
    if (VEXOVolInfoListGetByVolTab(&list, rows, first_only, with_gluster) != 0) {
        VLOG(LOG_ERR, "Fail to get vol info list by vol tab list");
        VLIBC_ERR_SET(ERR_VOLUME_INFO);
        return nullptr;
    }
    // Sorting relinks the nodes and may change which one is first, so the returned head replaces
    // list.
    list = VEXOVolInfoListSortByNum(list);
    VLIBC_ERR_SET(ERR_NONE);
    return list;
}

// Internal volumes come first. The external rows are then added through the same list, and they
// are neither sorted nor given the gluster flag. A failure in the external part is only logged,
// and whatever list exists is still returned.
extern "C" VOL_INFO *VEXOVolumeMountVolAllEnum(int first_only, int location_mask,
                                              int with_gluster)
{
    // A zero mask means internal only, so only the first branch runs.
    if (location_mask == 0)
        location_mask = VOL_LOC_INTERNAL;

    VOL_INFO *list = nullptr;
    if (location_mask & kInternalMask)
        list = VEXOVolumeMountVolInfoEnum(first_only, with_gluster);

    if (location_mask & kExternalMask) {
        // Only the external bits of the request go into the filter. For example,
        // VOL_LOC_INTERNAL|VOL_LOC_USB gives the internal list plus USB rows only.
        int mask = location_mask & kExternalMask;
        VOL_TAB_FILTER filter = {VEXOVolTabLocationFilter, &mask};
        VOL_TAB *rows = nullptr;
        vx::ScopeExit freeRows([&] { VEXOVolTabListFree(rows); });
        if (VEXOVolumeTableEnum(&rows, &filter) != 0) {
            VLOG(LOG_ERR, "Fail to enum volume table");
            VLOG(LOG_ERR, "Fail to enum external volume");
        } else if (VEXOVolInfoListGetByVolTab(&list, rows, first_only, 0) != 0) {
            VLOG(LOG_ERR, "Fail to get vol info list by vol tab list");
            VLOG(LOG_ERR, "Fail to enum external volume");
        }
    }
    return list;
}
