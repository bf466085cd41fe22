// A top-level string of a service's merged configuration.
#include "sysinfo/internal/servicecfg.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"

#include <cstdio>

// Returns 1 with the value copied, 0 when the key is absent, and -1 on bad arguments, an
// unreadable view or a non-string value.
extern "C" int VEXOServicecfgStringValueGet(const char *szServ, const char *szKey, char *szBuf,
                                            int cbBuf)
{
    if (!szServ || !szKey || !szBuf || cbBuf <= 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    vx::UniqueJson view(VEXOServicecfgRootObjectGetMerged(szServ));
    if (!view)
        return -1;
    return vx::ServicecfgStringMemberGet(view.get(), szKey, szBuf, cbBuf);
}

// Only top-level members of view are looked at; size must be above 0.
int vx::ServicecfgStringMemberGet(const json_object *view, const char *key, char *buf, int size)
{
    json_object *value = vx::JsonMember(view, key);
    if (!value)
        return 0;
    if (!json_object_is_type(value, json_type_string)) {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    // A value longer than size-1 is cut without notice; for example, size 6 keeps "pause" of
    // "paused".
    snprintf(buf, static_cast<size_t>(size), "%s", json_object_get_string(value));
    return 1;
}
