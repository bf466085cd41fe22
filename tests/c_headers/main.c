/* Compiled as C: every public header must be usable from a C program.
 * Each file of this folder exercises the records and constants of one family;
 * this one only includes the umbrella headers. */
#include "vlibc/vlibc.h"
#include "vexo/vexo.h"
#include "updater_progress.h"

int main(void)
{
    ERR_RECORD r = {ERR_NONE, 0, 0};
    return r.code;
}
