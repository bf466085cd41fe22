#include "core/internal/raii.h"
#include "core/internal/str_list.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

#include <climits>
#include <cstdint>
#include <cstring>

extern "C" int VLIBCListInsert(STR_LIST **plist, int index, const char *s)
{
    if (!plist || !*plist || !s || index < 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    STR_LIST *list = *plist;

    if (list->kind == LIST_KIND_SORTED || list->kind == LIST_KIND_SORTED_NOCASE) {
        int nocase = list->kind == LIST_KIND_SORTED_NOCASE ? 1 : 0;
        int r = VLIBCListBinarySearch(list, list->count - 1, 0, s, nocase);
        index = r >= 0 ? r : ~r;
    }

    // Room for the string and one pointer, plus one pointer per gap item
    // when index lies past the end. Worked out in 64 bits: a request that
    // cannot fit any block whose size is an int is out of memory.
    size_t len = strlen(s);
    uint64_t pointers = 1;
    if (index > list->count)
        pointers += static_cast<uint64_t>(index - list->count);
    uint64_t need64 = static_cast<uint64_t>(len) + 1 + pointers * sizeof(char *);
    if (need64 > static_cast<uint64_t>(INT_MAX - vx::kListHeaderSize - 1)) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    int need = static_cast<int>(need64);

    // Growing frees the old block: a string that lies inside it (an item of
    // this very list) is copied out first.
    vx::UniqueMalloc<char> copy;
    if (list->free < need && vx::ListOwns(list, s)) {
        if (!copy.allocate(len + 1)) {
            VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        memcpy(copy.get(), s, len + 1);
        s = copy.get();
    }
    while (list->free < need) {
        STR_LIST *grown = VLIBCListExpand(list);
        if (!grown) {
            VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        list = grown;
        *plist = list;
    }

    list->low -= len + 1;
    memcpy(list->low, s, len + 1);

    if (index < list->count) {
        memmove(&list->items[index + 1], &list->items[index],
                sizeof(char *) * static_cast<size_t>(list->count - index));
        list->count++;
    } else {
        for (int i = list->count; i < index; i++)
            list->items[i] = list->empty;
        list->count = index + 1;
    }
    list->items[index] = list->low;
    list->free -= need;
    return index;
}

extern "C" int VLIBCListAppend(STR_LIST **plist, const char *s)
{
    if (!plist || !*plist || !s) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    return VLIBCListInsert(plist, (*plist)->count, s);
}

extern "C" int VLIBCListPrepend(STR_LIST **plist, const char *s)
{
    return VLIBCListInsert(plist, 0, s);
}
