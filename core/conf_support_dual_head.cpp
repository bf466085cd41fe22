// Dual-head support: the marker files in /tmp answer first; without them
// the defaults configuration decides and the answer is left as a marker for
// later processes.
#include "core/internal/conf_files.h"
#include "core/internal/log.h"
#include "core/internal/shared_dir.h"
#include "vlibc/conf.h"
#include "vlibc/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr const char kDualHeadMarker[] = "/tmp/.dualhead";
constexpr const char kNotDualHeadMarker[] = "/tmp/.not.dualhead";

// -1 until the first call has answered.
std::atomic<int> gDualHead{-1};

// Any kind of file counts as a marker, but never through a symbolic link,
// and only one of root or of the process's own user: anyone may place
// something in /tmp, and the answer must not come from another user. Such
// a marker is ignored, and said so.
bool MarkerPresent(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return false;
    if (!vx::OwnedByRootOrSelf(st)) {
        VLOG(LOG_ERR, "ignore %s of another user (uid %u)", path,
             static_cast<unsigned>(st.st_uid));
        return false;
    }
    return !S_ISLNK(st.st_mode);
}

int AskDualHead()
{
    if (MarkerPresent(kDualHeadMarker))
        return 1;
    if (MarkerPresent(kNotDualHeadMarker))
        return 0;

    int answer =
        VLIBCFileCheckKeyValue(vx::kDefaultsConf, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
    const char *marker = answer ? kDualHeadMarker : kNotDualHeadMarker;
    // Another user's entry at the marker's name gives way to the marker
    // (a touch would leave a file of theirs as it is); a failure shows as
    // the touch's.
    (void)vx::ClearOthersEntry(marker);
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
