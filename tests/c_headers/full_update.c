/*
 * Checks the failure, full update and post action headers against each other through one
 * UPDT_FULL_UPDATE record.
 */
#include "updater_failure.h"
#include "updater_full_update.h"
#include "updater_post_action.h"

int CheckFullUpdateHeaders(void)
{
    /* The five positional values fix the member order of UPDT_FULL_UPDATE, with the update
       directory path first. */
    UPDT_FULL_UPDATE run = {"/volume1/upd@te/updater", 0, 0, 1, 0};
    PATCH_VERSION_INFO patch = {0};
    int n = run.alwaysDecompress + UPDT_FLASH_PASSES + UPDT_VERIFY_PAUSE +
            UPDT_PGDUMP_LAST_BUILD + UPDT_DECOMPRESS_SPARE_KB;
    /* Each sizeof requires the macro to be a complete object, such as a string literal. */
    n += (int)sizeof(UPDT_PATCH_TOOL) + (int)sizeof(UPDT_NO_FLASH_MARKER) +
         (int)sizeof(UPDT_BOOTLOADER_SCRIPT) + (int)sizeof(UPDT_FACTORY_COPY_MARK) +
         (int)sizeof(UPDT_DEFAULT_UPDATE_DIR) + (int)sizeof(UPDT_ARCHIVE_TAR) +
         (int)sizeof(UPDT_ARCHIVE_TAR_GZ) + (int)sizeof(UPDT_ARCHIVE_LIST) +
         (int)sizeof(UPDT_MIGRATION_DIR) + (int)sizeof(UPDT_RECOVER_LIST) +
         (int)sizeof(UPDT_PGDUMP_SCRIPT);
    /* With a negative sum, UPDTRemoveBootBackup is called for its effect alone. The other results
       add into n, which passes char and int arguments to the failure helpers. */
    if (n < 0) {
        UPDTRemoveBootBackup();
        n = UPDTFullUpdate(&run) + UPDTPostAction(&run, &patch, 0, -1) +
            UPDTDecompressProgress(0, 1) + UPDTFailureEnd(1, 'A') +
            UPDTReturnAndFail(-1, 1, 'A') + UPDTRollbackGate(-1, 1, 21, 'P');
    }
    return n;
}
