/*
 * Keeps one error record per thread: the setter overwrites code, file and line together, and the
 * three getters read them back unchanged.
 */
#include "vlibc/error.h"

namespace {
thread_local ERR_RECORD tErrRecord = {0, nullptr, 0};
}

extern "C" void VLIBCErrorSet(int code, const char *file, int line)
{
    tErrRecord.code = code;
    tErrRecord.file = file;
    tErrRecord.line = line;
}

extern "C" int VLIBCErrorCodeGet(void)
{
    return tErrRecord.code;
}

extern "C" const char *VLIBCErrorFileGet(void)
{
    return tErrRecord.file;
}

extern "C" int VLIBCErrorLineGet(void)
{
    return tErrRecord.line;
}
