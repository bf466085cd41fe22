#include "core/internal/str_list.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" STR_LIST *VLIBCListExpand(STR_LIST *list)
{
    if (!list) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    // A block size must stay an int: doubling past INT_MAX is out of memory.
    if (list->size > INT_MAX / 2) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    int size = list->size * 2;
    auto *grown = static_cast<STR_LIST *>(malloc(static_cast<size_t>(size)));
    if (!grown) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    vx::ListInitEmpty(grown, size);
    grown->kind = list->kind;

    // Repack the live strings in item order from the top down; strings of
    // removed items are left behind.
    for (int i = 0; i < list->count; i++) {
        const char *s = list->items[i];
        if (s == list->empty) {
            grown->items[i] = grown->empty;
        } else {
            size_t n = strlen(s) + 1;
            grown->low -= n;
            memcpy(grown->low, s, n);
            grown->items[i] = grown->low;
            grown->free -= static_cast<int>(n);
        }
        grown->free -= static_cast<int>(sizeof(char *));
    }
    grown->count = list->count;
    free(list);
    return grown;
}
