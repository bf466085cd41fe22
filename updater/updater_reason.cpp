// The upgrade-reason reset: a failed update of build 7135 takes the upgrade
// mark "qrx-upgrade" off the package services' "custom" lists.
#include "updater_reason.h"

#include "core/internal/conf_files.h"
#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "vexo/service.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"

#include <cstring>

namespace {

constexpr const char kResetBuild[] = "7135";
constexpr const char kUpgradeReason[] = "qrx-upgrade";

// Walks every service, skips those that VEXOServiceIsPackage reports as not packages, and for each
// package takes kUpgradeReason out of its custom list and stores the list back. A service that
// fails is logged and skipped.
void ResetUpgradeReason()
{
    STR_LIST *services = VLIBCListAlloc(1024);
    STR_LIST *custom = VLIBCListAlloc(1024);
    // Captures by reference, so the lists freed are whatever the pointers hold at exit, including
    // after VEXOServiceEnum and the info getter have been handed their addresses.
    vx::ScopeExit freeLists([&] {
        VLIBCListFree(services);
        VLIBCListFree(custom);
    });
    if (!services || !custom) {
        VLOG(LOG_ERR, "Failed to alloc list " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return;
    }
    if (VEXOServiceEnum(&services) < 0) {
        VLOG(LOG_ERR, "Failed to enum service " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return;
    }

    for (int i = 0; i < services->count; ++i) {
        const char *name = VLIBCListGet(services, i);
        if (!name || VEXOServiceIsPackage(name) == 0)
            continue;
        // Emptied for each service so that the previous package's items do not carry over into
        // this one's list.
        VLIBCListReset(custom);
        if (VEXOServicecfgConfigInfoGet(name, SERVICECFG_INFO_CUSTOM, &custom) < 0) {
            VLOG(LOG_ERR, "Failed to get info of %s " VLIBC_ERR_FMT, name, VLIBC_ERR_ARGS);
            continue;
        }
        // A package without the mark needs no write.
        int index = VLIBCListFind(custom, kUpgradeReason);
        if (index < 0)
            continue;
        if (!VLIBCListRemove(custom, index) ||
            VEXOServicecfgConfigInfoSet(name, SERVICECFG_INFO_CUSTOM, custom) < 0)
            VLOG(LOG_ERR, "Failed to reset %s " VLIBC_ERR_FMT, name, VLIBC_ERR_ARGS);
    }
}

} // namespace

extern "C" void UPDTResetUpgradeReason(void)
{
    char build[16] = "";
    if (VLIBCFileGetKeyValue(vx::kSystemVersion, "buildnumber", build, sizeof(build), 0) < 0) {
        VLOG(LOG_ERR, "Failed to get build number " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return;
    }
    // Exact string match: any other build number returns without changing anything.
    if (strcmp(build, kResetBuild) != 0) {
        VLOG(LOG_ERR, "No need to reset reason for v.%s ", build);
        return;
    }
    VLOG(LOG_ERR, "Start reset reason for v.%s ", build);
    ResetUpgradeReason();
}
