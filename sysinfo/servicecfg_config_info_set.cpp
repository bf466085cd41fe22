// Rewrites one configuration-information array in the one file the key
// table names for it.
#include "core/internal/log.h"
#include "sysinfo/internal/servicecfg.h"
#include "vexo/service.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

namespace {

// Adds value under name at the end of obj's members; the reference is
// obj's afterwards, or released when the addition fails.
[[nodiscard]] bool AddMember(json_object *obj, const char *name, json_object *value)
{
    if (!value)
        return false;
    if (json_object_object_add(obj, name, value) != 0) {
        json_object_put(value);
        return false;
    }
    return true;
}

// A new array of the list's items as JSON strings, or nullptr.
json_object *ArrayOfList(const STR_LIST *list)
{
    vx::UniqueJson array(json_object_new_array());
    if (!array)
        return nullptr;
    for (int i = 0; i < list->count; ++i) {
        const char *s = VLIBCListGet(list, i);
        json_object *item = json_object_new_string(s ? s : "");
        if (!item)
            return nullptr;
        if (json_object_array_add(array.get(), item) != 0) {
            json_object_put(item);
            return nullptr;
        }
    }
    return array.release();
}

} // namespace

extern "C" int VEXOServicecfgConfigInfoSet(const char *szServ, int key, const STR_LIST *list)
{
    if (!szServ) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    const SERVICECFG_CONFIG_INFO_KEY *row = vx::ServicecfgInfoRow(key);
    if (!row) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // That one file alone changes; the merged view plays no part.
    vx::UniqueJson root(VEXOServicecfgRootObjectGet(szServ, row->type));
    if (!root) {
        VLOG(LOG_ERR, "Failed to get json object for set service config info");
        return -1;
    }
    if (!vx::JsonIsObject(root.get())) {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }

    json_object *container = root.get();
    if (row->parent) {
        container = vx::JsonMember(root.get(), row->parent);
        if (!vx::JsonIsObject(container)) {
            json_object_object_del(root.get(), row->parent);
            container = json_object_new_object();
            if (!AddMember(root.get(), row->parent, container)) {
                VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
                return -1;
            }
        }
    }
    json_object_object_del(container, row->name);
    if (list && list->count > 0 && !AddMember(container, row->name, ArrayOfList(list))) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }

    if (VEXOServicecfgRootObjectSet(szServ, root.get(), row->type) != 0)
        return -1;
    return 0;
}
