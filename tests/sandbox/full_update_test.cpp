// The full update of the real updater on a simulated appliance: the whole
// road to the success end and its variants (-s, -x, the choice between
// decompressing and moving the system archive, small and group updates, the
// update directory), and the database dump of old builds. Failures and the
// rollback: full_update_failure_test.
#include "appliance_checks.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "updater_post_action.h"
#include "vexo/cksum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace testsupport;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
const std::string kUpdDir = kApplianceUpdateDir;
const std::string kProgress = "/tmp/update.progress";
const std::string kMessage = "/tmp/update.message";
const std::string kBackup = "/volume1/vexob@ckup";

// The progress file's content for a final line written over "C:100".
std::string FinalProgress(char stage)
{
    return std::string(1, stage) + ":0:      " + "  ";
}

} // namespace

// A full update from start to end: the new boot files verified on the boot
// partition, the patch copied to the system partition for migration, the
// system archive with its checksum line and the packages on the volume, the
// boot backup gone, the final line written twice.
TEST(FullUpdate, ReplacesTheBootFilesAndStagesTheSystem)
{
    REQUIRE_ROOT();
    Appliance a(kUpdaterProgram);
    const Patch &patch = a.Build();
    StartProgressTap(a.box);

    auto r = a.Run();
    EXPECT_EQ(r.status, 0) << r.err;

    // Progress: the flash step, the post-action with the decompression
    // shares, and the final line written twice.
    EXPECT_THAT(WithoutShares(TakeProgress(a.box)),
                ::testing::ElementsAreArray(Concat(
                    {kFlashProgress, {"C:0", "C:70", "C:100", "R:0", "R:0"}})));
    EXPECT_EQ(UpdateLog(a.box),
              (Lines{"Start of the update...",
                     "Upgrade from version 6.2.1.7321 to version 6.2.2.7400", kCongratulations}));
    ExpectLines(RoadLog(a.box),
                Concat({kFlashStart,
                        {kFlashFinish, kMigrated, "Decompress hda1.tgz to VexoUpgrade.tar",
                         "checksum of /volume1/VexoUpgrade.tar is written", kPostFinish,
                         kCongratulations}}));

    // The boot partition holds the new files, listed; one verification,
    // after one 5-second pause.
    ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
    EXPECT_THAT(a.box.Sleeps(), Contains("sleep 5"));
    EXPECT_EQ(Count(a.box.Sleeps(), "sleep 5"), 1);

    // The volume: the archive with its one-line list, the packages, the
    // index database and the hdpack image; no boot backup.
    EXPECT_THAT(a.box.ListDir("/volume1"),
                ElementsAre("VexoUpgrade.tar", "VexoUpgradeIndexdb.txz", "VexoUpgradePackages",
                            "VexoUpgradeVexohdpackImg.txz", "checksum.vexo", "lost+found",
                            "upd@te"));
    EXPECT_TRUE(a.box.ReadFile("/volume1/VexoUpgrade.tar") == PatchContent("hda1", 48 << 10));
    std::string line = a.box.ReadFile("/volume1/checksum.vexo");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d+ 49152 VexoUpgrade\.tar \d+ \d+\n)")))
        << line;
    EXPECT_EQ(a.box.RunFunction([] { return VEXOCksumVerify("/volume1") == 0 ? 0 : 1; }), 0);
    EXPECT_THAT(a.box.ListDir("/volume1/VexoUpgradePackages"), ElementsAre("pkg0.spk", "pkg1.spk"));
    EXPECT_TRUE(a.box.ReadFile("/volume1/VexoUpgradeIndexdb.txz") == patch.files.at("indexdb.txz"));
    EXPECT_TRUE(a.box.ReadFile("/volume1/VexoUpgradeVexohdpackImg.txz") ==
                patch.files.at("vexohdpack_img.txz"));
    // Decompressed, the patch's archive stays; the rest was moved.
    EXPECT_THAT(a.box.ListDir(kUpdDir),
                ElementsAre("VERSION", "checksum.vexo", "grub_cksum.vexo", "hda1.tgz", "rd.gz",
                            "updater", "zImage"));

    // The migration copy on the system partition: the patch's files but the
    // archives and the list, with their lines of the patch's list; it is a
    // valid recover patch.
    Files copy;
    for (const auto &[name, content] : patch.files) {
        if (name == "hda1.tgz" || name == "indexdb.txz" || name == "vexohdpack_img.txz" ||
            name == "checksum.vexo")
            continue;
        copy[".vexo/patch/" + name] = content;
    }
    Files onDisk = a.box.DeviceFiles("md0");
    std::string list = onDisk[".vexo/patch/checksum.vexo"];
    onDisk.erase(".vexo/patch/checksum.vexo");
    copy[".vexo/"] = "";
    copy[".vexo/patch/"] = "";
    ExpectFiles(onDisk, copy);
    for (const char *name : {"VERSION", "grub_cksum.vexo", "rd.gz", "zImage"})
        EXPECT_THAT(list, HasSubstr(patch.Line(name))) << name;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 4);
    auto check = a.box.Shell("mkdir -p /mnt/sys && mount /dev/md0 /mnt/sys && " +
                             std::string(kUpdaterProgram) +
                             " -a /mnt/sys; rc=$?; umount /mnt/sys; exit $rc");
    EXPECT_EQ(check.status, 0) << check.err;

    ExpectReleased(a.box);
    // The reasons of a failed update are not touched.
    EXPECT_THAT(a.box.SyslogLines(), Not(Contains(HasSubstr("reset reason"))));
}

// The final line, the choice between decompressing and moving the archive,
// and the steps that do not stop the update.
TEST(FullUpdate, Variants)
{
    REQUIRE_ROOT();
    const std::string tar = "/volume1/VexoUpgrade.tar";
    const std::string gz = "/volume1/VexoUpgrade.tar.gz";
    const std::string moved = "Move hda1.tgz to VexoUpgrade.tar.gz";
    const std::string gzWritten = "checksum of /volume1/VexoUpgrade.tar.gz is written";
    const std::string tarWritten = "checksum of /volume1/VexoUpgrade.tar is written";
    const std::string decompress = "Decompress hda1.tgz to VexoUpgrade.tar";
    const std::string require = "~Require 10297 KB > free space \\d+ KB";
    const Lines scriptRan(kFlashStart.begin(), kFlashStart.begin() + 3);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::function<void(PatchOptions &)> patch; // may be empty
        std::function<void(Appliance &)> setup;    // after the patch; may be empty
        uint64_t volumeFree;                       // 0: as the sandbox leaves it
        bool decompressed;                         // else moved (or no archive)
        Lines after;                               // after the flash step, to the end
        char finish = 'R';
        Lines before = kFlashStart;                // to the end of the flash step
    };
    std::vector<Case> cases = {
        {"-s", {"-s"}, {}, {}, 0, true, {kMigrated, decompress, tarWritten}, 'S'},
        {"too little room: moved", {}, {}, {}, 8 * kMiB, false,
         {kMigrated, require, moved, gzWritten}},
        {"-x decompresses whatever the room", {"-x"}, {}, {}, 8 * kMiB, true,
         {kMigrated, decompress, tarWritten}},
        {"extract sizes of 0", {},
         [](PatchOptions &p) {
             for (const char *k : {"extractsize", "packageextractsize", "indexdbextractsize",
                                   "vexohdpackimgextractsize"})
                 p.version[k] = "0";
         },
         {}, 0, false, {kMigrated, "Bad parameters 0", moved, gzWritten}},
        {"no archive in the patch", {}, [](PatchOptions &p) { p.hda1Bytes = 0; }, {}, 0, false,
         {kMigrated}},
        {"boot-loader script that fails", {},
         [](PatchOptions &p) {
             p.extraFiles = {{"uboot_do_upd.sh", "touch /tmp/uboot.ran\nexit 1\n"}};
         },
         {}, 0, true, {kMigrated, decompress, tarWritten}, 'R', scriptRan},
        {"patch tool that fails", {},
         [](PatchOptions &p) {
             p.extraFiles = {{"updater_manutil",
                              "#!/bin/sh\necho \"$@\" > /tmp/manutil.args\nexit 3\n"}};
         },
         [](Appliance &a) { a.box.Shell("chmod 755 " + kUpdDir + "/updater_manutil"); }, 0, true,
         {kMigrated, decompress, tarWritten}, 'R',
         Concat({{"updater_manutil exist, execute updater_manutil",
                  "Fail to execute " + kUpdDir + "/updater_manutil"},
                 kFlashStart})},
        {"migration copy failing on a single-head model", {},
         [](PatchOptions &p) { p.unlisted = {"VERSION"}; }, {}, 0, true,
         {"failed to get checksum, file(VERSION), Error[1]",
          "fail to back up image to /tmpRoot/.vexo/patch", decompress, tarWritten}},
        // Fixed names in /tmp are made afresh, never written through a link.
        {"links planted in /tmp", {}, {},
         [](Appliance &a) {
             a.box.WriteFile("/tmp/victim", "keep me");
             a.box.Symlink("/tmp/victim", "/tmp/checksum.vexo.recover");
         },
         0, true, {kMigrated, decompress, tarWritten}},
        {"usbvault skips the migration copy", {}, {},
         [](Appliance &a) {
             a.box.WriteFile("/etc.defaults/vexoinfo.conf",
                             a.box.ReadFile("/etc.defaults/vexoinfo.conf") +
                                 "usbvault=\"yes\"\n");
         },
         0, true, {decompress, tarWritten}},
        // Another user's directories at the names of the progress and
        // message files, each holding a file and a link to a file of
        // root's: the progress file is made anew (the directory moved aside
        // whole), the message file is not written by a successful run.
        {"directories of another user at the progress and message files", {}, {},
         [](Appliance &a) {
             a.box.WriteFile("/root/canary", "keep\n", 0600);
             for (const std::string &path : {kProgress, kMessage}) {
                 a.box.Mkdir(path, 0777);
                 a.box.WriteFile(path + "/f", "theirs\n");
                 a.box.Symlink("/root/canary", path + "/link");
                 ASSERT_EQ(a.box.Shell("chown -hR 65534:65534 " + path).status, 0);
             }
         },
         0, true, {kMigrated, decompress, tarWritten}},
        // Another user's dual-head marker does not make a failed migration
        // copy fatal: the configuration (single head) decides, and its
        // marker is written.
        {"dual-head marker of another user", {},
         [](PatchOptions &p) { p.unlisted = {"VERSION"}; },
         [](Appliance &a) {
             a.box.WriteFile("/tmp/.dualhead", "");
             ASSERT_EQ(a.box.Shell("chown 65534 /tmp/.dualhead").status, 0);
         },
         0, true,
         {"failed to get checksum, file(VERSION), Error[1]",
          "fail to back up image to /tmpRoot/.vexo/patch",
          "ignore /tmp/.dualhead of another user (uid 65534)", decompress, tarWritten}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.BuildCase(c.patch, c.setup);
        if (c.volumeFree)
            a.box.SetFreeBytes("/volume1", c.volumeFree);

        auto r = a.Run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Root's own file.
        struct stat progress = a.box.Stat(kProgress, false);
        EXPECT_TRUE(S_ISREG(progress.st_mode));
        EXPECT_EQ(progress.st_uid, 0u);
        if (S_ISREG(progress.st_mode)) {
            EXPECT_EQ(a.box.ReadFile(kProgress), FinalProgress(c.finish));
        }
        ExpectLines(RoadLog(a.box, {"conf_support_dual_head.cpp"}),
                    Concat({c.before, {kFlashFinish}, c.after, {kPostFinish, kCongratulations}}));
        ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
        EXPECT_FALSE(a.box.Exists(kBackup));
        EXPECT_TRUE(a.box.Exists("/volume1/VexoUpgradePackages/pkg1.spk"));

        std::string archive = a.patch.files.count("hda1.tgz") ? a.patch.files.at("hda1.tgz") : "";
        if (archive.empty()) {
            EXPECT_FALSE(a.box.Exists(tar));
            EXPECT_FALSE(a.box.Exists(gz));
            EXPECT_FALSE(a.box.Exists("/volume1/checksum.vexo"));
            continue;
        }
        if (c.decompressed) {
            EXPECT_TRUE(a.box.ReadFile(tar) == PatchContent("hda1", 48 << 10));
            EXPECT_FALSE(a.box.Exists(gz));
            EXPECT_TRUE(a.box.Exists(kUpdDir + "/hda1.tgz"));
        } else {
            EXPECT_TRUE(a.box.ReadFile(gz) == archive);
            EXPECT_FALSE(a.box.Exists(tar));
            EXPECT_FALSE(a.box.Exists(kUpdDir + "/hda1.tgz")) << "moved, not copied";
            EXPECT_THAT(a.box.ReadFile("/volume1/checksum.vexo"),
                        HasSubstr(" VexoUpgrade.tar.gz "));
        }
        EXPECT_EQ(a.box.RunFunction([] { return VEXOCksumVerify("/volume1") == 0 ? 0 : 1; }), 0);
        if (std::string(c.name) == "patch tool that fails") {
            EXPECT_EQ(a.box.ReadFile("/tmp/manutil.args"), kUpdDir + " /volume1\n");
        }
        if (std::string(c.name) == "boot-loader script that fails") {
            EXPECT_TRUE(a.box.Exists("/tmp/uboot.ran"));
        }
        if (std::string(c.name) == "links planted in /tmp") {
            EXPECT_EQ(a.box.ReadFile("/tmp/victim"), "keep me");
        }
        if (std::string(c.name) == "directories of another user at the progress and message files") {
            EXPECT_EQ(a.box.ReadFile("/root/canary"), "keep\n");
            std::vector<std::string> aside;
            for (const auto &name : a.box.ListDir("/tmp")) {
                if (name.rfind("update.", 0) == 0)
                    aside.push_back(name);
            }
            EXPECT_THAT(aside, ElementsAre("update.message", "update.progress",
                                           ::testing::MatchesRegex(
                                               R"(update\.progress\.aside\.[A-Za-z0-9]{8})")));
            std::vector<std::string> theirs = {kMessage};
            if (aside.size() == 3)
                theirs.push_back("/tmp/" + aside[2]);
            for (const std::string &dir : theirs) {
                EXPECT_EQ(a.box.ListDir(dir), (std::vector<std::string>{"f", "link"})) << dir;
                EXPECT_EQ(a.box.TryReadFile(dir + "/f"), "theirs\n") << dir;
                EXPECT_EQ(a.box.Stat(dir, false).st_uid, 65534u) << dir;
            }
        }
        if (std::string(c.name) == "dual-head marker of another user") {
            struct stat marker = a.box.Stat("/tmp/.not.dualhead", false);
            EXPECT_TRUE(S_ISREG(marker.st_mode));
            EXPECT_EQ(marker.st_uid, 0u);
            EXPECT_EQ(a.box.Stat("/tmp/.dualhead", false).st_uid, 65534u);
        }
        ExpectReleased(a.box);
    }
}

// A patch that carries the boot file "vender" cannot be installed: the boot
// patch table looks its list line up under "vendor", and the patch's list
// names the file as it is. The run fails with 16 and the boot partition is
// restored at once.
TEST(FullUpdate, PatchWithVenderCannotBeInstalled)
{
    REQUIRE_ROOT();
    Appliance a(kUpdaterProgram);
    a.BuildCase([](PatchOptions &p) { p.venderBytes = 1500; });
    StartProgressTap(a.box);

    auto r = a.Run();
    EXPECT_EQ(r.status, 16) << r.err;
    Lines progress = TakeProgress(a.box);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "P:-16");
    ExpectLines(RoadLog(a.box), Concat({kFlashStart, {"failed to install images", Failed(16)}}));
    EXPECT_THAT(a.box.SyslogLines(),
                Contains(::testing::MatchesRegex(
                    R"(updater_boot_patch\.cpp:[0-9]+ Fail to get checksum\. \[/bin/grep -i )"
                    R"(-- 'vendor' 'checksum\.vexo' >> /tmp/checksum\.vexo\.tmp\])")));
    EXPECT_EQ(UpdateLog(a.box).back(), Failed(16));
    ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
    EXPECT_THAT(a.box.ListDir("/volume1"), Not(Contains("VexoUpgrade.tar")));
    ExpectReleased(a.box);
}

// With "noflashupdate" the boot media are left alone: no flash progress, no
// boot lock taken, no pause; the post-action starts at once.
TEST(FullUpdate, SkippedFlashStep)
{
    REQUIRE_ROOT();
    Appliance a(kUpdaterProgram);
    PatchOptions p = FullPatch();
    p.extraFiles = {{"noflashupdate", ""}};
    a.Build(p);
    Files factory = a.box.FactoryPartFiles();
    StartProgressTap(a.box);
    auto r = a.Run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(WithoutShares(TakeProgress(a.box)),
                ElementsAre("C:0", "C:70", "C:100", "R:0", "R:0"));
    ExpectLines(RoadLog(a.box),
                {"==== Skip flash update ====", kMigrated,
                 "Decompress hda1.tgz to VexoUpgrade.tar",
                 "checksum of /volume1/VexoUpgrade.tar is written", kPostFinish,
                 kCongratulations});
    ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
    ExpectFiles(a.box.FactoryPartFiles(), factory);
    EXPECT_EQ(a.box.InstallFlagWrites(), "");
    EXPECT_THAT(a.box.Sleeps(), Not(Contains("sleep 5")));
    EXPECT_TRUE(a.box.Exists("/volume1/VexoUpgrade.tar"));
}

// Between two shares the decompression waits for its child for at most a
// second instead of sleeping: one such wait follows each share, and no pause
// is taken while the ended child goes unnoticed.
TEST(FullUpdate, DecompressionEndIsNoticedAtOnce)
{
    REQUIRE_ROOT();
    Appliance a(kUpdaterProgram);
    a.Build();
    // The child decompresses only once the run has waited for it.
    WrapTool(a.box, "/usr/bin/xz",
             "log=\"$VXTEST_SLEEP_LOG\"\n"
             "[ -n \"$log\" ] || exit 9\n"
             ": >> \"$log\"\n"
             "n=$(wc -l < \"$log\")\n"
             "while [ \"$(wc -l < \"$log\")\" -le \"$n\" ]; do :; done\n");
    StartProgressTap(a.box);
    RunOptions o;
    o.timeoutSeconds = 300;
    auto r = a.Run({"-x"}, "/", o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;

    int shares = 0;
    EXPECT_THAT(WithoutShares(TakeProgress(a.box), &shares),
                ::testing::ElementsAreArray(
                    Concat({kFlashProgress, {"C:0", "C:70", "C:100", "R:0", "R:0"}})));
    Lines sleeps = a.box.Sleeps();
    EXPECT_GE(shares, 1);
    EXPECT_EQ(Count(sleeps, "poll pidfd 1000") + Count(sleeps, "poll pidfd 1000 ready"), shares);
    EXPECT_EQ(Count(sleeps, "sleep 1"), 0);
    EXPECT_THAT(a.box.SleepsAfterAChildEnded(), ::testing::IsEmpty());
    EXPECT_TRUE(a.box.ReadFile("/volume1/VexoUpgrade.tar") == PatchContent("hda1", 48 << 10));
}

// A migration copy that fails on a model that is not dual-head is logged
// and the update goes on; each way it can fail, and an estimate of the room
// that only warns.
TEST(FullUpdate, MigrationCopyFailuresOnASingleHeadModel)
{
    REQUIRE_ROOT();
    const std::string dir = "/tmpRoot/.vexo/patch";
    const std::string notBackedUp = "fail to back up image to " + dir;
    // "/bin/cp" fails for the call that `when` (a shell test) picks.
    auto cpFailing = [](Appliance &a, const std::string &when) {
        WrapTool(a.box, "/bin/cp", "if " + when + "; then exit 1; fi\n");
    };
    struct Case {
        const char *name;
        std::function<void(PatchOptions &)> patch; // may be empty
        std::function<void(Appliance &)> setup;    // may be empty
        Lines log;                                 // the copy's lines
        bool copied = false;                       // the copy is complete all the same
        Lines before = kFlashStart;
    };
    const Lines scriptRan(kFlashStart.begin(), kFlashStart.begin() + 3);
    std::vector<Case> cases = {
        {"a patch file name too long for the list",
         [](PatchOptions &p) { p.extraFiles = {{std::string(70, 'n'), "x"}}; }, {},
         {"fail to get system patch file names"}},
        {"system partition cannot be mounted",
         [](PatchOptions &p) {
             p.extraFiles = {{"uboot_do_upd.sh", "mv /dev/md0 /dev/md0.away\n"}};
         },
         {}, {"fail to mount root partition at /tmpRoot"}, false, scriptRan},
        {"migration directory cannot be made", {},
         [](Appliance &a) { a.box.WriteDeviceFile("md0", ".vexo", "in the way"); },
         {"fail to create vexo boot folder (" + dir + "). WEXITSTATUS()=1",
          "fail to make vexo boot folder (" + dir + ")."}},
        {"a patch file cannot be copied", {},
         [&](Appliance &a) {
             cpFailing(a, "[ \"$1 $2 $3 $4\" = \"-f -- rd.gz " + dir + "\" ]");
         },
         {"fail to backup image files. file(rd.gz), to path(" + dir + ")", notBackedUp}},
        {"collected list cannot be copied", {},
         [&](Appliance &a) { cpFailing(a, "[ \"$3\" = /tmp/checksum.vexo.recover ]"); },
         {"failed to update recover patch checksum", notBackedUp}},
        // Root writes into the blocks kept for it: the copy is made.
        {"too little room by the estimate",
         {},
         [](Appliance &a) {
             auto r = a.box.Shell(
                 "mkdir -p /mnt/sys && mount /dev/md0 /mnt/sys && "
                 "fallocate -l $(( $(stat -f -c '%a * %S' /mnt/sys) - 4096 )) /mnt/sys/filler; "
                 "rc=$?; umount /mnt/sys; exit $rc");
             ASSERT_EQ(r.status, 0) << r.err;
         },
         {"not enough space.", kMigrated}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.BuildCase(c.patch, c.setup);
        auto r = a.Run();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(a.box.ReadFile(kProgress), FinalProgress('R'));
        ExpectLines(RoadLog(a.box),
                    Concat({c.before, {kFlashFinish}, c.log,
                            {"Decompress hda1.tgz to VexoUpgrade.tar",
                             "checksum of /volume1/VexoUpgrade.tar is written", kPostFinish,
                             kCongratulations}}));
        EXPECT_TRUE(a.box.Exists("/volume1/VexoUpgrade.tar"));
        EXPECT_FALSE(a.box.Exists(kBackup));
        a.box.Shell("if [ -e /dev/md0.away ]; then mv /dev/md0.away /dev/md0; fi");
        EXPECT_EQ(a.box.DeviceFiles("md0").count(".vexo/patch/checksum.vexo"), c.copied ? 1u : 0u);
        ExpectReleased(a.box);
    }
}

// The space test counts whole kilobytes: exactly the extract sizes and
// 10240 KB free decompresses, one KB less moves.
TEST(FullUpdate, DecompressesWithRoomToTheKilobyte)
{
    REQUIRE_ROOT();
    for (uint64_t freeKb : {uint64_t{10240 + 100}, uint64_t{10240 + 99}}) {
        SCOPED_TRACE(freeKb);
        SandboxOptions o;
        VolumeOptions v;
        v.path = "/volume2";
        v.blockSize = 1024;
        v.bytes = 16 * kMiB;
        o.extraVolumes = {v};
        Appliance a(kUpdaterProgram, o);
        PatchOptions p = FullPatch();
        p.version = {{"extractsize", "60"}, {"packageextractsize", "20"},
                     {"indexdbextractsize", "15"}, {"vexohdpackimgextractsize", "5"}};
        p.extraFiles = {{"noflashupdate", ""}};
        a.Build(p);
        a.box.SetFreeBytes("/volume2", freeKb * 1024);
        auto r = a.Run({"-v", "/volume2"});
        EXPECT_EQ(r.status, 0) << r.err;
        bool room = freeKb == 10340;
        EXPECT_EQ(a.box.Exists("/volume2/VexoUpgrade.tar"), room);
        EXPECT_EQ(a.box.Exists("/volume2/VexoUpgrade.tar.gz"), !room);
        if (!room) {
            EXPECT_THAT(RoadLog(a.box), Contains("Require 10340 KB > free space 10339 KB"));
        }
    }
}

// Started by a program path without a directory, the update takes the
// volume's "upd@te"; a path directly under "/" names no directory.
TEST(FullUpdate, UpdateDirectoryFromTheProgramPath)
{
    REQUIRE_ROOT();
    Appliance a(kUpdaterProgram);
    PatchOptions p = FullPatch();
    p.extraFiles = {{"noflashupdate", ""}};
    a.Build(p);
    a.box.Symlink(kUpdaterProgram, "/usr/local/bin/updater");
    a.box.ClearSyslog();
    auto r = a.box.Run({"updater"}, "/tmp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(a.box.Exists("/volume1/VexoUpgrade.tar"));

    const std::string noDir = "~fail to chdir, errno = 2, No such file or directory";
    a.box.Symlink(kUpdaterProgram, "/updater");
    for (const auto &argv : std::vector<Lines>{{"/updater"}, {"updater", "-v", "/volume9"}}) {
        SCOPED_TRACE(argv[0]);
        a.box.ClearSyslog();
        a.box.Remove(kProgress);
        r = a.box.Run(argv, "/tmp");
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(a.box.ReadFile(kProgress), "A:-3:      ");
        ExpectLines(RoadLog(a.box), {noDir, Failed(3)});
    }

    // A relative program path with a directory: the flash step enters the
    // update directory again by the absolute path it found at the start, not
    // by the relative one, which would name another directory from there.
    {
        Appliance b(kUpdaterProgram);
        b.Build();
        b.box.ClearSyslog();
        r = b.box.Run({"upd@te/updater"}, "/volume1");
        EXPECT_EQ(r.status, 0) << r.err;
        ExpectFiles(b.box.BootPartFiles(), b.NewBoot());
        EXPECT_TRUE(b.box.Exists("/volume1/VexoUpgrade.tar"));
    }

    // A program path longer than the update directory can hold is refused,
    // not cut (a cut path could name another directory).
    const std::string longDir = "/volume1/" + std::string(240, 'd');
    a.box.Mkdir(longDir);
    a.box.Symlink(kUpdaterProgram, longDir + "/updater");
    a.box.ClearSyslog();
    a.box.Remove(kProgress);
    r = a.box.Run({longDir + "/updater"}, "/tmp");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(a.box.ReadFile(kProgress), "A:-3:      ");
    ExpectLines(RoadLog(a.box), {"fail to chdir, errno = 36, File name too long", Failed(3)});
}

// The small update (-r): the model check instead of the analysis, one
// installation without verification, nothing staged on the volume.
TEST(FullUpdate, SmallUpdate)
{
    REQUIRE_ROOT();
    // Installs once without verifying and keeps the boot partition's list;
    // stages nothing; the migration copy only with -i.
    for (bool migration : {false, true}) {
        SCOPED_TRACE(migration);
        Appliance a(kUpdaterProgram);
        a.Build();
        StartProgressTap(a.box);
        std::vector<std::string> args = {"-r", "/volume1"};
        if (migration)
            args.push_back("-i");
        auto r = a.Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(TakeProgress(a.box),
                  Concat({kFlashProgress, {"C:0", "C:70", "C:100", "R:0", "R:0"}}));
        Lines road = Concat({kFlashStart, {kFlashFinish}});
        if (migration)
            road.push_back(kMigrated);
        ExpectLines(RoadLog(a.box), Concat({road, {kPostFinish, kCongratulations}}));
        Files boot = a.NewBoot();
        boot["checksum.vexo"] = a.oldBoot["checksum.vexo"];
        ExpectFiles(a.box.BootPartFiles(), boot);
        EXPECT_THAT(a.box.Sleeps(), Not(Contains("sleep 5")));
        EXPECT_THAT(a.box.ListDir("/volume1"), ElementsAre("lost+found", "upd@te"));
        EXPECT_EQ(a.box.DeviceFiles("md0").count(".vexo/patch/zImage"), migration ? 1u : 0u);
        ExpectReleased(a.box);
    }

    // The model check: the patch must be for this model.
    struct Case {
        const char *name;
        std::function<void(PatchOptions &)> patch;
        Lines log;
    } cases[] = {
        {"another model", [](PatchOptions &p) { p.version["unique"] = "qrx_x86_64_vx3000"; },
         {"Org Unique = [qrx_x86_64_vx2000], New Unique=[qrx_x86_64_vx3000]"}},
        {"no model key", [](PatchOptions &p) { p.version["unique"] = std::nullopt; },
         {"Fail to Read Patch Unique"}},
        {"no VERSION", [](PatchOptions &p) { p.withVersion = false; },
         {"the file [" + kUpdDir + "/VERSION] is not exist"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        PatchOptions p = FullPatch();
        c.patch(p);
        a.Build(p);
        auto r = a.Run({"-r", "/volume1"});
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(a.box.ReadFile(kProgress), "A:-12:      ");
        ExpectLines(RoadLog(a.box),
                    Concat({c.log, {"fail to analyze smallupdate Unique", Failed(12)}}));
        ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
    }
    // In other letter case it is the same model; a build older than the
    // installed one is no reason to refuse a small update.
    Appliance a(kUpdaterProgram);
    PatchOptions p = FullPatch();
    p.version["unique"] = "QRX_X86_64_VX2000";
    p.version["buildnumber"] = "7000";
    a.Build(p);
    EXPECT_EQ(a.Run({"-r", "/volume1"}).status, 0);
}

// The group update (-g): no analysis, no backup, a post-action of two lines,
// and the special copy onto the factory partition.
TEST(FullUpdate, GroupUpdate)
{
    REQUIRE_ROOT();
    // No analysis, no backup, one verification; the post-action only writes
    // its first and last lines; the special copy onto the factory partition.
    Appliance a(kUpdaterProgram);
    PatchOptions p = FullPatch();
    p.version["buildnumber"] = "7000"; // not looked at
    p.extraFiles = {{".update_vexoboot1", ""}, {"grub.conf", "menuentry new\n"}};
    const Patch &patch = a.Build(p);
    StartProgressTap(a.box);
    auto r = a.Run({"-g"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(TakeProgress(a.box), Concat({kFlashProgress, {"C:0", "C:100", "R:0", "R:0"}}));
    ExpectLines(RoadLog(a.box),
                Concat({kFlashStart, {kFlashFinish, kPostFinish, kCongratulations}}));
    EXPECT_EQ(UpdateLog(a.box), (Lines{"Start of the update...", kCongratulations}));
    ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
    EXPECT_EQ(Count(a.box.Sleeps(), "sleep 5"), 1);
    EXPECT_THAT(a.box.ListDir("/volume1"), ElementsAre("lost+found", "upd@te"));
    Files factory = a.box.FactoryPartFiles();
    EXPECT_TRUE(factory["rd.gz"] == patch.files.at("rd.gz"));
    EXPECT_TRUE(factory["zImage"] == patch.files.at("zImage"));
    EXPECT_EQ(factory["EFI/boot/grub.conf"], "menuentry new\n");
    EXPECT_TRUE(a.box.DeviceFiles("md0").empty()) << "no migration copy";
    ExpectReleased(a.box);
}

// A cluster preparation tool that answers 1 (an upgrade under way already)
// lets the update go on.
TEST(FullUpdate, ClusterUpgradeUnderWayGoesOn)
{
    REQUIRE_ROOT();
    Appliance a(kUpdaterProgram);
    a.Build();
    a.box.WriteFile("/usr/vexo/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n");
    a.box.InstallTool("/usr/vexo/bin/vexocccupgradeprepare", "exit 1\n");
    auto r = a.Run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(a.box.ToolCalls("/usr/vexo/bin/vexocccupgradeprepare").size(), 1u);
}

// Installed builds up to 5873 dump their database with the generated script;
// a failed dump is logged and the update still succeeds.
TEST(FullUpdate, DatabaseDumpOfOldBuilds)
{
    REQUIRE_ROOT();
    const std::string script = "/tmp/.@DDPGDUMP.sh";
    const std::string service = "/usr/vexo/etc.defaults/rc.sysv/S20pgsql.sh";
    const std::string fallback = "/usr/vexo/etc.defaults/rc.sysv/pgsql.sh";
    const std::string expectedScript =
        "#!/bin/sh \n"
        "_PGDATA=/var/services/pgsql \n"
        "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
        "if [ -f /usr/vexo/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
        "\tPGSQL_SCRIPT=\"/usr/vexo/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
        "else \n"
        "\tPGSQL_SCRIPT=\"/usr/vexo/etc.defaults/rc.sysv/pgsql.sh\" \n"
        "fi \n"
        "${PGSQL_SCRIPT} start \n"
        "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
        "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
        "_DUMP_STATUS=$? \n"
        "${PGSQL_SCRIPT} stop \n"
        "exit ${_DUMP_STATUS} \n";
    struct Case {
        const char *name;
        std::optional<std::string> build; // nullopt: no buildnumber
        bool dumped;
        bool serviceScript = true;  // S20pgsql.sh present (else pgsql.sh)
        int stopStatus = 0;         // of the service script's "stop"
        bool plantedLink = false;   // a link at the script's path
        int dumpStatus = 0;         // of the dump tool
    } cases[] = {
        {"build 5873", "5873", true},
        {"build 5874", "5874", false},
        {"no build number", std::nullopt, true, false},
        // The script ends with the dump's status, not with the stop's.
        {"dump fails", "5000", true, true, 0, false, 1},
        {"dump fails, stop succeeds after it", "5000", true, false, 0, false, 2},
        {"stop fails after a dump", "5000", true, true, 1},
        {"planted link", "5000", true, true, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        o.version["buildnumber"] = c.build;
        Appliance a(kUpdaterProgram, o);
        PatchOptions p = FullPatch();
        p.extraFiles = {{"noflashupdate", ""}};
        a.Build(p);
        a.box.Mkdir("/volume1/@database/pgsql");
        a.box.Mkdir("/var/services");
        a.box.Symlink("/volume1/@database/pgsql", "/var/services/pgsql");
        std::string tool = "cp " + script + " /tmp/script.copy\n" + "[ \"$1\" = stop ] && exit " +
                           std::to_string(c.stopStatus) + "\nexit 0\n";
        a.box.InstallTool(c.serviceScript ? service : fallback, tool);
        a.box.InstallTool("/usr/bin/pg_dumpall", "exit " + std::to_string(c.dumpStatus) + "\n");
        if (c.plantedLink) {
            a.box.WriteFile("/tmp/victim", "keep me");
            a.box.Symlink("/tmp/victim", script);
        } else {
            a.box.WriteFile(script, "left from an earlier run");
        }

        auto r = a.Run({"-g"}); // the group update does not look at the build
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(a.box.Exists(script));
        if (c.plantedLink) {
            EXPECT_EQ(a.box.ReadFile("/tmp/victim"), "keep me");
        }
        Lines road = RoadLog(a.box);
        if (!c.dumped) {
            EXPECT_TRUE(a.box.ToolCalls(service).empty());
            EXPECT_THAT(road, Not(Contains(HasSubstr("dump"))));
            continue;
        }
        EXPECT_EQ(a.box.ReadFile("/tmp/script.copy"), expectedScript);
        EXPECT_EQ(a.box.ToolCalls(c.serviceScript ? service : fallback),
                  (std::vector<Lines>{{"start"}, {"stop"}}));
        EXPECT_EQ(a.box.ToolCalls("/usr/bin/pg_dumpall"),
                  (std::vector<Lines>{{"-U", "postgres", "--disable-triggers", "-f",
                                       "/volume1/@database/pgsql/pgsql-32bit.sql"}}));
        if (c.dumpStatus == 0) {
            EXPECT_THAT(road, Not(Contains(HasSubstr("dump"))));
        } else {
            EXPECT_THAT(road, Contains(::testing::MatchesRegex(
                                  "failed to dump database\\[0x[0-9A-F]{4} .*\\]")));
            EXPECT_THAT(road, Contains("Failed to dump pgsql database."));
        }
        EXPECT_EQ(road.back(), kCongratulations);
    }
}

// The share the decompression writes to the progress line.
TEST(FullUpdate, DecompressionShare)
{
    struct Case {
        long long bytes, extractKb;
        int share;
    } cases[] = {
        {0, 1000, 0},
        {1023, 1, 0},                // whole kilobytes only
        {500 * 1024, 1000, 35},
        {1000 * 1024, 1000, 70},     // the whole extract size
        {1429 * 1024, 1000, 99},
        {1430 * 1024, 1000, 100},    // from about 1.43 times on: 100 (the writer caps above)
        {5000 * 1024, 1000, 350},
        {7 * 1024, 100, 4},          // 0.7 x 7 toward zero
        {1000 * 1024, 0, 0},         // no extract size: no share
        {1000 * 1024, -5, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UPDTDecompressProgress(c.bytes, c.extractKb), c.share)
            << c.bytes << " / " << c.extractKb;
}
