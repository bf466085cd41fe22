/*
 * Touches every record, global and constant of the boot patch header together. Each prototype is
 * called with concrete argument types, so a change to a signature stops this file from compiling.
 */
#include "updater_boot_patch.h"

int CheckBootPatchHeader(void)
{
    PATCHINFO row = {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1};
    PATCHINFO *rows = gPatchInfo;
    int n = BOOT_PATCH_ROWS + gPatchInfoCount + row.required + (int)row.datalen;
    n += (int)sizeof(BOOT_BACKUP_DIR) + (int)sizeof(BOOT_CKSUM_LIST_TMP);
    n += gBootPatchInfo[0].required;
    n += gBootBackupFacts.made + gBootBackupFacts.kept + gBootBackupFacts.verified +
         gBootBackupFacts.restored + gBootBackupFacts.lacking + (int)sizeof(BOOT_BACKUP_RECORD);
    /* The calls run only when n is negative. Whether or not they run, each call must match its
       declared prototype and return a value that can be added to an int. */
    if (n < 0)
        n = VEXOBootInitPatch(rows, 0) + VEXOBootBackupPatch(rows, 0) +
            VEXOBootInstallPatch(rows, 0, 1) + VEXOBootRestorePatch(rows, 0) +
            VEXOBootRemoveFile("x") + VEXOBootVerifyPatch(".") +
            UPDTRemoveBootBackupAt("x") + UPDTBootBackupIsCurrent("x") +
            UPDTBootBackupHoldsMore(rows, 0);
    return n;
}
