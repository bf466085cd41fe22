/*
 * Sums the factory and BIOS constants and the sizes of their path macros. The sizeof uses require
 * each macro to be a string literal or another complete object.
 */
#include "updater_bios.h"
#include "updater_factory.h"

int CheckFactoryBiosHeaders(void)
{
    int stop = 0;
    int n = FACTORY_UPGRADE_TRIES + FACTORY_VERIFY_LOADER_DIR + FACTORY_VERIFY_ROOT;
    n += (int)sizeof(FACTORY_LOADER_FILE) + (int)sizeof(FACTORY_OLD_LOADER_FILE) +
         (int)sizeof(FACTORY_GRUB_VER_FILE) + (int)sizeof(FACTORY_GRUB_VER_KEY) +
         (int)sizeof(FACTORY_LOADER_DIR) + (int)sizeof(FACTORY_CKSUM_LIST_TMP);
    n += (int)sizeof(BIOS_IMAGE_FILE) + (int)sizeof(BIOS_PLATFORM_FILE) +
         (int)sizeof(BIOS_FLASH_TOOL);
    /* Reached only when the sum is negative. Otherwise these calls exist only to check their
       prototypes, including the int pointer that receives stop. */
    if (n < 0)
        n = UPDTUpgradeFactoryPartition(&stop) + VEXOFactoryUpgradeGrub() +
            VEXOFactoryVerifyPatch(1) + UPDTUpgradeBios() + UPDTUpgradeBiosAlias();
    return n;
}
