/* Compiled as C: every public header must be usable from a C program. */
#include "vlibc/vlibc.h"
#include "vexo/vexo.h"
#include "updater_progress.h"

int main(void)
{
    ERR_RECORD r = {ERR_NONE, 0, 0};
    CKSUM_ENTRY entry = {"0", "0", "fifo", "51", "1824"};
    (void)entry;
    return r.code;
}
