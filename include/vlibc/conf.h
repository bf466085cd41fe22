/* Yes/no facts about the machine, from the system's key=value files and
 * from marker files in /tmp, and the marker creation they use.
 *
 * Files read: "/etc.defaults/vexoinfo.conf" (the keys asked of
 * VLIBCConfKeyIsYes, "support_dual_head", "support_ha") and
 * "/etc/vexoinfo.conf" ("runha"). A key counts as set when its value is
 * "yes" in any ASCII letter case.
 *
 * Markers: "/tmp/.dualhead" and "/tmp/.not.dualhead" (dual-head answer,
 * any file type but a symbolic link counts, when it belongs to root or to
 * the calling process's effective user), "/tmp/.ha.running" and
 * "/tmp/.ha.not.running" (high-availability answer, regular files only),
 * "/tmp/ha_role_active" (active high-availability role, regular file).
 * They outlive the process.
 *
 * VLIBCConfIsUsbvault, VLIBCConfSupportRaid and VLIBCConfSupportDualHead
 * keep their first answer for the life of the process; the others read
 * again on every call. Every result is a truth value: a file or key that
 * cannot be read gives 0. */
#ifndef VLIBC_CONF_H
#define VLIBC_CONF_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when key's value in "/etc.defaults/vexoinfo.conf" is "yes" (any case;
 * values of 5 characters or more never are), else 0. */
int VLIBCConfKeyIsYes(const char *key);
/* VLIBCConfKeyIsYes("usbvault"), asked once per process. */
int VLIBCConfIsUsbvault(void);
/* VLIBCConfKeyIsYes("supportraid"), asked once per process. */
int VLIBCConfSupportRaid(void);
/* 1 or 0, asked once per process: "/tmp/.dualhead" gives 1, else
 * "/tmp/.not.dualhead" gives 0, else "support_dual_head" decides and the
 * matching marker is created (in place of another user's entry there). A
 * marker of another user is ignored and logged. */
int VLIBCConfSupportDualHead(void);
/* 1 when "/tmp/.ha.running" is a regular file, 0 when
 * "/tmp/.ha.not.running" is; else 1 when "support_ha" and "runha" are both
 * yes, otherwise 0 after creating "/tmp/.ha.not.running". */
int VLIBCHAIsRunning(void);
/* 1 when VLIBCHAIsRunning() and "/tmp/ha_role_active" is a regular file. */
int VLIBCHAIsActive(void);

/* Makes sure path exists: 0 when it is a regular file already (left
 * unchanged, links followed) or could be opened for writing (a missing
 * file is created empty, mode 0666 less the umask); -1 on failure. It never
 * creates through a symbolic link, never blocks on a FIFO, never truncates
 * and never writes: an existing special file that opens is left alone. */
int VLIBCFileTouch(const char *path);

#ifdef __cplusplus
}
#endif

#endif
