/*
 * Fills a CKSUM_ENTRY positionally and returns the first character of its name field.
 */
#include "vexo/vexo.h"

int CheckCksumHeaders(void)
{
    CKSUM_ENTRY entry = {"0", "0", "fifo", "51", "1824"};
    return entry.name[0];
}
