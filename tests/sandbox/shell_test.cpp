// Shell commands of the engine, the system-partition mount on "/tmpRoot" and
// the removal of staged update results, run inside the appliance sandbox.
#include "appliance_checks.h"
#include "log_checks.h"
#include "patch_builder.h"
#include "sandbox.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "updater.h"
#include "updater_shell.h"
#include "updater_staging.h"
#include "vexo/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

using testsupport::BlockDeviceOptions;
using testsupport::EscapeRegex;
using testsupport::ExpectSyslog;
using testsupport::Sandbox;
using testsupport::SandboxOptions;
using Calls = std::vector<std::vector<std::string>>;

namespace {

// A value that would run a command if the shell read it as syntax.
const std::string kHostile = "/tmp/a b'c;$(touch /tmp/pwned)`touch /tmp/pwned2`\"d\\e";

bool HasZombie()
{
    int status;
    return waitpid(-1, &status, WNOHANG) > 0;
}

// Runs body in a child inside the sandbox; its failures are printed there
// and fail the test here. Descriptors and children must be as before.
void Inside(Sandbox &box, const std::function<void()> &body)
{
    testsupport::ExpectCleanRunInside(box, [&] {
        body();
        EXPECT_FALSE(HasZombie()) << "a child was not waited for";
    });
}

// Mount entries of a mount point, in table order: their sources.
std::vector<std::string> MountSources(Sandbox &box, const std::string &point)
{
    auto r = box.Shell("awk '$2 == \"" + point + "\" { print $1 }' /proc/mounts");
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t end = r.out.find('\n', pos);
        out.push_back(r.out.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

} // namespace

TEST(Execute, ExitStatusAndSignals)
{
    REQUIRE_ROOT();
    Sandbox box;
    box.ClearSyslog();
    Inside(box, [] {
        EXPECT_EQ(UPDTExecute("exit 0"), 0);
        EXPECT_EQ(UPDTExecute("echo ran > /tmp/ran"), 0);
        EXPECT_EQ(UPDTExecute("exit 1"), -1);
        EXPECT_EQ(UPDTExecute("exit 255"), -1);
        // A command ended by a signal did not succeed.
        EXPECT_EQ(UPDTExecute("kill -TERM $$"), -1);
        EXPECT_EQ(UPDTExecute("kill -KILL $$"), -1);
        EXPECT_EQ(UPDTExecute(nullptr), -1);
    });
    EXPECT_EQ(box.ReadFile("/tmp/ran"), "ran\n");
    const std::string prefix = R"(updater_shell\.cpp:\d+ UPDTExecute\(\d+\): failed to execute cmd=\[)";
    ExpectSyslog(box, {prefix + R"(exit 1\], ret = 256)", prefix + R"(exit 255\], ret = 65280)",
                       prefix + R"(kill -TERM \$\$\], ret = 15)",
                       prefix + R"(kill -KILL \$\$\], ret = 9)"});
}

TEST(Umount, RecursiveOnTheInstalledSystemForcedInANetworkInstall)
{
    REQUIRE_ROOT();
    Sandbox box;
    box.InstallTool("/bin/umount", "exit 3\n");
    box.ClearSyslog();
    Inside(box, [] {
        gNetInstall = 0;
        EXPECT_EQ(UPDTUmount("/tmpRoot"), 3);
        gNetInstall = 1;
        EXPECT_EQ(UPDTUmount("/tmp/bootmnt"), 3);
        // Any path is one word for the tool, never shell syntax.
        EXPECT_EQ(UPDTUmount(kHostile.c_str()), 3);
        EXPECT_EQ(UPDTUmount(nullptr), -1);
    });
    EXPECT_EQ(box.ToolCalls("/bin/umount"),
              (Calls{{"-R", "/tmpRoot"}, {"-f", "/tmp/bootmnt"}, {"-f", kHostile}}));
    EXPECT_FALSE(box.Exists("/tmp/pwned"));
    EXPECT_FALSE(box.Exists("/tmp/pwned2"));
    ExpectSyslog(box, {});

    // A tool killed by a signal is not a success.
    box.InstallTool("/bin/umount", "kill -KILL $$\n");
    Inside(box, [] { EXPECT_EQ(UPDTUmount("/tmpRoot"), 128 + SIGKILL); });

    // A link planted at the mount point is not followed.
    box.InstallTool("/bin/umount", "exit 0\n");
    box.Symlink("/volume1", "/tmp/bootmnt");
    box.ClearSyslog();
    Inside(box, [] { EXPECT_EQ(UPDTUmount("/tmp/bootmnt"), -1); });
    EXPECT_EQ(box.ToolCalls("/bin/umount").size(), 4u); // the three above and the killed one
    ExpectSyslog(box,
                 {R"(updater_shell\.cpp:\d+ refuse to unmount a symbolic link: /tmp/bootmnt)"});
}

TEST(MountRoot, MountsOnceAndOverAnotherDevice)
{
    REQUIRE_ROOT();
    Sandbox box;
    box.AddBlockDevice(BlockDeviceOptions{"md0", 16ull << 20, "ext4", {{"marker", "md0"}}});
    box.AddBlockDevice(BlockDeviceOptions{"md5", 16ull << 20, "ext4", {{"marker", "md5"}}});
    box.ClearSyslog();

    Inside(box, [] { EXPECT_EQ(UPDTMountRoot("/dev/md0"), 0); });
    EXPECT_EQ(box.ReadFile("/tmpRoot/marker"), "md0");
    EXPECT_EQ(MountSources(box, "/tmpRoot"), (std::vector<std::string>{"/dev/md0"}));
    ExpectSyslog(box, {});

    // Already there: not mounted again.
    Inside(box, [] { EXPECT_EQ(UPDTMountRoot("/dev/md0"), 0); });
    EXPECT_EQ(MountSources(box, "/tmpRoot"), (std::vector<std::string>{"/dev/md0"}));
    ExpectSyslog(box, {R"(updater_shell\.cpp:\d+ already mounted\. dev=/dev/md0, path=/tmpRoot)"});

    // Another device there: this one goes over it.
    Inside(box, [] { EXPECT_EQ(UPDTMountRoot("/dev/md5"), 0); });
    EXPECT_EQ(box.ReadFile("/tmpRoot/marker"), "md5");
    EXPECT_EQ(MountSources(box, "/tmpRoot"), (std::vector<std::string>{"/dev/md0", "/dev/md5"}));
    ExpectSyslog(box, {});
    // Each unmount takes the top one (with whatever is mounted inside it).
    Inside(box, [] {
        gNetInstall = 0;
        EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);
    });
    EXPECT_EQ(MountSources(box, "/tmpRoot"), (std::vector<std::string>{"/dev/md0"}));
    Inside(box, [] {
        gNetInstall = 1;
        EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);
        EXPECT_NE(UPDTUmount("/tmpRoot"), 0); // nothing left to unmount
    });
    EXPECT_THAT(MountSources(box, "/tmpRoot"), ::testing::IsEmpty());
}

TEST(MountRoot, Failures)
{
    REQUIRE_ROOT();
    Sandbox box;
    box.AddBlockDevice("md0", 8ull << 20, ""); // no file system
    box.ClearSyslog();
    const std::string failed = R"(updater_shell\.cpp:\d+ mount root partition failed\. devPath=)";

    Inside(box, [] {
        EXPECT_EQ(UPDTMountRoot("/dev/md0"), 32); // mount's status for a failed mount
        EXPECT_EQ(UPDTMountRoot(kHostile.c_str()), 32);
        EXPECT_EQ(UPDTMountRoot(nullptr), -1);
    });
    EXPECT_TRUE(box.Stat("/tmpRoot").st_mode & S_IFDIR); // made, and left
    EXPECT_THAT(MountSources(box, "/tmpRoot"), ::testing::IsEmpty());
    EXPECT_FALSE(box.Exists("/tmp/pwned"));
    EXPECT_FALSE(box.Exists("/tmp/pwned2"));
    ExpectSyslog(box, {failed + R"(/dev/md0, path=/tmpRoot)",
                       failed + EscapeRegex(kHostile) + ", path=/tmpRoot",
                       R"(updater_shell\.cpp:\d+ bad parameters)"});

    // "/tmpRoot" cannot be made: mkdir's status.
    box.Remove("/tmpRoot");
    box.WriteFile("/tmpRoot", "a file");
    Inside(box, [] { EXPECT_EQ(UPDTMountRoot("/dev/md0"), 1); });
    ExpectSyslog(box, {R"(updater_shell\.cpp:\d+ fail to make directory :/tmpRoot)"});
    EXPECT_EQ(box.ReadFile("/tmpRoot"), "a file");
}

// A command line that does not fit its buffer is never run cut.
TEST(MountRoot, CommandsThatDoNotFitAreNeverRun)
{
    REQUIRE_ROOT();
    Sandbox box;
    box.InstallTool("/bin/umount", "exit 0\n");
    box.InstallTool("/bin/mount", "exit 0\n");
    const std::string longPath = "/tmp/" + std::string(1100, 'p');
    box.ClearSyslog();
    Inside(box, [&] {
        EXPECT_EQ(UPDTUmount(longPath.c_str()), -1);
        EXPECT_EQ(UPDTMountRoot(longPath.c_str()), -1);
    });
    EXPECT_THAT(box.ToolCalls("/bin/umount"), ::testing::IsEmpty());
    EXPECT_THAT(box.ToolCalls("/bin/mount"), ::testing::IsEmpty());
    ExpectSyslog(box, {R"(updater_shell\.cpp:\d+ command line too long for )" + longPath,
                       R"(updater_shell\.cpp:\d+ mount root partition failed\. devPath=)" +
                           longPath + ", path=/tmpRoot"});
}

TEST(RemoveUpgradeFiles, RemovesWhatIsStaged)
{
    REQUIRE_ROOT();
    Sandbox box;
    const std::string v = "/volume1";
    for (const char *name : {"VexoUpgrade.tar", "VexoUpgrade.tar.gz", "VexoUpgradeIndexdb.txz",
                             "VexoUpgradeVexohdpackImg.txz", "VexoUpgrade.tar.bak", "keep"})
        box.WriteFile(v + "/" + name, name);
    box.WriteFile(v + "/VexoUpgradePackages/a/b/pkg.spk", "pkg");
    box.WriteFile(v + "/VexoUpgradePackages/top.spk", "pkg");
    box.ClearSyslog();
    Inside(box, [] {
        snprintf(gVolume, sizeof(gVolume), "/volume1");
        UPDTRemoveUpgradeFiles();
    });
    EXPECT_THAT(box.ListDir(v),
                ::testing::ElementsAre("VexoUpgrade.tar.bak", "keep", "lost+found"));
    ExpectSyslog(box, {});

    // Nothing staged: nothing done, nothing said.
    box.InstallTool("/bin/rm", "exit 0\n");
    Inside(box, [] { UPDTRemoveUpgradeFiles(); });
    EXPECT_THAT(box.ToolCalls("/bin/rm"), ::testing::IsEmpty());
    ExpectSyslog(box, {});

    // A link is removed, not what it points to; the tree is removed by
    // "/bin/rm -rf --" with the whole path.
    box.WriteFile(v + "/target", "target");
    box.Symlink(v + "/target", v + "/VexoUpgrade.tar");
    box.Symlink("/nowhere", v + "/VexoUpgrade.tar.gz");
    box.Mkdir(v + "/VexoUpgradePackages");
    Inside(box, [] { UPDTRemoveUpgradeFiles(); });
    EXPECT_EQ(box.ToolCalls("/bin/rm"), (Calls{{"-rf", "--", v + "/VexoUpgradePackages"}}));
    EXPECT_EQ(box.ReadFile(v + "/target"), "target");
    EXPECT_FALSE(box.Exists(v + "/VexoUpgrade.tar"));
    EXPECT_THAT(box.ListDir(v), ::testing::Not(::testing::Contains("VexoUpgrade.tar.gz")));
    ExpectSyslog(box, {});
}

// During an update, the four items moved out of the update directory are
// judged by the record of the moves that update directory made: a whole
// staged item whose origin is gone (or a part) goes back, the part of a
// move that did not finish goes, and an item of which neither copy is whole
// stays with its line. An item the record does not name is removed only
// when the update directory holds its own; a record of another update
// directory, or one that is not a record, is never acted on. A decompressed
// archive goes only when this run began that decompression.
TEST(RemoveUpgradeFiles, ByTheRecordOfMoves)
{
    REQUIRE_ROOT();
    const std::string v = "/volume1", u = "/volume1/upd@te", u2 = "/volume2/upd@te";
    const std::string record = v + "/.VexoUpgrade.moved";
    // The record the engine writes before its moves, of what the update
    // directory holds now; the setups then move (or half-move) with the
    // system's tools, as a run that was interrupted would have.
    auto recordMoves = [&](Sandbox &box, const std::string &dir) {
        Inside(box, [dir] {
            snprintf(gVolume, sizeof(gVolume), "/volume1");
            snprintf(gUpdaterDir, sizeof(gUpdaterDir), "%s", dir.c_str());
            // The archive is moved when the patch has one (it is never
            // decompressed here).
            ASSERT_TRUE(vx::PrepareStagingMoves());
            EXPECT_TRUE(vx::RecordStagingMoves(access((dir + "/hda1.tgz").c_str(), F_OK) == 0
                                                   ? vx::ArchiveStaging::kMoved
                                                   : vx::ArchiveStaging::kNone));
        });
        return box.ReadFile(record);
    };
    auto sh = [](Sandbox &box, const std::string &script) {
        auto r = box.Shell(script);
        EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
    };
    // The record as the setup left it; a case that leaves lines checks
    // that it was not rewritten.
    std::string written;
    // The packages copied across file systems, and the removal of their
    // source stopped after its first file; then `after` (shell text).
    auto sourcePartLeft = [&](Sandbox &box, const std::string &after) {
        box.WriteFile(u + "/packages/a.spk", "pkg");
        box.WriteFile(u + "/packages/sub/b.spk", "pkg2");
        written = recordMoves(box, u);
        sh(box, "cp -a /volume1/upd@te/packages /volume1/VexoUpgradePackages && "
                "rm /volume1/upd@te/packages/a.spk" + after);
    };
    // The archive that the patch's list records, recorded and moved; then
    // `after` (shell text).
    auto listedArchiveMoved = [&](Sandbox &box, const std::string &after) {
        testsupport::InstallCksumTool(box);
        box.WriteFile(u + "/checksum.vexo", testsupport::CksumListFor({{"hda1.tgz", "the archive"}}));
        box.WriteFile(u + "/hda1.tgz", "the archive");
        written = recordMoves(box, u);
        sh(box, "mv /volume1/upd@te/hda1.tgz /volume1/VexoUpgrade.tar.gz" + after);
    };
    struct Case {
        const char *name;
        bool secondVolume;                          // the update directory is u2 on /volume2
        std::function<void(Sandbox &)> setup;
        std::vector<std::string> log;               // TakeEngineLog's lines
        std::function<void(Sandbox &)> check;
        bool decompressed = false;                  // this run began a decompression
    };
    auto S = [](const std::string &text) { return "updater_staging.cpp:N " + text; };
    // A record of the update directory whose lines after "dir=" are
    // `rest`, beside a staged archive; and what must then be left.
    auto recordText = [&](const std::string &rest) {
        return [&, rest](Sandbox &box) {
            box.Mkdir(u);
            box.WriteFile(v + "/VexoUpgrade.tar.gz", "archive");
            box.WriteFile(record, "dir=" + u + "\n" + rest);
        };
    };
    auto recordLeft = [&](Sandbox &box) {
        EXPECT_EQ(box.ReadFile(v + "/VexoUpgrade.tar.gz"), "archive");
        EXPECT_THAT(box.ListDir(u), ::testing::IsEmpty());
        EXPECT_TRUE(box.Exists(record));
    };
    auto H = [](const std::string &text) { return "updater_shell.cpp:N " + text; };
    // The packages left in part at their origin by sourcePartLeft go, and
    // the whole staged tree comes back, the record with it.
    const std::vector<std::string> partGoesWholeComesBack = {
        S("remove /volume1/upd@te/packages: a part of what was moved to "
          "/volume1/VexoUpgradePackages"),
        S("put /volume1/VexoUpgradePackages back as /volume1/upd@te/packages")};
    auto packagesBack = [&](Sandbox &box) {
        EXPECT_THAT(box.ListDir(u + "/packages"), ::testing::ElementsAre("a.spk", "sub"));
        EXPECT_EQ(box.ReadFile(u + "/packages/sub/b.spk"), "pkg2");
        EXPECT_FALSE(box.Exists(v + "/VexoUpgradePackages"));
        EXPECT_FALSE(box.Exists(record));
    };
    // A record of another build of the engine for this update directory
    // (its lines after "dir=" are `rest`) that names the archive, the
    // packages and the index database as moved: the archive and the
    // packages are staged, their origins free; the update directory holds
    // another index database than the staged one.
    auto otherBuild = [&](const std::string &rest) {
        return [&, rest](Sandbox &box) {
            box.WriteFile(v + "/VexoUpgrade.tar.gz", "archive");
            box.WriteFile(v + "/checksum.vexo", "1 7 VexoUpgrade.tar.gz 7 0\n");
            box.WriteFile(v + "/VexoUpgradePackages/a.spk", "pkg");
            box.WriteFile(v + "/VexoUpgradeIndexdb.txz", "index");
            box.WriteFile(u + "/indexdb.txz", "another index");
            box.WriteFile(v + "/VexoUpgradeVexohdpackImg.txz", "image");
            box.WriteFile(record, "dir=" + u + "\n" + rest);
        };
    };
    const std::vector<std::string> otherBuildLog = {
        S("settle /volume1/.VexoUpgrade.moved: written by another build of the engine for build 0 "
          "in /volume1/upd@te"),
        S("put /volume1/VexoUpgrade.tar.gz back as /volume1/upd@te/hda1.tgz"),
        S("put /volume1/VexoUpgradePackages back as /volume1/upd@te/packages"),
        S("remove /volume1/VexoUpgradeIndexdb.txz: /volume1/upd@te/indexdb.txz stands in its "
          "place")};
    auto otherBuildSettled = [&](Sandbox &box) {
        EXPECT_EQ(box.ReadFile(u + "/hda1.tgz"), "archive");
        EXPECT_EQ(box.ReadFile(u + "/packages/a.spk"), "pkg");
        EXPECT_EQ(box.ReadFile(u + "/indexdb.txz"), "another index");
        EXPECT_THAT(box.ListDir(v), ::testing::ElementsAre("VexoUpgradeVexohdpackImg.txz",
                                                           "lost+found", "upd@te"));
        EXPECT_EQ(box.ReadFile(v + "/VexoUpgradeVexohdpackImg.txz"), "image");
    };
    const std::vector<Case> cases = {
        {"whole staged items whose origin is gone go back", false,
         [&](Sandbox &box) {
             box.WriteFile(u + "/hda1.tgz", "archive");
             box.WriteFile(u + "/packages/a.spk", "pkg");
             box.WriteFile(u + "/packages/sub/b.spk", "pkg2");
             recordMoves(box, u);
             sh(box, "mv /volume1/upd@te/hda1.tgz /volume1/VexoUpgrade.tar.gz && "
                     "mv /volume1/upd@te/packages /volume1/VexoUpgradePackages");
         },
         {S("put /volume1/VexoUpgrade.tar.gz back as /volume1/upd@te/hda1.tgz"),
          S("put /volume1/VexoUpgradePackages back as /volume1/upd@te/packages")},
         [&](Sandbox &box) {
             EXPECT_THAT(box.ListDir(v), ::testing::ElementsAre("lost+found", "upd@te"));
             EXPECT_EQ(box.ReadFile(u + "/hda1.tgz"), "archive");
             EXPECT_EQ(box.ReadFile(u + "/packages/a.spk"), "pkg");
             EXPECT_EQ(box.ReadFile(u + "/packages/sub/b.spk"), "pkg2");
         }},
        // "/bin/mv" removes its source last: a whole origin means the move
        // did not finish, and what is staged is a part (or a copy).
        {"a move that did not finish: the staged part goes", false,
         [&](Sandbox &box) {
             box.WriteFile(u + "/hda1.tgz", "archive");
             box.WriteFile(u + "/indexdb.txz", "index");
             recordMoves(box, u);
             box.WriteFile(v + "/VexoUpgrade.tar.gz", "arc");
             sh(box, "cp -a /volume1/upd@te/indexdb.txz /volume1/VexoUpgradeIndexdb.txz");
         },
         {S("remove /volume1/VexoUpgrade.tar.gz: its move from /volume1/upd@te/hda1.tgz did "
            "not finish"),
          S("remove /volume1/VexoUpgradeIndexdb.txz: its move from /volume1/upd@te/indexdb.txz "
            "did not finish")},
         [&](Sandbox &box) {
             EXPECT_THAT(box.ListDir(v), ::testing::ElementsAre("lost+found", "upd@te"));
             EXPECT_THAT(box.ListDir(u), ::testing::ElementsAre("hda1.tgz", "indexdb.txz"));
         }},
        // A tree copied across file systems whose source was removed in
        // part: what is left at the origin is a part of the staged tree.
        {"a removal of the source that did not finish: the part goes, the whole comes back",
         false,
         [&](Sandbox &box) { sourcePartLeft(box, ""); },
         partGoesWholeComesBack,
         packagesBack},
        // The same, recorded by another build of the engine (the earlier
        // format): told by the contents alone, without the marks.
        {"another build's record: the part at the origin goes, the whole comes back", false,
         [&](Sandbox &box) {
             sourcePartLeft(box, " && sed -i '/^format=2$/d' " + record);
         },
         {S("settle /volume1/.VexoUpgrade.moved: written by another build of the engine for "
            "build 0 in /volume1/upd@te"),
          partGoesWholeComesBack[0], partGoesWholeComesBack[1]},
         packagesBack},
        // What a new patch brought to the origins is never removed: a file
        // that is not the one moved, a tree that is not a part of the one
        // moved (here: the same names, another size). A link is never whole,
        // whatever it leads to. Lines left unsettled keep the record as it
        // was written.
        {"what is not a part of the move stays, and so does the record", false,
         [&](Sandbox &box) {
             box.WriteFile(u + "/hda1.tgz", "archive");
             box.WriteFile(u + "/packages/a.spk", "pkg");
             box.WriteFile(u + "/indexdb.txz", "index");
             box.WriteFile(u + "/vexohdpack_img.txz", "image");
             written = recordMoves(box, u);
             sh(box, "cd /volume1/upd@te && mv hda1.tgz ../VexoUpgrade.tar.gz && "
                     "mv packages ../VexoUpgradePackages && "
                     "mv indexdb.txz ../index && ln -s index ../VexoUpgradeIndexdb.txz && "
                     "mv vexohdpack_img.txz ../VexoUpgradeVexohdpackImg.txz && "
                     "echo more >> ../VexoUpgradeVexohdpackImg.txz");
             box.WriteFile(u + "/hda1.tgz", "another archive");
             box.WriteFile(u + "/packages/a.spk", "pkg, another");
         },
         {S("leave /volume1/upd@te/hda1.tgz and /volume1/VexoUpgrade.tar.gz: "
            "/volume1/upd@te/hda1.tgz is not the file that was moved"),
          S("leave /volume1/upd@te/packages and /volume1/VexoUpgradePackages: "
            "/volume1/upd@te/packages is not a part of what was moved"),
          S("neither /volume1/upd@te/indexdb.txz nor /volume1/VexoUpgradeIndexdb.txz is whole: "
            "left as they are"),
          S("neither /volume1/upd@te/vexohdpack_img.txz nor /volume1/VexoUpgradeVexohdpackImg.txz "
            "is whole: left as they are")},
         [&](Sandbox &box) {
             EXPECT_EQ(box.ReadFile(u + "/hda1.tgz"), "another archive");
             EXPECT_EQ(box.ReadFile(v + "/VexoUpgrade.tar.gz"), "archive");
             EXPECT_EQ(box.ReadFile(u + "/packages/a.spk"), "pkg, another");
             EXPECT_EQ(box.ReadFile(v + "/VexoUpgradePackages/a.spk"), "pkg");
             EXPECT_TRUE(S_ISLNK(box.Stat(v + "/VexoUpgradeIndexdb.txz", false).st_mode));
             EXPECT_EQ(box.ReadFile(v + "/VexoUpgradeVexohdpackImg.txz"), "imagemore\n");
             EXPECT_EQ(box.ReadFile(record), written);
         }},
        // Not recorded: removed only when it holds nothing but what the
        // update directory's own item holds (a copy, or a part of the
        // tree); what holds other bytes under the same name may be the
        // only copy of another update that completed, and stays.
        {"not recorded: removed only when it is a copy of the update directory's own", false,
         [&](Sandbox &box) {
             box.WriteFile(v + "/VexoUpgrade.tar.gz", "archive");
             box.WriteFile(v + "/VexoUpgradePackages/a.spk", "pkg");
             box.WriteFile(u + "/packages/a.spk", "pkg");
             box.WriteFile(u + "/packages/b.spk", "pkg2");
             box.WriteFile(v + "/VexoUpgradeIndexdb.txz", "other index");
             box.WriteFile(u + "/indexdb.txz", "the index");
             box.WriteFile(v + "/VexoUpgradeVexohdpackImg.txz", "image");
             box.WriteFile(u + "/vexohdpack_img.txz", "image");
         },
         {H("leave /volume1/VexoUpgrade.tar.gz: not moved by this update"),
          H("leave /volume1/VexoUpgradeIndexdb.txz: not moved by this update")},
         [&](Sandbox &box) {
             EXPECT_THAT(box.ListDir(v),
                         ::testing::ElementsAre("VexoUpgrade.tar.gz", "VexoUpgradeIndexdb.txz",
                                                "lost+found", "upd@te"));
             EXPECT_EQ(box.ReadFile(v + "/VexoUpgradeIndexdb.txz"), "other index");
             EXPECT_THAT(box.ListDir(u), ::testing::ElementsAre("indexdb.txz", "packages",
                                                                "vexohdpack_img.txz"));
         }},
        // Items are known by their bytes: a patch copied again (other
        // times, the same bytes) holds the items that were moved, and what
        // was staged of them goes; a staged tree whose data never reached
        // the disk (the same names and sizes, other bytes) is not whole and
        // is never put back over what is left at the origin, nor is what
        // is left there a part of it.
        {"the patch copied again: its items are the ones moved", false,
         [&](Sandbox &box) {
             box.WriteFile(u + "/hda1.tgz", "archive");
             box.WriteFile(u + "/packages/a.spk", "pkg");
             box.WriteFile(u + "/indexdb.txz", "index");
             recordMoves(box, u);
             sh(box, "cd /volume1/upd@te && mv hda1.tgz ../VexoUpgrade.tar.gz && "
                     "echo list > ../checksum.vexo && mv packages ../VexoUpgradePackages && "
                     "cp -a indexdb.txz ../VexoUpgradeIndexdb.txz && "
                     "cp ../VexoUpgrade.tar.gz hda1.tgz && cp -r ../VexoUpgradePackages packages && "
                     "touch -d '2001-02-03 04:05:06' hda1.tgz packages/a.spk indexdb.txz");
         },
         {S("remove /volume1/VexoUpgrade.tar.gz: its move from /volume1/upd@te/hda1.tgz did not "
            "finish"),
          S("remove /volume1/VexoUpgradePackages: its move from /volume1/upd@te/packages did not "
            "finish"),
          S("remove /volume1/VexoUpgradeIndexdb.txz: its move from /volume1/upd@te/indexdb.txz "
            "did not finish")},
         [&](Sandbox &box) {
             EXPECT_THAT(box.ListDir(v), ::testing::ElementsAre("lost+found", "upd@te"));
             EXPECT_THAT(box.ListDir(u),
                         ::testing::ElementsAre("hda1.tgz", "indexdb.txz", "packages"));
         }},
        {"a staged tree of the same names and sizes but other bytes", false,
         [&](Sandbox &box) {
             sourcePartLeft(box, " && head -c 4 /dev/zero > /volume1/VexoUpgradePackages/sub/b.spk");
         },
         {S("neither /volume1/upd@te/packages nor /volume1/VexoUpgradePackages is whole: left as "
            "they are")},
         [&](Sandbox &box) {
             EXPECT_EQ(box.ReadFile(u + "/packages/sub/b.spk"), "pkg2");
             EXPECT_EQ(box.ReadFile(v + "/VexoUpgradePackages/a.spk"), "pkg");
             EXPECT_EQ(box.ReadFile(record), written);
         }},
        {"what is left at the origin holds other bytes than the whole staged tree", false,
         [&](Sandbox &box) {
             sourcePartLeft(box, " && printf PKG2 > /volume1/upd@te/packages/sub/b.spk");
         },
         {S("leave /volume1/upd@te/packages and /volume1/VexoUpgradePackages: "
            "/volume1/upd@te/packages is not a part of what was moved")},
         [&](Sandbox &box) {
             EXPECT_EQ(box.ReadFile(u + "/packages/sub/b.spk"), "PKG2");
             EXPECT_EQ(box.ReadFile(v + "/VexoUpgradePackages/sub/b.spk"), "pkg2");
             EXPECT_EQ(box.ReadFile(record), written);
         }},
        // The file at the origin holds the bytes that the patch's own list
        // records, the staged one does not: the run goes on from the origin.
        {"the origin holds the file as the patch lists it", false,
         [&](Sandbox &box) {
             testsupport::InstallCksumTool(box);
             box.WriteFile(u + "/checksum.vexo",
                           testsupport::CksumListFor({{"indexdb.txz", "the index"}}));
             box.WriteFile(u + "/indexdb.txz", "a bad copy");
             recordMoves(box, u);
             sh(box, "mv /volume1/upd@te/indexdb.txz /volume1/VexoUpgradeIndexdb.txz");
             box.WriteFile(u + "/indexdb.txz", "the index");
         },
         {S("remove /volume1/VexoUpgradeIndexdb.txz: /volume1/upd@te/indexdb.txz holds the file "
            "as the patch lists it")},
         [&](Sandbox &box) {
             EXPECT_THAT(box.ListDir(v), ::testing::ElementsAre("lost+found", "upd@te"));
             EXPECT_EQ(box.ReadFile(u + "/indexdb.txz"), "the index");
         }},
        // The archive that the patch's list records is known by that entry:
        // a moved copy that holds those bytes goes back, one that does not
        // stays with the record.
        {"the archive known by the patch's list", false,
         [&](Sandbox &box) { listedArchiveMoved(box, ""); },
         {S("put /volume1/VexoUpgrade.tar.gz back as /volume1/upd@te/hda1.tgz")},
         [&](Sandbox &box) {
             EXPECT_EQ(box.ReadFile(u + "/hda1.tgz"), "the archive");
             EXPECT_THAT(box.ListDir(v), ::testing::ElementsAre("lost+found", "upd@te"));
             EXPECT_THAT(written, ::testing::HasSubstr("\nformat=2\npatch="));
         }},
        {"the moved archive no longer holds the listed bytes", false,
         [&](Sandbox &box) {
             listedArchiveMoved(
                 box, " && printf 'THE' | dd of=/volume1/VexoUpgrade.tar.gz conv=notrunc 2>/dev/null");
         },
         {S("neither /volume1/upd@te/hda1.tgz nor /volume1/VexoUpgrade.tar.gz is whole: left as "
            "they are")},
         [&](Sandbox &box) {
             EXPECT_EQ(box.ReadFile(v + "/VexoUpgrade.tar.gz"), "THE archive");
             EXPECT_EQ(box.ReadFile(record), written);
         }},
        // "VexoUpgrade.tar" is decompressed, never moved: whose it is only
        // the run that began the decompression knows. Another update's
        // (completed, its list beside it) stays, whatever the update
        // directory holds; this run's goes with its temporary name and list.
        {"a decompressed archive this run did not make stays", false,
         [&](Sandbox &box) {
             box.WriteFile(u + "/hda1.tgz", "archive");
             box.WriteFile(v + "/VexoUpgrade.tar", "tar");
             box.WriteFile(v + "/checksum.vexo", "1 3 VexoUpgrade.tar 3 0\n");
         },
         {},
         [&](Sandbox &box) {
             EXPECT_EQ(box.ReadFile(v + "/VexoUpgrade.tar"), "tar");
             EXPECT_EQ(box.ReadFile(v + "/checksum.vexo"), "1 3 VexoUpgrade.tar 3 0\n");
         }},
        {"this run's decompression goes", false,
         [&](Sandbox &box) {
             box.WriteFile(u + "/hda1.tgz", "archive");
             box.WriteFile(v + "/VexoUpgrade.tar", "tar");
             box.WriteFile(v + "/.VexoUpgrade.tar.decompressing", "ta");
             box.WriteFile(v + "/checksum.vexo", "1 3 VexoUpgrade.tar 3 0\n");
         },
         {},
         [&](Sandbox &box) {
             EXPECT_THAT(box.ListDir(v), ::testing::ElementsAre("lost+found", "upd@te"));
             EXPECT_EQ(box.ReadFile(u + "/hda1.tgz"), "archive");
         },
         true},
        {"a record of another update directory is left alone", false,
         [&](Sandbox &box) {
             box.Mkdir(u);
             box.WriteFile(v + "/other/hda1.tgz", "archive");
             written = recordMoves(box, v + "/other");
             sh(box, "mv /volume1/other/hda1.tgz /volume1/VexoUpgrade.tar.gz");
         },
         {S("leave /volume1/.VexoUpgrade.moved: written by the update in /volume1/other"),
          H("leave /volume1/VexoUpgrade.tar.gz: not moved by this update")},
         [&](Sandbox &box) {
             EXPECT_EQ(box.ReadFile(v + "/VexoUpgrade.tar.gz"), "archive");
             EXPECT_EQ(box.ReadFile(record), written);
             EXPECT_THAT(box.ListDir(u), ::testing::IsEmpty());
             EXPECT_THAT(box.ListDir(v + "/other"), ::testing::IsEmpty());
         }},
        // Every patch unpacks into the same default directory: a record of
        // the patch that was there before is another update's. Its archive
        // is not put back over the new patch's, nor removed because the new
        // patch has one too: what the record names may be that update's
        // only copy.
        {"a record of another patch in the same directory is left alone", false,
         [&](Sandbox &box) {
             box.WriteFile(u + "/VERSION", "buildnumber=\"7400\"\n");
             box.WriteFile(u + "/hda1.tgz", "archive");
             box.WriteFile(u + "/packages/a.spk", "pkg");
             written = recordMoves(box, u);
             sh(box, "mv /volume1/upd@te/hda1.tgz /volume1/VexoUpgrade.tar.gz && "
                     "mv /volume1/upd@te/packages /volume1/VexoUpgradePackages");
             box.WriteFile(u + "/VERSION", "buildnumber=\"7401\"\n");
             box.WriteFile(u + "/hda1.tgz", "new archive");
         },
         {S("leave /volume1/.VexoUpgrade.moved: written by another patch in /volume1/upd@te"),
          H("leave /volume1/VexoUpgrade.tar.gz: not moved by this update"),
          H("leave /volume1/VexoUpgradePackages: not moved by this update")},
         [&](Sandbox &box) {
             EXPECT_EQ(box.ReadFile(u + "/hda1.tgz"), "new archive");
             EXPECT_EQ(box.ReadFile(v + "/VexoUpgrade.tar.gz"), "archive");
             EXPECT_FALSE(box.Exists(u + "/packages"));
             EXPECT_EQ(box.ReadFile(v + "/VexoUpgradePackages/a.spk"), "pkg");
             EXPECT_EQ(box.ReadFile(record), written);
             EXPECT_THAT(written, ::testing::HasSubstr("\npatch=7400 "));
         }},
        // Names come only from the engine's own table, never from the file.
        {"what is not a record of moves names nothing", false,
         recordText("format=2\npatch=0 0000000000000000\n"
                    "moved=../hda1.tgz VexoUpgrade.tar.gz 1 7 0000000000000000\n"),
         {S("leave /volume1/.VexoUpgrade.moved: it is not a record of moves"),
          H("leave /volume1/VexoUpgrade.tar.gz: not moved by this update")},
         recordLeft},
        // A record of another build of the engine, of the earlier format
        // (no "format=" line) or of a later one (another number, lines and
        // words this build does not know), for this directory and this
        // patch's build number ("0": no VERSION): its marks are never
        // judged, its names are. What it moved goes back where the origin
        // is free, and is superseded where the update directory holds
        // something else; what it found stays. Then it is removed.
        {"a record of the earlier build for this build number", false,
         otherBuild("patch=0 0000000000000000\n"
                    "moved=hda1.tgz VexoUpgrade.tar.gz 1 7 0000000000000000\n"
                    "moved=packages VexoUpgradePackages 1 3 0000000000000000\n"
                    "moved=indexdb.txz VexoUpgradeIndexdb.txz 1 5 0000000000000000\n"),
         testsupport::Concat(
             {otherBuildLog,
              {H("leave /volume1/VexoUpgradeVexohdpackImg.txz: not moved by this update")}}),
         otherBuildSettled},
        {"a record of a later build for this build number", false,
         otherBuild("format=3\npatch=0 sha256:0123\nwhen=2026-12-13\n"
                    "moved=hda1.tgz VexoUpgrade.tar.gz xxh128:00ff 7\n"
                    "moved=packages VexoUpgradePackages\n"
                    "moved=indexdb.txz VexoUpgradeIndexdb.txz\n"
                    "found=vexohdpack_img.txz VexoUpgradeVexohdpackImg.txz later\n"
                    "moved=../etc/passwd VexoUpgrade.tar.gz\n"),
         otherBuildLog,
         otherBuildSettled},
        // Of another build number, it is another update's, whatever its
        // format: left alone here (a run that stages supersedes it).
        {"a record of another build for another build number", false,
         recordText("patch=7399 0000000000000000\n"
                    "moved=hda1.tgz VexoUpgrade.tar.gz 1 7 0000000000000000\n"),
         {S("leave /volume1/.VexoUpgrade.moved: written by another patch in /volume1/upd@te"),
          H("leave /volume1/VexoUpgrade.tar.gz: not moved by this update")},
         recordLeft},
        {"a record that is a link is not read", false,
         [&](Sandbox &box) {
             box.WriteFile(u + "/hda1.tgz", "archive");
             written = recordMoves(box, u);
             sh(box, "mv /volume1/upd@te/hda1.tgz /volume1/VexoUpgrade.tar.gz && "
                     "mv /volume1/.VexoUpgrade.moved /tmp/record && "
                     "ln -s /tmp/record /volume1/.VexoUpgrade.moved");
         },
         {S("leave /volume1/.VexoUpgrade.moved: it cannot be read [Too many levels of symbolic "
            "links]"),
          H("leave /volume1/VexoUpgrade.tar.gz: not moved by this update")},
         [&](Sandbox &box) {
             EXPECT_EQ(box.ReadFile(v + "/VexoUpgrade.tar.gz"), "archive");
             EXPECT_THAT(box.ListDir(u), ::testing::IsEmpty());
             EXPECT_EQ(box.ReadFile("/tmp/record"), written);
         }},
        // Across file systems the archive is copied under a hidden name and
        // renamed when whole; leftovers of an interrupted put-back (and of
        // an interrupted write of the record) go first.
        {"put back across file systems", true,
         [&](Sandbox &box) {
             box.WriteFile(u2 + "/hda1.tgz", "archive");
             recordMoves(box, u2);
             sh(box, "mv /volume2/upd@te/hda1.tgz /volume1/VexoUpgrade.tar.gz");
             box.WriteFile(v + "/.VexoUpgrade.moved.new", "dir=");
             box.WriteFile(u2 + "/.hda1.tgz.moving", "arc");
             box.WriteFile(v + "/.VexoUpgradePackages.moving/a.spk", "p");
             testsupport::WrapTool(box, "/bin/cp", "");
         },
         {S("remove /volume1/.VexoUpgrade.moved.new: left by an interrupted run"),
          S("remove /volume2/upd@te/.hda1.tgz.moving: left by an interrupted put-back"),
          S("remove /volume1/.VexoUpgradePackages.moving: left by an interrupted put-back"),
          S("put /volume1/VexoUpgrade.tar.gz back as /volume2/upd@te/hda1.tgz")},
         [&](Sandbox &box) {
             EXPECT_EQ(box.ToolCalls("/bin/cp"),
                       (Calls{{"-a", "--", v + "/VexoUpgrade.tar.gz", u2 + "/.hda1.tgz.moving"}}));
             EXPECT_THAT(box.ListDir(u2), ::testing::ElementsAre("hda1.tgz"));
             EXPECT_EQ(box.ReadFile(u2 + "/hda1.tgz"), "archive");
             EXPECT_THAT(box.ListDir(v), ::testing::ElementsAre("lost+found"));
         }},
        // A copy that fails never shows under the final name; the staged
        // archive and its line stay for another try.
        {"a put-back across file systems that fails", true,
         [&](Sandbox &box) {
             box.WriteFile(u2 + "/hda1.tgz", "archive");
             written = recordMoves(box, u2);
             sh(box, "mv /volume2/upd@te/hda1.tgz /volume1/VexoUpgrade.tar.gz");
             box.InstallTool("/bin/cp", "head -c 3 \"$3\" > \"$4\"\nexit 1\n");
         },
         {S("Failed to put /volume1/VexoUpgrade.tar.gz back as /volume2/upd@te/hda1.tgz "
            "[Input/output error]")},
         [&](Sandbox &box) {
             EXPECT_THAT(box.ListDir(u2), ::testing::IsEmpty());
             EXPECT_EQ(box.ReadFile(v + "/VexoUpgrade.tar.gz"), "archive");
             EXPECT_EQ(box.ReadFile(record), written);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        if (c.secondVolume) {
            o.extraVolumes.push_back({});
            o.extraVolumes.back().path = "/volume2";
            o.extraVolumes.back().bytes = 16ull << 20;
        }
        Sandbox box(o);
        written.clear();
        c.setup(box);
        box.ClearSyslog();
        const std::string dir = c.secondVolume ? u2 : u;
        Inside(box, [dir, &c] {
            snprintf(gVolume, sizeof(gVolume), "/volume1");
            snprintf(gUpdaterDir, sizeof(gUpdaterDir), "%s", dir.c_str());
            if (c.decompressed)
                vx::NoteDecompressionBegun();
            UPDTRemoveUpgradeFiles();
        });
        EXPECT_EQ(testsupport::TakeEngineLog(box), c.log);
        c.check(box);
        EXPECT_FALSE(box.Exists(v + "/.VexoUpgrade.moved.new"));
    }
}

TEST(RemoveUpgradeFiles, FailuresAreLoggedAndTheRestRemoved)
{
    REQUIRE_ROOT();
    Sandbox box;
    const std::string v = "/volume1";
    box.WriteFile(v + "/VexoUpgrade.tar/inside", "a directory in the way");
    box.WriteFile(v + "/VexoUpgrade.tar.gz", "x");
    box.Mkdir(v + "/VexoUpgradePackages");
    box.WriteFile(v + "/VexoUpgradeIndexdb.txz", "x");
    box.WriteFile(v + "/VexoUpgradeVexohdpackImg.txz", "x");
    box.InstallTool("/bin/rm", "exit 1\n");
    box.ClearSyslog();
    Inside(box, [] {
        snprintf(gVolume, sizeof(gVolume), "/volume1");
        UPDTRemoveUpgradeFiles();
    });
    EXPECT_THAT(box.ListDir(v), ::testing::ElementsAre("VexoUpgrade.tar", "VexoUpgradePackages",
                                                       "lost+found"));
    ExpectSyslog(
        box, {R"(updater_shell\.cpp:\d+ unlink /volume1/VexoUpgrade\.tar fail \[Is a directory\])",
              R"(updater_shell\.cpp:\d+ remove /volume1/VexoUpgradePackages fail \[.*\])"});
}

TEST(RemoveUpgradeFiles, VolumeNameIsNeverShellSyntax)
{
    REQUIRE_ROOT();
    SandboxOptions o;
    o.extraVolumes.push_back({});
    o.extraVolumes.back().path = "/volume2/a b'c;$(x)";
    o.extraVolumes.back().bytes = 16ull << 20;
    Sandbox box(o);
    const std::string v = o.extraVolumes.back().path;
    box.WriteFile(v + "/VexoUpgrade.tar", "x");
    box.WriteFile(v + "/VexoUpgradePackages/p", "x");
    box.ClearSyslog();
    Inside(box, [v] {
        snprintf(gVolume, sizeof(gVolume), "%s", v.c_str());
        UPDTRemoveUpgradeFiles();
    });
    EXPECT_THAT(box.ListDir(v), ::testing::ElementsAre("lost+found"));
    ExpectSyslog(box, {});
}
