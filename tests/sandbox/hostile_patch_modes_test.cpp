// A broken or hostile update patch on the real updater in a simulated
// appliance, in the modes -f and -b: each file they use, made a FIFO, a link
// to "/dev/zero" or a link out of the patch, ends the run on its own with
// the mode's failure and a line naming the file, the partitions untouched.
// Names that look like options stay names, and the update log is never
// written through something planted at its path. The full update's road:
// hostile_patch_test.
#include "appliance_checks.h"
#include "hostile_patch.h"
#include "sandbox_checks.h"
#include "testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace testsupport;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kUpdDir = kApplianceUpdateDir;
const std::string kProgress = "/tmp/update.progress";
const std::string kUpdateLog = "/var/log/vexoupdate.log";

} // namespace

// The factory partition's loader (-f) and the BIOS update (-b).
TEST(HostilePatch, EveryFileEndsTheBootMediaModesClearly)
{
    REQUIRE_ROOT();
    const std::vector<std::string> f = {"-f", kUpdDir};
    const std::vector<std::string> b = {"-b", kUpdDir};
    ExpectHostileCases({
        // Each of the five tries refuses the patch.
        {.file = "VexoBootLoader.efi", .shown = "VexoBootLoader.efi", .args = f, .code = 255,
         .patch = WithBootMedia, .setup = BootMediaReady, .judged = 5},
        {.file = "GRUB_VER", .shown = "GRUB_VER", .args = f, .code = 255, .patch = WithBootMedia,
         .setup = BootMediaReady, .judged = 5},
        {.file = "checksum.vexo", .shown = "checksum.vexo", .args = f, .code = 255,
         .patch = WithBootMedia, .setup = BootMediaReady, .judged = 5},
        // The image, the flash tool and what it needs.
        {.file = "bios.ROM", .shown = "bios.ROM", .args = b, .code = 21, .patch = WithBootMedia,
         .setup = BootMediaReady},
        {.file = "platform.ini", .shown = "platform.ini", .args = b, .code = 21,
         .patch = WithBootMedia, .setup = BootMediaReady},
        {.file = "H2OFFT-Lx64", .shown = "H2OFFT-Lx64", .args = b, .code = 21,
         .patch = WithBootMedia, .setup = BootMediaReady},
        {.file = "isfl_drv_x64.ko", .shown = kUpdDir + "/isfl_drv_x64.ko", .args = b,
         .code = 21, .patch = WithBootMedia, .setup = BootMediaReady,
         .notMade = "/lib/modules/isfl_drv_x64.ko"},
    });
}

// Patch files whose names look like options are copied for system
// migration with their own checksum lines: the recovery patch passes its
// check, and no usage text of a tool lands in its list.
TEST(HostilePatch, NamesThatLookLikeOptions)
{
    REQUIRE_ROOT();
    Appliance a(kUpdaterProgram);
    PatchOptions p = FullPatch();
    p.extraFiles = {{"--help", PatchContent("--help", 700)}, {"-rf", PatchContent("-rf", 900)}};
    const Patch &patch = a.Build(p);

    auto r = RunBounded(a, {});
    EXPECT_EQ(r.status, 0) << r.err;
    Lines log = UpdateLog(a.box);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), kCongratulations);

    Files onDisk = a.box.DeviceFiles("md0");
    for (const char *name : {"--help", "-rf"}) {
        EXPECT_TRUE(onDisk[std::string(".vexo/patch/") + name] == patch.files.at(name)) << name;
    }
    const std::string list = onDisk[".vexo/patch/checksum.vexo"];
    for (const char *name : {"--help", "-rf", "VERSION", "grub_cksum.vexo", "rd.gz", "zImage"})
        EXPECT_THAT(list, HasSubstr(patch.Line(name))) << name;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 6) << list;
    EXPECT_THAT(list, Not(HasSubstr("sage")));

    auto check = a.box.Shell("mkdir -p /mnt/sys && mount /dev/md0 /mnt/sys && " +
                             std::string(kUpdaterProgram) +
                             " -a /mnt/sys; rc=$?; umount /mnt/sys; exit $rc");
    EXPECT_EQ(check.status, 0) << check.err;
    ExpectReleased(a.box);
}

// Something planted at the update log's path is never written through:
// the update goes on and ends, and what the link leads to stays as it was.
TEST(HostilePatch, PlantedUpdateLog)
{
    REQUIRE_ROOT();
    const std::string outside = kHostileOutside;
    const std::string target = outside + "/log";
    struct Case {
        const char *name;
        std::string plant; // shell commands that plant it
    } cases[] = {
        {"a link out of the log directory",
         "mkdir -p " + outside + " && echo 'not a log' > " + target + " && ln -s " + target +
             " " + kUpdateLog},
        // Written through, it would make the file it names.
        {"a dangling link", "mkdir -p " + outside + " && ln -s " + target + " " + kUpdateLog},
        {"a FIFO", "mkfifo " + kUpdateLog},
        {"a link to /dev/zero", "ln -s /dev/zero " + kUpdateLog},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.Build();
        ASSERT_EQ(a.box.Shell(c.plant).status, 0);
        struct stat before = a.box.Stat(kUpdateLog, false);

        auto r = RunBounded(a, {});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(a.box.ReadFile(kProgress).rfind("R:0:", 0), 0u);
        struct stat after = a.box.Stat(kUpdateLog, false);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        if (c.name == std::string("a dangling link")) {
            EXPECT_FALSE(a.box.Exists(target)); // never created through the link
        } else if (a.box.Exists(target)) {
            EXPECT_EQ(a.box.ReadFile(target), "not a log\n");
        }
        ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
        ExpectReleased(a.box);
    }
}
