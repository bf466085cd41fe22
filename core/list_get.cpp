/*
 * Returns the item pointer at an index; an out-of-range index gives null and a parameter error.
 */
#include "vlibc/error.h"
#include "vlibc/list.h"

extern "C" const char *VLIBCListGet(const STR_LIST *list, int index)
{
    if (!list || index < 0 || index >= list->count) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    return list->items[index];
}
