#include "core/internal/raii.h"
#include "vlibc/error.h"

#include <cstdio>
#include <unistd.h>

extern "C" int VLIBCErrorLogSet(const char *path, const char *text)
{
    if (!path || !text) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }

    vx::UniqueFile fp(fopen(path, "a+e"));
    if (!fp) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    if (fprintf(fp.get(), "%s", text) < 0 || fputs("\n", fp.get()) == EOF) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    // Most lines sit in the stream's buffer until the flush: a failed flush
    // or close means the line did not reach the file. The sync is not
    // looked at: a file that cannot be synced (a device) still got the
    // line.
    if (fflush(fp.get()) != 0) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    (void)fsync(fileno(fp.get()));
    if (fclose(fp.release()) != 0) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}
