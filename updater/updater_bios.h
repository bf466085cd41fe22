/* The BIOS update: when the update patch carries "bios.ROM", the BIOS
 * vendor's flash tool "H2OFFT-Lx64" (from the patch, with "platform.ini")
 * writes it to the firmware. The tool needs the kernel modules "isfl_drv"
 * and "lfdd_drv", installed as "/lib/modules/isfl_drv_x64.ko" and
 * "/lib/modules/lfdd_drv.ko" (copied from the patch's "isfl_drv_x64.ko" and
 * "lfdd_drv.ko", or their "_3_2_40" variants on a 3.2.40 kernel, when either
 * is missing), and the device nodes "/dev/mem" (1,1) and "/dev/isfl"
 * (100,0). Both modules are unloaded before they are loaded (a run killed
 * during the flash leaves them loaded) and at the end, whatever happened;
 * the installed modules and the device nodes stay.
 *
 * The working directory must be the update directory: the patch files are
 * relative to it. Messages go to the system log at LOG_ERR. */
#ifndef UPDATER_UPDATER_BIOS_H
#define UPDATER_UPDATER_BIOS_H

#ifdef __cplusplus
extern "C" {
#endif

#define BIOS_IMAGE_FILE    "bios.ROM"
#define BIOS_PLATFORM_FILE "platform.ini"
#define BIOS_FLASH_TOOL    "H2OFFT-Lx64"

/* Flashes the patch's BIOS image. 0 when the patch has no image or the
 * flash tool succeeded (exit status 0, 5 or 7); -1 on any failure, with
 * ERR_EXEC_FAILED in the error record when the flash tool itself failed. */
int UPDTUpgradeBios(void);

/* The same operation under a second name. */
int UPDTUpgradeBiosAlias(void);

#ifdef __cplusplus
}
#endif

#endif
