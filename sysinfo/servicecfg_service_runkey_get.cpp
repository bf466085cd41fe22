// The run state of a service from "auto_start" and "pause".
#include "sysinfo/internal/servicecfg.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"

#include <strings.h>

extern "C" int VEXOServicecfgServiceRunkeyGet(const char *szServ, int *pRunKey)
{
    if (!szServ || !pRunKey) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // Both words come from one merged view; five characters of each are read.
    vx::UniqueJson view(VEXOServicecfgRootObjectGetMerged(szServ));
    if (!view)
        return -1;
    char autoStart[6] = "";
    if (vx::ServicecfgStringMemberGet(view.get(), "auto_start", autoStart, sizeof(autoStart)) != 1)
        return -1;
    char pause[6] = "";
    if (vx::ServicecfgStringMemberGet(view.get(), "pause", pause, sizeof(pause)) < 0)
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
