/*
 * Declares buffers sized by the patch file name macro and returns how many rows rows holds.
 */
#include "vexo/vexo.h"

int CheckSystemHeader(void)
{
    char rows[2][PATCH_FILE_NAME_SIZE];
    char dev[32];
    unsigned long start = 0, id = 0;
    int count = 0;
    (void)rows;
    (void)dev;
    (void)start;
    (void)id;
    (void)count;
    /* For example, 2 * PATCH_FILE_NAME_SIZE divided by PATCH_FILE_NAME_SIZE gives 2. */
    return (int)sizeof(rows) / PATCH_FILE_NAME_SIZE;
}
