/*
 * Builds the analysis and shell header records and returns 0 when the root mount point is an
 * absolute path.
 */
#include "updater_analyze.h"
#include "updater_shell.h"

int CheckAnalysisHeaders(void)
{
    SYS_VERSION_INFO sys = {0};
    PATCH_VERSION_INFO patch = {0};
    const char *root = UPDT_ROOT_MOUNT_POINT;
    (void)sys;
    (void)patch;
    return root[0] == '/' ? 0 : 1;
}
