// One configuration file of a service as a JSON object.
#include "core/internal/log.h"
#include "sysinfo/internal/servicecfg.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

#include <unistd.h>

extern "C" json_object *VEXOServicecfgRootObjectGet(const char *szServ, int type)
{
    if (!szServ) {
        VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    char path[vx::kServicecfgPathSize];
    if (VEXOServicecfgConfigPathGet(type, szServ, path, sizeof(path)) != 0) {
        VLOG(LOG_ERR, "Fail to get config for service [%s]", szServ);
        return nullptr;
    }

    const bool regular = VLIBCFileIsRegular(path) == 1;
    if (type == SERVICECFG_MAIN && !regular) {
        VLOG(LOG_ERR, "service config for service [%s] is not exist", szServ);
        return nullptr;
    }
    vx::UniqueJson obj(regular ? vx::JsonFromFile(path) : nullptr);
    if (type == SERVICECFG_MAIN) {
        // A definition that does not parse goes to the validator, which
        // reads it again to tell why; a parsed one is checked as read here.
        if (!obj) {
            (void)VEXOServicecfgValidate(path);
            VLOG(LOG_ERR, "Failed to validate service file [%s]", path);
            return nullptr;
        }
        if (!vx::JsonIsObject(obj.get())) {
            VLOG(LOG_ERR, "Incorrect object format on service [%s]", szServ);
            return nullptr;
        }
        if (vx::ServicecfgCheckParsed(path, obj.get()) != 0) {
            VLOG(LOG_ERR, "Failed to validate service file [%s]", path);
            return nullptr;
        }
        return obj.release();
    }

    // A missing override or runtime file, or one that does not parse, is an
    // empty configuration.
    if (!obj) {
        obj.reset(json_object_new_object());
        if (!obj) {
            VLOG(LOG_ERR, "Failed to create json object for service [%s]", szServ);
            return nullptr;
        }
    }
    if (!vx::JsonIsObject(obj.get())) {
        VLOG(LOG_ERR, "Incorrect object format on service [%s] type [%d] config, remove file [%s]",
             szServ, type, path);
        unlink(path);
        return nullptr;
    }
    return obj.release();
}
