/*
 * Builds the BIOS command, power schedule and time records and sums their sizes with two fields.
 */
#include "vexo/vexo.h"

int CheckHardwareHeader(void)
{
    BIOS_CMD cmd = {HW_CMD_AUTO_POWER_ON_ENABLE, 0, {0}};
    BIOS_POWER_SCHEDULE sched = {1, 1, {{30, 6, 0x7F}}};
    BIOS_TIME now = {0, 0, 0, {0}};
    /* Declaring this struct requires the header chain to provide the MTD user record. It is never
       read. */
    struct mtd_info_user info;
    HW_CMD code = HW_CMD_AUTO_POWER_ON_DISABLE;
    unsigned long req = BIOS_IOC_COMMAND + BIOS_IOC_GET_TIME + BIOS_IOC_SET_POWER_SCHEDULE;
    (void)info;
    (void)req;
    return (int)sizeof(cmd) + (int)sizeof(sched) + (int)sizeof(now) + code + now.hours;
}
