/* Compiled as C: every public header must be usable from a C program. */
#include "vlibc/vlibc.h"
#include "vexo/vexo.h"
#include "updater_progress.h"

int main(void)
{
    ERR_RECORD r = {ERR_NONE, 0, 0};
    STR_LIST *l = VLIBCListAlloc(0);
    int n = l ? l->count : 0;
    VLIBCListFree(l);
    n += VLIBCFileIsRegular(0);
    n += VLIBCFileLineMatch("abc", "b", FILE_MATCH_NOCASE) - 1;
    n += VLIBCConfKeyIsYes(0);
    n += VEXOGlusterfsConfValueGet(0, 0, 0) + 1;
    return r.code + n;
}
