// The path of one of a service's three configuration files.
#include "core/internal/log.h"
#include "core/internal/formatted.h"
#include "sysinfo/internal/servicecfg.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"

#include <cstdio>
#include <cstring>

namespace {

// A service name is its definition's file name without ".cfg": never ".",
// "..", nor one holding a '/', so a path built from it stays inside its
// directory. The empty name is the service of the file ".cfg".
bool IsValidServiceName(const char *name)
{
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strchr(name, '/') == nullptr;
}

} // namespace

extern "C" int VEXOServicecfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath)
{
    if (!szServ) {
        VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (!szPath) {
        VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (cbPath <= 0) {
        VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "0 < cbPath", 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }

    const char *dir = nullptr;
    switch (type) {
    case SERVICECFG_MAIN:
        dir = vx::kServicecfgMainDir;
        break;
    case SERVICECFG_OVERRIDE:
        dir = vx::kServicecfgOverrideDir;
        break;
    case SERVICECFG_RUNTIME:
        dir = vx::kServicecfgRuntimeDir;
        break;
    default:
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (!IsValidServiceName(szServ)) {
        VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "IsValidServiceName(szServ)", 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }

    // A path cut short would name another file: refuse it instead.
    const auto size = static_cast<size_t>(cbPath);
    if (!vx::Formatted(snprintf(szPath, size, "%s/%s.cfg", dir, szServ), size)) {
        szPath[0] = '\0';
        VLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}
