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

// The boot partition of the stories below holds a system archive
// "hda1.tgz" with its line before the first run.
void OldArchiveOnBootPartition(Appliance &a)
{
    Files old = OldBoot();
    old["hda1.tgz"] = PatchContent("hda1.tgz", 30000, "old");
    a.oldBoot = old;
    a.oldBoot["checksum.vexo"] = PrepareBootPartition(a.box, old);
}

// After a run, every boot file the appliance last booted is on a boot
// partition that verifies against its own list, or in the complete backup.
// A completed run stands for those it replaced: its own verified files, and
// "updater" and "VERSION", which its installation removes.
void ExpectLastBootedKept(Appliance &a, bool completed)
{
    bool verifies = BootPartVerifyResult(a.box) == 0;
    Files boot = a.box.BootPartFiles();
    Files backup = a.box.Exists(kRecord) ? DirFiles(a.box, kBackup) : Files{};
    Files replaced;
    if (completed) {
        replaced = a.NewBoot();
        replaced["updater"] = replaced["VERSION"] = "";
    }
    for (const auto &[name, content] : a.oldBoot) {
        if (replaced.count(name))
            continue;
        bool onBoot = verifies && boot.count(name) && boot.at(name) == content;
        bool inBackup = backup.count(name) && backup.at(name) == content;
        EXPECT_TRUE(onBoot || inBackup)
            << "the last-booted " << name << " is neither on a boot partition that verifies"
            << (verifies ? "" : " (it does not)") << " nor in a complete backup";
    }
}

// One run of a story: its exit status, the lines its road log holds and
// does not hold, and the backup (kept with the old boot files and the
// record, or gone).
void ExpectRunOutcome(Appliance &a, const Sandbox::Result &r, const Lines &road, int status,
                      const Lines &lines, const Lines &notLines, bool backupKept,
                      const std::string &record)
{
    EXPECT_EQ(r.status, status) << r.err << ::testing::PrintToString(road);
    for (const auto &line : lines)
        EXPECT_THAT(road, Contains(line)) << ::testing::PrintToString(road);
    for (const auto &line : notLines)
        EXPECT_THAT(road, Not(Contains(line))) << ::testing::PrintToString(road);
    if (backupKept) {
        ExpectFiles(BackupDirFiles(a.box, kBackup), a.oldBoot);
        EXPECT_EQ(a.box.TryReadFile(kRecord).value_or(""), record);
    } else {
        EXPECT_FALSE(a.box.Exists(kBackup));
    }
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
            ExpectRunOutcome(a, r, road, run.status, run.lines, run.notLines, run.backupKept,
                             record);
            if (run.newBoot) {
                EXPECT_TRUE(a.box.BootPartFile("zImage") == a.patch.files.at("zImage"));
            } else {
                ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
            }
            ExpectReleased(a.box);
        }
    }
}

// A backup kept from an earlier run covers every row that run replaced, also
// those a later patch does not carry (here the system archive "hda1.tgz"):
// the earlier run left its own file there, unverified. A rollback puts every
// row the backup covers back, so that the boot partition holds the files
// last booted again and verifies; a run that verified its own files keeps
// the backup while the boot partition lacks an old file only the backup
// holds. First run: patch A is installed, its verification's remount and the
// rollback's mount fail, the backup stays.
TEST(BootBackup, RestorePutsBackEveryCoveredRow)
{
    REQUIRE_ROOT();
    enum class Next { kA, kB, kBUnverified }; // B: no "hda1.tgz"
    enum class Boot {
        kOld,                // the files last booted
        kNew,                // the run's patch's
        kNewAndOldArchive,   // the run's patch's, and the old "hda1.tgz"
        kNewAndFirstArchive, // the run's patch's, and A's "hda1.tgz"
        kOldAndFirstArchive, // the files last booted but A's "hda1.tgz": no list fits
    };
    struct Run {
        const char *what;
        Next patch;
        int status;
        Lines lines;    // in the road log with the boot patch's lines
        Lines notLines; // not in it
        bool backupKept; // the first run's backup, unchanged (else none)
        Boot boot;
        std::string cpBefore = ""; // the shell text of a "/bin/cp" stand-in, if any
    };
    struct Case {
        const char *name;
        bool emmcBoot; // else the installation removes "hda1.tgz"
        std::vector<Run> runs;
    };
    const std::string kept = "restore [hda1.tgz]: kept from an earlier run";
    const std::string lacks = "the boot partition lacks [hda1.tgz] kept in " + kBackup;
    const std::string keepLacking =
        "keep " + kBackup + ": it holds boot files the boot partition lacks";
    const Run restoredWithoutArchive = {
        "B, no verification passes", Next::kBUnverified, 21,
        {kKeptByBackup, "failed to verify images, retry 4", kept, "Restoring [hda1.tgz]",
         Failed(21)},
        {"Skip restoring [hda1.tgz]", "fail to rollback flash (restore)"}, false, Boot::kOld};
    // Putting the kept archive back fails: the backup stays for another
    // restore.
    const Run archiveNotRestored = {
        "B, no verification passes, the kept archive cannot be copied back",
        Next::kBUnverified, 21,
        {kept, "Restore [hda1.tgz] fail, remove it from vexoboot",
         "fail to rollback flash (restore)", "keep " + kBackup + " for another restore",
         Failed(21)},
        {}, true, Boot::kOldAndFirstArchive,
        "case \"$*\" in *vexob@ckup/hda1.tgz*) exit 1;; esac\n"};
    const Run completesWithoutArchive = {
        "B, completes", Next::kB, 0, {kFlashFinish, kCongratulations}, {lacks, kNotVerified},
        false, Boot::kNewAndOldArchive};
    const std::vector<Case> cases = {
        {"eMMC boot: B fails its verification", true,
         {restoredWithoutArchive, completesWithoutArchive}},
        {"eMMC boot: B verifies", true,
         {{"B, completes", Next::kB, 0, {kKeptByBackup, lacks, keepLacking, kCongratulations},
           {kNotVerified}, true, Boot::kNewAndFirstArchive},
          {"A, completes", Next::kA, 0, {kKeptByBackup, kCongratulations},
           {lacks, keepLacking, kNotVerified}, false, Boot::kNew}}},
        {"eMMC boot: B verifies, then a B that fails its verification", true,
         {{"B, completes", Next::kB, 0, {keepLacking}, {}, true, Boot::kNewAndFirstArchive},
          restoredWithoutArchive}},
        {"eMMC boot: the kept archive cannot be put back at first", true,
         {archiveNotRestored, restoredWithoutArchive}},
        {"no eMMC boot: B fails its verification", false,
         {restoredWithoutArchive, completesWithoutArchive}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions options;
        options.supportEmmcBoot = c.emmcBoot;
        Appliance a(kUpdaterProgram, options);
        OldArchiveOnBootPartition(a);
        a.Build();
        const std::string firstArchive = a.patch.files.at("hda1.tgz");
        std::string record;
        ASSERT_NO_FATAL_FAILURE(record = InstallWithoutVerifying(a));
        {
            SCOPED_TRACE("A, not verified");
            ExpectLastBootedKept(a, false);
        }
        for (const auto &run : c.runs) {
            SCOPED_TRACE(run.what);
            a.BuildCase([&](PatchOptions &p) {
                if (run.patch != Next::kA) {
                    p.hda1Bytes = 0;
                    p.seed = "B";
                }
            });
            if (run.patch == Next::kBUnverified)
                FailVerification(a.box);
            WrapTool(a.box, "/bin/cp", run.cpBefore);
            auto r = a.Run();
            Lines road = RoadLog(a.box, {"updater_boot_patch.cpp"});
            ExpectRunOutcome(a, r, road, run.status, run.lines, run.notLines, run.backupKept,
                             record);
            bool old = run.boot == Boot::kOld || run.boot == Boot::kOldAndFirstArchive;
            Files boot = old ? a.oldBoot : a.NewBoot();
            if (run.boot == Boot::kNewAndOldArchive)
                boot["hda1.tgz"] = a.oldBoot.at("hda1.tgz");
            if (run.boot == Boot::kNewAndFirstArchive || run.boot == Boot::kOldAndFirstArchive)
                boot["hda1.tgz"] = firstArchive;
            ExpectFiles(a.box.BootPartFiles(), boot);
            if (run.boot != Boot::kOldAndFirstArchive)
                ExpectBootPartVerifies(a.box);
            ExpectLastBootedKept(a, run.status == 0);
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

// A group update on an eMMC-boot model works with "/tmp" as its volume, so
// its backup's name is "/tmp/vexob@ckup", where anyone may plant a link:
// the run that verified removes the link itself, never the record of the
// backup it leads to (here the complete backup another run kept).
TEST(BootBackup, GroupUpdateNeverRemovesThroughALink)
{
    REQUIRE_ROOT();
    SandboxOptions options;
    options.supportEmmcBoot = true;
    Appliance a(kUpdaterProgram, options);
    a.Build();
    std::string record;
    ASSERT_NO_FATAL_FAILURE(record = InstallWithoutVerifying(a));
    Files kept = DirFiles(a.box, kBackup);
    a.box.Symlink(kBackup, "/tmp/vexob@ckup");

    auto r = a.Run({"-g"});
    Lines road = RoadLog(a.box);
    EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(road);
    EXPECT_EQ(road.back(), kCongratulations);
    EXPECT_EQ(a.box.TryReadFile(kRecord).value_or("<none>"), record);
    ExpectFiles(DirFiles(a.box, kBackup), kept);
    EXPECT_FALSE(a.box.Exists("/tmp/vexob@ckup"));
    ExpectReleased(a.box);
}
