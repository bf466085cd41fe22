/* Compiled as C: every public header must be usable from a C program. */
#include "vlibc/vlibc.h"
#include "vexo/vexo.h"
#include "updater_progress.h"

int main(void)
{
    ERR_RECORD r = {ERR_NONE, 0, 0};
    FS_PATH_FILTER filter = {"/volume", FS_MOUNT_RW};
    VOL_BASE_PATH base = {"", VOL_TYPE_NORMAL};
    STR_LIST *l = VLIBCListAlloc(0);
    int n = l ? l->count : 0;
    VLIBCListFree(l);
    n += VLIBCFileIsRegular(0);
    (void)filter;
    (void)base;
    return r.code + n;
}
