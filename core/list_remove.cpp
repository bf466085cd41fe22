#include "vlibc/error.h"
#include "vlibc/list.h"

#include <cstring>

extern "C" const char *VLIBCListRemove(STR_LIST *list, int index)
{
    if (!list || index < 0 || index >= list->count) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    char *s = list->items[index];
    memmove(&list->items[index], &list->items[index + 1],
            sizeof(char *) * static_cast<size_t>(list->count - index - 1));
    list->count--;
    // Only the pointer comes back; the string's bytes stay until the list
    // is repacked by growing or emptied by a reset.
    list->free += static_cast<int>(sizeof(char *));
    return s;
}

extern "C" const char *VLIBCListRemoveFirst(STR_LIST *list)
{
    return VLIBCListRemove(list, 0);
}

extern "C" const char *VLIBCListRemoveLast(STR_LIST *list)
{
    if (!list) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    return VLIBCListRemove(list, list->count - 1);
}
