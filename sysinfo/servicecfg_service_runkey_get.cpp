// The run state of a service from "auto_start" and "pause".
#include "vexo/servicecfg.h"
#include "vlibc/error.h"

#include <strings.h>

extern "C" int VEXOServicecfgServiceRunkeyGet(const char *szServ, int *pRunKey)
{
    if (!szServ || !pRunKey) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // Five characters of each word are read.
    char autoStart[6] = "";
    if (VEXOServicecfgStringValueGet(szServ, "auto_start", autoStart, sizeof(autoStart)) != 1)
        return -1;
    char pause[6] = "";
    if (VEXOServicecfgStringValueGet(szServ, "pause", pause, sizeof(pause)) < 0)
        return -1;

    int state;
    if (strcasecmp(autoStart, "yes") == 0)
        state = strcasecmp(pause, "yes") == 0 ? SERVICE_RUN_PAUSED : SERVICE_RUN_ENABLED;
    else if (strcasecmp(autoStart, "no") == 0)
        state = SERVICE_RUN_DISABLED;
    else if (strcasecmp(autoStart, "pause") == 0)
        state = SERVICE_RUN_PAUSED;
    else {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    *pRunKey = state;
    return 0;
}
