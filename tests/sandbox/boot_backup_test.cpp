// The backup of the boot files the appliance last booted ("vexob@ckup" on
// the data volume) across runs: who may remove a backup kept from an earlier
// run, how its record of completeness is read, and a rerun after a run that
// was killed while the BIOS flash tool's modules were loaded. End to end on
// the real updater in the appliance sandbox.
#include "appliance_checks.h"
#include "sandbox_checks.h"
#include "testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace testsupport;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kUpdDir = kApplianceUpdateDir;
const std::string kBackup = "/volume1/vexob@ckup";
const std::string kRecord = kBackup + "/.complete";
const std::string kNotVerified =
    "keep " + kBackup + ": the boot partition was not verified by this run";
const std::string kKeptByBackup =
    "keep " + kBackup + ": the boot files of build [qrx_x86_64_vx2000 6.2.1 7321 0]";
const std::string kNotComplete = "remove " + kBackup + ": not complete";

// The remount for the verification fails: "/bin/sync" at the end of the
// install hides the boot partition.
const std::string kHideBootPartition = "mv /dev/vexoboot2 /dev/vexoboot2.away\n";

// The first run of most stories: the new boot files are installed, the
// remount for their verification fails and so does the rollback's mount.
// The boot partition holds the new, unverified files; the backup of the old
// ones is kept, complete. Returns its record.
std::string InstallWithoutVerifying(Appliance &a)
{
    WrapTool(a.box, "/bin/sync", kHideBootPartition);
    auto r = a.Run();
    EXPECT_EQ(r.status, 21) << r.err;
    Lines road = RoadLog(a.box);
    EXPECT_THAT(road, Contains("fail to unlock boot partition"));
    EXPECT_THAT(road, Contains("fail to rollback flash (mount)"));
    a.box.Shell("mv /dev/vexoboot2.away /dev/vexoboot2");
    WrapTool(a.box, "/bin/sync", "");
    EXPECT_TRUE(a.box.BootPartFile("zImage") == a.patch.files.at("zImage"));
    ExpectFiles(BackupDirFiles(a.box, kBackup), a.oldBoot);
    return a.box.TryReadFile(kRecord).value_or("");
}

// The checksum tool gives a wrong answer for the installed kernel: every
// verification of the boot partition fails.
void FailVerification(Sandbox &box)
{
    WrapTool(box, "/usr/bin/cksum",
             "if [ \"$4\" = /tmp/bootmnt/zImage ]; then echo '1 1 zImage'; exit 0; fi\n");
}

// The patch again, with "noflashupdate" when noFlash is set.
void Repatch(Appliance &a, bool noFlash)
{
    a.BuildCase([&](PatchOptions &p) {
        if (noFlash)
            p.extraFiles = {{"noflashupdate", ""}};
    });
}

} // namespace

// A complete backup kept from an earlier run may be the only copy of the
// boot files the appliance last booted: only a run that verified the boot
// partition, or restored it from the backup, removes it. A backup a run made
// itself is its own and goes at its end.
TEST(BootBackup, KeptUntilVerifiedOrRestored)
{
    REQUIRE_ROOT();
    struct Run {
        const char *what;
        std::function<void(Appliance &)> before; // may be empty
        std::vector<std::string> args;
        int status;
        Lines lines;     // in the road log
        Lines notLines;  // not in it
        bool backupKept; // the first run's backup, unchanged
        bool newBoot;    // the boot partition holds the new files (else the old ones)
    };
    struct Case {
        const char *name;
        bool firstInstallsWithoutVerifying;
        std::vector<Run> runs;
    };
    const std::vector<Case> cases = {
        {"runs without their flash step keep it, one that verifies removes it",
         true,
         {{"no flash step, the archive fails",
           [](Appliance &a) {
               Repatch(a, true);
               WrapTool(a.box, "/usr/bin/xz", "exit 1\n");
           },
           {"-x"}, 26, {"==== Skip flash update ====", kNotVerified, Failed(26)}, {}, true, true},
          {"no flash step, completes",
           [](Appliance &a) { WrapTool(a.box, "/usr/bin/xz", ""); }, {}, 0,
           {"==== Skip flash update ====", kCongratulations, kNotVerified}, {}, true, true},
          {"flashes and verifies", [](Appliance &a) { Repatch(a, false); }, {}, 0,
           {kFlashFinish, kCongratulations}, {kNotVerified}, false, true}}},
        {"a rollback restores from it and removes it",
         true,
         {{"no flash step", [](Appliance &a) { Repatch(a, true); }, {}, 0,
           {"==== Skip flash update ====", kNotVerified}, {}, true, true},
          {"no verification passes",
           [](Appliance &a) {
               Repatch(a, false);
               FailVerification(a.box);
           },
           {}, 21, {"failed to verify images, retry 4", Failed(21)},
           {"fail to rollback flash (restore)"}, false, false}}},
        // A small update installs without verifying.
        {"a small update keeps it", true,
         {{"small update", {}, {"-r", "/volume1"}, 0, {kCongratulations, kNotVerified}, {},
           true, true}}},
        {"a small update removes its own", false,
         {{"small update", {}, {"-r", "/volume1"}, 0, {kCongratulations}, {kNotVerified}, false,
           true}}},
        // A group update makes none, and verifies.
        {"a group update removes it", true,
         {{"group update", {}, {"-g"}, 0, {kFlashFinish, kCongratulations}, {kNotVerified},
           false, true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.Build();
        std::string record;
        if (c.firstInstallsWithoutVerifying) {
            ASSERT_NO_FATAL_FAILURE(record = InstallWithoutVerifying(a));
            ASSERT_THAT(record, ::testing::StartsWith("build=qrx_x86_64_vx2000 6.2.1 7321 0\n"));
        }
        for (const auto &run : c.runs) {
            SCOPED_TRACE(run.what);
            if (run.before)
                run.before(a);
            auto r = a.Run(run.args);
            Lines road = RoadLog(a.box);
            EXPECT_EQ(r.status, run.status) << r.err << ::testing::PrintToString(road);
            for (const auto &line : run.lines)
                EXPECT_THAT(road, Contains(line)) << ::testing::PrintToString(road);
            for (const auto &line : run.notLines)
                EXPECT_THAT(road, Not(Contains(line))) << ::testing::PrintToString(road);
            if (run.backupKept) {
                ExpectFiles(BackupDirFiles(a.box, kBackup), a.oldBoot);
                EXPECT_EQ(a.box.TryReadFile(kRecord).value_or(""), record);
            } else {
                EXPECT_FALSE(a.box.Exists(kBackup));
            }
            if (run.newBoot) {
                EXPECT_TRUE(a.box.BootPartFile("zImage") == a.patch.files.at("zImage"));
            } else {
                ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
            }
            ExpectReleased(a.box);
        }
    }
}

// The record of completeness is read without following a link and without
// blocking: anything but a regular file there makes the backup partial, and
// it is made anew. A record that is there but cannot be read fails the
// backup step instead: the backup may be complete and stays as it was.
TEST(BootBackup, RecordReadSafely)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::function<void(Appliance &)> tamper; // after the first run
        bool readFails;                          // reads of the record fail with EIO
        int status;
        Lines backupLines; // the boot patch's lines of the run
    };
    const std::string ioError = "fail to backup images. " + kRecord + " [Input/output error]";
    const std::vector<Case> cases = {
        // A FIFO would block the open for ever, the boot lock held.
        {"a FIFO", [](Appliance &a) {
             a.box.Remove(kRecord);
             ASSERT_EQ(a.box.Shell("mkfifo " + kRecord).status, 0);
         },
         false, 0, {kNotComplete}},
        {"a link to a record", [](Appliance &a) {
             a.box.WriteFile("/volume1/record", a.box.ReadFile(kRecord));
             a.box.Remove(kRecord);
             a.box.Symlink("/volume1/record", kRecord);
         },
         false, 0, {kNotComplete}},
        {"a directory", [](Appliance &a) {
             a.box.Remove(kRecord);
             a.box.Mkdir(kRecord);
         },
         false, 0, {kNotComplete}},
        {"unreadable", {}, true, 15, {ioError}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.Build();
        ASSERT_NO_FATAL_FAILURE(InstallWithoutVerifying(a));
        if (c.tamper) {
            ASSERT_NO_FATAL_FAILURE(c.tamper(a));
        }
        Files backup = c.readFails ? DirFiles(a.box, kBackup) : Files{};
        Files boot = a.box.BootPartFiles();
        std::string record = a.box.TryReadFile("/volume1/record").value_or("");

        RunOptions o = c.readFails ? ReadFailsAt(kRecord) : RunOptions{};
        o.timeoutSeconds = 120; // far beyond a run's time: a run that hangs
        auto r = a.Run({}, "/", o);
        EXPECT_FALSE(r.timedOut) << "the run hung";
        Lines road = RoadLog(a.box);
        EXPECT_EQ(r.status, c.status) << r.err << ::testing::PrintToString(road);
        EXPECT_THAT(TakeSyslogOf(a.box, "updater_boot_patch.cpp"),
                    ::testing::IsSupersetOf(c.backupLines));
        ExpectReleased(a.box);
        if (c.status == 0) {
            EXPECT_EQ(road.back(), kCongratulations);
            ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
            EXPECT_FALSE(a.box.Exists(kBackup));
            EXPECT_EQ(a.box.TryReadFile("/volume1/record").value_or(""), record)
                << "changed through the link";
            continue;
        }
        EXPECT_THAT(road, Contains("failed to backup images"));
        EXPECT_EQ(road.back(), Failed(c.status));
        ExpectFiles(DirFiles(a.box, kBackup), backup);
        ExpectFiles(a.box.BootPartFiles(), boot);

        // Readable again: it was complete, and the next run keeps it.
        auto again = a.Run();
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_THAT(TakeSyslogOf(a.box, "updater_boot_patch.cpp"), Contains(kKeptByBackup));
        ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
        EXPECT_FALSE(a.box.Exists(kBackup));
        ExpectReleased(a.box);
    }
}

// A run killed while the flash tool runs leaves its kernel modules loaded,
// and a loaded module cannot be loaded again: the next run unloads them
// before it loads them, and completes.
TEST(BootBackup, BiosModulesLeftLoaded)
{
    REQUIRE_ROOT();
    const std::string tool = kUpdDir + "/H2OFFT-Lx64";
    // The flash tool: the first time it kills the updater that runs it.
    const std::string killOnce = "#!/bin/sh\n"
                                 "echo \"$*\" >> /tmp/flash.calls\n"
                                 "if [ ! -e /tmp/flashed.once ]; then\n"
                                 "  : > /tmp/flashed.once\n"
                                 "  p=$PPID\n"
                                 "  while [ \"$p\" -gt 1 ]; do\n"
                                 "    if [ \"$(cat /proc/$p/comm)\" = updater ]; then\n"
                                 "      kill -9 $p; exit 1\n"
                                 "    fi\n"
                                 "    p=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status)\n"
                                 "  done\n"
                                 "fi\n"
                                 "exit 0\n";
    const std::string isfl = "/lib/modules/isfl_drv_x64.ko";
    const std::string lfdd = "/lib/modules/lfdd_drv.ko";
    const Lines completed = {"rmmod isfl_drv 0", "rmmod lfdd_drv 0", "insmod " + isfl + " 0",
                             "insmod " + lfdd + " 0", "rmmod isfl_drv 0", "rmmod lfdd_drv 0"};
    struct Case {
        const char *name;
        bool killedFirst;     // a first run is killed by the flash tool
        std::string loaded;   // else: loaded before the run
        Lines calls;          // of the module tools in the run that completes
    };
    const std::vector<Case> cases = {
        {"left loaded by a killed run", true, "", completed},
        {"one left loaded", false, "lfdd_drv\n",
         {"rmmod isfl_drv 1", "rmmod lfdd_drv 0", "insmod " + isfl + " 0",
          "insmod " + lfdd + " 0", "rmmod isfl_drv 0", "rmmod lfdd_drv 0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.BuildCase([&](PatchOptions &p) {
            p.extraFiles = {{"bios.ROM", PatchContent("bios", 4096)},
                            {"platform.ini", "[platform]\n"},
                            {"isfl_drv_x64.ko", "isfl"},
                            {"isfl_drv_x64_3_2_40.ko", "isfl"},
                            {"lfdd_drv.ko", "lfdd"},
                            {"lfdd_drv_3_2_40.ko", "lfdd"},
                            {"H2OFFT-Lx64", killOnce}};
        });
        a.box.Mkdir("/lib/modules");
        ASSERT_EQ(a.box.Shell("chmod 755 " + tool).status, 0);
        if (c.killedFirst) {
            auto killed = a.Run();
            ASSERT_EQ(killed.status, 137) << killed.err;
            EXPECT_EQ(a.box.ReadFile(kLoadedModules), "isfl_drv\nlfdd_drv\n");
        } else {
            a.box.WriteFile("/tmp/flashed.once", "");
            a.box.WriteFile(kLoadedModules, c.loaded);
        }
        a.box.Remove(kModuleCalls);

        auto r = a.Run();
        Lines road = RoadLog(a.box);
        EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(road);
        EXPECT_THAT(road, Not(Contains("fail to upgrade BIOS")));
        EXPECT_EQ(road.back(), kCongratulations);
        EXPECT_EQ(a.box.TryReadFile("/tmp/flash.calls").value_or(""),
                  c.killedFirst ? "bios.ROM -BIOS -ALL -N\nbios.ROM -BIOS -ALL -N\n"
                                : "bios.ROM -BIOS -ALL -N\n");
        std::string calls = a.box.TryReadFile(kModuleCalls).value_or("");
        Lines got;
        for (size_t at = 0, end; (end = calls.find('\n', at)) != std::string::npos; at = end + 1)
            got.push_back(calls.substr(at, end - at));
        EXPECT_THAT(got, ElementsAreArray(c.calls));
        EXPECT_EQ(a.box.ReadFile(kLoadedModules), "") << "modules left loaded";
        ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
        EXPECT_FALSE(a.box.Exists(kBackup));
        ExpectReleased(a.box);
    }
}
