// Dual-head support: the marker files in /tmp answer first; without them
// the defaults configuration decides and the answer is left as a marker for
// later processes.
#include "core/internal/conf_files.h"
#include "core/internal/log.h"
#include "vlibc/conf.h"
#include "vlibc/file.h"

#include <unistd.h>

#include <atomic>

namespace {

constexpr const char kDualHeadMarker[] = "/tmp/.dualhead";
constexpr const char kNotDualHeadMarker[] = "/tmp/.not.dualhead";

// -1 until the first call has answered.
std::atomic<int> gDualHead{-1};

int AskDualHead()
{
    // Any kind of file counts as a marker here.
    if (access(kDualHeadMarker, F_OK) == 0)
        return 1;
    if (access(kNotDualHeadMarker, F_OK) == 0)
        return 0;

    int answer =
        VLIBCFileCheckKeyValue(vx::kDefaultsConf, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
    const char *marker = answer ? kDualHeadMarker : kNotDualHeadMarker;
    if (VLIBCFileTouch(marker) != 0)
        VLOG(LOG_ERR, "Failed to touch '%s'", marker);
    return answer;
}

} // namespace

extern "C" int VLIBCConfSupportDualHead(void)
{
    int cached = gDualHead.load(std::memory_order_acquire);
    if (cached != -1)
        return cached;
    int answer = AskDualHead();
    gDualHead.store(answer, std::memory_order_release);
    return answer;
}
