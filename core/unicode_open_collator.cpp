// The process-wide root-locale collator of the case-insensitive comparison.
//
// It is opened on first use and then kept for the life of the process. A
// failed open is not remembered: the next call tries again. Threads that
// make their first comparison at the same time may each open one; the first
// to publish its collator wins and the others close theirs.
#include "vlibc/error.h"
#include "vlibc/unicode.h"

#include <unicode/ucol.h>

#include <atomic>

namespace {
std::atomic<UCollator *> gCollator{nullptr};
} // namespace

extern "C" UCollator *VLIBCUnicodeOpenCollator(void)
{
    UCollator *cached = gCollator.load(std::memory_order_acquire);
    if (cached)
        return cached;

    UErrorCode status = U_ZERO_ERROR;
    UCollator *opened = ucol_open("", &status);
    if (!opened) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return nullptr;
    }

    UCollator *expected = nullptr;
    if (gCollator.compare_exchange_strong(expected, opened, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
        return opened;
    // Another thread published its collator first: use that one.
    ucol_close(opened);
    return expected;
}
