// The strings of a JSON array member as string list items.
#include "sysinfo/internal/servicecfg.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

// Returns the list's count after the call. Returns 0, not the count, when the member is missing or
// is not an array, and leaves the list untouched; returns -1 on bad arguments.
extern "C" int VEXOServicecfgListGetFromArray(json_object *pObj, const char *szKey,
                                              STR_LIST **plist)
{
    if (!pObj || !szKey || !plist || !*plist) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    json_object *array = vx::JsonMember(pObj, szKey);
    if (!array || !json_object_is_type(array, json_type_array))
        return 0;
    const size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; ++i) {
        json_object *item = json_object_array_get_idx(array, i);
        // Non-string items are skipped silently.
        if (!item || !json_object_is_type(item, json_type_string))
            continue;
        const char *s = json_object_get_string(item);
        // Strings already in the list, from earlier calls or earlier items, are not added twice.
        if (VLIBCListFind(*plist, s) >= 0)
            continue;
        (void)VLIBCListAppend(plist, s);
    }
    return (*plist)->count;
}
