// The automatic power-on schedule: handed to the hardware driver in UTC,
// then switched on or off with a hardware command.
#include "vexo/hardware.h"

#include "core/internal/raii.h"
#include "vlibc/error.h"

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

static_assert(sizeof(BIOS_POWER_TIME) == 3);
static_assert(sizeof(BIOS_POWER_SCHEDULE) == 308);
static_assert(offsetof(BIOS_POWER_SCHEDULE, entry) == 8);
static_assert(sizeof(BIOS_TIME) == 7);
static_assert(BIOS_IOC_SET_POWER_SCHEDULE == _IOWR('K', 19, BIOS_POWER_SCHEDULE));
static_assert(BIOS_IOC_GET_TIME == _IOWR('K', 5, BIOS_TIME));

namespace {


// Seconds west of UTC of the local time now, daylight saving included.
long SecondsWestOfUtc()
{
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local))
        return timezone;
    int32_t dstShift = 0;
    if (local.tm_isdst == 1) {
        struct tm standard = local;
        standard.tm_isdst = 0;
        dstShift = static_cast<int32_t>(mktime(&standard) - now);
    }
    return timezone - dstShift;
}

int FloorDiv(int a, int b)
{
    int q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int FloorMod(int a, int b)
{
    return a - FloorDiv(a, b) * b;
}

// One local power-on time moved to UTC: minutes and hours shifted by the
// zone's offset (hour and minute shifts each truncated toward zero), and
// every weekday moved with the day the time lands on.
BIOS_POWER_TIME ToUtc(const BIOS_POWER_TIME &in, long west)
{
    const int hourShift = static_cast<int>(west / 3600);
    const int minuteShift = static_cast<int>((west % 3600) / 60);

    int m = in.minute + minuteShift;
    int carry = m < 0 ? -1 : (m >= 60 ? 1 : 0);
    int v = in.hour + carry + hourShift;
    // The day the time lands on: -1 the day before, 0 the same, 1 the
    // next (further for offsets beyond a day, which no real zone has).
    int day = FloorDiv(v, 24);

    BIOS_POWER_TIME out;
    out.minute = static_cast<uint8_t>(FloorMod(m, 60));
    out.hour = static_cast<uint8_t>(FloorMod(v, 24));
    out.weekdays = 0;
    const int rotate = FloorMod(day, 7);
    for (int bit = 0; bit < 7; ++bit)
        if (in.weekdays & (1u << bit))
            out.weekdays |= static_cast<uint8_t>(1u << ((bit + rotate) % 7));
    return out;
}

bool ValidSchedule(const BIOS_POWER_SCHEDULE &s)
{
    if (s.count < 0 || s.count > BIOS_POWER_SCHEDULE_MAX)
        return false;
    if (!s.enabled)
        return true;
    for (int i = 0; i < s.count; ++i)
        if (s.entry[i].minute > 59 || s.entry[i].hour > 23)
            return false;
    return true;
}


} // namespace

extern "C" int VEXOExternalAutoPowerOnHWSet(const BIOS_POWER_SCHEDULE *sched)
{
    if (!sched || !ValidSchedule(*sched)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    vx::UniqueFd fd(VEXOBiosOpen());
    if (!fd)
        return -1;

    // The driver gets a copy: the caller's record is never written to.
    BIOS_POWER_SCHEDULE copy;
    if (!sched->enabled) {
        memcpy(&copy, sched, sizeof(copy));
    } else {
        memset(&copy, 0, sizeof(copy));
        copy.count = sched->count;
        copy.enabled = sched->enabled;
        const long west = SecondsWestOfUtc();
        for (int i = 0; i < sched->count; ++i)
            copy.entry[i] = ToUtc(sched->entry[i], west);
    }
    if (ioctl(fd.get(), BIOS_IOC_SET_POWER_SCHEDULE, &copy) < 0)
        return -1;

    // The schedule is in place; whether the switch reaches the hardware
    // does not change that.
    (void)VEXOHWCommandWrite(sched->enabled ? HW_CMD_AUTO_POWER_ON_ENABLE
                                            : HW_CMD_AUTO_POWER_ON_DISABLE,
                             0, nullptr);
    return 0;
}
