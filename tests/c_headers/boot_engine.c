/*
 * Uses records, constants and globals from the updater, util and vexo headers in one function, so
 * they must compile together. The result is only their sum.
 */
#include "updater.h"
#include "updater_util.h"
#include "vexo/vexo.h"

int CheckBootAndEngineHeaders(void)
{
    /* The positional initialisers tie this code to the field order and field count of both
       records. */
    SYS_VERSION_INFO sys = {0, 0, 0, 0, 0, "", "", "QRX"};
    PATCH_VERSION_INFO patch = {"", "", 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int n = VEXOBootPartitionsExist() + BOOT_SEM_KEY;
    n += UPDT_ERR_GENERIC + UPDT_ERR_PRECHECK + UPDT_STAGE_FINISH_S;
    n += (int)sizeof(gVolume) + gNetInstall;
    n += sys.version + (int)patch.extractsize;
    return n;
}
