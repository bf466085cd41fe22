/* Version records of the installed system and of an update patch. */
#ifndef UPDATER_UPDATER_UTIL_H
#define UPDATER_UPDATER_UTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The installed system: "/etc.defaults/VERSION" and, for unique and
 * os_name, "/etc.defaults/vexoinfo.conf", both under a root. */
typedef struct _tag_SYS_VERSION_INFO_ {
    int majorversion;
    int minorversion;
    int version; /* majorversion * 100 + minorversion % 100 */
    int buildnumber;
    int buildphase;
    char productversion[33]; /* empty when absent or unreadable */
    char unique[129];        /* model key */
    char os_name[9];         /* "QRX" when absent or unreadable */
} SYS_VERSION_INFO;

/* An update patch: the file "VERSION" of its directory. Sizes in KB. */
typedef struct _tag_PATCH_VERSION_INFO_ {
    char unique[129];
    char productversion[33];
    int majorversion;
    int minorversion;
    int buildphase;
    int buildnumber;
    int version;
    int64_t extractsize;
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t vexohdpackimgextractsize;
} PATCH_VERSION_INFO;

/* Fills *info from the system under root. 0, or -1 with *err set to
 * UPDT_ERR_SYS_UNIQUE (8) or UPDT_ERR_SYS_VERSION (6); a NULL argument
 * gives -1 with *err untouched. A record is valid only with a buildnumber
 * other than 0 and a version above 99. */
int UPDTGetSysInfo(const char *root, SYS_VERSION_INFO *info, int *err);

/* Fills *info from dir/VERSION (a non-empty regular file readable by its
 * owner). 0, or -1 with *err set to UPDT_ERR_PATCH_UNIQUE (9) or
 * UPDT_ERR_PATCH_VERSION (7); a NULL argument gives -1 with *err untouched. */
int UPDTGetPatchInfo(const char *dir, PATCH_VERSION_INFO *info, int *err);

#ifdef __cplusplus
}
#endif

#endif
