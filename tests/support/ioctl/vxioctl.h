/* The tests' stand-in for device drivers (see vxioctl.c). */
#ifndef VXIOCTL_H
#define VXIOCTL_H

#ifdef __cplusplus
extern "C" {
#endif

/* While this variable names a file, requests on regular files are answered
 * by the library and recorded there, one line each. */
#define VXIOCTL_LOG_ENV "VXTEST_IOCTL_LOG"
/* Optional: a file of answers, one line per request code. */
#define VXIOCTL_ANSWERS_ENV "VXTEST_IOCTL_ANSWERS"

/* VXIOCTL_LOG_ENV; a test that uses the library calls it, so that the
 * library stays linked in. */
const char *vxioctl_log_env_name(void);

#ifdef __cplusplus
}
#endif

#endif
