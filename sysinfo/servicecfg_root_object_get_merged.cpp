// The merged view of a service's definition, override and runtime files.
#include "core/internal/log.h"
#include "sysinfo/internal/servicecfg.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"

extern "C" json_object *VEXOServicecfgRootObjectGetMerged(const char *szServ)
{
    if (!szServ) {
        VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    // The definition file must exist and pass validation; without it there is no view.
    json_object *view = VEXOServicecfgRootObjectGet(szServ, SERVICECFG_MAIN);
    if (!view)
        return nullptr;
    // Order matters: runtime members are merged last, so they replace override members, which in
    // turn replace the definition's. Replacement is per top-level member, not deep.
    for (int type : {SERVICECFG_OVERRIDE, SERVICECFG_RUNTIME}) {
        vx::UniqueJson layer(VEXOServicecfgRootObjectGet(szServ, type));
        // A layer that cannot be read is skipped, and the view keeps the earlier layers.
        if (layer)
            VEXOServicecfgObjectMerge(layer.get(), view);
    }
    return view;
}
