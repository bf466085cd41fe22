// Reads one configuration-information array of a service's merged view.
#include "sysinfo/internal/servicecfg.h"
#include "vexo/service.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

// Appends the strings of the key's array from the merged view to *plist, leaving out duplicates.
// Returns 0 on success and also when the parent object is absent; returns -1 on any failure.
extern "C" int VEXOServicecfgConfigInfoGet(const char *szServ, int key, STR_LIST **plist)
{
    if (!szServ || !plist || !*plist) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // An unknown key, or 0, finds no row.
    const SERVICECFG_CONFIG_INFO_KEY *row = vx::ServicecfgInfoRow(key);
    if (!row) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    vx::UniqueJson view(VEXOServicecfgRootObjectGetMerged(szServ));
    if (!view)
        return -1;
    if (!vx::JsonIsObject(view.get())) {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    json_object *container = view.get();
    if (row->parent) {
        container = vx::JsonMember(view.get(), row->parent);
        // A missing parent object is not an error: the list is left as it was.
        if (!container)
            return 0;
        if (!vx::JsonIsObject(container)) {
            VLIBC_ERR_SET(ERR_BAD_FORMAT);
            return -1;
        }
    }
    if (VEXOServicecfgListGetFromArray(container, row->name, plist) < 0)
        return -1;
    return 0;
}
