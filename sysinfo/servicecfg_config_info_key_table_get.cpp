// The configuration-information keys: array name, parent and file of each.
#include "sysinfo/internal/servicecfg.h"
#include "vexo/servicecfg.h"

// Each row maps a key to its array member, the object holding it (nullptr for top level), and the
// file that VEXOServicecfgConfigInfoSet rewrites for it. The zero-key row ends the table.
extern "C" const SERVICECFG_CONFIG_INFO_KEY SERVICECFG_CONFIG_INFO_TABLE[] = {
    {SERVICECFG_INFO_VOLUME, "volume", "required_resource", SERVICECFG_OVERRIDE},
    {SERVICECFG_INFO_SHARE, "share", "required_resource", SERVICECFG_OVERRIDE},
    {SERVICECFG_INFO_CUSTOM, "custom", nullptr, SERVICECFG_RUNTIME},
    {SERVICECFG_INFO_UPSTART, "upstart", "init_job_map", SERVICECFG_OVERRIDE},
    {SERVICECFG_INFO_SYSV, "sysv", "init_job_map", SERVICECFG_OVERRIDE},
    {SERVICECFG_INFO_REQUIRED_SERVICE, "required_vexoservice", nullptr, SERVICECFG_OVERRIDE},
    {SERVICECFG_INFO_CONFLICT_SERVICE, "conflict_vexoservice", nullptr, SERVICECFG_OVERRIDE},
    {SERVICECFG_INFO_FIREWALL_SECTION, "firewall_section_map", nullptr, SERVICECFG_OVERRIDE},
    {SERVICECFG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

// Callers walk the returned table up to its zero-key row.
extern "C" const SERVICECFG_CONFIG_INFO_KEY *VEXOServicecfgConfigInfoKeyTableGet(void)
{
    return SERVICECFG_CONFIG_INFO_TABLE;
}

// Key 0 is refused up front because it marks the end of the table.
const SERVICECFG_CONFIG_INFO_KEY *vx::ServicecfgInfoRow(int key)
{
    if (key == 0)
        return nullptr;
    // Linear search that stops at the terminator. For example, SERVICECFG_INFO_SYSV matches the
    // fifth row, which gives name "sysv" under "init_job_map" in the override file.
    for (const SERVICECFG_CONFIG_INFO_KEY *row = SERVICECFG_CONFIG_INFO_TABLE; row->key; ++row) {
        if (row->key == key)
            return row;
    }
    return nullptr;
}
