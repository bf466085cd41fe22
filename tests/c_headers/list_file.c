/*
 * Allocates a string list of size 0, reads its count, frees it and adds a null-path file check.
 */
#include "vlibc/vlibc.h"

int CheckListAndFileHeaders(void)
{
    STR_LIST *l = VLIBCListAlloc(0);
    int n = l ? l->count : 0;
    VLIBCListFree(l);
    n += VLIBCFileIsRegular(0);
    return n;
}
