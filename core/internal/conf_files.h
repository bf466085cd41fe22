// The system's own key=value settings files.
#pragma once

namespace vx {

// The defaults the release ships.
inline constexpr char kDefaultsConf[] = "/etc.defaults/vexoinfo.conf";
// The settings of this machine.
inline constexpr char kSystemConf[] = "/etc/vexoinfo.conf";
// The version of the installed system.
inline constexpr char kSystemVersion[] = "/etc.defaults/VERSION";

} // namespace vx
