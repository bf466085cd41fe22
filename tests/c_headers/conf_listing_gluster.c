/*
 * Calls file matching, configuration and gluster value functions with literal or null arguments
 * and sums their results.
 */
#include "vexo/vexo.h"
#include "vlibc/vlibc.h"

int CheckConfListingAndGlusterHeaders(void)
{
    int n = VLIBCFileLineMatch("abc", "b", FILE_MATCH_NOCASE) - 1;
    n += VLIBCConfKeyIsYes(0);
    n += VEXOGlusterfsConfValueGet(0, 0, 0) + 1;
    return n;
}
