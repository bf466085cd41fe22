// Validation of a service definition against the fixed rule table.
#include "core/internal/log.h"
#include "sysinfo/internal/servicecfg.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"

#include <unistd.h>

#include <cerrno>

extern "C" const SERVICECFG_CHECK_ENTRY SERVICECFG_CHECK_TABLE[] = {
    {"service_name", nullptr, json_type_string, 1},
    {"user_controllable", nullptr, json_type_string, 1},
    {"support_one_click_enable", nullptr, json_type_string, 1},
    {"auto_start", nullptr, json_type_string, 0},
    {"volume", "required_resource", json_type_array, 1},
    {"share", "required_resource", json_type_array, 1},
    {"custom", "required_resource", json_type_array, 1},
    {"init_job_map", nullptr, json_type_object, 0},
    {"upstart", "init_job_map", json_type_array, 0},
    {"sysv", "init_job_map", json_type_array, 1},
    {"required_vexoservice", nullptr, json_type_array, 1},
    {"conflict_vexoservice", nullptr, json_type_array, 1},
    {"firewall_section_map", nullptr, json_type_array, 1},
    {"status_hook", nullptr, json_type_string, 1},
    {"start_hook", nullptr, json_type_string, 1},
    {"stop_hook", nullptr, json_type_string, 1},
    {"restart_hook", nullptr, json_type_string, 1},
    {"reload_hook", nullptr, json_type_string, 1},
    {"display_name", nullptr, json_type_string, 1},
    {"skip_bootup_check", nullptr, json_type_string, 1},
    {"request_service", nullptr, json_type_array, 1},
    {"set_start_on_bootup", nullptr, json_type_string, 1},
    {"set_stop_on_bootup", nullptr, json_type_string, 1},
    {nullptr, nullptr, 0, 0},
};

namespace {

// Walks the rules in order; false at the first one that fails (logged).
bool CheckFormat(json_object *root)
{
    for (const SERVICECFG_CHECK_ENTRY *rule = SERVICECFG_CHECK_TABLE; rule->key; ++rule) {
        const char *parentName = rule->parent ? rule->parent : "(null)";
        json_object *container = rule->parent ? vx::JsonMember(root, rule->parent) : root;
        if (!container) {
            if (rule->optional)
                continue;
            VLOG(LOG_ERR, "required object [%s] is not exist", parentName);
            return false;
        }
        if (!vx::JsonIsObject(container)) {
            VLOG(LOG_ERR, "[%s] is not a json type object", parentName);
            return false;
        }
        json_object *member = vx::JsonMember(container, rule->key);
        if (!member) {
            if (rule->optional)
                continue;
            VLOG(LOG_ERR, "required key [%s] not exist", rule->key);
            return false;
        }
        if (json_object_get_type(member) != rule->json_type) {
            VLOG(LOG_ERR, "[%s] json type is not correct", rule->key);
            return false;
        }
        if (rule->json_type == json_type_array && json_object_array_length(member) == 0) {
            VLOG(LOG_ERR, "[%s] json array is empty", rule->key);
            return false;
        }
    }
    return true;
}

} // namespace

int vx::ServicecfgCheckParsed(const char *path, json_object *root)
{
    if (!CheckFormat(root)) {
        VLOG(LOG_ERR, "[%s] CheckFromat failed", path);
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    return 0;
}

extern "C" int VEXOServicecfgValidate(const char *szPath)
{
    if (!szPath) {
        VLOG(LOG_ERR, "Bad Parameters.");
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (access(szPath, R_OK) != 0) {
        VLIBC_ERR_SET(errno == ENOENT ? ERR_FILE_NOT_FOUND : ERR_SYSTEM);
        return -1;
    }
    vx::UniqueJson root(vx::JsonFromFile(szPath));
    if (!root) {
        VLOG(LOG_ERR, "[%s] is not a json format file.", szPath);
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    return vx::ServicecfgCheckParsed(szPath, root.get());
}
