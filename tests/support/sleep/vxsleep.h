/* The tests' sleep library (see vxsleep.c). */
#ifndef VXSLEEP_H
#define VXSLEEP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the environment variable that switches the library on: while it
 * names a file, pauses return at once and are recorded there. */
const char *vxsleep_env_name(void);

#ifdef __cplusplus
}
#endif

#endif
