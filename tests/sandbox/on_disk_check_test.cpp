// The on-disk version check (-d) of a network install, end to end on the
// real binary in the appliance sandbox: the system partition is a loop
// device holding an installed system's files, the patch an update directory
// on the data volume.
#include "log_checks.h"
#include "sandbox.h"
#include "sandbox_checks.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using testsupport::BlockDeviceOptions;
using testsupport::ExpectUpdaterSyslog;
using testsupport::RunUpdater;
using testsupport::Sandbox;
using testsupport::SandboxOptions;

namespace {

// The '@' in this update directory's name must reach the updater unchanged: the missing-VERSION
// case expects the syslog to name "/volume1/upd@te/VERSION" exactly.
const std::string kPatchDir = "/volume1/upd@te";
// Removed before each run, so that TakeUpdateLog sees only the lines written by that run.
const std::string kUpdateLog = "/var/log/vexoupdate.log";

// The patch's VERSION: a model key and build, and the other keys a patch has.
std::string PatchVersion(int build, const std::string &unique = "qrx_x86_64_vx2000",
                         int major = 6)
{
    // An empty `unique` leaves out the model-key line entirely, which the "patch without model
    // key" case expects to end with code 9. With the defaults, build 7400 gives buildnumber="7400"
    // and productversion 6.2.2, so the update log reads "version 6.2.2.7400".
    std::string text;
    if (!unique.empty())
        text += "unique=\"" + unique + "\"\n";
    return text + "majorversion=\"" + std::to_string(major) +
           "\"\nminorversion=\"2\"\nbuildphase=\"1\"\nproductversion=\"6.2.2\"\n"
           "buildnumber=\"" +
           std::to_string(build) +
           "\"\nextractsize=\"1024\"\npackageextractsize=\"1024\"\n"
           "indexdbextractsize=\"10\"\nvexohdpackimgextractsize=\"10\"\n";
}

// An installed system's files for the system partition.
std::map<std::string, std::string> DiskSystem(int build, int major = 6)
{
    // Only the build and major version are overridden here; every other key comes from
    // SandboxOptions' defaults. The expected "6.2.1.<build>" lines rest on those defaults.
    SandboxOptions o;
    o.version["buildnumber"] = std::to_string(build);
    o.version["majorversion"] = std::to_string(major);
    return Sandbox::SystemFiles(o);
}

// The sandbox's own system is marked as not installed, so -d is accepted.
// RefusedOnTheInstalledSystem shows the default (installed) box ends with 255 instead.
SandboxOptions NetworkInstall()
{
    SandboxOptions o;
    o.installed = false;
    // 7000 matches no disk build in these tests, so a log line naming 7000 would show that the
    // wrong system was read.
    o.version["buildnumber"] = "7000"; // the installer's own system: not looked at by -d
    return o;
}

bool RootMounted(Sandbox &box)
{
    // The spaces on both sides of the mount point keep a longer path such as /tmpRoot2 from
    // matching.
    return box.Shell("grep -q ' /tmpRoot ' /proc/mounts").status == 0;
}

// "\d+" matches whatever source position the updater logs, and the dots are escaped so each
// pattern matches only the literal file name.
const std::string kMountFailed =
    R"(updater_shell\.cpp:\d+ mount root partition failed\. devPath=/dev/md0, path=/tmpRoot)";
const std::string kNoRoot = R"(updater_analyze\.cpp:\d+ fail to mount root partition at /tmpRoot)";

} // namespace

// Each case pairs a disk build with a patch build: a patch at or above the disk's build passes
// with 0, a disk newer than the patch gives 10, and major version 1 on either side gives 13.
TEST(OnDiskCheck, ReadableDiskSystemAcceptedOrRefused)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::map<std::string, std::string> disk;
        // An absent VERSION is expected to end with code 7 and a line naming the file.
        std::optional<std::string> patch; // nullopt: no VERSION in the update directory
        int status;
        // Syslog patterns expected from the updater; an empty list is still passed to
        // ExpectUpdaterSyslog.
        std::vector<std::string> log;
        std::vector<std::string> updateLog; // after "Start of the update..."
    } cases[] = {
        {"newer patch", DiskSystem(7300), PatchVersion(7400), 0,
         {R"(updater_analyze\.cpp:\d+ orgBuildNumber = 7300, newBuildNumber=7400)"},
         {"Upgrade from version 6.2.1.7300 to version 6.2.2.7400"}},
        {"same build on disk", DiskSystem(7400), PatchVersion(7400), 0,
         {R"(updater_analyze\.cpp:\d+ orgBuildNumber = 7400, newBuildNumber=7400)"},
         {"Upgrade from version 6.2.1.7400 to version 6.2.2.7400"}},
        {"older build on disk needs no intermediate version", DiskSystem(5000), PatchVersion(7400),
         0, {R"(updater_analyze\.cpp:\d+ orgBuildNumber = 5000, newBuildNumber=7400)"},
         {"Upgrade from version 6.2.1.5000 to version 6.2.2.7400"}},
        {"disk newer than the patch", DiskSystem(7500), PatchVersion(7400), 10,
         {R"(updater_analyze\.cpp:\d+ orgBuildNumber = 7500, newBuildNumber=7400)"},
         {}},
        {"major version 1 on disk", DiskSystem(7300, 1), PatchVersion(7400), 13,
         {R"(updater_analyze\.cpp:\d+ orgMajorVersion=1, patch version: 6)"}, {}},
        {"major version 1 in the patch", DiskSystem(7300), PatchVersion(7400, "x", 1), 13,
         {R"(updater_analyze\.cpp:\d+ orgMajorVersion=6, patch version: 1)"}, {}},
        {"patch without VERSION", DiskSystem(7300), std::nullopt, 7,
         {R"(updater_util\.cpp:\d+ the file \[/volume1/upd@te/VERSION\])"}, {}},
        {"patch without model key", DiskSystem(7300), PatchVersion(7400, ""), 9, {}, {}},
        // No system to compare with: the check passes without looking at the patch.
        {"empty file system", {}, PatchVersion(7400), 0,
         {R"(updater_util\.cpp:\d+ fail to read company in /tmpRoot//etc\.defaults/vexoinfo\.conf)"},
         {}},
        {"disk record with build 0", DiskSystem(0), std::nullopt, 0,
         {R"(updater_util\.cpp:\d+ bad buildnumber or version of system in \[/tmpRoot\]: 0, 6, 2)"},
         {}},
    };
    // Each case gets a fresh sandbox, so devices, mounts and logs never carry over from one case
    // to the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box(NetworkInstall());
        // 32ull << 20 is 33554432 bytes (32 MiB) of ext4, filled with c.disk. The empty map of
        // "empty file system" gives a formatted but empty partition.
        box.AddBlockDevice(BlockDeviceOptions{"md0", 32ull << 20, "ext4", c.disk});
        box.Mkdir(kPatchDir);
        if (c.patch)
            box.WriteFile(kPatchDir + "/VERSION", *c.patch);
        box.ClearSyslog();
        box.Remove(kUpdateLog);

        // -d takes the update directory and compares its VERSION with the system on md0.
        auto r = RunUpdater(box, {"-d", kPatchDir});
        EXPECT_EQ(r.status, c.status) << r.err;
        // Every case, refusals included, must leave /tmpRoot unmounted.
        EXPECT_FALSE(RootMounted(box));
        ExpectUpdaterSyslog(box, c.log);
        // The update log always starts with this fixed line; refusals add nothing after it.
        std::vector<std::string> updateLog = {"Start of the update..."};
        updateLog.insert(updateLog.end(), c.updateLog.begin(), c.updateLog.end());
        EXPECT_EQ(testsupport::TakeUpdateLog(box), updateLog);
        // The on-disk check leaves the user no message and no progress line.
        EXPECT_FALSE(box.Exists("/tmp/update.message"));
        EXPECT_FALSE(box.Exists("/tmp/update.progress"));
        // The disk's files are as they were.
        auto files = box.DeviceFiles("md0");
        // -d mounts the partition but must not change it, so each file is compared path by path.
        for (const auto &[path, content] : c.disk)
            EXPECT_EQ(files[path], content) << path;
    }
}

// The three failures run in one sandbox and depend on their order: the device is added after the
// first run, and the third run relies on the /tmpRoot left behind by the second.
TEST(OnDiskCheck, MountFailures)
{
    REQUIRE_ROOT();
    Sandbox box(NetworkInstall());
    box.Mkdir(kPatchDir);
    box.WriteFile(kPatchDir + "/VERSION", PatchVersion(7400));

    // No system partition device at all.
    box.ClearSyslog();
    // With no md0 at all, both the shell and analysis lines are logged and the run ends with 5.
    auto r = RunUpdater(box, {"-d", kPatchDir});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_FALSE(RootMounted(box));
    ExpectUpdaterSyslog(box, {kMountFailed, kNoRoot});

    // A device without a file system.
    box.AddBlockDevice("md0", 8ull << 20, "");
    r = RunUpdater(box, {"-d", kPatchDir});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_FALSE(RootMounted(box));
    ExpectUpdaterSyslog(box, {kMountFailed, kNoRoot});
    EXPECT_TRUE(box.Exists("/tmpRoot")); // made, and left, by the mount step

    // "/tmpRoot" cannot be made.
    box.Remove("/tmpRoot");
    box.WriteFile("/tmpRoot", "a file");
    r = RunUpdater(box, {"-d", kPatchDir});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(box.ReadFile("/tmpRoot"), "a file");
    ExpectUpdaterSyslog(box,
                        {R"(updater_shell\.cpp:\d+ fail to make directory :/tmpRoot)", kNoRoot});
}

// Without RAID support the system partition is sda1. Its 7500 is newer than the patch's 7400, so
// the run ends with 10; the md0 holding 7000 would have passed if it had been read.
TEST(OnDiskCheck, SystemPartitionWithoutRaid)
{
    REQUIRE_ROOT();
    SandboxOptions o = NetworkInstall();
    o.supportRaid = false;
    Sandbox box(o);
    box.AddBlockDevice(BlockDeviceOptions{"sda1", 32ull << 20, "ext4", DiskSystem(7500)});
    // A device named md0 is not looked at.
    box.AddBlockDevice(BlockDeviceOptions{"md0", 32ull << 20, "ext4", DiskSystem(7000)});
    box.Mkdir(kPatchDir);
    box.WriteFile(kPatchDir + "/VERSION", PatchVersion(7400));
    box.ClearSyslog();
    auto r = RunUpdater(box, {"-d", kPatchDir});
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_FALSE(RootMounted(box));
    ExpectUpdaterSyslog(box,
                        {R"(updater_analyze\.cpp:\d+ orgBuildNumber = 7500, newBuildNumber=7400)"});
}

TEST(OnDiskCheck, AlreadyMountedPartitionIsUnmountedToo)
{
    REQUIRE_ROOT();
    Sandbox box(NetworkInstall());
    box.AddBlockDevice(BlockDeviceOptions{"md0", 32ull << 20, "ext4", DiskSystem(7300)});
    box.Mkdir(kPatchDir);
    box.WriteFile(kPatchDir + "/VERSION", PatchVersion(7400));
    // ASSERT stops the test if the mount that plants the existing state fails.
    ASSERT_EQ(box.Shell("mkdir -p /tmpRoot && mount /dev/md0 /tmpRoot").status, 0);
    box.ClearSyslog();
    // The updater logs "already mounted", still checks, and must unmount the partition it did not
    // mount.
    auto r = RunUpdater(box, {"-d", kPatchDir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(RootMounted(box));
    ExpectUpdaterSyslog(box,
                        {R"(updater_shell\.cpp:\d+ already mounted\. dev=/dev/md0, path=/tmpRoot)",
                         R"(updater_analyze\.cpp:\d+ orgBuildNumber = 7300, newBuildNumber=7400)"});
}

TEST(OnDiskCheck, PartitionThatStaysMountedFailsTheCheck)
{
    REQUIRE_ROOT();
    Sandbox box(NetworkInstall());
    box.AddBlockDevice(BlockDeviceOptions{"md0", 32ull << 20, "ext4", DiskSystem(7300)});
    box.Mkdir(kPatchDir);
    box.WriteFile(kPatchDir + "/VERSION", PatchVersion(7400));
    // An unmount that fails and leaves the partition in place.
    box.InstallTool("/bin/umount", "echo 'umount: /tmpRoot: target is busy.' >&2\nexit 32\n");
    box.ClearSyslog();
    auto r = RunUpdater(box, {"-d", kPatchDir});
    // 7300 < 7400 would pass, but the failed unmount turns the result into 5. The updater calls
    // umount exactly once, with -f.
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(box.ToolCalls("/bin/umount"),
              (std::vector<std::vector<std::string>>{{"-f", "/tmpRoot"}}));
    ExpectUpdaterSyslog(box,
                        {R"(updater_analyze\.cpp:\d+ orgBuildNumber = 7300, newBuildNumber=7400)",
                         R"(updater_analyze\.cpp:\d+ fail to unmount /tmpRoot)"});

    // A refusal keeps its own code.
    box.WriteFile(kPatchDir + "/VERSION", PatchVersion(7200));
    r = RunUpdater(box, {"-d", kPatchDir});
    EXPECT_EQ(r.status, 10) << r.err;
    // The real umount2 succeeds only if /tmpRoot was still mounted, which confirms the fake tool
    // left it in place and cleans it up.
    EXPECT_EQ(box.RunFunction([] { return umount2("/tmpRoot", 0) == 0 ? 0 : 1; }), 0);
}

TEST(OnDiskCheck, RefusedOnTheInstalledSystem)
{
    REQUIRE_ROOT();
    SandboxOptions o;
    // Default options describe an installed system, on which -d is refused with 255 before
    // /tmpRoot is made.
    Sandbox box(o);
    box.AddBlockDevice(BlockDeviceOptions{"md0", 32ull << 20, "ext4", DiskSystem(7300)});
    box.Mkdir(kPatchDir);
    box.WriteFile(kPatchDir + "/VERSION", PatchVersion(7400));
    box.ClearSyslog();
    auto r = RunUpdater(box, {"-d", kPatchDir});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_FALSE(box.Exists("/tmpRoot"));
    ExpectUpdaterSyslog(box, {R"(updater\.cpp:\d+ Bad parameters: is network install: 0)"});
}
