/* The upgrade-reason reset of the failure end. */
#ifndef UPDATER_REASON_H
#define UPDATER_REASON_H

#ifdef __cplusplus
extern "C" {
#endif

/* On installed build 7135 ("buildnumber" of "/etc.defaults/VERSION"),
 * removes the reason "qrx-upgrade" from the "custom" list of every package
 * service, as its merged configuration shows it, and writes the remaining
 * items into that service's runtime configuration file. On any other build
 * nothing changes. Every failure is logged and skipped. */
void UPDTResetUpgradeReason(void);

#ifdef __cplusplus
}
#endif

#endif
