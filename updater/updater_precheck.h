/* The pre-check (-p): the reasons, found before the user confirms an
 * update, to stop it or to warn about it. */
#ifndef UPDATER_UPDATER_PRECHECK_H
#define UPDATER_UPDATER_PRECHECK_H

#ifdef __cplusplus
extern "C" {
#endif

/* The verdict file for the update front end: key=value lines
 * "can_continue" ("no" after a hard check fired, "yes" after the soft
 * checks) and "reason" (an HTML fragment, empty when nothing was found). */
#define UPDT_PRECHECK_REASON_FILE "/tmp/customized_reason"

/* Runs the checks in order: installed version too old for a direct upgrade,
 * a nearly full volume holding iSCSI LUNs, an LDAP server on an older
 * high-availability pair (hard checks: the first that fires ends the run),
 * then unsupported packages and too little volume room for the packages
 * (soft checks, gathered into one warning). Texts come from the strings
 * file "<dir>/texts/<gLanguage>/strings" beside the program (gSelfPath),
 * the patch record from the program's directory.
 * 0 when this node is the passive node of a running high-availability pair
 * (nothing written) or nothing was found; UPDT_ERR_PRECHECK when a check
 * fired or the pre-check itself failed. */
int UPDTPreCheck(void);

#ifdef __cplusplus
}
#endif

#endif
