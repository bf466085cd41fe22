// Yes/no keys of the defaults configuration, and the two flags that are
// asked once per process.
#include "core/internal/conf_files.h"
#include "vlibc/conf.h"
#include "vlibc/file.h"

#include <atomic>
#include <strings.h>

namespace {

// An answer computed once and kept for the life of the process. The answer
// is stored before the done flag, so a caller that sees the flag also sees
// the answer; two first callers at once both compute the same answer.
struct CachedFlag {
    std::atomic<int> done{0};
    std::atomic<int> answer{0};
};

int Cached(CachedFlag &flag, const char *key)
{
    if (flag.done.load(std::memory_order_acquire))
        return flag.answer.load(std::memory_order_relaxed);
    flag.answer.store(VLIBCConfKeyIsYes(key), std::memory_order_relaxed);
    flag.done.store(1, std::memory_order_release);
    return flag.answer.load(std::memory_order_relaxed);
}

CachedFlag gUsbvault;
CachedFlag gSupportRaid;

} // namespace

extern "C" int VLIBCConfKeyIsYes(const char *key)
{
    if (!key)
        return 0;
    // Values of up to four characters fit; "yes" needs three.
    char value[5] = {};
    if (VLIBCFileGetKeyValue(vx::kDefaultsConf, key, value, sizeof value, 0) < 0)
        return 0;
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

extern "C" int VLIBCConfIsUsbvault(void)
{
    return Cached(gUsbvault, "usbvault");
}

extern "C" int VLIBCConfSupportRaid(void)
{
    return Cached(gSupportRaid, "supportraid");
}
