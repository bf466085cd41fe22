// Whether a service belongs to a package.
#include "core/internal/log.h"
#include "vexo/service.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"

#include <cstring>

extern "C" int VEXOServiceIsPackage(const char *szService)
{
    if (!szService) {
        VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return 0;
    }
    char value[32] = "";
    // Any result but 1 (member missing, not a string, or view unreadable) means not a package; the
    // value is cut to 31 characters before the comparison.
    if (VEXOServicecfgStringValueGet(szService, "is_package", value, sizeof(value)) != 1)
        return 0;
    // The comparison is case-sensitive, so "Yes" counts as no.
    return strcmp(value, "yes") == 0 ? 1 : 0;
}
