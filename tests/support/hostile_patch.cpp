/*
 * Runs the hostile-patch checks. Each case and form gets a fresh appliance, and a shell script
 * replaces one patch file in the update directory. The updater then runs under a time bound. Its
 * result is compared with the case: exit status, the number of matching judgement lines in the
 * system log, the full update's ends, both partitions, leftovers, released mounts and a free boot
 * lock.
 */
#include "hostile_patch.h"

#include "appliance_checks.h"
#include "sandbox_checks.h"
#include "vexo/boot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace testsupport {

const char kHostileOutside[] = "/var/lib/outside";

namespace {

const std::string kUpdDir = kApplianceUpdateDir;
const std::string kProgress = "/tmp/update.progress";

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
    // Reached only for a value outside the enum; the text serves just the trace.
    return "";
}

// What the judgement says the entry is.
const char *Kind(Hostile h)
{
    // Both link forms are judged as symbolic links.
    return h == Hostile::kFifo ? "a FIFO" : "a symbolic link";
}

// How often the system log holds the judgement of `shown`: "<shown> is
// <kind>, not <wanted>".
int Judgements(Sandbox &box, const std::string &shown, const std::string &kind,
               const std::string &wanted)
{
    // Escapes each regex special character in `shown`, so a name like "a+b.img" matches only
    // literally.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // regex_match must match the whole line, and the source line number may be any digits.
    const std::regex line("engine_util\\.h:[0-9]+ broken patch: " +
                          std::regex_replace(shown, special, "\\$&") + " is " + kind +
                          ", not " + wanted);
    int n = 0;
    for (const auto &l : box.SyslogLines())
        n += std::regex_match(l, line) ? 1 : 0;
    return n;
}

void ExpectHostileCase(const HostileCase &c, Hostile h)
{
    using Boot = HostileCase::Boot;
    // A new appliance per case and form, so no run sees another's leftovers.
    Appliance a(kUpdaterProgram);
    a.BuildCase(c.patch, c.setup);
    ASSERT_NO_FATAL_FAILURE(MakeHostile(a.box, c.file, h));
    // Taken after the entry is made hostile; the run must leave the factory partition exactly so.
    const Files factoryBefore = a.box.FactoryPartFiles();

    auto r = RunBounded(a, c.args);
    EXPECT_EQ(r.status, c.code) << r.err;
    EXPECT_EQ(Judgements(a.box, c.shown, Kind(h), c.wanted), c.judged);
    if (c.args.empty()) {
        // The full update's own ends: its last progress line and the update
        // log's last line.
        std::string last = c.code == 0 ? "R:0:"
                                       : std::string(1, c.stage) + ":-" +
                                             std::to_string(c.code) + ":";
        // rfind at position 0 is a prefix test on the progress file's whole text.
        EXPECT_EQ(a.box.ReadFile(kProgress).rfind(last, 0), 0u) << a.box.ReadFile(kProgress);
        Lines log = UpdateLog(a.box);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), c.code == 0 ? kCongratulations : Failed(c.code));
    }
    // The boot partition must hold the old files or the patch's new ones, as the case says.
    ExpectFiles(a.box.BootPartFiles(), c.boot == Boot::kOld ? a.oldBoot : a.NewBoot());
    ExpectFiles(a.box.FactoryPartFiles(), factoryBefore);
    // Never copied anywhere: the backup was not even made when the boot
    // partition stayed as it was.
    if (c.boot == Boot::kOld) {
        EXPECT_FALSE(a.box.Exists("/volume1/vexob@ckup"));
    }
    if (!c.notMade.empty()) {
        EXPECT_FALSE(a.box.Exists(c.notMade)) << c.notMade;
    }
    // The list shows up among md0's files once when the recovery patch was made, and otherwise not
    // at all.
    EXPECT_EQ(a.box.DeviceFiles("md0").count(".vexo/patch/checksum.vexo"), c.migrated ? 1u : 0u);
    ExpectReleased(a.box);
    ExpectBootLockFree(a.box);
}

} // namespace

void MakeHostile(Sandbox &box, const std::string &name, Hostile h)
{
    // Single quotes keep a name with blanks as one shell word.
    const std::string path = "'" + kUpdDir + "/" + name + "'";
    const std::string away = "'" + std::string(kHostileOutside) + "/" + name + "'";
    std::string script;
    switch (h) {
    case Hostile::kFifo:
        // rm -rf first, so the entry is made whatever stood there before.
        script = "rm -rf " + path + " && mkfifo " + path;
        break;
    case Hostile::kDevZero:
        script = "rm -rf " + path + " && ln -s /dev/zero " + path;
        break;
    case Hostile::kOutsideLink:
        // Moved rather than copied, so only the link leads to the file's bytes.
        script = std::string("mkdir -p ") + kHostileOutside + " && mv " + path + " " + away +
                 " && ln -s " + away + " " + path;
        break;
    }
    auto r = box.Shell(script);
    ASSERT_EQ(r.status, 0) << r.err;
}

Sandbox::Result RunBounded(Appliance &a, const std::vector<std::string> &args)
{
    RunOptions o;
    o.timeoutSeconds = kHostileRunTimeout;
    auto r = a.Run(args, "/", o);
    // A hung run fails the test, but its result still comes back so the caller's checks go on.
    EXPECT_FALSE(r.timedOut) << "the run hung";
    return r;
}

void ExpectBootLockFree(Sandbox &box)
{
    RunOptions o;
    o.timeoutSeconds = kHostileRunTimeout;
    // Inside the sandbox, returns 1 when the mount fails, 2 when the unlock fails, and 0 when both
    // succeed.
    int rc = box.RunFunction(
        [] {
            if (VEXOBootPartitionMount() != 0)
                return 1;
            return VEXOBootPartitionUnlock() == 0 ? 0 : 2;
        },
        o);
    EXPECT_EQ(rc, 0);
}

void WithBootMedia(PatchOptions &p)
{
    // Replaces whatever extraFiles the options held before.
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
    // The device's GRUB_VER reads version 2 while the patch carries 3, so the installed loader is
    // older.
    a.box.WriteDeviceFile("vexoboot1", "GRUB_VER", "GRUB_VERSION=\"2\"\n");
    a.box.Mkdir("/lib/modules");
    ASSERT_EQ(a.box.Shell("chmod 755 '" + kUpdDir + "/H2OFFT-Lx64'").status, 0);
}

void ExpectHostileCases(const std::vector<HostileCase> &cases)
{
    for (const auto &c : cases) {
        // Each case runs three times, once per form, under a trace naming the file, the form, the
        // step and the code.
        for (Hostile h : {Hostile::kFifo, Hostile::kDevZero, Hostile::kOutsideLink}) {
            SCOPED_TRACE(c.file + " as " + Name(h) + ", " +
                         (c.args.empty() ? "full update" : c.args[0]) + ", code " +
                         std::to_string(c.code));
            ExpectHostileCase(c, h);
        }
    }
}

} // namespace testsupport
