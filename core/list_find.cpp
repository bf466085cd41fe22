/*
 * Looks up strings in a list. The binary search returns a match's index, or the bitwise complement
 * of the insertion point. Find uses it for sorted lists and scans unsorted lists in order.
 */
#include "vlibc/error.h"
#include "vlibc/list.h"
#include "vlibc/unicode.h"

#include <cstring>

extern "C" int VLIBCListBinarySearch(const STR_LIST *list, int hi, int lo, const char *key,
                                     int nocase)
{
    if (!list || !key)
        return -1;
    // Stay inside the items whatever bounds the caller passed.
    if (hi > list->count - 1)
        hi = list->count - 1;
    if (lo < 0)
        lo = 0;
    // An empty list leaves hi at -1, so there is nothing to search.
    if (hi == -1)
        return -1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int cmp;
        if (nocase) {
            cmp = VLIBCUnicodeUtf8strCaseCmp(key, list->items[mid]);
            // A case-insensitive comparison result of -2 ends the search as not found at lo.
            if (cmp == -2)
                return ~lo;
        } else {
            cmp = strcmp(key, list->items[mid]);
        }
        if (cmp < 0)
            hi = mid - 1;
        else if (cmp > 0)
            lo = mid + 1;
        else
            return mid;
    }
    // Not found gives a negative result: if the key sorts after three items, lo is 3, the result
    // is -4, and ~(-4) gives back 3.
    return ~lo;
}

extern "C" int VLIBCListFind(const STR_LIST *list, const char *s)
{
    if (!list || !s || list->kind == LIST_KIND_SORTED_NOCASE) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (list->kind == LIST_KIND_SORTED) {
        int r = VLIBCListBinarySearch(list, list->count - 1, 0, s, 0);
        return r < 0 ? -1 : r;
    }
    for (int i = 0; i < list->count; i++) {
        // Gap items read as "" but are not items of their own.
        if (list->items[i] != list->empty && strcmp(list->items[i], s) == 0)
            return i;
    }
    return -1;
}
