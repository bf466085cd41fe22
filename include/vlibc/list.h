/* The string list: one heap block holding a header, the item pointers and
 * the copied strings. */
#ifndef VLIBC_LIST_H
#define VLIBC_LIST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Ordering kinds. VLIBCListAlloc makes LIST_KIND_UNSORTED lists; to get a
 * sorted list, set `kind` right after VLIBCListAlloc, while the list is
 * still empty. Any other value behaves like LIST_KIND_UNSORTED. */
#define LIST_KIND_UNSORTED      0
#define LIST_KIND_SORTED        1    /* byte order (strcmp) */
#define LIST_KIND_SORTED_NOCASE 0x10 /* VLIBCUnicodeUtf8strCaseCmp order; not searchable */

/* Layout of the block (size bytes, at least 512):
 *   the header below, then items[count] growing upward, then free bytes,
 *   then the strings packed downward from the end. The block's last byte is
 *   always 0 and is the shared empty string of gap items (`empty`); no
 *   inserted string uses it, so an inserted "" is an item of its own.
 * Callers may read `count` to walk the list with VLIBCListGet. */
typedef struct _tag_STR_LIST_ {
    int size;    /* bytes in the block */
    int count;   /* number of items */
    int free;    /* bytes between the end of items[count] and low */
    int kind;    /* LIST_KIND_* */
    char *low;   /* lowest byte used by strings */
    char *empty; /* the block's last byte, always 0 */
    char *items[];
} STR_LIST;

/* A new empty list of max(size, 512) bytes, or NULL (ERR_OUT_OF_MEMORY). */
STR_LIST *VLIBCListAlloc(int size);
/* Frees the whole list; NULL is allowed. */
void VLIBCListFree(STR_LIST *list);
/* Empties the list in place, keeping its block; NULL is ignored. */
void VLIBCListReset(STR_LIST *list);

/* The item at index (the empty string for a gap item), or NULL. */
const char *VLIBCListGet(const STR_LIST *list, int index);

/* Copies s into the list at index and returns that index, or -1. An index
 * past the end fills the places between with gap items. Sorted kinds
 * choose the index themselves. The block may be replaced by a bigger one,
 * which is stored in *plist: item pointers taken before become invalid. */
int VLIBCListInsert(STR_LIST **plist, int index, const char *s);
int VLIBCListAppend(STR_LIST **plist, const char *s);
int VLIBCListPrepend(STR_LIST **plist, const char *s);

/* Removes the item and returns its string (still inside the block, valid
 * until the list grows, is reset or freed), or NULL. */
const char *VLIBCListRemove(STR_LIST *list, int index);
const char *VLIBCListRemoveFirst(STR_LIST *list);
const char *VLIBCListRemoveLast(STR_LIST *list);

/* The index of an item equal to s (gap items are never found), or -1.
 * Refused (ERR_BAD_PARAMETER) on a LIST_KIND_SORTED_NOCASE list. */
int VLIBCListFind(const STR_LIST *list, const char *s);
/* Bisection over items lo..hi: the index of an item equal to key, or the
 * one's complement of the insertion point. nocase compares with
 * VLIBCUnicodeUtf8strCaseCmp. Records nothing. */
int VLIBCListBinarySearch(const STR_LIST *list, int hi, int lo, const char *key, int nocase);

/* A new block of twice the size holding the same items (strings of removed
 * items dropped); the old block is freed. NULL on failure, old untouched. */
STR_LIST *VLIBCListExpand(STR_LIST *list);

/* Joins the items with sep into buf (size bytes, zero-filled first); the
 * length of the joined text, or -1 (ERR_BUFFER_TOO_SMALL when it does not
 * fit: buf then holds the items joined so far). */
int VLIBCListDump2Str(const STR_LIST *list, const char *sep, char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif
