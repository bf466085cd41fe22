/*
 * Creates a string list in one malloc block of at least the minimum size, marked unsorted; a reset
 * empties a list in place within its own block.
 */
#include "core/internal/str_list.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

#include <cstdlib>

extern "C" STR_LIST *VLIBCListAlloc(int size)
{
    if (size < vx::kListMinSize)
        size = vx::kListMinSize;
    auto *list = static_cast<STR_LIST *>(malloc(static_cast<size_t>(size)));
    if (!list) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    list->kind = LIST_KIND_UNSORTED;
    vx::ListInitEmpty(list, size);
    return list;
}

extern "C" void VLIBCListFree(STR_LIST *list)
{
    free(list);
}

extern "C" void VLIBCListReset(STR_LIST *list)
{
    if (!list)
        return;
    vx::ListInitEmpty(list, list->size); // kind stays
}
