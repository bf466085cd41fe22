// Shell commands of the engine, the system-partition mount on "/tmpRoot" and
// the removal of staged update results, run inside the appliance sandbox.
#include "log_checks.h"
#include "sandbox.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "updater.h"
#include "updater_shell.h"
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

// During an update, what was moved out of the update directory and is no
// longer there goes back instead of being removed: it is the only copy. A
// staged file whose origin is still in the update directory, a link, and
// the decompressed archive are removed as before.
TEST(RemoveUpgradeFiles, MovedFilesGoBackWhenTheyAreTheOnlyCopy)
{
    REQUIRE_ROOT();
    Sandbox box;
    const std::string v = "/volume1", u = "/volume1/upd@te";
    box.WriteFile(v + "/VexoUpgrade.tar", "tar");
    box.WriteFile(v + "/VexoUpgrade.tar.gz", "archive");
    box.WriteFile(v + "/VexoUpgradePackages/pkg.spk", "pkg");
    box.WriteFile(v + "/VexoUpgradeIndexdb.txz", "stale index");
    box.WriteFile(u + "/indexdb.txz", "index");
    box.WriteFile(v + "/target", "target");
    box.Symlink(v + "/target", v + "/VexoUpgradeVexohdpackImg.txz");
    box.ClearSyslog();
    Inside(box, [u] {
        snprintf(gVolume, sizeof(gVolume), "/volume1");
        snprintf(gUpdaterDir, sizeof(gUpdaterDir), "%s", u.c_str());
        UPDTRemoveUpgradeFiles();
    });
    EXPECT_THAT(box.ListDir(v), ::testing::ElementsAre("lost+found", "target", "upd@te"));
    EXPECT_THAT(box.ListDir(u), ::testing::ElementsAre("hda1.tgz", "indexdb.txz", "packages"));
    EXPECT_EQ(box.ReadFile(u + "/hda1.tgz"), "archive");
    EXPECT_EQ(box.ReadFile(u + "/packages/pkg.spk"), "pkg");
    EXPECT_EQ(box.ReadFile(u + "/indexdb.txz"), "index");
    ExpectSyslog(box, {R"(updater_shell\.cpp:\d+ put /volume1/VexoUpgrade\.tar\.gz back as )"
                       R"(/volume1/upd@te/hda1\.tgz)",
                       R"(updater_shell\.cpp:\d+ put /volume1/VexoUpgradePackages back as )"
                       R"(/volume1/upd@te/packages)"});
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
