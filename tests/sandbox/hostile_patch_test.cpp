// A broken or hostile update patch on the real updater in a simulated
// appliance. Every file of the patch that a step reads, searches, copies,
// decompresses, moves or runs, made a FIFO, a link to "/dev/zero" or a link
// to a file outside the patch, ends the run on its own with the step's code
// and a line naming the file and what it is; nothing stays mounted, the boot
// lock is free, and the boot partitions hold what they held. Names that look
// like options stay names, and the update log is never written through a
// link planted at its path.
#include "appliance_checks.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "vexo/boot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

using namespace testsupport;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kUpdDir = kApplianceUpdateDir;
const std::string kProgress = "/tmp/update.progress";
const std::string kUpdateLog = "/var/log/vexoupdate.log";
// Where the links of a hostile patch lead: outside the patch.
const std::string kOutside = "/var/lib/outside";
// A run that has not ended by then hangs: it is killed and the case fails,
// instead of stalling the suite.
constexpr int kRunTimeout = 30;

enum class Hostile { kFifo, kDevZero, kOutsideLink };

const char *Name(Hostile h)
{
    switch (h) {
    case Hostile::kFifo:
        return "a FIFO";
    case Hostile::kDevZero:
        return "a link to /dev/zero";
    case Hostile::kOutsideLink:
        return "a link out of the patch";
    }
    return "";
}

// What the judgement says the entry is.
const char *Kind(Hostile h)
{
    return h == Hostile::kFifo ? "a FIFO" : "a symbolic link";
}

// Puts a hostile entry at the patch's file `name`. The link out of the patch
// leads to the patch's own file moved away, so that following it would even
// work: only the judgement of the entry can refuse it.
void MakeHostile(Sandbox &box, const std::string &name, Hostile h)
{
    const std::string path = "'" + kUpdDir + "/" + name + "'";
    const std::string away = "'" + kOutside + "/" + name + "'";
    std::string script;
    switch (h) {
    case Hostile::kFifo:
        script = "rm -rf " + path + " && mkfifo " + path;
        break;
    case Hostile::kDevZero:
        script = "rm -rf " + path + " && ln -s /dev/zero " + path;
        break;
    case Hostile::kOutsideLink:
        script = "mkdir -p " + kOutside + " && mv " + path + " " + away + " && ln -s " + away +
                 " " + path;
        break;
    }
    auto r = box.Shell(script);
    ASSERT_EQ(r.status, 0) << r.err;
}

// The boot lock can be taken and given back: no run holds it.
void ExpectBootLockFree(Sandbox &box)
{
    RunOptions o;
    o.timeoutSeconds = kRunTimeout;
    int rc = box.RunFunction(
        [] {
            if (VEXOBootPartitionMount() != 0)
                return 1;
            return VEXOBootPartitionUnlock() == 0 ? 0 : 2;
        },
        o);
    EXPECT_EQ(rc, 0);
}

// The updater of the appliance with args, killed when it hangs.
Sandbox::Result RunBounded(Appliance &a, const std::vector<std::string> &args)
{
    RunOptions o;
    o.timeoutSeconds = kRunTimeout;
    auto r = a.Run(args, "/", o);
    EXPECT_FALSE(r.timedOut) << "the run hung";
    return r;
}

// How often the system log holds the judgement of `shown` as `kind`.
int Judgements(Sandbox &box, const std::string &shown, const std::string &kind,
               const std::string &wanted)
{
    const std::regex line("engine_util\\.h:[0-9]+ broken patch: " +
                          std::regex_replace(shown, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                             "\\$&") +
                          " is " + kind + ", not " + wanted);
    int n = 0;
    for (const auto &l : box.SyslogLines())
        n += std::regex_match(l, line) ? 1 : 0;
    return n;
}

// A patch with the files of the factory-partition and BIOS updates, on an
// appliance whose factory loader is older and whose flash tool can run.
void WithBootMedia(PatchOptions &p)
{
    p.extraFiles = {{"VexoBootLoader.efi", PatchContent("efi", 3000)},
                    {"GRUB_VER", "GRUB_VERSION=\"3\"\n"},
                    {"bios.ROM", PatchContent("bios", 4096)},
                    {"platform.ini", "[platform]\n"},
                    {"isfl_drv_x64.ko", "isfl"},
                    {"lfdd_drv.ko", "lfdd"},
                    {"H2OFFT-Lx64", "#!/bin/sh\nexit 0\n"}};
}

void BootMediaReady(Appliance &a)
{
    a.box.WriteDeviceFile("vexoboot1", "GRUB_VER", "GRUB_VERSION=\"2\"\n");
    a.box.Mkdir("/lib/modules");
    ASSERT_EQ(a.box.Shell("chmod 755 '" + kUpdDir + "/H2OFFT-Lx64'").status, 0);
}

} // namespace

// Each file of the patch, in each hostile form, on each road that uses it.
TEST(HostilePatch, EveryFileEndsTheRunClearly)
{
    REQUIRE_ROOT();
    enum class Boot { kOld, kNew };
    struct Case {
        std::string file;  // the patch's file made hostile
        std::string shown; // how the judgement names it
        std::vector<std::string> args = {};
        int code = 0;       // exit status
        char stage = 0;     // stage letter of a failed full update
        Boot boot = Boot::kOld; // what the boot partition holds afterwards
        std::function<void(PatchOptions &)> patch = {}; // may be empty
        std::function<void(Appliance &)> setup = {};    // may be empty
        std::string wanted = "a regular file";
        int judged = 1; // how often the judgement is logged
        // A file that must not exist afterwards: what the step would have
        // made of the patch's file, or left by running it.
        std::string notMade = "";
        bool migrated = false; // the recovery patch was made
    };
    auto noFlash = [](PatchOptions &p) { p.extraFiles = {{"noflashupdate", ""}}; };
    auto script = [](const std::string &name, const std::string &marker) {
        return [name, marker](PatchOptions &p) {
            p.extraFiles = {{name, "#!/bin/sh\ntouch " + marker + "\n"}};
        };
    };
    auto executable = [](const std::string &name) {
        return [name](Appliance &a) {
            ASSERT_EQ(a.box.Shell("chmod 755 '" + kUpdDir + "/" + name + "'").status, 0);
        };
    };
    const std::vector<std::string> f = {"-f", kUpdDir};
    const std::vector<std::string> b = {"-b", kUpdDir};
    const std::vector<Case> cases = {
        // Read by the analysis before anything else.
        {.file = "VERSION", .shown = kUpdDir + "/VERSION", .code = 7, .stage = 'A'},
        // Judged before the boot partition changes: a FIFO or an endless
        // file would hold the boot lock for ever.
        {.file = "checksum.vexo", .shown = "checksum.vexo", .code = 19, .stage = 'P'},
        {.file = "zImage", .shown = "zImage", .code = 19, .stage = 'P'},
        {.file = "rd.gz", .shown = "rd.gz", .code = 19, .stage = 'P'},
        {.file = "grub_cksum.vexo", .shown = "grub_cksum.vexo", .code = 19, .stage = 'P'},
        {.file = "hda1.tgz", .shown = "hda1.tgz", .code = 19, .stage = 'P'},
        {.file = "uboot_do_upd.sh",
         .shown = "uboot_do_upd.sh",
         .code = 19,
         .stage = 'P',
         .patch = script("uboot_do_upd.sh", "/tmp/uboot.ran"),
         .notMade = "/tmp/uboot.ran"},
        // Without a flash step the archive step meets it first.
        {.file = "hda1.tgz",
         .shown = kUpdDir + "/hda1.tgz",
         .code = 26,
         .stage = 'C',
         .patch = noFlash,
         .notMade = "/volume1/VexoUpgrade.tar",
         .migrated = true},
        // The system-migration copy only logs its failure on this model.
        {.file = "checksum.vexo", .shown = "checksum.vexo", .patch = noFlash},
        // Steps whose failures are only logged leave the file and go on.
        {.file = "updater_manutil",
         .shown = kUpdDir + "/updater_manutil",
         .boot = Boot::kNew,
         .patch = script("updater_manutil", "/tmp/manutil.ran"),
         .setup = executable("updater_manutil"),
         .notMade = "/tmp/manutil.ran",
         .migrated = true},
        {.file = "indexdb.txz",
         .shown = kUpdDir + "/indexdb.txz",
         .boot = Boot::kNew,
         .notMade = "/volume1/VexoUpgradeIndexdb.txz",
         .migrated = true},
        {.file = "vexohdpack_img.txz",
         .shown = kUpdDir + "/vexohdpack_img.txz",
         .boot = Boot::kNew,
         .notMade = "/volume1/VexoUpgradeVexohdpackImg.txz",
         .migrated = true},
        {.file = "packages",
         .shown = kUpdDir + "/packages",
         .boot = Boot::kNew,
         .wanted = "a directory",
         .notMade = "/volume1/VexoUpgradePackages",
         .migrated = true},
        // The factory partition's loader: each of the five tries refuses
        // the patch.
        {.file = "VexoBootLoader.efi", .shown = "VexoBootLoader.efi", .args = f, .code = 255,
         .patch = WithBootMedia, .setup = BootMediaReady, .judged = 5},
        {.file = "GRUB_VER", .shown = "GRUB_VER", .args = f, .code = 255, .patch = WithBootMedia,
         .setup = BootMediaReady, .judged = 5},
        {.file = "checksum.vexo", .shown = "checksum.vexo", .args = f, .code = 255,
         .patch = WithBootMedia, .setup = BootMediaReady, .judged = 5},
        // The BIOS update: the image, the flash tool and what it needs.
        {.file = "bios.ROM", .shown = "bios.ROM", .args = b, .code = 21, .patch = WithBootMedia,
         .setup = BootMediaReady},
        {.file = "platform.ini", .shown = "platform.ini", .args = b, .code = 21,
         .patch = WithBootMedia, .setup = BootMediaReady},
        {.file = "H2OFFT-Lx64", .shown = "H2OFFT-Lx64", .args = b, .code = 21,
         .patch = WithBootMedia, .setup = BootMediaReady},
        {.file = "isfl_drv_x64.ko", .shown = kUpdDir + "/isfl_drv_x64.ko", .args = b,
         .code = 21, .patch = WithBootMedia, .setup = BootMediaReady,
         .notMade = "/lib/modules/isfl_drv_x64.ko"},
    };
    for (const auto &c : cases) {
        for (Hostile h : {Hostile::kFifo, Hostile::kDevZero, Hostile::kOutsideLink}) {
            SCOPED_TRACE(c.file + " as " + Name(h) + ", " +
                         (c.args.empty() ? "full update" : c.args[0]) + ", code " +
                         std::to_string(c.code));
            Appliance a(kUpdaterProgram);
            a.BuildCase(c.patch, c.setup);
            ASSERT_NO_FATAL_FAILURE(MakeHostile(a.box, c.file, h));
            const Files factoryBefore = a.box.FactoryPartFiles();

            auto r = RunBounded(a, c.args);
            EXPECT_EQ(r.status, c.code) << r.err;
            EXPECT_EQ(Judgements(a.box, c.shown, Kind(h), c.wanted), c.judged);
            if (c.args.empty()) {
                // The full update's own ends: its last progress line and the
                // update log's last line.
                std::string last = c.code == 0 ? "R:0:" : std::string(1, c.stage) + ":-" +
                                                              std::to_string(c.code) + ":";
                EXPECT_EQ(a.box.ReadFile(kProgress).rfind(last, 0), 0u)
                    << a.box.ReadFile(kProgress);
                Lines log = UpdateLog(a.box);
                ASSERT_FALSE(log.empty());
                EXPECT_EQ(log.back(), c.code == 0 ? kCongratulations : Failed(c.code));
            }
            ExpectFiles(a.box.BootPartFiles(), c.boot == Boot::kOld ? a.oldBoot : a.NewBoot());
            ExpectFiles(a.box.FactoryPartFiles(), factoryBefore);
            // Never copied anywhere: the backup was not even made when the
            // boot partition stayed as it was.
            if (c.boot == Boot::kOld) {
                EXPECT_FALSE(a.box.Exists("/volume1/vexob@ckup"));
            }
            if (!c.notMade.empty()) {
                EXPECT_FALSE(a.box.Exists(c.notMade)) << c.notMade;
            }
            EXPECT_EQ(a.box.DeviceFiles("md0").count(".vexo/patch/checksum.vexo"),
                      c.migrated ? 1u : 0u);
            ExpectReleased(a.box);
            ExpectBootLockFree(a.box);
        }
    }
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
    EXPECT_EQ(UpdateLog(a.box).back(), kCongratulations);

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
    const std::string target = kOutside + "/log";
    struct Case {
        const char *name;
        std::string plant; // shell commands that plant it
    } cases[] = {
        {"a link out of the log directory",
         "mkdir -p " + kOutside + " && echo 'not a log' > " + target + " && ln -s " + target +
             " " + kUpdateLog},
        // Written through, it would make the file it names.
        {"a dangling link", "mkdir -p " + kOutside + " && ln -s " + target + " " + kUpdateLog},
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
