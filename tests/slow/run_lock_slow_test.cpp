// Two updaters started together (the web page and the shell, a double
// click), in real time: exactly one runs the update to its normal end, the
// other ends at once with 75 and leaves no trace in the progress, message
// and update-log files. Half of the rounds on a dual-head model, where two
// migration copies on the system partition would collide.
#include "appliance_checks.h"
#include "background_runs.h"
#include "log_checks.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace testsupport;

TEST(RunLockSlow, TwoUpdatersStartedTogether)
{
    REQUIRE_ROOT();
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        const bool dualHead = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (dualHead ? ", dual-head" : ""));
        SandboxOptions o;
        if (dualHead)
            o.vexoinfo["support_dual_head"] = "yes";
        Appliance a(kUpdaterProgram, o);
        a.Build();
        // Whichever run gets the lock does not end before the other one
        // has, however late that one starts: at the checksum of the staged
        // archive it waits until a run has ended (for two minutes at most,
        // so that runs not kept apart cannot hang the test).
        WrapTool(a.box, "/usr/bin/cksum",
                 "case \" $* \" in *' VexoUpgrade.tar '*)\n"
                 "  i=0\n"
                 "  while ! ls " + std::string(kBackgroundDir) +
                     "/*.status >/dev/null 2>&1 && [ $i -lt 1200 ]; do\n"
                     "    sleep 0.1; i=$((i + 1))\n"
                     "  done;;\n"
                     "esac\n");
        StartProgressTap(a.box);
        a.box.ClearSyslog();

        RunOptions real;
        real.realSleeps = true;
        BackgroundRuns bg(a.box);
        auto runs = bg.StartTogether({{kApplianceProgram}, {kApplianceProgram}}, real);
        Sandbox::Result r[2] = {bg.Wait(runs[0]), bg.Wait(runs[1])};
        const int winner = r[0].status == 0 ? 0 : 1;
        const int loser = 1 - winner;
        ASSERT_EQ(r[winner].status, 0) << r[winner].err << r[loser].err;
        ASSERT_EQ(r[loser].status, UPDT_ERR_UPDATE_RUNNING) << r[loser].err;

        // The other run names the conflict, on standard error and in the
        // system log, and nothing else.
        const std::string held =
            "another update is running (pid " + std::to_string(bg.Pid(runs[winner])) + ")";
        EXPECT_EQ(r[loser].err, "updater: " + held + "\n");
        EXPECT_EQ(r[loser].out, "");
        EXPECT_EQ(r[winner].err, "");
        Lines syslog = a.box.SyslogLines();
        EXPECT_EQ(std::count_if(syslog.begin(), syslog.end(),
                                [&](const std::string &l) {
                                    return std::regex_match(
                                        l, std::regex(SourceLine("updater_run_lock.cpp", held)));
                                }),
                  1)
            << ::testing::PrintToString(syslog);
        EXPECT_EQ(std::count_if(syslog.begin(), syslog.end(),
                                [](const std::string &l) {
                                    return std::regex_match(l, std::regex(kUpdaterStartLine));
                                }),
                  1);
        ExpectLines(RoadLog(a.box),
                    Concat({kFlashStart,
                            {kFlashFinish, kMigrated, "Decompress hda1.tgz to VexoUpgrade.tar",
                             "checksum of /volume1/VexoUpgrade.tar is written", kPostFinish,
                             kCongratulations}}));

        // One normal run's progress lines, update log and no message.
        EXPECT_EQ(WithoutShares(TakeProgress(a.box)),
                  Concat({kFlashProgress, {"C:0", "C:70", "C:100", "R:0", "R:0"}}));
        EXPECT_EQ(UpdateLog(a.box),
                  (Lines{"Start of the update...",
                         "Upgrade from version 6.2.1.7321 to version 6.2.2.7400",
                         kCongratulations}));
        EXPECT_FALSE(a.box.Exists("/tmp/update.message"));

        // What the update leaves: the new boot files, verified by the boot
        // partition's own list; the staged files on the volume; the
        // migration copy on the system partition, a valid recover patch; no
        // boot backup; nothing mounted or held.
        ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
        ExpectBootPartVerifies(a.box);
        EXPECT_TRUE(a.box.TryReadFile("/volume1/VexoUpgrade.tar") ==
                    PatchContent("hda1", 48 << 10));
        EXPECT_THAT(a.box.TryReadFile("/volume1/checksum.vexo").value_or(""),
                    ::testing::HasSubstr(" VexoUpgrade.tar "));
        EXPECT_THAT(a.box.ListDir("/volume1/VexoUpgradePackages"),
                    ::testing::ElementsAre("pkg0.spk", "pkg1.spk"));
        EXPECT_TRUE(a.box.Exists("/volume1/VexoUpgradeIndexdb.txz"));
        EXPECT_TRUE(a.box.Exists("/volume1/VexoUpgradeVexohdpackImg.txz"));
        EXPECT_FALSE(a.box.Exists("/volume1/vexob@ckup"));
        auto check = a.box.Shell("mkdir -p /mnt/sys && mount /dev/md0 /mnt/sys && " +
                                 std::string(kUpdaterProgram) +
                                 " -a /mnt/sys; rc=$?; umount /mnt/sys; exit $rc");
        EXPECT_EQ(check.status, 0) << check.err;
        ExpectReleased(a.box);
        if (::testing::Test::HasFailure())
            return; // one round's story is enough to read
    }
}
