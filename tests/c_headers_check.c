/* Compiled as C: every public header must be usable from a C program. */
#include "vlibc/vlibc.h"
#include "updater_progress.h"

int main(void)
{
    ERR_RECORD r = {ERR_NONE, 0, 0};
    STR_LIST *l = VLIBCListAlloc(0);
    int n = l ? l->count : 0;
    VLIBCListFree(l);
    n += VLIBCFileIsRegular(0);
    return r.code + n;
}
