/* The tests' sleep library (see vxsleep.c). */
#ifndef VXSLEEP_H
#define VXSLEEP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the environment variable that switches the library on: while it
 * names a file, pauses return at once and are recorded there. */
const char *vxsleep_env_name(void);

/* What follows the line of a pause taken while the caller had a child that
 * had ended and that it had not waited for yet. */
#define VXSLEEP_CHILD_ENDED_MARK " after a child ended"

#ifdef __cplusplus
}
#endif

#endif
