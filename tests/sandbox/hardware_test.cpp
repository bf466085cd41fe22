// Hardware commands, the power-on schedule and the MTD query, inside the
// appliance sandbox. The driver node "/dev/vexobios" and MTD devices are
// regular files there, answered by the tests' driver library; the serial
// line "/dev/ttyS1" is a regular file that collects the bytes sent (or
// "/dev/full", which refuses them). The line settings are checked on a
// pseudo-terminal of the test process itself.
#include "device_standin.h"
#include "device_suite.h"
#include "sandbox.h"
#include "testsupport.h"
#include "vexo/hardware.h"
#include "vlibc/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using testsupport::IoctlCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const char kConf[] = "/etc.defaults/vexoinfo.conf";
const char kUart[] = "/dev/ttyS1";
const char kBios[] = "/dev/vexobios";

BIOS_CMD AsCommand(const IoctlCall &c)
{
    BIOS_CMD cmd;
    EXPECT_EQ(c.request, BIOS_IOC_COMMAND);
    EXPECT_EQ(c.bytes.size(), sizeof(cmd));
    memset(&cmd, 0x5A, sizeof(cmd));
    memcpy(&cmd, c.bytes.data(), std::min(c.bytes.size(), sizeof(cmd)));
    return cmd;
}

BIOS_POWER_SCHEDULE AsSchedule(const IoctlCall &c)
{
    BIOS_POWER_SCHEDULE s;
    EXPECT_EQ(c.request, BIOS_IOC_SET_POWER_SCHEDULE);
    EXPECT_EQ(c.bytes.size(), sizeof(s));
    memset(&s, 0x5A, sizeof(s));
    memcpy(&s, c.bytes.data(), std::min(c.bytes.size(), sizeof(s)));
    return s;
}

class HardwareTest : public testsupport::DeviceSuite<HardwareTest> {
protected:
    void SetUp() override
    {
        REQUIRE_ROOT();
        testsupport::ClearIoctls(box());
        box().Remove(kUart);
        box().Remove(kBios);
        box().ClearSyslog();
        box().ClearSleeps();
        SetUart(false);
    }

    // "supportuart2" in the defaults configuration: "yes" or absent.
    void SetUart(bool on, const std::string &value = "yes")
    {
        box().WriteFile(kConf, std::string("unique=\"qrx_x86_64_vx2000\"\n") +
                                   (on ? "supportuart2=\"" + value + "\"\n" : ""));
    }

    std::string Sent() { return box().TryReadFile(kUart).value_or("<no line>"); }
};

// ---- The command writer: argument checks on both paths.

TEST_F(HardwareTest, ArgumentChecksSendNothingOnEitherPath)
{
    struct Case {
        int len;
        const char *data;
        int expected;
    } cases[] = {
        {4, nullptr, -1},   // a length without data
        {-1, nullptr, -1},  // a negative length without data is refused too
        {-1, "abc", 0},     // a negative length with data: nothing to do
    };
    for (bool serial : {true, false}) {
        SetUart(serial);
        box().WriteFile(kUart, "");
        box().WriteFile(kBios, "");
        for (const auto &c : cases) {
            SCOPED_TRACE("serial " + std::to_string(serial) + " len " + std::to_string(c.len));
            RunInside([&] { EXPECT_EQ(VEXOHWCommandWrite(0x5700, c.len, c.data), c.expected); });
            EXPECT_EQ(Sent(), "");
            EXPECT_THAT(testsupport::IoctlCalls(box()), IsEmpty());
            EXPECT_THAT(box().SyslogLines(), IsEmpty());
        }
    }
}

TEST_F(HardwareTest, PowerOnCommandWithoutDataGoesOutOnBothPaths)
{
    SetUart(true);
    box().WriteFile(kUart, "");
    RunInside([] { EXPECT_EQ(VEXOHWCommandWrite(HW_CMD_AUTO_POWER_ON_ENABLE, 0, nullptr), 0); });
    EXPECT_EQ(Sent(), "s");

    SetUart(false);
    box().WriteFile(kBios, "");
    RunInside([] { EXPECT_EQ(VEXOHWCommandWrite(HW_CMD_AUTO_POWER_ON_ENABLE, 0, nullptr), 0); });
    auto calls = testsupport::IoctlCalls(box());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, kBios);
    BIOS_CMD cmd = AsCommand(calls[0]);
    EXPECT_EQ(cmd.code, 0x5700);
    EXPECT_EQ(cmd.len, 0);
    EXPECT_EQ(std::string(cmd.data, sizeof(cmd.data)), std::string(sizeof(cmd.data), '\0'));
}

// ---- The serial path.

TEST_F(HardwareTest, SerialPathSendsTheBytesOfEachCode)
{
    struct Case {
        int code;
        std::string bytes;
        std::vector<std::string> sleeps;
    } cases[] = {
        {0x0812, "8", {}},       // 0x08xx without a row of its own
        {0x1005, "8", {}},
        {0x0901, ";", {}},
        {0x1105, ";", {}},
        {0x1234, std::string(1, '\0'), {}},
        {0x5101, "@", {}},
        {0x5205, "LA1", {}},
        {0x5206, "LA2", {}},
        {0x5207, "LA3", {}},
        {0x5301, "3", {"usleep 1200000"}},
        {0x5302, "2", {"usleep 600000"}},
        {0x5400, "1", {}},
        {0x5701, "r", {}},
        {0x5801, "t", {}},
    };
    SetUart(true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        box().WriteFile(kUart, "");
        box().ClearSleeps();
        // data and len are not sent on this path.
        RunInside([&] { EXPECT_EQ(VEXOHWCommandWrite(c.code, 3, "xyz"), 0); });
        EXPECT_EQ(Sent(), c.bytes);
        EXPECT_EQ(box().Sleeps(), c.sleeps);
    }
    EXPECT_THAT(box().SyslogLines(), IsEmpty());
}

TEST_F(HardwareTest, SerialFailuresAreLoggedAndCloseTheLine)
{
    SetUart(true);
    // No serial line at all.
    RunInside([] { EXPECT_EQ(VEXOHWCommandWrite(0x5400, 0, nullptr), -1); });
    EXPECT_THAT(box().SyslogLines(),
                ElementsAre("open uart2 error, error=(2)No such file or directory"));
    box().ClearSyslog();

    // A line that takes nothing: the error of the write itself is logged.
    box().Symlink("/dev/full", kUart);
    RunInside([] {
        errno = 0;
        EXPECT_EQ(VEXOHWCommandWrite(0x5205, 0, nullptr), -1);
    });
    EXPECT_THAT(box().SyslogLines(),
                ElementsAre("write to uart2 error, error=(28)No space left on device"));
}

TEST_F(HardwareTest, SerialAnswerIsReadOnceAndOnlyExactYesCounts)
{
    box().WriteFile(kUart, "");
    box().WriteFile(kBios, "");

    // "YES" in capitals is not "yes": the driver path.
    SetUart(true, "YES");
    RunInside([] { EXPECT_EQ(VEXOHWCommandWrite(0x5400, 0, nullptr), 0); });
    EXPECT_EQ(Sent(), "");
    EXPECT_EQ(testsupport::IoctlCalls(box()).size(), 1u);
    testsupport::ClearIoctls(box());

    // A value changed after the first command does not count in the same
    // process; the next process reads it.
    SetUart(false);
    RunInside([&] {
        EXPECT_EQ(VEXOConfSupportUart2(), 0);
        FILE *f = fopen(kConf, "we");
        ASSERT_NE(f, nullptr);
        fputs("supportuart2=\"yes\"\n", f);
        fclose(f);
        EXPECT_EQ(VEXOConfSupportUart2(), 0);
        EXPECT_EQ(VEXOHWCommandWrite(0x5400, 0, nullptr), 0);
    });
    EXPECT_EQ(Sent(), "");
    EXPECT_EQ(testsupport::IoctlCalls(box()).size(), 1u);

    RunInside([] { EXPECT_EQ(VEXOConfSupportUart2(), 1); });
}

// ---- The driver path.

TEST_F(HardwareTest, DriverRecordCarriesCodeLengthAndBoundedText)
{
    box().WriteFile(kBios, "");
    const std::string longText(600, 'T');
    RunInside([&] {
        EXPECT_EQ(VEXOHWCommandWrite(0x5102, 500, longText.c_str()), 0);
        EXPECT_EQ(VEXOHWCommandWrite(-2, 10, "abc"), 0);
        // A NUL inside the text ends it.
        EXPECT_EQ(VEXOHWCommandWrite(0x4002, 6, "ab\0cd"), 0);
    });
    auto calls = testsupport::IoctlCalls(box());
    ASSERT_EQ(calls.size(), 3u);

    BIOS_CMD a = AsCommand(calls[0]);
    EXPECT_EQ(a.code, 0x5102);
    EXPECT_EQ(a.len, 500);  // stored as given, also above 127
    EXPECT_EQ(std::string(a.data, 127), std::string(127, 'T'));
    EXPECT_EQ(a.data[127], '\0');

    BIOS_CMD b = AsCommand(calls[1]);
    EXPECT_EQ(b.code, -2);  // sign-extended
    EXPECT_EQ(b.len, 10);
    EXPECT_EQ(std::string(b.data, 11), std::string("abc") + std::string(8, '\0'));

    BIOS_CMD c = AsCommand(calls[2]);
    EXPECT_EQ(std::string(c.data, 6), std::string("ab\0\0\0\0", 6));
}

TEST_F(HardwareTest, DriverResultIsPassedOn)
{
    // No driver node.
    RunInside([] { EXPECT_EQ(VEXOHWCommandWrite(0x5400, 0, nullptr), -1); });
    EXPECT_THAT(testsupport::IoctlCalls(box()), IsEmpty());

    box().WriteFile(kBios, "");
    testsupport::SetIoctlAnswers(box(), {"c0904b01 -1 5"});
    RunInside([] { EXPECT_EQ(VEXOHWCommandWrite(0x5400, 0, nullptr), -1); });
    testsupport::SetIoctlAnswers(box(), {"c0904b01 7 0"});
    RunInside([] { EXPECT_EQ(VEXOHWCommandWrite(0x5400, 0, nullptr), 7); });
    EXPECT_THAT(box().SyslogLines(), IsEmpty());
}

// ---- The power-on schedule.

BIOS_POWER_SCHEDULE Schedule(int enabled, std::vector<BIOS_POWER_TIME> entries)
{
    BIOS_POWER_SCHEDULE s;
    memset(&s, 0, sizeof(s));
    s.enabled = enabled;
    s.count = static_cast<int>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        s.entry[i] = entries[i];
    return s;
}

TEST_F(HardwareTest, ScheduleTimesMoveToUtcWithTheirWeekdays)
{
    struct Case {
        const char *tz;
        BIOS_POWER_TIME in, out;
    } cases[] = {
        // Eight hours east: the day before.
        {"XST-8", {30, 6, 0x02}, {30, 22, 0x01}},
        {"XST-8", {30, 6, 0x01}, {30, 22, 0x40}},
        {"XST-8", {30, 9, 0x41}, {30, 1, 0x41}},
        // Five hours west: the next day, bit 6 to bit 0.
        {"XST5", {15, 21, 0x40}, {15, 2, 0x01}},
        {"XST5", {15, 21, 0x21}, {15, 2, 0x42}},
        // Five and a half hours east: minute shift -30 with a carry.
        {"XST-5:30", {10, 0, 0x08}, {40, 18, 0x04}},
        {"XST-5:30", {45, 12, 0x7F}, {15, 7, 0x7F}},
        // Three and three quarter hours west: minute shift +45 with a carry.
        {"XST3:45", {20, 23, 0x01}, {5, 3, 0x02}},
        // One hour east with daylight saving in effect all year: two hours.
        {"XST-1XDT,0/0,J365/25", {30, 1, 0x04}, {30, 23, 0x02}},
        // Bit 7 is not a day.
        {"UTC0", {0, 12, 0x81}, {0, 12, 0x01}},
    };
    box().WriteFile(kBios, "");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.in.hour) + ":" +
                     std::to_string(c.in.minute));
        testsupport::ClearIoctls(box());
        BIOS_POWER_SCHEDULE s = Schedule(1, {c.in, {0, 0, 0x7F}});
        RunInside(
            [&] {
                BIOS_POWER_SCHEDULE before = s;
                EXPECT_EQ(VEXOExternalAutoPowerOnHWSet(&s), 0);
                EXPECT_EQ(memcmp(&before, &s, sizeof(s)), 0) << "the caller's record changed";
            },
            {std::string("TZ=") + c.tz});
        auto calls = testsupport::IoctlCalls(box());
        ASSERT_EQ(calls.size(), 2u);
        BIOS_POWER_SCHEDULE sent = AsSchedule(calls[0]);
        EXPECT_EQ(sent.count, 2);
        EXPECT_EQ(sent.enabled, 1);
        EXPECT_EQ(sent.entry[0].minute, c.out.minute);
        EXPECT_EQ(sent.entry[0].hour, c.out.hour);
        EXPECT_EQ(sent.entry[0].weekdays, c.out.weekdays);
        // Entries past the count stay zero.
        const std::string rest(reinterpret_cast<const char *>(&sent.entry[2]),
                               sizeof(sent) - offsetof(BIOS_POWER_SCHEDULE, entry[2]));
        EXPECT_EQ(rest, std::string(rest.size(), '\0'));
        EXPECT_EQ(AsCommand(calls[1]).code, HW_CMD_AUTO_POWER_ON_ENABLE);
    }
}

TEST_F(HardwareTest, EmptyEnabledAndDisabledSchedules)
{
    box().WriteFile(kBios, "");
    // Enabled with no entries: only count and flag, then the enable command.
    BIOS_POWER_SCHEDULE on = Schedule(1, {});
    on.entry[0] = {1, 2, 3};  // past the count: not sent
    RunInside([&] { EXPECT_EQ(VEXOExternalAutoPowerOnHWSet(&on), 0); }, {"TZ=XST-8"});
    auto calls = testsupport::IoctlCalls(box());
    ASSERT_EQ(calls.size(), 2u);
    BIOS_POWER_SCHEDULE expected = Schedule(1, {});
    EXPECT_EQ(calls[0].bytes, std::string(reinterpret_cast<const char *>(&expected),
                                          sizeof(expected)));
    EXPECT_EQ(AsCommand(calls[1]).code, 0x5700);

    // Disabled: the caller's record as it is, entries untouched by the zone;
    // then the disable command.
    testsupport::ClearIoctls(box());
    BIOS_POWER_SCHEDULE off = Schedule(0, {{30, 6, 0x02}, {0, 23, 0x40}});
    RunInside([&] { EXPECT_EQ(VEXOExternalAutoPowerOnHWSet(&off), 0); }, {"TZ=XST-8"});
    calls = testsupport::IoctlCalls(box());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].bytes, std::string(reinterpret_cast<const char *>(&off), sizeof(off)));
    EXPECT_EQ(AsCommand(calls[1]).code, 0x5701);
}

TEST_F(HardwareTest, SwitchCommandGoesOnTheSerialLineWhenTheModelHasOne)
{
    SetUart(true);
    box().WriteFile(kUart, "");
    box().WriteFile(kBios, "");
    BIOS_POWER_SCHEDULE s = Schedule(1, {{0, 12, 0x7F}});
    RunInside([&] { EXPECT_EQ(VEXOExternalAutoPowerOnHWSet(&s), 0); }, {"TZ=UTC0"});
    auto calls = testsupport::IoctlCalls(box());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, BIOS_IOC_SET_POWER_SCHEDULE);
    EXPECT_EQ(Sent(), "s");

    // The switch failing does not undo the schedule.
    testsupport::ClearIoctls(box());
    box().Remove(kUart);
    RunInside([&] { EXPECT_EQ(VEXOExternalAutoPowerOnHWSet(&s), 0); }, {"TZ=UTC0"});
    EXPECT_EQ(testsupport::IoctlCalls(box()).size(), 1u);
    EXPECT_THAT(box().SyslogLines(),
                ElementsAre("open uart2 error, error=(2)No such file or directory"));
}

TEST_F(HardwareTest, ScheduleFailures)
{
    BIOS_POWER_SCHEDULE good = Schedule(1, {{0, 12, 0x7F}});

    // Bad records: refused before the driver is touched.
    BIOS_POWER_SCHEDULE tooMany = good;
    tooMany.count = BIOS_POWER_SCHEDULE_MAX + 1;
    BIOS_POWER_SCHEDULE negative = good;
    negative.count = -1;
    BIOS_POWER_SCHEDULE badHour = Schedule(1, {{0, 24, 0x01}});
    BIOS_POWER_SCHEDULE badMinute = Schedule(1, {{60, 0, 0x01}});
    box().WriteFile(kBios, "");
    const BIOS_POWER_SCHEDULE *bad[] = {nullptr, &tooMany, &negative, &badHour, &badMinute};
    for (const BIOS_POWER_SCHEDULE *s : bad) {
        RunInside([&] {
            VLIBCErrorSet(0, "", 0);
            EXPECT_EQ(VEXOExternalAutoPowerOnHWSet(s), -1);
            EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
            EXPECT_STREQ(VLIBCErrorFileGet(), "external_auto_power_on_hw_set.cpp");
        });
    }
    EXPECT_THAT(testsupport::IoctlCalls(box()), IsEmpty());

    // The driver refuses the schedule: no switch command.
    testsupport::SetIoctlAnswers(box(), {"c1344b13 -1 22"});
    RunInside([&] { EXPECT_EQ(VEXOExternalAutoPowerOnHWSet(&good), -1); });
    auto calls = testsupport::IoctlCalls(box());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, BIOS_IOC_SET_POWER_SCHEDULE);

    // A driver that writes into the record does not reach the caller's.
    testsupport::ClearIoctls(box());
    testsupport::SetIoctlAnswers(box(), {"c1344b13 0 0 " + std::string(616, 'f')});
    BIOS_POWER_SCHEDULE off = Schedule(0, {{1, 2, 3}});
    RunInside([&] {
        BIOS_POWER_SCHEDULE before = off;
        EXPECT_EQ(VEXOExternalAutoPowerOnHWSet(&off), 0);
        EXPECT_EQ(memcmp(&before, &off, sizeof(off)), 0);
    });

    // No driver node.
    box().Remove(kBios);
    testsupport::ClearIoctls(box());
    RunInside([&] { EXPECT_EQ(VEXOExternalAutoPowerOnHWSet(&good), -1); });
    EXPECT_THAT(testsupport::IoctlCalls(box()), IsEmpty());
}

// ---- The MTD query.

TEST_F(HardwareTest, MtdQueryFailures)
{
    box().WriteFile("/dev/mtd3", "");
    struct mtd_info_user info;
    RunInside([&] {
        EXPECT_EQ(VEXOMTDGetDeviceInfo("/dev/mtd3", &info, 31), -1);
        EXPECT_EQ(VEXOMTDGetDeviceInfo("/dev/mtd3", &info, -1), -1);
        EXPECT_EQ(VEXOMTDGetDeviceInfo(nullptr, &info, 32), -1);
        EXPECT_EQ(VEXOMTDGetDeviceInfo("/dev/mtd3", nullptr, 32), -1);
        EXPECT_EQ(VEXOMTDGetDeviceInfo("/dev/mtd9", &info, 32), -1);
    });
    testsupport::SetIoctlAnswers(box(), {"80204d01 -1 25"});
    RunInside([&] { EXPECT_EQ(VEXOMTDGetDeviceInfo("/dev/mtd3", &info, 32), -1); });
    EXPECT_EQ(testsupport::TakeEngineLog(box()),
              (std::vector<std::string>{
                  "VEXOMTDGetDeviceInfo(N): parameter error",
                  "VEXOMTDGetDeviceInfo(N): parameter error",
                  "VEXOMTDGetDeviceInfo(N): parameter error",
                  "VEXOMTDGetDeviceInfo(N): parameter error",
                  "VEXOMTDGetDeviceInfo(N): fail to open mtd device, errno = 2",
                  "VEXOMTDGetDeviceInfo(N): fail to get mtd size, errno = 25",
              }));
}

TEST_F(HardwareTest, MtdQueryZeroesTheWholeBufferFirst)
{
    box().WriteFile("/dev/mtd3", "");
    struct mtd_info_user want;
    memset(&want, 0, sizeof(want));
    want.type = 3;
    want.size = 0x20000;
    want.erasesize = 0x4000;
    testsupport::SetIoctlAnswers(box(), {"80204d01 0 0 " + testsupport::Hex(&want, sizeof(want))});
    RunInside([&] {
        unsigned char buf[64];
        memset(buf, 0xAA, sizeof(buf));
        auto *info = reinterpret_cast<struct mtd_info_user *>(buf);
        EXPECT_EQ(VEXOMTDGetDeviceInfo("/dev/mtd3", info, sizeof(buf)), 0);
        EXPECT_EQ(info->erasesize, 0x4000u);
        EXPECT_EQ(info->size, 0x20000u);
        for (size_t i = sizeof(want); i < sizeof(buf); ++i)
            EXPECT_EQ(buf[i], 0) << "byte " << i;
    });
    auto calls = testsupport::IoctlCalls(box());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/dev/mtd3");
    EXPECT_EQ(calls[0].request, static_cast<unsigned long>(MEMGETINFO));
    // The buffer the driver got was zeroed.
    EXPECT_EQ(calls[0].bytes, std::string(sizeof(want), '\0'));
    EXPECT_THAT(box().SyslogLines(), IsEmpty());
}

// ---- The serial line settings, on a pseudo-terminal.

TEST(UartConfigTest, SetsNineSixHundredEightNOneAndKeepsTheRest)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);

    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    before.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    before.c_cflag = (before.c_cflag & ~CSIZE) | CS7;
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_iflag = ICRNL | IXON;
    before.c_oflag = OPOST | ONLCR;
    before.c_cc[VMIN] = 5;
    before.c_cc[VTIME] = 7;
    cfsetispeed(&before, B38400);
    cfsetospeed(&before, B38400);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    EXPECT_EQ(VEXOUartConfigSet(slave), 0);

    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(after.c_lflag, 0u);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cc[VMIN], 5);
    EXPECT_EQ(after.c_cc[VTIME], 7);

    close(slave);
    close(master);
}

TEST(UartConfigTest, RefusesOnlyANegativeDescriptor)
{
    EXPECT_EQ(VEXOUartConfigSet(-1), -1);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    EXPECT_EQ(VEXOUartConfigSet(p[0]), 0);  // not a terminal: used as it is
    close(p[0]);
    close(p[1]);
}

} // namespace
