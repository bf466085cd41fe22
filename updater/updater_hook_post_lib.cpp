// The post-hook action: undo the cluster's upgrade preparation.
#include "ccc.h"
#include "core/internal/log.h"
#include "updater_hook.h"

extern "C" int UPDTHookRollbackCCCUpgrade(void)
{
    if (CCCIsRunning() == 0)
        return 0;
    int rc = CCCUpgradePrepareRollback();
    if (rc != 0) {
        VLOG(LOG_ERR, "Failed to rollback upgrade prepare, ret: %d", rc);
        return -1;
    }
    return 0;
}
