/* The tests' read fault (see vxfault.c). */
#ifndef VXFAULT_H
#define VXFAULT_H

/* While this variable names a path, every read of a descriptor open on that
 * path fails with EIO. */
#define VXFAULT_EIO_ENV "VXTEST_EIO_PATH"

#endif
