/*
 * Compares a key's value in a key-value file with an expected text, ignoring case, and tells
 * whether a path names a regular file.
 */
#include "core/internal/log.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

#include <sys/stat.h>

#include <strings.h>

extern "C" int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected,
                                      int /*unused*/)
{
    if (!path || !key || !expected) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return 0;
    }
    char value[512] = {};
    int r = VLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
    // A value of 512 bytes or more also fails here, so it never matches.
    if (r < 0) {
        VLOG(LOG_DEBUG, "VLIBCFileGetKeyValue(%s) failed " VLIBC_ERR_FMT, key, VLIBC_ERR_ARGS);
        return 0;
    }
    if (r == 0)
        return 0;
    return strcasecmp(value, expected) == 0 ? 1 : 0;
}

extern "C" int VLIBCFileIsRegular(const char *path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts as one.
    if (!path || stat(path, &st) != 0)
        return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}
