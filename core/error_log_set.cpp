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
    // The line is written; a failed flush, sync or close is not reported.
    fflush(fp.get());
    fsync(fileno(fp.get()));
    return 0;
}
