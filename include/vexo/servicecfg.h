/* Service configuration files.
 *
 * A service is described by a JSON object kept in up to three files, named
 * after the service ("%s" below):
 *   SERVICECFG_MAIN      "/usr/vexo/etc/vexoservice.d/%s.cfg"        the definition:
 *                        must exist and pass the validator
 *   SERVICECFG_OVERRIDE  "/usr/vexo/etc/vexoservice.override/%s.cfg" optional
 *   SERVICECFG_RUNTIME   "/run/vexoservice/service/%s.cfg"           optional
 * The merged view takes each top-level member from the runtime file, else
 * from the override, else from the definition (whole members replace each
 * other; nothing is merged below the top level). Nothing is cached: every
 * read builds the view anew.
 *
 * A service name is a file name without ".cfg": a name that is "." or "..",
 * or that holds a '/', is refused (ERR_BAD_PARAMETER), so no file outside
 * the three directories is ever read or written. The empty name is the
 * service whose files are named ".cfg".
 *
 * JSON values are json-c objects. Every object a function returns belongs
 * to the caller, who releases it with json_object_put(); values taken into
 * a merged view are shared by reference. Failures are recorded in the
 * calling thread's error record. */
#ifndef VEXO_SERVICECFG_H
#define VEXO_SERVICECFG_H

#include "vlibc/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The json-c object type (json-c's own headers declare it the same way). */
struct json_object;

/* Configuration types: which of the three files. */
#define SERVICECFG_MAIN     0
#define SERVICECFG_OVERRIDE 1
#define SERVICECFG_RUNTIME  2

/* Configuration-information keys: one array of strings each (see
 * SERVICECFG_CONFIG_INFO_TABLE for its name, parent and file). */
#define SERVICECFG_INFO_VOLUME           1
#define SERVICECFG_INFO_SHARE            2
#define SERVICECFG_INFO_UPSTART          4
#define SERVICECFG_INFO_SYSV             8
#define SERVICECFG_INFO_REQUIRED_SERVICE 16
#define SERVICECFG_INFO_CONFLICT_SERVICE 32
#define SERVICECFG_INFO_FIREWALL_SECTION 64
#define SERVICECFG_INFO_CUSTOM           128
#define SERVICECFG_INFO_REQUEST_SERVICE  256

/* Run states. */
#define SERVICE_RUN_ENABLED  1
#define SERVICE_RUN_DISABLED 2
#define SERVICE_RUN_PAUSED   3

/* One rule of the definition validator: the member key inside the
 * top-level object parent (NULL: the top level itself) must have the JSON
 * type json_type (json-c's codes: null 0, boolean 1, double 2, int 3,
 * object 4, array 5, string 6) and, when optional is 0, be present. An
 * array must not be empty, optional or not. */
typedef struct _tag_SERVICECFG_CHECK_ENTRY_ {
    const char *key;
    const char *parent;
    int json_type;
    int optional;
} SERVICECFG_CHECK_ENTRY;

/* The validator's 23 rules in the order they are checked, then an
 * all-zero end row. */
extern const SERVICECFG_CHECK_ENTRY SERVICECFG_CHECK_TABLE[];

/* One configuration-information key: key (a SERVICECFG_INFO_* bit), the
 * array member's name, the top-level object that holds it (NULL: the top
 * level) and the SERVICECFG_* file that VEXOServicecfgConfigInfoSet
 * rewrites. */
typedef struct _tag_SERVICECFG_CONFIG_INFO_KEY_ {
    int key;
    const char *name;
    const char *parent;
    int type;
} SERVICECFG_CONFIG_INFO_KEY;

/* The nine keys, then an end row with key 0 and NULL names. */
extern const SERVICECFG_CONFIG_INFO_KEY SERVICECFG_CONFIG_INFO_TABLE[];

/* Writes the path of the service's file of the given type into szPath
 * (cbPath bytes). 0, or -1 (ERR_BAD_PARAMETER; ERR_BUFFER_TOO_SMALL when
 * the path does not fit: szPath then empty). */
int VEXOServicecfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath);

/* 0 when the file is a readable JSON object that passes every rule of
 * SERVICECFG_CHECK_TABLE; -1 otherwise (ERR_FILE_NOT_FOUND, ERR_SYSTEM,
 * ERR_BAD_FORMAT, ERR_BAD_PARAMETER). */
int VEXOServicecfgValidate(const char *szPath);

/* Appends the full path of every valid definition (regular "*.cfg" file of
 * the definition directory, in directory order) to *plist. An invalid one
 * is moved into the "error" subdirectory of the definition directory. 0,
 * or -1. */
int VEXOServicecfgEnum(STR_LIST **plist);

/* The top-level object of one file of the service, or NULL. A missing or
 * unparsable override or runtime file reads as an empty object; one whose
 * top-level value is not an object is deleted (NULL). The definition must
 * exist and pass the validator. */
struct json_object *VEXOServicecfgRootObjectGet(const char *szServ, int type);

/* Moves each top-level member of pSrc, in its order, to the end of pDst,
 * replacing a member of the same name there; the values are shared by
 * reference. Nothing happens unless both are distinct JSON objects. */
void VEXOServicecfgObjectMerge(struct json_object *pSrc, struct json_object *pDst);

/* The merged view of the service's three files, or NULL (no valid
 * definition). */
struct json_object *VEXOServicecfgRootObjectGetMerged(const char *szServ);

/* Copies the merged view's top-level string szKey into szBuf (cut to
 * cbBuf - 1 bytes): 1 copied, 0 absent or null (szBuf untouched), -1 on
 * failure (ERR_BAD_FORMAT for a value that is not a string). */
int VEXOServicecfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf);

/* Stores the run state (SERVICE_RUN_*) from "auto_start" and "pause" of
 * the merged view (case ignored, five characters read) in *pRunKey. 0, or
 * -1 (ERR_BAD_FORMAT for an unknown word; nothing recorded when
 * "auto_start" is absent). */
int VEXOServicecfgServiceRunkeyGet(const char *szServ, int *pRunKey);

/* Appends the string items of the array member szKey of pObj to *plist,
 * in array order, each only when the list does not hold it yet. The
 * list's item count; 0 when the member is missing or not an array; -1 on
 * a bad argument. */
int VEXOServicecfgListGetFromArray(struct json_object *pObj, const char *szKey, STR_LIST **plist);

/* SERVICECFG_CONFIG_INFO_TABLE. */
const SERVICECFG_CONFIG_INFO_KEY *VEXOServicecfgConfigInfoKeyTableGet(void);

/* Writes pObj pretty-printed to szPath: the directory is made when missing
 * (mode 0755), the text goes to a temporary file beside the target
 * ("<path>.XXXXXX"), which is synced and given mode 0644 before a rename
 * puts it in place. On failure the old file is unchanged and the temporary
 * file removed. 0, or -1 (ERR_OPEN_FAILED, ERR_WRITE_FAILED,
 * ERR_RENAME_FAILED, or the directory creator's record). */
int VEXOServicecfgRootObjectSetByPath(const char *szPath, struct json_object *pObj);

/* Writes pObj as the service's file of the given type. 0, or -1. */
int VEXOServicecfgRootObjectSet(const char *szServ, struct json_object *pObj, int type);

#ifdef __cplusplus
}
#endif

#endif
