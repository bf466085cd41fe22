/*
 * Uses service configuration tables and the upgrade reason reset together.
 */
#include "updater_reason.h"
#include "vexo/service.h"
#include "vexo/servicecfg.h"

int CheckServiceHeaders(void)
{
    SERVICECFG_CHECK_ENTRY rule = {"auto_start", 0, 6, 0};
    SERVICECFG_CONFIG_INFO_KEY row = {SERVICECFG_INFO_CUSTOM, "custom", 0, SERVICECFG_RUNTIME};
    /* The table is read at index 0, so this function relies on the getter returning a table with
       at least one entry. */
    const SERVICECFG_CONFIG_INFO_KEY *table = VEXOServicecfgConfigInfoKeyTableGet();
    struct json_object *none = 0;
    void (*reset)(void) = UPDTResetUpgradeReason;
    (void)rule;
    (void)none;
    (void)reset;
    /* The sum mixes a key, a type, a run state and an optional flag, so each must convert to int. */
    return table[0].key + row.type + SERVICE_RUN_PAUSED + SERVICECFG_CHECK_TABLE[0].optional;
}
