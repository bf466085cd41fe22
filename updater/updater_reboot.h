/* The reboot replacement: a reboot of the storage server becomes a
 * power-off followed by an automatic power-on a few minutes later.
 *
 * UPDTRebootReplace moves the system's "/sbin/reboot" aside to
 * "/sbin/reboot.bak" and copies the program file "updater" of the working
 * directory in its place (on the installed system, "/sbin/poweroff" and
 * "/sbin/halt" become copies of the moved-aside command). That copy,
 * started as "reboot", has UPDTRebootMain schedule the next power-on and
 * power the machine off. UPDTRebootRestore puts the system's commands back
 * (poweroff and halt as symbolic links to "/sbin/reboot").
 *
 * The replacement lives in the file system; a failed step leaves the
 * commands as far as the steps before it got, and UPDTRebootRestore can be
 * run after any of them. All messages go to the system log at LOG_ERR. */
#ifndef UPDATER_UPDATER_REBOOT_H
#define UPDATER_UPDATER_REBOOT_H

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_REBOOT_CMD "/sbin/reboot"
#define UPDT_REBOOT_BACKUP "/sbin/reboot.bak"
#define UPDT_POWEROFF_CMD "/sbin/poweroff"
#define UPDT_HALT_CMD "/sbin/halt"
/* Pid file of the hardware monitor daemon, which must be gone before the
 * power-on is scheduled. */
#define UPDT_ENVMD_PID_FILE "/var/run/envmd.pid"

/* -1 for a NULL argv0; 1 when its base name is not exactly "reboot";
 * otherwise schedules the next power-on and, when that worked, runs
 * "/sbin/poweroff", and returns 0. */
int UPDTRebootMain(const char *argv0);

/* Waits up to 5 seconds for the hardware monitor daemon to end (then kills
 * it), and schedules a power-on every day at the time 1 minute after the
 * driver's clock (network install) or 2 minutes after the local time
 * (installed system), one more minute from 30 seconds on. 0, or -1. */
int UPDTRebootSetAutoPowerOn(void);

/* Replaces the reboot command. 0; -1 (also when "/sbin/reboot.bak" exists
 * already: the system's own command is never overwritten); or the
 * non-zero status of a failed copy (128 + the signal for a killed one). */
int UPDTRebootReplace(void);

/* Puts the system's commands back from "/sbin/reboot.bak". 0; -1; or the
 * non-zero status of a failed link. A command that is already absent needs
 * no removal. */
int UPDTRebootRestore(void);

#ifdef __cplusplus
}
#endif

#endif
