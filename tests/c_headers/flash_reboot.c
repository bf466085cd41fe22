/*
 * Checks the flash and reboot headers together: MTD records, the device table, progress counters
 * and the path macros.
 */
#include "updater_flash.h"
#include "updater_reboot.h"

int CheckFlashAndRebootHeaders(void)
{
    /* The name is spelled out as characters ending in 0. The seven braced values fix the member
       order of MTD_PARTITION. */
    MTD_PARTITION part = {{'R', 'e', 'd', 'B', 'o', 'o', 't', 0}, 0, 0, 0x4000, 0, 0, {0}};
    MTD_DEVICE_MAP *map = gMtdDeviceTable;
    /* Both buffers are sized by UPDT_CKSUM_WORD_SIZE, which is how UPDTGetFileChecksum receives
       them. */
    char crc[UPDT_CKSUM_WORD_SIZE], size[UPDT_CKSUM_WORD_SIZE];
    int n = (int)sizeof(part) + MTD_DEVICE_TABLE_SIZE + (int)gEraseBlockSize;
    n += (int)(gProcessedBytes + gTotalBytes) + (int)sizeof(UPDT_FLASH_BACKUP_DIR);
    n += (map[0].name != 0) + (int)sizeof(UPDT_FLASH_IMGBUFF) + (int)sizeof(UPDT_FLASH_MSYS_IMAGE);
    n += (int)sizeof(UPDT_REBOOT_CMD) + (int)sizeof(UPDT_ENVMD_PID_FILE);
    /* A negative n is the only way into these calls. Whether they run or not, every flash and
       reboot function is checked against its prototype, and the device lookup is compared with
       null. */
    if (n < 0)
        n = UPDTGetFileChecksum("x", crc, size) + GetIdxByName("x", &part, 1) +
            UPDTIsReservedPartition("vendor") + UPDTCopyFile("a", "b", 1, 1) +
            UPDTVerifyFile("a", "b", 1, 1) + ErrUPDTAdjustPartitionSize(gPatchInfo, 0) +
            UPDTInitPatchInfo(&part, 1) + UPDTBackupOldPartition(&part, 1) +
            (SzUPDTGetDeviceByName("x") != 0) + UPDTRebootMain("reboot") +
            UPDTRebootSetAutoPowerOn() + UPDTRebootReplace() + UPDTRebootRestore();
    return n;
}
