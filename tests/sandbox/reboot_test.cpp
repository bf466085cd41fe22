// The reboot replacement inside the appliance sandbox: the system's
// commands under /sbin are files of the test, "/dev/vexobios" a regular file
// answered by the tests' driver library, "/sbin/poweroff" a recording
// stand-in where the reboot road runs it.
#include "device_standin.h"
#include "device_suite.h"
#include "sandbox.h"
#include "testsupport.h"
#include "updater_reboot.h"
#include "vexo/hardware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using testsupport::Sandbox;
using testsupport::SandboxOptions;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const char kBios[] = "/dev/vexobios";
const char kWork[] = "/root/upd";

// Each test starts from the state SetUp builds. The helpers read back what reached the driver
// library and the system log after the code under test ran inside the sandbox.
class RebootTest : public testsupport::DeviceSuite<RebootTest> {
protected:
    void SetUp() override
    {
        REQUIRE_ROOT();
        testsupport::ClearIoctls(box());
        for (const char *p : {UPDT_REBOOT_CMD, UPDT_REBOOT_BACKUP, UPDT_POWEROFF_CMD,
                              UPDT_HALT_CMD, UPDT_ENVMD_PID_FILE, kBios, "/initrd"})
            box().Remove(p);
        // The three commands get different texts, so Read can tell which original ended up at
        // which path after a replace or a restore.
        box().WriteFile(UPDT_REBOOT_CMD, "system reboot", 0755);
        box().WriteFile(UPDT_POWEROFF_CMD, "system poweroff", 0755);
        box().WriteFile(UPDT_HALT_CMD, "system halt", 0755);
        box().WriteFile(std::string(kWork) + "/updater", "the updater", 0750);
        // Log() and box().Sleeps() then show only what this test caused.
        box().ClearSyslog();
        box().ClearSleeps();
    }

    // "/initrd" present is the installed system and absent is the network install. The replace,
    // restore and power-on paths differ between these two cases.
    void Installed(bool yes)
    {
        if (yes)
            box().WriteFile("/initrd", "");
        else
            box().Remove("/initrd");
    }

    // Runs fn inside, in the work directory, with the driver library on
    // and the zone UTC; fn's failures fail the test, and it must leave no
    // descriptor open.
    void Inside(const std::function<void()> &fn)
    {
        // TZ=UTC0 makes the local time inside equal the UTC that
        // InstalledSystemUsesTheLocalTimePlusTwoMinutes computes with gmtime_r.
        RunInside(
            [&] {
                // A failed ASSERT here returns from this lambda only, so fn is skipped rather than
                // run in the wrong directory.
                ASSERT_EQ(chdir(kWork), 0);
                fn();
            },
            {"TZ=UTC0"});
    }

    // The system-log texts without their "updater_reboot.cpp:<line> ".
    std::vector<std::string> Log()
    {
        // Each call takes the lines it returns, so successive checks such as those in
        // PowerOnFailures see only the messages since the previous call.
        return testsupport::TakeSyslogOf(box(), "updater_reboot.cpp");
    }

    // The driver's clock, as the answer to the time request.
    void Clock(int h, int m, int s)
    {
        // The initializer lists seconds, minutes, hours in that order, the reverse of the
        // parameters. For example, Clock(10, 20, 0) stores {0, 20, 10}.
        BIOS_TIME t = {static_cast<uint8_t>(s), static_cast<uint8_t>(m), static_cast<uint8_t>(h),
                       {1, 2, 3, 4}};
        // The struct's bytes travel as hex at the end of the answer, so the code under test reads
        // back exactly this time.
        testsupport::SetIoctlAnswers(box(),
                                     {"c0074b05 0 0 " + testsupport::Hex(&t, sizeof(t))});
    }

    // The power-on time that reached the driver, as "hh:mm", or "" when
    // none did; checks the rest of the schedule and the enable command.
    std::string Scheduled()
    {
        // Only the first schedule request counts; the fields are checked on it, and its hour and
        // minute are returned.
        for (const auto &c : testsupport::IoctlCalls(box())) {
            if (c.request != BIOS_IOC_SET_POWER_SCHEDULE)
                continue;
            BIOS_POWER_SCHEDULE s;
            EXPECT_EQ(c.bytes.size(), sizeof(s));
            // The copy is capped at the recorded size, so a short record fails the EXPECT above
            // instead of reading past the data.
            memcpy(&s, c.bytes.data(), std::min(sizeof(s), c.bytes.size()));
            EXPECT_EQ(s.count, 1);
            EXPECT_EQ(s.enabled, 1);
            EXPECT_EQ(s.entry[0].weekdays, 0x7F);
            char hm[16];
            // Hour 0 and minute 1 give "00:01", the form the tests' expected strings use.
            snprintf(hm, sizeof hm, "%02d:%02d", s.entry[0].hour, s.entry[0].minute);
            return hm;
        }
        // An empty string means no schedule request reached the driver, which tests compare
        // against for "nothing scheduled".
        return "";
    }

    // A missing file reads as "<absent>", so it cannot be mistaken for an empty file in a failure
    // message.
    std::string Read(const char *path) { return box().TryReadFile(path).value_or("<absent>"); }

    // Where the symbolic link at path points, or "<not a link>".
    std::string LinkTarget(const char *path)
    {
        // readlink runs inside the sandbox, and the target is printed so it comes back as r.out.
        // Status 1 covers both a missing path and a regular file.
        auto r = box().CallFunction([&] {
            char buf[256];
            // readlink does not end the text with a NUL, so one byte is kept free and the
            // terminator is added after it.
            ssize_t n = readlink(path, buf, sizeof buf - 1);
            if (n < 0)
                return 1;
            buf[n] = '\0';
            printf("%s", buf);
            return 0;
        });
        return r.status == 0 ? r.out : "<not a link>";
    }
};

// ---- The name the program was started under.

TEST_F(RebootTest, OnlyTheNameRebootTakesTheRebootRoad)
{
    box().InstallTool(UPDT_POWEROFF_CMD, "exit 0\n");
    box().WriteFile(kBios, "");
    // Only an argv0 whose last component is exactly "reboot" takes the reboot path and returns 0.
    // Other names, a trailing slash, an empty name and "/" all return 1 without scheduling
    // anything.
    struct Case {
        const char *argv0;
        int expected;
        bool powersOff;
    } cases[] = {
        {"/sbin/reboot", 0, true}, {"reboot", 0, true},          {"./reboot", 0, true},
        {"reboot.bak", 1, false},  {"Reboot", 1, false},         {"/", 1, false},
        {"", 1, false},            {"/sbin/reboot/", 1, false},  {"/reboot/updater", 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv0);
        // The calls are cleared and the clock set per case, so Scheduled sees this case's request:
        // 10:20:00 gives "10:21".
        testsupport::ClearIoctls(box());
        Clock(10, 20, 0);
        // Recorded tool calls pile up across cases, so the check counts only the calls added by
        // this run.
        size_t before = box().ToolCalls(UPDT_POWEROFF_CMD).size();
        Inside([&] { EXPECT_EQ(UPDTRebootMain(c.argv0), c.expected); });
        EXPECT_EQ(box().ToolCalls(UPDT_POWEROFF_CMD).size() - before, c.powersOff ? 1u : 0u);
        EXPECT_EQ(Scheduled(), c.powersOff ? "10:21" : "");
    }
    // Log() was not taken during the loop, so the single expected line also proves that none of
    // the nine cases wrote to the log.
    Inside([] { EXPECT_EQ(UPDTRebootMain(nullptr), -1); });
    EXPECT_THAT(Log(), ElementsAre("Invalid parameter."));
}

TEST_F(RebootTest, NoPowerOffWhenThePowerOnCannotBeScheduled)
{
    // No driver node is written, so scheduling fails. The main function still returns 0 but skips
    // the poweroff.
    box().InstallTool(UPDT_POWEROFF_CMD, "exit 0\n");
    size_t before = box().ToolCalls(UPDT_POWEROFF_CMD).size();
    // Network install without the driver node.
    Inside([] { EXPECT_EQ(UPDTRebootMain("/sbin/reboot"), 0); });
    EXPECT_EQ(box().ToolCalls(UPDT_POWEROFF_CMD).size(), before);
    EXPECT_THAT(Log(), ElementsAre("Failed to get device."));
}

// ---- The next power-on.

TEST_F(RebootTest, DriverClockGivesTheMinuteAfter)
{
    box().WriteFile(kBios, "");
    // The rule the cases fix is one minute ahead, plus one more when the seconds are above 29,
    // carrying into the hour and wrapping at 24. For example, 23:59:45 gives 59 + 2 = 61, which
    // becomes minute 1 with hour 24, then 0, so "00:01".
    struct Case {
        int h, m, s;
        const char *expected;
    } cases[] = {
        {23, 59, 45, "00:01"},  // 59 + 1 + 1: the next hour, the next day
        {10, 20, 29, "10:21"},  // 29 seconds: no extra minute
        {10, 20, 30, "10:22"},  // 30 seconds: one more
        {22, 58, 59, "23:00"},
        {23, 58, 0, "23:59"},
        {0, 0, 0, "00:01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        testsupport::ClearIoctls(box());
        Clock(c.h, c.m, c.s);
        Inside([] { EXPECT_EQ(UPDTRebootSetAutoPowerOn(), 0); });
        EXPECT_EQ(Scheduled(), c.expected);
        auto calls = testsupport::IoctlCalls(box());
        // The three requests arrive in a fixed order: read the clock, set the schedule, then send
        // the enabling command.
        ASSERT_EQ(calls.size(), 3u);  // clock, schedule, enable command
        EXPECT_EQ(calls[0].request, BIOS_IOC_GET_TIME);
        EXPECT_EQ(calls[2].request, BIOS_IOC_COMMAND);
    }
    EXPECT_THAT(Log(), IsEmpty());
}

// The time of the installed system is the real clock: the entry must be the
// one for the time before the call or the one for the time after it.
TEST_F(RebootTest, InstalledSystemUsesTheLocalTimePlusTwoMinutes)
{
    // Writing the driver node lets the schedule reach it, but on this path the time comes from the
    // system clock, not the driver's.
    Installed(true);
    box().WriteFile(kBios, "");
    auto expect = [](time_t t) {
        struct tm tm;
        gmtime_r(&t, &tm);
        // This path adds two minutes, plus one for seconds above 29. For example, 10:58:40 gives
        // 58 + 3 = 61, so "11:01"; at 23:59 the hour wraps to 0.
        int m = tm.tm_min + 2 + (tm.tm_sec > 29 ? 1 : 0), h = tm.tm_hour;
        if (m > 59) {
            m -= 60;
            ++h;
        }
        if (h > 23)
            h -= 24;
        char hm[32];
        snprintf(hm, sizeof hm, "%02d:%02d", h, m);
        return std::string(hm);
    };
    // Taking the time before and after the call covers a minute boundary passed during the call.
    time_t before = time(nullptr);
    Inside([] { EXPECT_EQ(UPDTRebootSetAutoPowerOn(), 0); });
    time_t after = time(nullptr);
    EXPECT_THAT(Scheduled(), AnyOf(expect(before), expect(after)));
    // The driver's clock is not asked.
    for (const auto &c : testsupport::IoctlCalls(box()))
        EXPECT_NE(c.request, BIOS_IOC_GET_TIME);
}

TEST_F(RebootTest, PowerOnFailures)
{
    // No driver node.
    Inside([] { EXPECT_EQ(UPDTRebootSetAutoPowerOn(), -1); });
    EXPECT_THAT(Log(), ElementsAre("Failed to get device."));

    // The clock cannot be read: nothing scheduled.
    box().WriteFile(kBios, "");
    // The clock request fails, so the run must stop before any schedule request.
    testsupport::SetIoctlAnswers(box(), {"c0074b05 -1 5"});
    Inside([] { EXPECT_EQ(UPDTRebootSetAutoPowerOn(), -1); });
    EXPECT_THAT(Log(), ElementsAre("Failed to get current time."));
    EXPECT_EQ(Scheduled(), "");

    // The schedule is refused.
    testsupport::ClearIoctls(box());
    // The clock answers three zero bytes (midnight), so the failure comes only from the refused
    // schedule request.
    testsupport::SetIoctlAnswers(box(), {"c0074b05 0 0 000000", "c1344b13 -1 5"});
    Inside([] { EXPECT_EQ(UPDTRebootSetAutoPowerOn(), -1); });
    EXPECT_THAT(Log(), ElementsAre("Failed to set next power-on. please do it manually."));

    // A clock reading out of range is not scheduled.
    testsupport::ClearIoctls(box());
    // Hour 99 is rejected before any schedule request is sent.
    Clock(99, 0, 0);
    Inside([] { EXPECT_EQ(UPDTRebootSetAutoPowerOn(), -1); });
    EXPECT_THAT(Log(), ElementsAre("Failed to set next power-on. please do it manually."));
    EXPECT_EQ(Scheduled(), "");
}

// ---- The hardware monitor daemon.

// Starts a child that sleeps until killed, named name; returns its pid once
// the child carries the name.
pid_t StartDaemon(const char *name)
{
    // The pipe carries no data: the parent waits for end-of-file, which arrives only once the
    // child has renamed itself and closed its write end.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    // If fork fails, pid is -1, the wait loop is skipped, and -1 is returned.
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name);
        close(p[1]);
        for (;;)
            pause();
    }
    // The parent must close its own write end, or the read would never see end-of-file.
    close(p[1]);
    char c;
    // The read is retried when a signal interrupts it; it ends on end-of-file or on any other
    // error.
    while (pid > 0 && read(p[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(p[0]);
    return pid;
}

void WritePidFile(pid_t pid)
{
    // "e" opens the file close-on-exec. A failed ASSERT returns from this function only.
    FILE *f = fopen(UPDT_ENVMD_PID_FILE, "we");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%d\n", static_cast<int>(pid));
    fclose(f);
}

// The daemon never exits by itself, so the code under test must count down five one-second waits,
// send SIGKILL, and then wait three seconds. Sleeps() shows these waits in that order.
TEST_F(RebootTest, DaemonThatStaysIsKilledAfterFiveSeconds)
{
    box().WriteFile(kBios, "");
    Clock(1, 2, 3);
    Inside([] {
        pid_t envmd = StartDaemon("envmd");
        ASSERT_GT(envmd, 0);
        WritePidFile(envmd);
        EXPECT_EQ(UPDTRebootSetAutoPowerOn(), 0);
        int status = 0;
        // The daemon is a child of the process running Inside, so it can be reaped here, and the
        // status shows how it ended.
        ASSERT_EQ(waitpid(envmd, &status, 0), envmd);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    });
    EXPECT_THAT(Log(), ElementsAre("Waiting for envmd terminatation --- 5",
                                   "Waiting for envmd terminatation --- 4",
                                   "Waiting for envmd terminatation --- 3",
                                   "Waiting for envmd terminatation --- 2",
                                   "Waiting for envmd terminatation --- 1",
                                   "Send SIGKILL to Envmd"));
    EXPECT_EQ(box().Sleeps(), (std::vector<std::string>{"sleep 1", "sleep 1", "sleep 1",
                                                        "sleep 1", "sleep 1", "sleep 3"}));
    // The clock was set to 01:02:03, so the next minute, 01:03, is scheduled after the kill.
    EXPECT_EQ(Scheduled(), "01:03");
}

TEST_F(RebootTest, NoWaitWithoutALiveDaemon)
{
    box().WriteFile(kBios, "");
    struct Case {
        const char *what;
        std::function<void()> prepare;
    } cases[] = {
        {"no pid file", [] {}},
        {"no number", [] { testsupport::WriteFile(UPDT_ENVMD_PID_FILE, "envmd\n"); }},
        {"zero", [] { testsupport::WriteFile(UPDT_ENVMD_PID_FILE, "0\n"); }},
        {"a daemon that has ended",
         [] {
             pid_t pid = fork();
             if (pid == 0)
                 _exit(0);
             // The child is reaped before its pid is written, so the file names a process that no
             // longer runs.
             waitpid(pid, nullptr, 0);
             WritePidFile(pid);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no pid file, no recorded sleeps and a fresh clock answer, since
        // the fixture's SetUp ran only once.
        box().Remove(UPDT_ENVMD_PID_FILE);
        box().ClearSleeps();
        testsupport::ClearIoctls(box());
        Clock(1, 2, 3);
        Inside([&] {
            c.prepare();
            EXPECT_EQ(UPDTRebootSetAutoPowerOn(), 0);
        });
        EXPECT_THAT(Log(), IsEmpty());
        EXPECT_THAT(box().Sleeps(), IsEmpty());
        EXPECT_EQ(Scheduled(), "01:03");
    }
}

TEST_F(RebootTest, StalePidFileNamingAnotherProcessKillsNothing)
{
    box().WriteFile(kBios, "");
    Clock(1, 2, 3);
    Inside([] {
        // The process is alive and named in the pid file, but under another name than "envmd".
        pid_t other = StartDaemon("postgres");
        ASSERT_GT(other, 0);
        WritePidFile(other);
        EXPECT_EQ(UPDTRebootSetAutoPowerOn(), 0);
        int status = 0;
        // WNOHANG returning 0 means the process still runs, so it was not killed.
        EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "the process was killed";
        // The test ends the process itself and reaps it, so Inside leaves nothing running.
        kill(other, SIGKILL);
        waitpid(other, &status, 0);
    });
    EXPECT_THAT(Log(), IsEmpty());
    EXPECT_THAT(box().Sleeps(), IsEmpty());
}

// ---- Replacing and restoring the commands.

TEST_F(RebootTest, ReplaceAndRestoreOnTheInstalledSystem)
{
    // On the installed system, replacing puts the updater at the reboot command and saves the
    // system's command as the backup. Poweroff and halt then hold copies of that system reboot
    // command.
    Installed(true);
    Inside([] { EXPECT_EQ(UPDTRebootReplace(), 0); });
    EXPECT_THAT(Log(), IsEmpty());
    EXPECT_EQ(Read(UPDT_REBOOT_CMD), "the updater");
    EXPECT_EQ(box().Stat(UPDT_REBOOT_CMD).st_mode & 07777, 0750u);
    EXPECT_EQ(Read(UPDT_REBOOT_BACKUP), "system reboot");
    EXPECT_EQ(Read(UPDT_POWEROFF_CMD), "system reboot");
    EXPECT_EQ(Read(UPDT_HALT_CMD), "system reboot");
    EXPECT_EQ(box().Stat(UPDT_HALT_CMD).st_mode & 07777, 0755u);

    // Restoring moves the backup back to the reboot command and makes poweroff and halt symbolic
    // links to it.
    Inside([] { EXPECT_EQ(UPDTRebootRestore(), 0); });
    EXPECT_THAT(Log(), IsEmpty());
    EXPECT_EQ(Read(UPDT_REBOOT_CMD), "system reboot");
    EXPECT_FALSE(box().Exists(UPDT_REBOOT_BACKUP));
    EXPECT_EQ(LinkTarget(UPDT_POWEROFF_CMD), UPDT_REBOOT_CMD);
    EXPECT_EQ(LinkTarget(UPDT_HALT_CMD), UPDT_REBOOT_CMD);
}

TEST_F(RebootTest, NetworkInstallTouchesOnlyTheRebootCommand)
{
    // Without "/initrd", only the reboot command and its backup change, in both directions.
    Installed(false);
    Inside([] { EXPECT_EQ(UPDTRebootReplace(), 0); });
    EXPECT_EQ(Read(UPDT_REBOOT_CMD), "the updater");
    EXPECT_EQ(Read(UPDT_REBOOT_BACKUP), "system reboot");
    EXPECT_EQ(Read(UPDT_POWEROFF_CMD), "system poweroff");
    EXPECT_EQ(Read(UPDT_HALT_CMD), "system halt");

    Inside([] { EXPECT_EQ(UPDTRebootRestore(), 0); });
    EXPECT_EQ(Read(UPDT_REBOOT_CMD), "system reboot");
    EXPECT_FALSE(box().Exists(UPDT_REBOOT_BACKUP));
    EXPECT_EQ(Read(UPDT_POWEROFF_CMD), "system poweroff");
    EXPECT_EQ(Read(UPDT_HALT_CMD), "system halt");
    EXPECT_THAT(Log(), IsEmpty());
}

// The first replace leaves a backup, which the second replace must not overwrite; it returns -1
// instead.
TEST_F(RebootTest, ReplaceNeverOverwritesTheSystemCommand)
{
    Installed(true);
    Inside([] { EXPECT_EQ(UPDTRebootReplace(), 0); });
    // A second replacement would move the copy over the saved command.
    Inside([] { EXPECT_EQ(UPDTRebootReplace(), -1); });
    EXPECT_THAT(Log(), ElementsAre("failed to backup reboot binary."));
    EXPECT_EQ(Read(UPDT_REBOOT_BACKUP), "system reboot");
    EXPECT_EQ(Read(UPDT_REBOOT_CMD), "the updater");
}

TEST_F(RebootTest, ReplaceFailuresAndTheRestoreAfterThem)
{
    struct Case {
        const char *what;
        bool installed;
        std::function<void()> prepare;
        int expected;
        const char *log;
    } cases[] = {
        {"no reboot command", true, [] { box().Remove(UPDT_REBOOT_CMD); }, -1,
         "failed to backup reboot binary."},
        {"no poweroff", true, [] { box().Remove(UPDT_POWEROFF_CMD); }, -1,
         "failed to remove original poweroff."},
        {"no halt", true, [] { box().Remove(UPDT_HALT_CMD); }, -1,
         "failed to remove original halt."},
        {"no updater", false, [] { box().Remove(std::string(kWork) + "/updater"); }, 1,
         "failed to create new reboot."},
        {"no updater, installed", true,
         [] { box().Remove(std::string(kWork) + "/updater"); }, 1,
         "failed to create new reboot."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's SetUp runs once per test, so each case calls it again before changing the
        // sandbox.
        SetUp();
        Installed(c.installed);
        c.prepare();
        Inside([&] { EXPECT_EQ(UPDTRebootReplace(), c.expected); });
        EXPECT_THAT(Log(), ElementsAre(c.log));
        // A case that failed before saving the system's command, such as the missing reboot
        // command, has no backup, so there is nothing to restore.
        if (!box().Exists(UPDT_REBOOT_BACKUP))
            continue;
        // Whatever the replacement got to, the restore brings the system's
        // command back.
        Inside([] { EXPECT_EQ(UPDTRebootRestore(), 0); });
        EXPECT_THAT(Log(), IsEmpty());
        EXPECT_EQ(Read(UPDT_REBOOT_CMD), "system reboot");
        EXPECT_FALSE(box().Exists(UPDT_REBOOT_BACKUP));
    }
}

TEST_F(RebootTest, RestoreFailures)
{
    // No backup: nothing changes.
    Installed(true);
    Inside([] { EXPECT_EQ(UPDTRebootRestore(), -1); });
    EXPECT_THAT(Log(), ElementsAre("backup file does not exist."));
    EXPECT_EQ(Read(UPDT_REBOOT_CMD), "system reboot");
    EXPECT_EQ(Read(UPDT_POWEROFF_CMD), "system poweroff");

    // A poweroff that cannot be removed.
    Inside([] { EXPECT_EQ(UPDTRebootReplace(), 0); });
    // A directory holding an entry at poweroff's path makes its removal fail. The reboot command
    // is checked as already restored, since that happens before the failure.
    box().Remove(UPDT_POWEROFF_CMD);
    box().Mkdir(std::string(UPDT_POWEROFF_CMD) + "/sub");
    Inside([] { EXPECT_EQ(UPDTRebootRestore(), -1); });
    EXPECT_THAT(Log(), ElementsAre("failed to remove replaced poweroff."));
    EXPECT_EQ(Read(UPDT_REBOOT_CMD), "system reboot");
    box().Remove(UPDT_POWEROFF_CMD);

    // A link that cannot be made: the status of "ln".
    SetUp();
    Installed(true);
    Inside([] { EXPECT_EQ(UPDTRebootReplace(), 0); });
    // The real ln is kept and written back after the call, so later steps and tests get it
    // unchanged. Its exit status 3 becomes Restore's return value.
    const std::string ln = box().ReadFile("/bin/ln");
    box().InstallTool("/bin/ln", "exit 3\n");
    Inside([] { EXPECT_EQ(UPDTRebootRestore(), 3); });
    box().WriteFile("/bin/ln", ln, 0755);
    EXPECT_THAT(Log(), ElementsAre("failed to restore poweroff."));
    EXPECT_EQ(Read(UPDT_REBOOT_CMD), "system reboot");
}

} // namespace
