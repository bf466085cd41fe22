/*
 * Uses the MSYS partition records, ioctl codes and flashing functions with arrays of
 * MSYS_PARTITIONS entries.
 */
#include "updater_flash_msys.h"

int CheckFlashMsysHeader(void)
{
    MSYS_PARTITION_INFO info[MSYS_PARTITIONS] = {{MSYS_ERASE_BLOCK, 0}};
    MTD_PARTITION parts[MSYS_PARTITIONS];
    /* Only the first element gets MSYS_FLASH_UNITS; by C's initialiser rule, the remaining
       elements are zero. */
    uint32_t blocks[MSYS_PARTITIONS] = {MSYS_FLASH_UNITS};
    int repartitioned = 0;
    /* The three request codes are only summed, and the lowest bit of that sum feeds into n. */
    unsigned long req = MSYS_IOC_FORMAT + MSYS_IOC_PARTITION + MSYS_IOC_GET_PARTITIONS;
    int n = (int)sizeof(info) + (int)sizeof(MSYS_DEVICE) + (int)(req & 1);
    /* parts is never filled before these calls, which run only on a negative n. */
    if (n < 0)
        n = UPDTMSysGetPartitionInfo(parts) + UPDTMSysInitPatchInfo(parts, MSYS_PARTITIONS) +
            UPDTMSysFormat(blocks, MSYS_PARTITIONS) +
            UPDTMSysDoPatch(parts, MSYS_PARTITIONS, &repartitioned) +
            UPDTMSysRollBack(parts, MSYS_PARTITIONS, repartitioned);
    return n;
}
