// Failures of the full update on the real updater in a simulated appliance:
// every failure class with its exit status, progress line, log lines and
// rollback of the boot partition, the verification passes, the return to
// the saved directory, and the decompression of the system archive when
// the archive or the decompression's temporary name are changed under the
// run.
#include "appliance_checks.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "updater_full_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace testsupport;
using ::testing::Contains;
using ::testing::Not;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
const std::string kUpdDir = kApplianceUpdateDir;
const std::string kSelf = kApplianceProgram;
const std::string kProgress = "/tmp/update.progress";
const std::string kBackup = "/volume1/vexob@ckup";
// The xz tool replaced by a script that does `script` (it never runs the
// real one).
void InstallXz(Sandbox &box, const std::string &script)
{
    box.InstallTool("/usr/bin/xz", script);
}

// The boot partition's node moved aside (so that mounting it fails) and back.
const std::string kHideBootPartition = "mv /dev/vexoboot2 /dev/vexoboot2.away\n";

void HideBootPartition(Sandbox &box)
{
    ASSERT_EQ(box.Shell(kHideBootPartition).status, 0);
}

void RestoreBootPartition(Sandbox &box)
{
    box.Shell("if [ -e /dev/vexoboot2.away ]; then mv /dev/vexoboot2.away /dev/vexoboot2; fi");
}

// A patch whose boot loader for the factory partition is corrupt, and an
// appliance whose factory partition has an older one: the factory
// partition's update fails.
void CorruptFactoryLoader(PatchOptions &p)
{
    p.extraFiles = {{"VexoBootLoader.efi", PatchContent("efi", 3000)},
                    {"GRUB_VER", "GRUB_VERSION=\"3\"\n"}};
    p.corrupt = "VexoBootLoader.efi";
}

void OlderFactoryLoader(Appliance &a)
{
    a.box.WriteDeviceFile("vexoboot1", "GRUB_VER", "GRUB_VERSION=\"2\"\n");
}

// The decompressed archive while it is written.
const std::string kTarTemp = "/volume1/.VexoUpgrade.tar.decompressing";

// Other xz data than the patch's archive: `bytes` bytes of other content,
// compressed as the patch builder compresses, kept at "/tmp/other.xz".
// Returns those xz data.
std::string WriteOtherArchive(Sandbox &box, size_t bytes)
{
    box.WriteFile("/tmp/other", PatchContent("hda1", bytes, "other"));
    auto r = box.Shell("xz -z -c -T1 -0 /tmp/other > /tmp/other.xz");
    if (r.status != 0)
        throw std::runtime_error("xz failed: " + r.err);
    return box.ReadFile("/tmp/other.xz");
}

// Shell text that puts "/tmp/other.xz" over the patch's archive by a
// rename, as unpacking another patch into the directory would. It writes
// nothing on its standard output.
const std::string kReplaceArchive = "cat /tmp/other.xz > " + kUpdDir + "/.hda1.tgz.new\n" +
                                    "mv -f " + kUpdDir + "/.hda1.tgz.new " + kUpdDir +
                                    "/hda1.tgz\n";

// Runs the update with args, which fails with `code` at `stage`: its exit
// status, its last progress line, the road's lines (`road`, then the
// failure line) and the update log's last line. The boot partition's node
// is put back where a case moved it aside.
void RunToFailure(Appliance &a, const std::vector<std::string> &args, int code, char stage,
                  const Lines &road)
{
    StartProgressTap(a.box);
    auto r = a.Run(args);
    EXPECT_EQ(r.status, code) << r.err;
    RestoreBootPartition(a.box);
    Lines progress = TakeProgress(a.box);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::string(1, stage) + ":-" + std::to_string(code));
    ExpectLines(RoadLog(a.box), Concat({road, {Failed(code)}}));
    Lines log = UpdateLog(a.box);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), Failed(code));
}

} // namespace

// Failures that end the run without passing the rollback gate: the boot
// partition keeps what the failed step left (restored at once after a failed
// installation), and so does the volume.
TEST(FullUpdate, FailuresBeforeTheGate)
{
    REQUIRE_ROOT();
    enum class Boot { kOld, kNew };
    struct Case {
        const char *name;
        std::function<void(PatchOptions &)> patch;   // may be empty
        std::function<void(Appliance &)> setup;      // may be empty
        std::vector<std::string> args;
        int code;
        char stage;
        Lines log; // the road's lines before the failure line
        Boot boot;
        bool backup; // the boot backup of the run is left on the volume
    };
    const Lines flashStarted(kFlashStart.begin(), kFlashStart.begin() + 3);
    std::vector<Case> cases = {
        {"patch not newer than the system",
         [](PatchOptions &p) { p.version["buildnumber"] = "7321"; }, {}, {}, 10, 'A',
         {"~fail to analyze, error = 10, .*"}, Boot::kOld, false},
        {"cluster refuses (2)", {}, [](Appliance &a) { EnableCluster(a.box, 2); }, {}, 56, 'A',
         {"fail to analyze ccc, error = 56"}, Boot::kOld, false},
        {"cluster refuses (3)", {}, [](Appliance &a) { EnableCluster(a.box, 3); }, {}, 58, 'A',
         {"fail to analyze ccc, error = 58"}, Boot::kOld, false},
        {"cluster preparation fails", {}, [](Appliance &a) { EnableCluster(a.box, 9); }, {}, 57,
         'A', {"fail to analyze ccc, error = 57"}, Boot::kOld, false},
        {"old tool archives cannot be removed", {},
         [](Appliance &a) { HideBootPartition(a.box); }, {}, 21, 'A',
         {"==== Start flash update ====", "This is X86 platform"}, Boot::kOld, false},
        {"boot-loader script killed", {},
         [](Appliance &a) {
             // The shell that runs it is killed (the one system() started).
             a.box.WriteFile(kUpdDir + "/uboot_do_upd.sh",
                             "if [ \"$(cat /proc/$PPID/comm)\" = sh ]; then kill -9 $PPID;\n"
                             "else kill -9 $$; fi\n");
         },
         {},
         19, 'P',
         Concat({flashStarted,
                 {"VEXORedBootUpdCheckAndApply(N):Execute /bin/sh 'uboot_do_upd.sh' Error",
                  "fail to check if the uboot update is needed"}}),
         Boot::kOld, false},
        {"boot partition cannot be mounted", {},
         [](Appliance &a) {
             a.box.WriteFile(kUpdDir + "/uboot_do_upd.sh", kHideBootPartition);
         },
         {}, 21, 'P', Concat({flashStarted, {"fail to unlock boot partition"}}), Boot::kOld,
         false},
        {"required boot file missing", [](PatchOptions &p) { p.rdGzBytes = 0; }, {}, {}, 19,
         'P', Concat({kFlashStart, {"fail to initialize patch info"}}), Boot::kOld, false},
        {"boot files cannot be backed up", {},
         [](Appliance &a) { a.box.WriteFile(kBackup, "in the way"); }, {}, 15, 'P',
         Concat({kFlashStart, {"failed to backup images"}}), Boot::kOld, false},
        // Restored at once from the backup, which stays.
        {"boot files cannot be installed", [](PatchOptions &p) { p.unlisted = {"rd.gz"}; }, {},
         {}, 16, 'P', Concat({kFlashStart, {"failed to install images"}}), Boot::kOld, true},
        // A group update has no backup: what was installed stays.
        {"group update, boot files cannot be installed",
         [](PatchOptions &p) { p.unlisted = {"rd.gz"}; }, {}, {"-g"}, 16, 'P',
         Concat({kFlashStart, {"failed to install images"}}), Boot::kNew, false},
        {"group update, verification fails", [](PatchOptions &p) { p.corrupt = "zImage"; }, {},
         {"-g"}, 21, 'P', Concat({kFlashStart, {"failed to verify images, retry 0"}}),
         Boot::kNew, false},
        // A group update's failed factory verification ends at once.
        {"group update, factory partition fails", CorruptFactoryLoader, OlderFactoryLoader, {"-g"},
         21, 'P', kFlashStart, Boot::kNew, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.BuildCase(c.patch, c.setup);
        ASSERT_NO_FATAL_FAILURE(RunToFailure(a, c.args, c.code, c.stage, c.log));
        EXPECT_THAT(a.box.SyslogLines(),
                    Contains(::testing::MatchesRegex(
                        R"(updater_reason\.cpp:[0-9]+ No need to reset reason for v\.7321 )")));
        Files boot = a.box.BootPartFiles();
        if (c.boot == Boot::kOld) {
            ExpectFiles(boot, a.oldBoot);
        } else {
            EXPECT_TRUE(boot["zImage"] == a.patch.files.at("zImage"));
        }
        if (c.backup) {
            ExpectFiles(BackupDirFiles(a.box, kBackup), a.oldBoot);
        } else if (c.code == 15) {
            EXPECT_EQ(a.box.ReadFile(kBackup), "in the way");
        } else {
            EXPECT_FALSE(a.box.Exists(kBackup));
        }
        EXPECT_THAT(a.box.ListDir("/volume1"), Not(Contains("VexoUpgrade.tar")));
        ExpectReleased(a.box);
    }
}

// Failures that pass the rollback gate: the boot partition is restored from
// the backup and the staged results removed, unless the run is a group
// update or its flash step did not run; the backup goes, unless the rollback
// could not put it back.
TEST(FullUpdate, RollbackAfterLateFailures)
{
    REQUIRE_ROOT();
    enum class Boot { kOld, kNew, kOldButZImage };
    struct Case {
        const char *name;
        std::function<void(PatchOptions &)> patch;   // may be empty
        std::function<void(Appliance &)> setup;      // may be empty
        std::vector<std::string> args;
        int code;
        char stage;
        Lines log; // the road's lines after the flash step's start
        Boot boot;
        bool backupKept;
        int verifyPauses = 1;
        // A staged result of an earlier run stays: no rollback removed it.
        bool stagedKept = false;
    };
    // xz reads the checked archive on its standard input and writes the
    // temporary file on its standard output, both opened by the updater.
    const std::string xzFail = "UPDTExecute(/usr/bin/xz -cd) fail.";
    const Lines archiveFailed = {"Fail to move/extract hda1 and packages!!"};
    // Every case stages on a volume that holds an archive of an earlier run:
    // the archive step removes it before it stages this patch's.
    const std::string earlier = "remove /volume1/VexoUpgrade.tar.gz: left by an earlier run";
    const Lines decompress = {kFlashFinish, kMigrated, earlier,
                              "Decompress hda1.tgz to VexoUpgrade.tar"};
    auto bios = [](PatchOptions &p) {
        p.extraFiles = {{"bios.ROM", PatchContent("bios", 4096)},
                        {"platform.ini", "[platform]\n"},
                        {"isfl_drv_x64.ko", "isfl"},
                        {"lfdd_drv.ko", "lfdd"},
                        {"H2OFFT-Lx64", "#!/bin/sh\nexit 1\n"}};
    };
    // The flash tool runs (with its modules installed) and fails.
    auto biosTool = [](Appliance &a) {
        a.box.Mkdir("/lib/modules");
        a.box.Shell("chmod 755 " + kUpdDir + "/H2OFFT-Lx64");
    };
    std::vector<Case> cases = {
        {"fifth verification fails", [](PatchOptions &p) { p.corrupt = "zImage"; }, {}, {}, 21,
         'P',
         {"failed to verify images, retry 0", "failed to verify images, retry 1",
          "failed to verify images, retry 2", "failed to verify images, retry 3",
          "failed to verify images, retry 4"},
         Boot::kOld, false, 5},
        {"factory partition fails", CorruptFactoryLoader, OlderFactoryLoader, {}, 21, 'P',
         {"fail to upgrade factory partition"}, Boot::kOld, false},
        {"BIOS update fails", bios, biosTool, {}, 21, 'P', {"fail to upgrade BIOS"}, Boot::kOld,
         false},
        // The small update's flag is cleared at the gate: it rolls back too.
        {"BIOS update fails in a small update", bios, biosTool, {"-r", "/volume1"}, 21, 'P',
         {"fail to upgrade BIOS"}, Boot::kOld, false, 0},
        // A group update never rolls back.
        {"special factory copy fails in a group update",
         [](PatchOptions &p) { p.extraFiles = {{".update_vexoboot1", ""}}; }, {}, {"-g"}, 21, 'P',
         {"Failed to update grub.conf on vexoboot1",
          "failed to specially update factory partition, retry 0",
          "Failed to update grub.conf on vexoboot1",
          "failed to specially update factory partition, retry 1",
          "Failed to update grub.conf on vexoboot1",
          "failed to specially update factory partition, retry 2",
          "Failed to update grub.conf on vexoboot1",
          "failed to specially update factory partition, retry 3",
          "Failed to update grub.conf on vexoboot1",
          "failed to specially update factory partition, retry 4",
          "fail to specially upgrade factory partition"},
         Boot::kNew, false, 1, true},
        {"BIOS update fails in a group update", bios, biosTool, {"-g"}, 21, 'P',
         {"fail to upgrade BIOS"}, Boot::kNew, false, 1, true},
        {"system-migration copy fails on a dual-head model",
         [](PatchOptions &p) { p.unlisted = {"VERSION"}; },
         [](Appliance &a) { a.box.WriteFile("/tmp/.dualhead", ""); }, {}, 61, 'C',
         {kFlashFinish, "failed to get checksum, file(VERSION), Error[1]",
          "fail to back up image to /tmpRoot/.vexo/patch", "Failed to backup image"},
         Boot::kOld, false},
        {"decompression fails", {}, [](Appliance &a) { InstallXz(a.box, "exit 1\n"); }, {"-x"},
         26, 'C', Concat({decompress, {xzFail}, archiveFailed}), Boot::kOld, false},
        {"decompression killed", {},
         [](Appliance &a) {
             // The decompressing child of the updater is killed.
             InstallXz(a.box, "p=$PPID\n"
                              "while [ \"$(cat /proc/$p/comm)\" != updater ]; do\n"
                              "  p=$(awk '{print $4}' /proc/$p/stat)\n"
                              "done\n"
                              "kill -9 $p\nsleep 1\n");
         },
         {"-x"}, 26, 'C',
         Concat({decompress, {"decompression ended by signal 9"}, archiveFailed}), Boot::kOld,
         false},
        // The decompressed archive takes its name only from a regular file
        // at its temporary name, never through a link placed there.
        {"the decompressed archive cannot take its name", {},
         [](Appliance &a) {
             InstallXz(a.box, "t=/volume1/.VexoUpgrade.tar.decompressing\n"
                              "rm -f $t && ln -s /etc/passwd $t\n");
         },
         {"-x"}, 26, 'C',
         Concat({decompress,
                 {"Failed to put /volume1/.VexoUpgrade.tar.decompressing in place as "
                  "/volume1/VexoUpgrade.tar [Too many levels of symbolic links]"},
                 archiveFailed}),
         Boot::kOld, false},
        {"archive cannot be moved", {},
         [](Appliance &a) {
             a.box.SetFreeBytes("/volume1", 8 * kMiB);
             a.box.InstallTool("/bin/mv", "exit 1\n");
         },
         {}, 26, 'C',
         Concat({{kFlashFinish, kMigrated, earlier, "~Require 10297 KB > free space \\d+ KB",
                  "Move hda1.tgz to VexoUpgrade.tar.gz",
                  "UPDTExecute(/bin/mv -f -- '/volume1/upd@te/hda1.tgz' "
                  "'/volume1/VexoUpgrade.tar.gz') fail."},
                 archiveFailed}),
         Boot::kOld, false},
        {"archive list cannot be written", {},
         [](Appliance &a) { a.box.Mkdir("/volume1/checksum.vexo"); }, {}, 26, 'C',
         Concat({decompress,
                 {"Failed to open file /volume1/checksum.vexo",
                  "Failed to write checksum of /volume1/VexoUpgrade.tar under /volume1"},
                 archiveFailed}),
         Boot::kOld, false},
        {"archive checksum tool fails", {},
         [](Appliance &a) {
             WrapTool(a.box, "/usr/bin/cksum", "case \"$4\" in VexoUpgrade*) exit 1;; esac\n");
         },
         {}, 26, 'C',
         Concat({decompress,
                 {"cksum of VexoUpgrade.tar failed [256]",
                  "Failed to write checksum of /volume1/VexoUpgrade.tar under /volume1"},
                 archiveFailed}),
         Boot::kOld, false},
        // The flash step did not run: nothing to roll back, but the backup of
        // an earlier run goes.
        {"archive fails without a flash step",
         [](PatchOptions &p) { p.extraFiles = {{"noflashupdate", ""}}; },
         [](Appliance &a) {
             InstallXz(a.box, "exit 1\n");
             a.box.WriteFile(kBackup + "/zImage", "from an earlier run");
         },
         {"-x"}, 26, 'C',
         Concat({{"==== Skip flash update ====", kMigrated, earlier,
                  "Decompress hda1.tgz to VexoUpgrade.tar", xzFail},
                 archiveFailed}),
         Boot::kOld, false, 0},
        // The rollback cannot mount the boot partition: nothing is restored
        // and the backup stays.
        {"rollback cannot mount", {},
         [](Appliance &a) { InstallXz(a.box, kHideBootPartition + "exit 1\n"); }, {"-x"}, 26,
         'C',
         Concat({decompress, {xzFail}, archiveFailed, {"fail to rollback flash (mount)"}}),
         Boot::kNew, true},
        // A file that cannot be restored: the backup is all that is left.
        {"restore fails", {},
         [](Appliance &a) {
             InstallXz(a.box, "rm -f " + kBackup + "/zImage\nmkdir " + kBackup +
                                  "/zImage\nexit 1\n");
         },
         {"-x"}, 26, 'C',
         Concat({decompress, {xzFail},
                 archiveFailed,
                 {"fail to rollback flash (restore)",
                  "keep /volume1/vexob@ckup for another restore"}}),
         Boot::kOldButZImage, true},
        // Nothing restored, nothing removed: the staged results of an
        // earlier run stay with the backup.
        {"rollback cannot mount after a BIOS failure", bios,
         [](Appliance &a) {
             a.box.Mkdir("/lib/modules");
             a.box.WriteFile(kUpdDir + "/H2OFFT-Lx64",
                             "#!/bin/sh\n" + kHideBootPartition + "exit 1\n", 0755);
         },
         {}, 21, 'P', {"fail to upgrade BIOS", "fail to rollback flash (mount)"}, Boot::kNew, true,
         1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.BuildCase(c.patch, c.setup);
        // What an earlier run of this patch staged: a copy of its archive
        // (a failed run leaves what holds other bytes: another update's).
        a.box.WriteFile("/volume1/VexoUpgrade.tar.gz", a.patch.files.at("hda1.tgz"));
        Lines start = c.log.empty() || c.log[0] != "==== Skip flash update ====" ? kFlashStart
                                                                                  : Lines{};
        ASSERT_NO_FATAL_FAILURE(RunToFailure(a, c.args, c.code, c.stage, Concat({start, c.log})));
        EXPECT_EQ(Count(a.box.Sleeps(), "sleep 5"), c.verifyPauses);
        // The road logs at error priority, the special copy's retries at
        // information priority.
        for (const auto &rec : a.box.SyslogRecords()) {
            if (rec.text.rfind("updater_full_update.cpp:", 0) != 0)
                continue;
            bool retry = rec.text.find("failed to specially update factory partition, retry") !=
                         std::string::npos;
            EXPECT_EQ(rec.priority, retry ? LOG_INFO : LOG_ERR) << rec.text;
        }

        Files boot = a.box.BootPartFiles();
        if (c.boot == Boot::kOld) {
            ExpectFiles(boot, a.oldBoot);
        } else if (c.boot == Boot::kOldButZImage) {
            Files want = a.oldBoot;
            want["zImage"] = a.patch.files.at("zImage");
            ExpectFiles(boot, want);
        } else {
            EXPECT_TRUE(boot["zImage"] == a.patch.files.at("zImage"));
        }
        EXPECT_EQ(a.box.Exists(kBackup), c.backupKept);
        if (c.backupKept && c.boot == Boot::kNew)
            ExpectFiles(BackupDirFiles(a.box, kBackup), a.oldBoot);
        // Nothing staged stays on the volume, unless nothing removed it.
        for (const char *staged : {"VexoUpgrade.tar", "VexoUpgradePackages",
                                   "VexoUpgradeIndexdb.txz", "VexoUpgradeVexohdpackImg.txz"})
            EXPECT_FALSE(a.box.Exists("/volume1/" + std::string(staged))) << staged;
        EXPECT_EQ(a.box.Exists("/volume1/VexoUpgrade.tar.gz"), c.stagedKept);
        // What was moved went back, and the record of the move with it.
        EXPECT_FALSE(a.box.Exists("/volume1/.VexoUpgrade.moved"));
        ExpectReleased(a.box);
    }
}

// The decompression reads the archive that the run checked, from the
// descriptor the run opened, and writes a file that the run created afresh
// under the temporary name: other xz data put over the patch's archive once
// xz has started change nothing of what is staged, and a link placed at the
// temporary name while the run checks the archive is never written through
// (nor is its target made). A link left there before the run goes at its
// start. The run completes with the patch's own system staged.
TEST(FullUpdate, DecompressesTheCheckedArchiveIntoAFileOfItsOwn)
{
    REQUIRE_ROOT();
    const std::string victim = "/etc/victim";
    const std::string victimText = "root's own file\n";
    const std::string missing = "/etc/made-through-a-link";
    // The checksum tool places a link to `target` at the temporary name
    // whenever it is asked for the patch's archive, and notes it.
    auto linkAtCheck = [](const std::string &target) {
        return [target](Appliance &a) {
            WrapTool(a.box, "/usr/bin/cksum",
                     "if [ \"$4\" = " + kUpdDir + "/hda1.tgz ]; then\n  ln -sfn " + target + " " +
                         kTarTemp + " && echo planted >> /tmp/planted\nfi\n");
        };
    };
    auto replaceAsXzStarts = [](Appliance &a) { WrapTool(a.box, "/usr/bin/xz", kReplaceArchive); };
    enum class Other { kNone, kSameSize, kOtherSize };
    struct Case {
        const char *name;
        Other other; // the xz data put over the patch's archive
        std::function<void(Appliance &)> setup;
        Lines start; // the road's lines before the flash step
        bool planted; // a link was placed during the run
        bool noStdio = false; // started with its standard descriptors closed
    } cases[] = {
        {"archive replaced as xz starts, same size", Other::kSameSize, replaceAsXzStarts, {},
         false},
        {"archive replaced as xz starts, another size", Other::kOtherSize, replaceAsXzStarts, {},
         false},
        {"link to a file of root's placed during the check", Other::kNone, linkAtCheck(victim), {},
         true},
        {"link to a missing name placed during the check", Other::kNone, linkAtCheck(missing), {},
         true},
        {"link left before the run", Other::kNone,
         [victim](Appliance &a) { a.box.Symlink(victim, kTarTemp); },
         {"remove " + kTarTemp + ": left by an interrupted decompression"}, false},
        {"started with its standard descriptors closed", Other::kNone, [](Appliance &) {}, {},
         false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.Build();
        a.box.WriteFile(victim, victimText, 0600);
        std::string other;
        if (c.other != Other::kNone) {
            other = WriteOtherArchive(a.box, c.other == Other::kSameSize ? 48 << 10 : 20 << 10);
            ASSERT_EQ(other.size() == a.patch.files.at("hda1.tgz").size(),
                      c.other == Other::kSameSize);
        }
        c.setup(a);
        StartProgressTap(a.box);
        if (c.noStdio)
            a.program = "/bin/sh";
        auto r = c.noStdio ? a.Run({"-c", "exec " + kSelf + " <&- >&- 2>&-"}) : a.Run();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(WithoutShares(TakeProgress(a.box)),
                    ::testing::ElementsAreArray(
                        Concat({kFlashProgress, {"C:0", "C:70", "C:100", "R:0", "R:0"}})));
        ExpectLines(RoadLog(a.box),
                    Concat({c.start, kFlashStart,
                            {kFlashFinish, kMigrated, "Decompress hda1.tgz to VexoUpgrade.tar",
                             "checksum of /volume1/VexoUpgrade.tar is written", kPostFinish,
                             kCongratulations}}));
        EXPECT_EQ(a.box.TryReadFile("/tmp/planted").has_value(), c.planted);
        // Nothing went through a link.
        EXPECT_TRUE(a.box.TryReadFile(victim) == victimText) << "written through the link";
        EXPECT_TRUE(!a.box.Exists(victim) || S_ISREG(a.box.Stat(victim, false).st_mode));
        EXPECT_FALSE(a.box.Exists(missing));

        // The patch's own system, from the bytes that were checked, in a
        // regular file with its line.
        const auto tar = a.box.TryReadFile("/volume1/VexoUpgrade.tar");
        EXPECT_TRUE(tar == PatchContent("hda1", 48 << 10));
        EXPECT_TRUE(!tar || S_ISREG(a.box.Stat("/volume1/VexoUpgrade.tar", false).st_mode));
        auto sum = a.box.Shell("cd /volume1 && /usr/bin/cksum -o 3 VexoUpgrade.tar");
        EXPECT_EQ(sum.status, 0) << sum.err;
        const std::string line = sum.out.empty() ? "?" : sum.out.substr(0, sum.out.size() - 1);
        EXPECT_EQ(a.box.TryReadFile("/volume1/checksum.vexo").value_or("").rfind(line + " ", 0),
                  0u)
            << sum.out;
        EXPECT_THAT(a.box.ListDir("/volume1"), Not(Contains(".VexoUpgrade.tar.decompressing")));
        // The replaced archive stays in the update directory as it was put.
        EXPECT_TRUE(a.box.TryReadFile(kUpdDir + "/hda1.tgz") ==
                    (c.other == Other::kNone ? a.patch.files.at("hda1.tgz") : other));
        ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
        ExpectReleased(a.box);
    }
}

// The archive step fails, and the boot partition is rolled back: the
// patch's archive was put over by other xz data after the run checked it
// (during the system-migration copy, before the moves are recorded; or
// once they are, as the run removes what an earlier run staged), or
// written over in place as xz starts (xz read other bytes than were
// checked), or a directory stands at the temporary name, which the run
// cannot make afresh. Nothing is staged, no list written.
TEST(FullUpdate, DecompressionOfOtherBytesRefused)
{
    REQUIRE_ROOT();
    const std::string notThePatchs = kUpdDir + "/hda1.tgz is not the hda1.tgz that the patch in " +
                                     kUpdDir + " lists: the patch must be unpacked again";
    const std::string decompress = "Decompress hda1.tgz to VexoUpgrade.tar";
    const std::string earlier = "remove /volume1/VexoUpgradePackages: left by an earlier run";
    const std::string archiveFailed = "Fail to move/extract hda1 and packages!!";
    // The last copy of the system-migration copy.
    auto atMigrationCopy = [](Appliance &a) {
        WrapTool(a.box, "/bin/cp",
                 "case \"$*\" in */tmpRoot/.vexo/patch/checksum.vexo*)\n" + kReplaceArchive +
                     ";;\nesac\n");
    };
    // Packages that an earlier run staged, removed once the moves are
    // recorded.
    auto atEarlierPackages = [](Appliance &a) {
        a.box.WriteFile("/volume1/VexoUpgradePackages/old.spk", "from an earlier run");
        WrapTool(a.box, "/bin/rm",
                 "case \"$*\" in */volume1/VexoUpgradePackages*)\n" + kReplaceArchive +
                     ";;\nesac\n");
    };
    struct Case {
        const char *name;
        size_t otherBytes; // other content put over the archive, as xz data (0: none)
        std::function<void(Appliance &)> setup;
        Lines road; // after the flash step's last line
        bool tempDir = false; // a directory stays at the temporary name
    } cases[] = {
        {"replaced during the system-migration copy", 48 << 10, atMigrationCopy,
         {kMigrated, notThePatchs, archiveFailed}},
        {"replaced as an earlier run's packages go, same size", 48 << 10, atEarlierPackages,
         {kMigrated, earlier, decompress, notThePatchs, archiveFailed}},
        {"replaced as an earlier run's packages go, another size", 20 << 10, atEarlierPackages,
         {kMigrated, earlier, decompress, notThePatchs, archiveFailed}},
        {"written over in place as xz starts, same size", 48 << 10,
         [](Appliance &a) {
             WrapTool(a.box, "/usr/bin/xz", "cat /tmp/other.xz > " + kUpdDir + "/hda1.tgz\n");
         },
         {kMigrated, decompress, notThePatchs, archiveFailed}},
        {"written over in place as xz starts, another size", 20 << 10,
         [](Appliance &a) {
             WrapTool(a.box, "/usr/bin/xz", "cat /tmp/other.xz > " + kUpdDir + "/hda1.tgz\n");
         },
         {kMigrated, decompress, notThePatchs, archiveFailed}},
        {"a directory at the temporary name", 0,
         [](Appliance &a) { a.box.WriteFile(kTarTemp + "/part", "not the run's"); },
         {kMigrated, decompress, "Failed to remove " + kTarTemp + " [Is a directory]",
          archiveFailed},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.Build();
        std::string other;
        if (c.otherBytes > 0) {
            other = WriteOtherArchive(a.box, c.otherBytes);
            ASSERT_EQ(other.size() == a.patch.files.at("hda1.tgz").size(),
                      c.otherBytes == 48 << 10);
        }
        c.setup(a);
        ASSERT_NO_FATAL_FAILURE(
            RunToFailure(a, {}, 26, 'C', Concat({kFlashStart, {kFlashFinish}, c.road})));

        ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
        EXPECT_FALSE(a.box.Exists(kBackup));
        for (const char *staged :
             {"VexoUpgrade.tar", "checksum.vexo", "VexoUpgrade.tar.gz", "VexoUpgradePackages",
              "VexoUpgradeIndexdb.txz", "VexoUpgradeVexohdpackImg.txz", ".VexoUpgrade.moved"})
            EXPECT_THAT(a.box.ListDir("/volume1"), Not(Contains(staged)));
        if (c.tempDir) {
            EXPECT_EQ(a.box.TryReadFile(kTarTemp + "/part"), "not the run's");
        } else {
            EXPECT_THAT(a.box.ListDir("/volume1"), Not(Contains(".VexoUpgrade.tar.decompressing")));
        }
        // The patch stays in its directory, with the archive as it was put.
        for (const auto &[name, content] : a.patch.files) {
            EXPECT_TRUE(a.box.TryReadFile(kUpdDir + "/" + name) ==
                        (name == "hda1.tgz" && !other.empty() ? other : content))
                << name;
        }
        ExpectReleased(a.box);
    }
}

// Passes that fail to verify install again; a later pass that verifies lets
// the update go on.
TEST(FullUpdate, VerificationPassesOnTheFourthTry)
{
    REQUIRE_ROOT();
    Appliance a(kUpdaterProgram);
    a.Build();
    // The checksum tool gives a wrong answer for the installed kernel the
    // first three times.
    WrapTool(a.box, "/usr/bin/cksum",
             "if [ \"$4\" = /tmp/bootmnt/zImage ]; then\n"
             "  n=$(cat /tmp/zimage.checks 2>/dev/null || echo 0)\n"
             "  echo $((n + 1)) > /tmp/zimage.checks\n"
             "  if [ $n -lt 3 ]; then echo '1 1 zImage'; exit 0; fi\n"
             "fi\n");
    StartProgressTap(a.box);
    auto r = a.Run();
    EXPECT_EQ(r.status, 0) << r.err;
    Lines progress = WithoutShares(TakeProgress(a.box));
    EXPECT_THAT(progress, ::testing::ElementsAreArray(Concat(
                              {{"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:60", "P:60",
                                "P:60", "P:70", "P:80", "P:100"},
                               {"C:0", "C:70", "C:100", "R:0", "R:0"}})));
    EXPECT_EQ(Count(a.box.Sleeps(), "sleep 5"), 4);
    Lines log = RoadLog(a.box);
    EXPECT_EQ(Count(log, "failed to verify images, retry 2"), 1);
    EXPECT_EQ(Count(log, "failed to verify images, retry 3"), 0);
    ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
    EXPECT_FALSE(a.box.Exists(kBackup));
}

// A program without the right to override permissions: the working
// directory of the start cannot be opened (1), or the saved directory can no
// longer be entered at the end (2).
TEST(FullUpdate, SavedDirectory)
{
    REQUIRE_ROOT();
    const std::string limited = "exec setpriv --bounding-set -dac_override,-dac_read_search ";
    {
        Appliance a(kUpdaterProgram);
        a.Build();
        a.box.Mkdir("/volume1/start", 0);
        auto r = a.box.Shell("cd /volume1/start && " + limited + kSelf);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(a.box.ReadFile(kProgress), "A:-1:      ");
        ExpectLines(RoadLog(a.box),
                    {"fail to open current directory. errno=13, Permission denied", Failed(1)});
        ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
    }
    {
        // The database service script of an old build locks the start
        // directory while the update is near its end.
        SandboxOptions o;
        o.version["buildnumber"] = "5000";
        Appliance a(kUpdaterProgram, o);
        PatchOptions p = FullPatch();
        p.extraFiles = {{"noflashupdate", ""}};
        a.Build(p);
        a.box.Mkdir("/volume1/start");
        a.box.InstallTool("/usr/vexo/etc.defaults/rc.sysv/S20pgsql.sh",
                          "chmod 0 /volume1/start\n");
        a.box.InstallTool("/usr/bin/pg_dumpall", "exit 0\n");
        a.box.ClearSyslog();
        auto r = a.box.Shell("cd /volume1/start && " + limited + kSelf + " -g");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(a.box.ReadFile(kProgress), "R:-2:" + std::string(7, ' '));
        ExpectLines(RoadLog(a.box), {"==== Skip flash update ====", kPostFinish, kCongratulations,
                                     Failed(2)});
        EXPECT_EQ(UpdateLog(a.box), (Lines{"Start of the update...", kCongratulations, Failed(2)}));
    }
}

// The road run by a function of the test's own process: every descriptor it
// opened is closed again and no memory is left behind, on success and on
// each way out of a failure (leaks fail the run under the sanitizers).
TEST(FullUpdate, ReleasesWhatItHolds)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::function<void(PatchOptions &)> patch; // may be empty
        std::function<void(Appliance &)> setup;    // may be empty
        int code;
    } cases[] = {
        {"success", {}, {}, 0},
        {"return and end", [](PatchOptions &p) { p.version["buildnumber"] = "7000"; }, {}, 10},
        {"restored at once", [](PatchOptions &p) { p.unlisted = {"rd.gz"}; }, {}, 16},
        {"rollback gate", {}, [](Appliance &a) { InstallXz(a.box, "exit 1\n"); }, 26},
        {"rollback cannot mount", {},
         [](Appliance &a) { InstallXz(a.box, kHideBootPartition + "exit 1\n"); }, 26},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.BuildCase(c.patch, c.setup);
        int rc = a.box.RunFunction([&] {
            closelog();
            const int fds = CountOpenFds();
            UPDT_FULL_UPDATE run = {};
            run.programPath = kSelf.c_str();
            run.alwaysDecompress = 1;
            int code = UPDTFullUpdate(&run);
            closelog();
            const int after = CountOpenFds();
            if (code != c.code || after != fds) {
                fprintf(stderr, "code %d (want %d), descriptors %d before, %d after\n", code,
                        c.code, fds, after);
                return 1;
            }
            return 0;
        });
        EXPECT_EQ(rc, 0);
        RestoreBootPartition(a.box);
        ExpectReleased(a.box);
    }
}
