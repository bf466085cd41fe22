/* Services: the defined services, whether one is enabled or belongs to a
 * package, and the configuration-information arrays of a service (read
 * from the merged view, rewritten in the one file the key table names).
 * Built on the service configuration files (vexo/servicecfg.h). */
#ifndef VEXO_SERVICE_H
#define VEXO_SERVICE_H

#include "vexo/servicecfg.h"
#include "vlibc/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the name of every valid service to *plist (invalid definitions
 * are moved aside on the way, see VEXOServicecfgEnum). 0, or -1. */
int VEXOServiceEnum(STR_LIST **plist);

/* 1 when the service's run state is enabled or paused; 0 when disabled,
 * and on any failure. */
int VEXOServiceIsEnabled(const char *szService);

/* 1 when the merged view's "is_package" is exactly "yes"; else 0, also on
 * any failure. */
int VEXOServiceIsPackage(const char *szService);

/* Appends the strings of the array that key (one SERVICECFG_INFO_* value)
 * names, as the merged view shows it, to *plist (items the list holds
 * already are not added again). 0, also when the array is absent; -1
 * (ERR_BAD_PARAMETER, ERR_BAD_FORMAT). */
int VEXOServicecfgConfigInfoGet(const char *szServ, int key, STR_LIST **plist);

/* Replaces the array that key names in the one file the key table gives
 * for it (the runtime file for SERVICECFG_INFO_CUSTOM, the override for
 * the others) by the items of list, added as the container's last member;
 * with no list, or an empty one, the array is removed. Every other member
 * keeps its value and place. 0, or -1. */
int VEXOServicecfgConfigInfoSet(const char *szServ, int key, const STR_LIST *list);

#ifdef __cplusplus
}
#endif

#endif
