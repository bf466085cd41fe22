// Whether a service is enabled (a paused one counts as enabled).
#include "core/internal/log.h"
#include "vexo/service.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"

extern "C" int VEXOServiceIsEnabled(const char *szService)
{
    if (!szService) {
        VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return 0;
    }
    int state = 0;
    if (VEXOServicecfgServiceRunkeyGet(szService, &state) != 0)
        return 0;
    return state == SERVICE_RUN_ENABLED || state == SERVICE_RUN_PAUSED ? 1 : 0;
}
