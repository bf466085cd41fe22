/* Volume paths: the kind of volume a path lies on, and the root of the
 * volume or share that holds it. Pure string functions: no file is read. */
#ifndef VEXO_VOLUME_H
#define VEXO_VOLUME_H

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of volume path, single bits. */
#define VOL_TYPE_NORMAL  1  /* "/volume" and a number */
#define VOL_TYPE_X       2  /* "/volumeX" and a number: second head */
#define VOL_TYPE_USB     4  /* "/volumeUSB" */
#define VOL_TYPE_SATA    8  /* "/volumeSATA" */
#define VOL_TYPE_GLUSTER 64 /* "/volumeGluster" and a number */

typedef struct _tag_VOL_PATH_INFO_ {
    int number; /* the volume number */
    int type;   /* VOL_TYPE_* */
} VOL_PATH_INFO;

typedef struct _tag_VOL_BASE_PATH_ {
    char path[128]; /* the root of the volume or share */
    int type;       /* VOL_TYPE_* */
} VOL_BASE_PATH;

/* Classifies path: 1 and *out filled when it is a supported volume path,
 * 0 when it is not (debug log line), -1 on a NULL argument (recorded). */
int VEXOVolumePathParse(const char *path, VOL_PATH_INFO *out);

/* The root of the volume or share holding path ("/volume1" for
 * "/volume1/share/dir"): 0 and *out filled, or -1 when path is not
 * recognised or an argument is NULL (recorded). A path holding a number
 * that does not fit an int where a form reads one is not recognised. A
 * root that does not fit out->path is refused (-1, recorded, logged). */
int VEXOVolumeBasePathParse(const char *path, VOL_BASE_PATH *out);

#ifdef __cplusplus
}
#endif

#endif
