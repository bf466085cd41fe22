// High-availability state: marker files in /tmp first, then the two
// configuration keys. A negative answer from the configuration is left as a
// marker, so later calls and processes answer 0 from it.
#include "core/internal/conf_files.h"
#include "vlibc/conf.h"
#include "vlibc/file.h"

namespace {

constexpr const char kRunningMarker[] = "/tmp/.ha.running";
constexpr const char kNotRunningMarker[] = "/tmp/.ha.not.running";
constexpr const char kActiveRoleMarker[] = "/tmp/ha_role_active";

} // namespace

extern "C" int VLIBCHAIsRunning(void)
{
    if (VLIBCFileIsRegular(kRunningMarker))
        return 1;
    if (VLIBCFileIsRegular(kNotRunningMarker))
        return 0;
    if (VLIBCFileCheckKeyValue(vx::kDefaultsConf, "support_ha", "yes", 0) == 1 &&
        VLIBCFileCheckKeyValue(vx::kSystemConf, "runha", "yes", 0) == 1)
        return 1;
    // The answer stays 0 whether or not the marker could be made.
    (void)VLIBCFileTouch(kNotRunningMarker);
    return 0;
}

extern "C" int VLIBCHAIsActive(void)
{
    return VLIBCHAIsRunning() == 1 && VLIBCFileIsRegular(kActiveRoleMarker) ? 1 : 0;
}
