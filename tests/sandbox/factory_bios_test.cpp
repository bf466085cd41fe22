// The factory-partition loader update (-f) and the BIOS update (-b), end to
// end on the real updater in the appliance sandbox, and their functions
// called inside it.
#include "appliance_checks.h"
#include "patch_builder.h"
#include "sandbox.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "updater.h"
#include "updater_bios.h"
#include "updater_factory.h"
#include "vexo/boot.h"
#include "vlibc/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

using testsupport::BuildPatch;
using testsupport::CksumListFor;
using testsupport::ExpectFiles;
using testsupport::InstallCksumTool;
using testsupport::Patch;
using testsupport::PatchContent;
using testsupport::PatchOptions;
using testsupport::RunUpdater;
using testsupport::Sandbox;
using testsupport::SandboxOptions;
using testsupport::TakeInstallFlagWrites;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

using Files = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;
using Calls = std::vector<std::vector<std::string>>;

// The update directory handed to the updater as its argument; MakeBiosPatch deletes and refills
// it, and MakeFactoryPatch builds the patch through BuildPatch, which the tests then run from
// here.
const std::string kUpdDir = "/volume1/upd@te";
// The file the updater reads for the model. Each case writes a model name such as "VX2000\n" here.
// The sandbox option hwVersion = nullopt leaves it out, and the run then logs "Failed to get HW
// version".
const std::string kHwVersion = "/proc/sys/kernel/vexo_hw_version";
// SetBuild writes this file with or without a "buildnumber" entry. Removing it altogether makes
// the build number unreadable, which is a different case from a missing entry.
const std::string kVersion = "/etc.defaults/VERSION";
// The copy of the installed loader's list line. Tests remove it before a run; afterwards it must
// equal the partition's new list when a loader was installed, and must not exist otherwise.
const std::string kListTmp = "/tmp/checksum.vexo.boot1";
const std::string kLoader = "VexoBootLoader.efi";
const std::string kOldLoader = "grub.oldmodel";
// After TakeLog has shortened "updater.cpp:<line> " to "updater.cpp ", this is the first line
// every updater run logs.
const std::string kStart = "updater.cpp Start of the updater...";

// The system-log texts since the last call, "<file>:<line> " shortened to
// "<file> " and "<function>(<line>): " to "<function>: ", so that
// expectations do not depend on line numbers.
Lines TakeLog(Sandbox &box)
{
    // These are compiled once and anchored at the start of the line. For example, "updater.cpp:88
    // fail" becomes "updater.cpp fail", and "VEXOFactoryVerifyPatch(120): fail" becomes
    // "VEXOFactoryVerifyPatch: fail".
    static const std::regex file(R"(^([A-Za-z_]+\.cpp):\d+ )");
    static const std::regex function(R"(^([A-Za-z]+)\(\d+\): )");
    Lines out;
    for (const auto &line : box.SyslogLines())
        out.push_back(std::regex_replace(std::regex_replace(line, file, "$1 "), function,
                                         "$1: "));
    // Clearing the log means the next call returns only lines logged after this one. Tests call
    // TakeLog just before a run to discard whatever earlier steps logged.
    box.ClearSyslog();
    return out;
}

// The lines of the run that come from the code under test (the boot lock's
// own lines about a partition that cannot be mounted are not ours).
Lines TakeOwnLog(Sandbox &box)
{
    Lines out;
    // rfind with position 0 is a prefix test, so only lines that begin with "boot_lock" are
    // dropped.
    for (auto &line : TakeLog(box))
        if (line.rfind("boot_lock", 0) != 0)
            out.push_back(line);
    return out;
}

// Builds expected install-flag strings: Repeat("10", 3) is "101010", meaning three lock and
// release pairs.
std::string Repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

int SemValue()
{
    // With flags 0, semget only looks up an existing set, so a missing set gives -1. Otherwise
    // this returns the current value of semaphore 0. Callers expect 1 when the boot lock is free.
    int id = semget(BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// ---------------------------------------------------------------- factory partition

const std::string kOldPartLoader = "old loader\n";
// The one-line list the factory partition holds before any update. Installed replaces it with the
// patch's single line for the installed file.
const std::string kOldPartList = "1 11 VexoBootLoader.efi 20 5\n";

// What the factory partition holds before the update: the loader, its list
// and, unless nullopt, "GRUB_VER" with this content.
Files FactoryBefore(const std::optional<std::string> &grubVer)
{
    // Keys ending in '/' are directory entries. They are part of what FactoryPartFiles must match,
    // but ResetFactory skips them because writing the files below creates them.
    Files f = {{"EFI/", ""},
               {"EFI/boot/", ""},
               {"EFI/boot/" + kLoader, kOldPartLoader},
               {"EFI/boot/checksum.vexo", kOldPartList}};
    if (grubVer)
        f["GRUB_VER"] = *grubVer;
    return f;
}

void ResetFactory(Sandbox &box, const Files &files)
{
    // Removing the whole EFI tree and GRUB_VER wipes whatever an earlier case installed, so the
    // partition then holds exactly the non-directory entries of `files`.
    box.RemoveDeviceFile("vexoboot1", "EFI");
    box.RemoveDeviceFile("vexoboot1", "GRUB_VER");
    for (const auto &[path, content] : files)
        if (path.back() != '/')
            box.WriteDeviceFile("vexoboot1", path, content);
}

// GrubVer(5) gives "GRUB_VERSION=5\n"; tests build both the partition's file and the patch's file
// this way.
std::string GrubVer(int v)
{
    return "GRUB_VERSION=" + std::to_string(v) + "\n";
}

// The defaults give a patch with both loaders and GRUB version 5, newer than the version 3 most
// cases put on the partition. `unlisted` and `corrupt` are passed on to PatchOptions unchanged.
// Tests use `unlisted` to make the checksum lookup fail ("Failed to get checksum") and `corrupt`
// to make verification fail.
struct FactoryPatch {
    bool loader = true;                             // "VexoBootLoader.efi"
    bool oldLoader = true;                          // "grub.oldmodel"
    std::optional<std::string> grubVer = GrubVer(5);  // "GRUB_VER"
    size_t loaderBytes = 6000;
    std::set<std::string> unlisted = {};
    std::string corrupt = {};
};

// The version file, zImage, rd.gz and GRUB checksum are all switched off or sized zero, so the
// patch carries only the factory-partition files added below.
Patch MakeFactoryPatch(Sandbox &box, const FactoryPatch &f = {})
{
    PatchOptions p;
    p.withVersion = false;
    p.zImageBytes = 0;
    p.rdGzBytes = 0;
    p.grubCksumBytes = 0;
    if (f.loader)
        p.extraFiles[kLoader] = PatchContent(kLoader, f.loaderBytes, "new");
    if (f.oldLoader)
        p.extraFiles[kOldLoader] = PatchContent(kOldLoader, 5000, "new");
    if (f.grubVer)
        p.extraFiles["GRUB_VER"] = *f.grubVer;
    p.unlisted = f.unlisted;
    p.corrupt = f.corrupt;
    return BuildPatch(box, p);
}

// The factory partition after `file` of the patch was installed over
// `before`.
Files Installed(const Patch &patch, const std::string &file, Files before)
{
    // Whichever patch file is installed lands at EFI/boot/VexoBootLoader.efi. For grub.oldmodel
    // the list line therefore has its name rewritten to VexoBootLoader.efi, and the partition's
    // list becomes that single line. GRUB_VER is also replaced when the patch has one.
    std::string line = patch.Line(file);
    if (file == kOldLoader)
        line = std::regex_replace(line, std::regex("grub\\.oldmodel"), kLoader);
    before["EFI/boot/" + kLoader] = patch.files.at(file);
    before["EFI/boot/checksum.vexo"] = line;
    if (patch.files.count("GRUB_VER"))
        before["GRUB_VER"] = patch.files.at("GRUB_VER");
    return before;
}

// With nullopt the file keeps only the major and minor versions. The "no build number is build 0"
// case shows the updater then decides as for build 0.
void SetBuild(Sandbox &box, const std::optional<std::string> &build)
{
    std::string text = "majorversion=\"6\"\nminorversion=\"2\"\n";
    if (build)
        text += "buildnumber=\"" + *build + "\"\n";
    box.WriteFile(kVersion, text);
}

} // namespace

// Which loader goes to the factory partition, and when: the model, the
// installed build against the model's threshold, and the installed GRUB
// version against the patch's.
TEST(FactoryPartition, DecidesAndInstalls)
{
    REQUIRE_ROOT();
    Sandbox box;
    const std::string noPartVer =
        "updater_factory.cpp GRUB version file /tmp/bootmnt/GRUB_VER does not exist";
    const std::string noNewVer = "updater_factory.cpp GRUB version file does not exist";
    const std::string noLoader =
        "updater_factory.cpp GRUB upgrade needed file VexoBootLoader.efi does not exist";
    // The defaults (model VX2000, build 7321, partition version 3, patch version 5) install
    // VexoBootLoader.efi. Reading the cases: on VX2000 a build below 5566 installs whatever the
    // versions are. On VX340+ and VR20410hx+ the threshold is 7173 and grub.oldmodel is installed.
    // A version of 0, or of 100 or more, counts as invalid and installs nothing.
    struct Case {
        const char *name;
        std::string hw = "VX2000\n";
        std::optional<std::string> build = "7321";  // nullopt: no "buildnumber"
        std::optional<std::string> partVer = GrubVer(3);
        FactoryPatch patch = {};
        std::string installs = "";  // the patch file installed, "" for none
        Lines log = {};
        // Each pair adds "10" to the install-flag writes. Three pairs go with an installation, two
        // with a decision that installs nothing, and one when the patch lacks VexoBootLoader.efi
        // on a new model.
        int mounts = 3;             // lock and release pairs
    } cases[] = {
        {.name = "newer GRUB version", .installs = kLoader},
        {.name = "same GRUB version", .partVer = GrubVer(5), .mounts = 2},
        {.name = "older GRUB version in the patch", .partVer = GrubVer(7), .mounts = 2},
        {.name = "build below the threshold", .build = "5565", .partVer = GrubVer(5),
         .installs = kLoader},
        {.name = "build at the threshold", .build = "5566", .partVer = GrubVer(5), .mounts = 2},
        {.name = "no build number is build 0", .build = std::nullopt, .partVer = GrubVer(9),
         .installs = kLoader},
        {.name = "installed version 0 is invalid", .partVer = GrubVer(0), .mounts = 2},
        {.name = "installed version without a value", .partVer = "GRUB_VERSION\n", .mounts = 2},
        {.name = "installed version unreadable",
         .partVer = "GRUB_VERSION=" + std::string(2000, '1') + "\n",
         .log = {"updater_factory.cpp Failed to get old GRUB version"}, .mounts = 2},
        {.name = "new version unreadable",
         .patch = {.grubVer = "GRUB_VERSION=" + std::string(2000, '1') + "\n"},
         .log = {"updater_factory.cpp Failed to get build number"}, .mounts = 2},
        {.name = "new version 100 is invalid", .patch = {.grubVer = GrubVer(100)}, .mounts = 2},
        {.name = "new version without its key", .patch = {.grubVer = "OTHER=4\n"}, .mounts = 2},
        {.name = "patch without GRUB_VER", .patch = {.grubVer = std::nullopt}, .log = {noNewVer},
         .mounts = 2},
        {.name = "partition without GRUB_VER takes the patch's", .partVer = std::nullopt,
         .log = {noPartVer}, .mounts = 2},
        {.name = "partition without GRUB_VER, build below the threshold", .build = "5000",
         .partVer = std::nullopt, .installs = kLoader, .log = {noPartVer}},
        {.name = "neither has GRUB_VER", .partVer = std::nullopt,
         .patch = {.grubVer = std::nullopt},
         .log = {noPartVer, "updater_factory.cpp new GRUB version file does not exist",
                 noNewVer},
         .mounts = 2},
        {.name = "patch without the loader", .patch = {.loader = false}, .log = {noLoader},
         .mounts = 1},
        {.name = "old model", .hw = "VX340+\n", .build = "7172", .partVer = GrubVer(5),
         .installs = kOldLoader},
        {.name = "old model without a line end", .hw = "VR20410hx+", .build = "7000",
         .partVer = GrubVer(5), .installs = kOldLoader},
        {.name = "old model at its threshold", .hw = "VX340+\n", .build = "7173",
         .partVer = GrubVer(5), .mounts = 2},
        {.name = "old model by version", .hw = "VR20410hx+\n", .build = "7400",
         .installs = kOldLoader},
        {.name = "old model, patch without VexoBootLoader.efi", .hw = "VX340+\n", .build = "7000",
         .partVer = GrubVer(5), .patch = {.loader = false}, .installs = kOldLoader,
         .log = {noLoader}, .mounts = 2},
        {.name = "a model name is matched exactly", .hw = "VX340\n", .build = "7000",
         .partVer = GrubVer(5), .mounts = 2},
        {.name = "the -j suffix is no part of the model", .hw = "VX340+-j\n", .build = "7000",
         .partVer = GrubVer(5), .installs = kOldLoader},
    };
    // The expected partition is built from the case: start from `before`, copy the patch's
    // GRUB_VER when the partition had none, then overlay the installed file, if any.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        box.WriteFile(kHwVersion, c.hw);
        SetBuild(box, c.build);
        Files before = FactoryBefore(c.partVer);
        ResetFactory(box, before);
        Patch patch = MakeFactoryPatch(box, c.patch);
        Files after = before;
        // A partition without GRUB_VER receives the patch's file even when no loader is installed.
        // This is the "takes the patch's" case.
        if (!c.partVer && c.patch.grubVer)
            after["GRUB_VER"] = *c.patch.grubVer;
        if (!c.installs.empty())
            after = Installed(patch, c.installs, after);
        // Removing the /tmp list first means its presence afterwards proves this run wrote it.
        box.Remove(kListTmp);
        TakeLog(box);
        TakeInstallFlagWrites(box);

        auto r = RunUpdater(box, {"-f", kUpdDir});
        EXPECT_EQ(r.status, 0) << r.err;
        Lines log = {kStart};
        log.insert(log.end(), c.log.begin(), c.log.end());
        EXPECT_THAT(TakeLog(box), ElementsAreArray(log));
        // For example, mounts = 2 expects "1010".
        EXPECT_EQ(TakeInstallFlagWrites(box), Repeat("10", c.mounts));
        ExpectFiles(box.FactoryPartFiles(), after);
        if (!c.installs.empty()) {
            // The /tmp copy holds exactly the line written to the partition's list.
            EXPECT_EQ(box.ReadFile(kListTmp), after.at("EFI/boot/checksum.vexo"));
        } else {
            EXPECT_FALSE(box.Exists(kListTmp));
        }
        EXPECT_FALSE(box.Exists("/tmp/update.progress"));
        EXPECT_EQ(r.out, "");
    }
}

// Without the hardware version or the build number nothing is decided and
// the update goes on.
TEST(FactoryPartition, UnreadableFactsInstallNothing)
{
    REQUIRE_ROOT();
    SandboxOptions o;
    // With no model file, the first run stops at "Failed to get HW version". The second run
    // restores the model and deletes the VERSION file instead.
    o.hwVersion = std::nullopt;
    Sandbox box(o);
    Files before = FactoryBefore(GrubVer(3));
    ResetFactory(box, before);
    MakeFactoryPatch(box);
    TakeInstallFlagWrites(box);

    auto r = RunUpdater(box, {"-f", kUpdDir});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(TakeLog(box),
                ElementsAre(kStart, "updater_factory.cpp Failed to get HW version"));

    box.WriteFile(kHwVersion, "VX2000\n");
    box.Remove(kVersion);
    r = RunUpdater(box, {"-f", kUpdDir});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(TakeLog(box),
                ElementsAre(kStart, "updater_factory.cpp Failed to get build number"));

    // Neither run locked or mounted the partition, so nothing was written to the install flag and
    // the partition is unchanged.
    EXPECT_EQ(TakeInstallFlagWrites(box), "");
    ExpectFiles(box.FactoryPartFiles(), before);
}

// Five failed installations: a retry notice at information priority after
// each, exit status 255, the lock taken and released in pairs.
TEST(FactoryPartition, FiveFailedInstallations)
{
    REQUIRE_ROOT();
    SandboxOptions o;
    // A 1 MiB partition makes the 2 MiB loader of the "larger than the partition" case impossible
    // to write.
    o.factoryPartBytes = 1 << 20;
    Sandbox box(o);
    struct Case {
        const char *name;
        std::string build = "7321";
        FactoryPatch patch = {};
        std::function<void()> prepare = [] {};
        Lines tryLog = {};  // before the retry notice
        int mounts = 2;
    } cases[] = {
        {.name = "no loader line in the patch's list", .patch = {.unlisted = {kLoader}},
         .tryLog = {"updater_factory.cpp Failed to get checksum, Error[1]"}},
        {.name = "patch without the loader, build below 5566", .build = "5000",
         .patch = {.loader = false},
         .tryLog = {"updater_factory.cpp GRUB upgrade needed file VexoBootLoader.efi does "
                    "not exist",
                    "updater_factory.cpp Failed to get checksum, Error[1]"},
         .mounts = 1},
        {.name = "loader larger than the partition", .patch = {.loaderBytes = 2 << 20},
         .tryLog = {"updater_factory.cpp Failed to update GRUB, Error[1]"}},
        {.name = "list cannot replace a directory",
         .prepare =
             [&] {
                 // A directory now stands where the list file goes, with a nested
                 // checksum.vexo.boot1 entry, so writing the list fails with "Failed to update
                 // checksum".
                 box.RemoveDeviceFile("vexoboot1", "EFI/boot/checksum.vexo");
                 box.WriteDeviceFile("vexoboot1",
                                     "EFI/boot/checksum.vexo/checksum.vexo.boot1/x", "");
             },
         .tryLog = {"updater_factory.cpp Failed to update checksum, Error[1]"}},
        {.name = "factory partition cannot be mounted",
         .prepare = [&] { box.Run({"/bin/mv", "/dev/vexoboot1", "/dev/vexoboot1.away"}); },
         .tryLog = {"updater_factory.cpp Failed to mount factory partition",
                    "updater_factory.cpp Failed to mount factory partition"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetBuild(box, c.build);
        ResetFactory(box, FactoryBefore(GrubVer(3)));
        MakeFactoryPatch(box, c.patch);
        // `prepare` runs after the patch is built and the partition reset, so its damage is the
        // last change before the run.
        c.prepare();
        TakeLog(box);
        TakeInstallFlagWrites(box);

        auto r = RunUpdater(box, {"-f", kUpdDir});
        EXPECT_EQ(r.status, 255);
        // Records are read before TakeOwnLog clears the log. They include the boot lock's own
        // lines, which the priority check still covers.
        auto records = box.SyslogRecords();
        Lines log = {kStart};
        // Each of the five tries logs the case's lines and then a retry notice numbered 0 to 4.
        for (int i = 0; i < 5; ++i) {
            log.insert(log.end(), c.tryLog.begin(), c.tryLog.end());
            log.push_back("updater_factory.cpp failed to update factory partition, retry " +
                          std::to_string(i));
        }
        EXPECT_THAT(TakeOwnLog(box), ElementsAreArray(log));
        // Only the retry notices may be at LOG_INFO. Every other record, the start line included,
        // must be at LOG_ERR.
        for (const auto &rec : records)
            EXPECT_EQ(rec.priority, rec.text.find(", retry ") != std::string::npos
                                        ? LOG_INFO
                                        : LOG_ERR)
                << rec.text;
        // Every try repeats the case's pairs. For example, two pairs over five tries gives "10"
        // ten times.
        EXPECT_EQ(TakeInstallFlagWrites(box), Repeat("10", 5 * c.mounts));
        // This puts the device node back for the next case. When no case moved it, the test in the
        // shell command is false and nothing moves.
        box.Run({"/bin/sh", "-c", "[ -e /dev/vexoboot1.away ] && mv /dev/vexoboot1.away "
                                  "/dev/vexoboot1"});
    }
}

// An installed loader that fails its verification is installed again on
// the next try, not taken for done because its version file is in place;
// five such tries end in 21.
TEST(FactoryPartition, FailedVerification)
{
    REQUIRE_ROOT();
    Sandbox box;
    const std::string verifyFail = "VEXOFactoryVerifyPatch: fail to verify checksum.";
    auto retry = [](int i) {
        return "updater_factory.cpp failed to verify images, retry " + std::to_string(i);
    };

    ResetFactory(box, FactoryBefore(GrubVer(3)));
    // The loader's content does not match its list, so each try installs and then fails
    // verification.
    Patch patch = MakeFactoryPatch(box, {.corrupt = kLoader});
    TakeLog(box);
    TakeInstallFlagWrites(box);
    auto r = RunUpdater(box, {"-f", kUpdDir});
    EXPECT_EQ(r.status, UPDT_ERR_FLASH);
    Lines log = {kStart};
    for (int i = 0; i < 5; ++i) {
        log.push_back(verifyFail);
        log.push_back(retry(i));
    }
    EXPECT_THAT(TakeLog(box), ElementsAreArray(log));
    // Every try: installed version, installation, verification.
    EXPECT_EQ(TakeInstallFlagWrites(box), Repeat("101010", 5));
    // The patch's version 5 reaches the partition even though every verification failed. The three
    // pairs per try show that each later try still installed again.
    EXPECT_EQ(box.FactoryPartFile("GRUB_VER"), GrubVer(5));

    // A verification that fails once: the second try installs and verifies.
    ResetFactory(box, FactoryBefore(GrubVer(3)));
    patch = MakeFactoryPatch(box);
    // The wrapper's script exits 1 while /tmp/cksum.failed is absent, creating it first, so only
    // the first checksum call fails there.
    testsupport::WrapTool(box, "/usr/bin/cksum",
                          "if [ ! -e /tmp/cksum.failed ]; then\n"
                          "  : > /tmp/cksum.failed; exit 1\n"
                          "fi\n");
    TakeLog(box);
    r = RunUpdater(box, {"-f", kUpdDir});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(TakeLog(box), ElementsAre(kStart, verifyFail, retry(0)));
    // The first try fails verification and the second succeeds, each with three pairs.
    EXPECT_EQ(TakeInstallFlagWrites(box), Repeat("101010", 2));
    ExpectFiles(box.FactoryPartFiles(), Installed(patch, kLoader, FactoryBefore(GrubVer(3))));
}

// The functions inside the appliance: the stop flag of a group update, the
// lock free and no descriptor open after every path, bad arguments.
TEST(FactoryPartition, FunctionsReleaseEverything)
{
    REQUIRE_ROOT();
    Sandbox box;
    struct Case {
        const char *name;
        FactoryPatch patch;
        bool group;
        int result;
        int stop;
        std::string flag;
    } cases[] = {
        {"installed", {}, false, 0, 0, "101010"},
        {"installation fails", {.unlisted = {kLoader}}, false, -1, 0, Repeat("1010", 5)},
        {"verification fails", {.corrupt = kLoader}, false, UPDT_ERR_FLASH, 0,
         Repeat("101010", 5)},
        {"verification fails in a group update", {.corrupt = kLoader}, true, UPDT_ERR_FLASH, 1,
         "101010"},
        {"group update, installed", {}, true, 0, 0, "101010"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetFactory(box, FactoryBefore(GrubVer(3)));
        MakeFactoryPatch(box, c.patch);
        TakeInstallFlagWrites(box);
        // RunFunction runs the lambda inside the appliance and returns its int. The chdir is
        // needed because the function works on the patch in the current directory; 2 keeps a
        // failed chdir apart from a failed expectation.
        int rc = box.RunFunction([&] {
            if (chdir(kUpdDir.c_str()) != 0)
                return 2;
            gGroupUpdate = c.group ? 1 : 0;
            // Closing syslog before the count and again after the call makes the log's own
            // descriptor count on neither side, so only a descriptor left by the function changes
            // the count.
            closelog();
            const int fds = testsupport::CountOpenFds();
            // 7 is a value the function never yields. Expecting 0 or 1 afterwards shows it writes
            // `stop` on every path.
            int stop = 7;
            EXPECT_EQ(UPDTUpgradeFactoryPartition(&stop), c.result);
            EXPECT_EQ(stop, c.stop);
            // A value of 1 means the boot lock was released on every path.
            EXPECT_EQ(SemValue(), 1);
            closelog();
            EXPECT_EQ(testsupport::CountOpenFds(), fds) << "a descriptor was left open";
            // Expectation failures inside the appliance process only reach the outer test through
            // this exit code.
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(TakeInstallFlagWrites(box), c.flag);
    }

    TakeLog(box);
    // A null stop pointer is rejected with UPDT_ERR_FLASH and "Error parameter", before any lock,
    // so no install flag is written.
    EXPECT_EQ(box.RunFunction([] { return UPDTUpgradeFactoryPartition(nullptr); }),
              UPDT_ERR_FLASH);
    EXPECT_THAT(TakeLog(box), ElementsAre("updater_factory.cpp Error parameter"));
    EXPECT_EQ(TakeInstallFlagWrites(box), "");
}

// The verification of the mounted factory partition: its loader directory,
// and its root too for a mask above 1.
TEST(FactoryPartition, VerifyPatchMasks)
{
    REQUIRE_ROOT();
    Sandbox box;
    InstallCksumTool(box);
    // The loader directory gets a valid list from CksumListFor. The root gets GRUB_VER but no list
    // of its own until later.
    Files loaderDir = {{kLoader, PatchContent(kLoader, 3000)}};
    Files root = {{"GRUB_VER", GrubVer(4)}};
    box.WriteDeviceFile("vexoboot1", "EFI/boot/" + kLoader, loaderDir.at(kLoader));
    box.WriteDeviceFile("vexoboot1", "EFI/boot/checksum.vexo", CksumListFor(loaderDir));
    box.WriteDeviceFile("vexoboot1", "GRUB_VER", root.at("GRUB_VER"));
    // This mounts the partition, verifies with the mask and unlocks. It returns 100 when the mount
    // fails and folds any nonzero result into 1.
    auto verify = [&](int mask) {
        return box.RunFunction([mask] {
            if (VEXOFactoryPartitionMount() != 0)
                return 100;
            int rc = VEXOFactoryVerifyPatch(mask);
            (void)VEXOFactoryPartitionUnlock();
            return rc == 0 ? 0 : 1;
        });
    };
    const std::string invalid = "VEXOFactoryVerifyPatch: invalid parameters.";
    const std::string fail = "VEXOFactoryVerifyPatch: fail to verify checksum.";
    TakeLog(box);
    // Mask 1 checks only the loader directory; 2 checks only the root, and 3 checks both. 0 and
    // negative masks are rejected as invalid parameters.
    EXPECT_EQ(verify(1), 0);
    EXPECT_EQ(verify(2), 1);  // the root has no list yet
    EXPECT_EQ(verify(3), 1);
    EXPECT_EQ(verify(0), 1);
    EXPECT_EQ(verify(-2), 1);
    // The log order follows the calls: mask 2 and mask 3 fail the checksum, then masks 0 and -2
    // are refused.
    EXPECT_THAT(TakeLog(box), ElementsAre(fail, fail, invalid, invalid));

    box.WriteDeviceFile("vexoboot1", "checksum.vexo", CksumListFor(root));
    EXPECT_EQ(verify(2), 0);
    EXPECT_EQ(verify(3), 0);
    // Changing the loader after its list was written makes only the masks that include the loader
    // directory fail.
    box.WriteDeviceFile("vexoboot1", "EFI/boot/" + kLoader, "changed");
    EXPECT_EQ(verify(2), 0);  // the loader directory is not asked for
    EXPECT_EQ(verify(3), 1);
    EXPECT_THAT(TakeLog(box), ElementsAre(fail));
    // Nine verify calls, each with one mount and unlock: five before the root list existed and
    // four after.
    EXPECT_EQ(TakeInstallFlagWrites(box), Repeat("10", 9));
}

// The loader's lines in /tmp are never written through a planted link.
TEST(FactoryPartition, ListInTmpNeverFollowsALink)
{
    REQUIRE_ROOT();
    Sandbox box;
    ResetFactory(box, FactoryBefore(GrubVer(3)));
    Patch patch = MakeFactoryPatch(box);
    box.WriteFile("/etc/victim", "victim\n");
    // A symbolic link now stands where the updater writes its /tmp list, pointing at a file that
    // must stay unchanged.
    box.Symlink("/etc/victim", kListTmp);
    auto r = RunUpdater(box, {"-f", kUpdDir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.ReadFile("/etc/victim"), "victim\n");
    // The second argument of Stat is false here. The check shows that a regular file, not the
    // planted link, now holds the loader's line.
    EXPECT_FALSE(S_ISLNK(box.Stat(kListTmp, false).st_mode));
    EXPECT_EQ(box.ReadFile(kListTmp), patch.Line(kLoader));
    ExpectFiles(box.FactoryPartFiles(), Installed(patch, kLoader, FactoryBefore(GrubVer(3))));
}

// ---------------------------------------------------------------- BIOS

namespace {

// The flash tool the BIOS update runs from the patch, always as kFlashCmd from the update
// directory.
const std::string kTool = kUpdDir + "/H2OFFT-Lx64";
const std::string kIsflTarget = "/lib/modules/isfl_drv_x64.ko";
const std::string kLfddTarget = "/lib/modules/lfdd_drv.ko";
const std::string kLoaded = "/tmp/modules.loaded";
// The flash command as the updater logs it when the tool fails.
const std::string kFlashCmd = "./'H2OFFT-Lx64' 'bios.ROM' -BIOS -ALL -N";

// A kernel release containing "3.2.40" selects the "_3_2_40" module files of the patch.
bool OldKernel()
{
    struct utsname u;
    return uname(&u) == 0 && strstr(u.release, "3.2.40") != nullptr;
}

// The module files of the patch that this kernel takes.
std::string IsflSource()
{
    return OldKernel() ? "isfl_drv_x64_3_2_40.ko" : "isfl_drv_x64.ko";
}
std::string LfddSource()
{
    return OldKernel() ? "lfdd_drv_3_2_40.ko" : "lfdd_drv.ko";
}

// Only on other kernels does copying the modules into /lib/modules log this notice. A run that
// copies nothing, or that ends before copying, logs no notice.
Lines CopyNotice()
{
    if (OldKernel())
        return {};
    return {"updater_bios.cpp Can't find correct isfl and lfdd driver, insert current isfl "
            "and lfdd"};
}

// Stand-ins for the module tools: insmod records what it loaded in
// /tmp/modules.loaded and exits with the status given for that module.
void InstallModuleTools(Sandbox &box, int isflStatus = 0, int lfddStatus = 0, int rmmodStatus = 0)
{
    // The insmod script picks its status by module name; an unknown name exits 9. Only a
    // successful load is appended to /tmp/modules.loaded, which lets the flash tool report what
    // was loaded.
    box.InstallTool("/sbin/insmod", "case \"$1\" in\n"
                                    "  *isfl*) s=" + std::to_string(isflStatus) + " ;;\n"
                                    "  *lfdd*) s=" + std::to_string(lfddStatus) + " ;;\n"
                                    "  *) s=9 ;;\n"
                                    "esac\n"
                                    "[ \"$s\" = 0 ] && echo \"$1\" >> " + kLoaded + "\n"
                                    "exit $s\n");
    // rmmod ignores its argument and always exits with the given status.
    box.InstallTool("/sbin/rmmod", "exit " + std::to_string(rmmodStatus) + "\n");
}

// The flash tool of the patch: notes where it runs, what is loaded and
// which device nodes exist, then ends as `end` says.
void InstallFlashTool(Sandbox &box, const std::string &end)
{
    // `end` decides how the tool finishes. For example, "exit 5" ends with status 5 and "kill -9
    // $$" ends with a signal.
    box.InstallTool(kTool, "pwd > /tmp/flash.cwd\n"
                           "cat " + kLoaded + " > /tmp/flash.modules 2>/dev/null\n"
                           "[ -c /dev/mem ] && [ -c /dev/isfl ] && echo yes > /tmp/flash.nodes\n" +
                               end + "\n");
}

// A patch with a BIOS image, its tool and modules; nothing installed yet.
void MakeBiosPatch(Sandbox &box, const std::string &toolEnd = "exit 0")
{
    // This deletes the whole update directory, then the installed modules, the loaded-modules
    // record, both device nodes and the flash tool's notes. Each case therefore starts with
    // nothing installed.
    box.Remove(kUpdDir);
    box.WriteFile(kUpdDir + "/bios.ROM", PatchContent("bios.ROM", 4096));
    box.WriteFile(kUpdDir + "/platform.ini", "[Platform]\n");
    box.WriteFile(kUpdDir + "/" + IsflSource(), "isfl module\n");
    box.WriteFile(kUpdDir + "/" + LfddSource(), "lfdd module\n");
    InstallFlashTool(box, toolEnd);
    box.Mkdir("/lib/modules");
    for (const auto &p : {kIsflTarget, kLfddTarget, kLoaded, std::string("/dev/mem"),
                          std::string("/dev/isfl"), std::string("/tmp/flash.cwd"),
                          std::string("/tmp/flash.modules"), std::string("/tmp/flash.nodes")})
        box.Remove(p);
}

// The calls of a tool since `from` calls.
Calls CallsSince(Sandbox &box, const std::string &tool, size_t from)
{
    Calls all = box.ToolCalls(tool);
    // `from` is the call count taken before the run, so only this run's calls remain. A `from` at
    // or past the end gives no calls.
    return from >= all.size() ? Calls{} : Calls(all.begin() + static_cast<long>(from), all.end());
}

struct ToolCounts {
    size_t insmod, rmmod, flash;
};

// This is a snapshot taken before each run, which CallsSince uses to cut away earlier calls.
ToolCounts Counts(Sandbox &box)
{
    return {box.ToolCalls("/sbin/insmod").size(), box.ToolCalls("/sbin/rmmod").size(),
            box.ToolCalls(kTool).size()};
}

// rmmod is called with module names, while insmod is called with the installed file paths.
const Calls kUnload = {{"isfl_drv"}, {"lfdd_drv"}};
const Calls kLoad = {{kIsflTarget}, {kLfddTarget}};
// Unloaded before they are loaded (a killed run may have left them loaded),
// and at the end.
const Calls kUnloadTwice = {{"isfl_drv"}, {"lfdd_drv"}, {"isfl_drv"}, {"lfdd_drv"}};

// The node must be a character device with the given major and minor numbers and permission bits
// 0640. For example, /dev/mem is expected as 1, 1.
void ExpectNode(Sandbox &box, const std::string &path, unsigned maj, unsigned min)
{
    struct stat st = box.Stat(path, false);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << path;
    EXPECT_EQ(major(st.st_rdev), maj) << path;
    EXPECT_EQ(minor(st.st_rdev), min) << path;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
}

} // namespace

// The flash tool's exit status decides: 0, 5 and 7 are success, anything
// else (a signal included) fails -b with 21.
TEST(Bios, FlashToolStatuses)
{
    REQUIRE_ROOT();
    Sandbox box;
    InstallModuleTools(box);
    struct Case {
        std::string end;
        int status;
    } cases[] = {{"exit 0", 0},  {"exit 5", 0},  {"exit 7", 0},           {"exit 1", 21},
                 {"exit 6", 21}, {"exit 8", 21}, {"exit 255", 21}, {"kill -9 $$", 21}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.end);
        MakeBiosPatch(box, c.end);
        ToolCounts before = Counts(box);
        TakeLog(box);

        auto r = RunUpdater(box, {"-b", kUpdDir});
        EXPECT_EQ(r.status, c.status);
        Lines log = {kStart};
        for (const auto &l : CopyNotice())
            log.push_back(l);
        if (c.status != 0) {
            log.push_back("updater_bios.cpp " + kFlashCmd + " failed!");
            log.push_back("updater.cpp fail to upgrade BIOS");
        }
        EXPECT_THAT(TakeLog(box), ElementsAreArray(log));
        // Exactly one flash run per case, with the image name and flags of kFlashCmd.
        EXPECT_EQ(CallsSince(box, kTool, before.flash),
                  (Calls{{"bios.ROM", "-BIOS", "-ALL", "-N"}}));
        EXPECT_EQ(CallsSince(box, "/sbin/insmod", before.insmod), kLoad);
        EXPECT_EQ(CallsSince(box, "/sbin/rmmod", before.rmmod), kUnloadTwice);
        // The tool ran in the update directory with both modules loaded
        // and both nodes in place.
        EXPECT_EQ(box.ReadFile("/tmp/flash.cwd"), kUpdDir + "\n");
        EXPECT_EQ(box.ReadFile("/tmp/flash.modules"), kIsflTarget + "\n" + kLfddTarget + "\n");
        EXPECT_EQ(box.ReadFile("/tmp/flash.nodes"), "yes\n");
        EXPECT_EQ(box.ReadFile(kIsflTarget), "isfl module\n");
        EXPECT_EQ(box.ReadFile(kLfddTarget), "lfdd module\n");
        // The updater created both nodes itself, since MakeBiosPatch had removed them.
        ExpectNode(box, "/dev/mem", 1, 1);
        ExpectNode(box, "/dev/isfl", 100, 0);
        EXPECT_FALSE(box.Exists("/tmp/update.progress"));
    }
}

// Every way the BIOS update ends short of the flash: the modules are
// unloaded all the same, and only the flash tool's own failure is recorded
// as ERR_EXEC_FAILED.
TEST(Bios, EndsBeforeTheFlash)
{
    REQUIRE_ROOT();
    Sandbox box;
    const std::string needed = "updater_bios.cpp Bios upgrade needed file is not exist";
    const std::string insmodFail = "updater_bios.cpp insert module failed!";
    const std::string failBios = "updater.cpp fail to upgrade BIOS";
    struct Case {
        const char *name;
        std::function<void()> prepare;
        int status;
        Lines log;
        Calls insmod;
        bool nodes;
        int rmmodStatus = 0;
        int isflStatus = 0;
        int lfddStatus = 0;
    } cases[] = {
        {"no image", [&] { box.Remove(kUpdDir + "/bios.ROM"); }, 0,
         {"updater_bios.cpp No image provided, skip BIOS updating. System updating sequence "
          "continue...\n"},
         {}, false, 1},
        {"no platform.ini", [&] { box.Remove(kUpdDir + "/platform.ini"); }, 21,
         {needed, failBios}, {}, false},
        {"no flash tool", [&] { box.Remove(kTool); }, 21, {needed, failBios}, {}, false},
        {"a module missing from the patch", [&] { box.Remove(kUpdDir + "/" + LfddSource()); },
         21, {"updater_bios.cpp driver module copy fail", failBios}, {}, false},
        {"isfl does not load", [] {}, 21, {insmodFail, failBios}, {{kIsflTarget}}, true, 0, 1},
        {"lfdd does not load", [] {}, 21, {insmodFail, failBios}, kLoad, true, 0, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MakeBiosPatch(box);
        InstallModuleTools(box, c.isflStatus, c.lfddStatus, c.rmmodStatus);
        c.prepare();
        ToolCounts before = Counts(box);
        TakeLog(box);

        auto r = RunUpdater(box, {"-b", kUpdDir});
        EXPECT_EQ(r.status, c.status);
        Lines log = {kStart};
        // Without an image the update stops before the modules are copied, so no copy notice is
        // logged.
        if (std::string(c.name) != "no image")
            for (const auto &l : CopyNotice())
                log.push_back(l);
        log.insert(log.end(), c.log.begin(), c.log.end());
        EXPECT_THAT(TakeLog(box), ElementsAreArray(log));
        EXPECT_EQ(CallsSince(box, "/sbin/insmod", before.insmod), c.insmod);
        // When no module was loaded, only the unload done before loading happens. Otherwise the
        // final unload follows it.
        EXPECT_EQ(CallsSince(box, "/sbin/rmmod", before.rmmod),
                  c.insmod.empty() ? kUnload : kUnloadTwice);
        EXPECT_THAT(CallsSince(box, kTool, before.flash), IsEmpty());
        EXPECT_EQ(box.Exists("/dev/mem"), c.nodes);
        EXPECT_EQ(box.Exists("/dev/isfl"), c.nodes);

        // The same inside: the error record names the flash tool only.
        int code = box.RunFunction([] {
            if (chdir(kUpdDir.c_str()) != 0)
                return 100;
            // Resetting the error record first keeps a code left by an earlier call from being
            // counted.
            VLIBCErrorSet(ERR_NONE, "none", 0);
            int rc = UPDTUpgradeBios();
            // 10 marks a failure and 1 marks an ERR_EXEC_FAILED record. Expecting exactly 0 or 10
            // means none of these ends records ERR_EXEC_FAILED.
            return (rc == 0 ? 0 : 10) + (VLIBCErrorCodeGet() == ERR_EXEC_FAILED ? 1 : 0);
        });
        EXPECT_EQ(code, c.status == 0 ? 0 : 10);
    }

    // The flash tool now exits 2, a failing status, so the run reaches and fails the flash itself.
    MakeBiosPatch(box, "exit 2");
    InstallModuleTools(box);
    size_t rmmods = box.ToolCalls("/sbin/rmmod").size();
    int code = box.RunFunction([] {
        if (chdir(kUpdDir.c_str()) != 0)
            return 100;
        VLIBCErrorSet(ERR_NONE, "none", 0);
        const int fds = testsupport::CountOpenFds();
        int rc = UPDTUpgradeBiosAlias();
        closelog();
        bool leaked = testsupport::CountOpenFds() > fds;
        // The result is 0 only when all three hold: -1 returned, ERR_EXEC_FAILED recorded, and no
        // descriptor left open. Each failure adds its own amount, so the code shows which one
        // broke.
        return (rc == -1 ? 0 : 10) + (VLIBCErrorCodeGet() == ERR_EXEC_FAILED ? 0 : 1) +
               (leaked ? 20 : 0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(CallsSince(box, "/sbin/rmmod", rmmods), kUnloadTwice);
}

// Installed modules are used as they are; when one is missing both are
// copied. Device nodes that exist already are accepted.
TEST(Bios, ModulesAndNodesInPlace)
{
    REQUIRE_ROOT();
    Sandbox box;
    InstallModuleTools(box);

    // Both modules are already installed and the patch carries neither, so nothing is copied and
    // no notice is logged.
    MakeBiosPatch(box);
    box.WriteFile(kIsflTarget, "installed isfl\n");
    box.WriteFile(kLfddTarget, "installed lfdd\n");
    box.Remove(kUpdDir + "/" + IsflSource());
    box.Remove(kUpdDir + "/" + LfddSource());
    TakeLog(box);
    auto r = RunUpdater(box, {"-b", kUpdDir});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(TakeLog(box), ElementsAre(kStart));
    EXPECT_EQ(box.ReadFile(kIsflTarget), "installed isfl\n");
    EXPECT_EQ(box.ReadFile(kLfddTarget), "installed lfdd\n");

    // Only isfl is installed, so both are copied from the patch and the installed isfl is
    // overwritten.
    MakeBiosPatch(box);
    box.WriteFile(kIsflTarget, "installed isfl\n");
    r = RunUpdater(box, {"-b", kUpdDir});
    EXPECT_EQ(r.status, 0);
    Lines log = {kStart};
    for (const auto &l : CopyNotice())
        log.push_back(l);
    EXPECT_THAT(TakeLog(box), ElementsAreArray(log));
    EXPECT_EQ(box.ReadFile(kIsflTarget), "isfl module\n");
    EXPECT_EQ(box.ReadFile(kLfddTarget), "lfdd module\n");

    // Nodes already there, whatever they are.
    MakeBiosPatch(box);
    box.WriteFile(kIsflTarget, "installed isfl\n");
    box.WriteFile(kLfddTarget, "installed lfdd\n");
    // An existing /dev/mem keeps its mode 0600, and a regular file at /dev/isfl is accepted as the
    // node.
    box.Run({"/bin/mknod", "-m", "0600", "/dev/mem", "c", "1", "1"});
    box.WriteFile("/dev/isfl", "");
    TakeLog(box);
    r = RunUpdater(box, {"-b", kUpdDir});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(TakeLog(box), ElementsAre(kStart));
    EXPECT_EQ(box.Stat("/dev/mem").st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(box.Stat("/dev/isfl").st_mode));
}

// A device node that cannot be made ends the update before any module is
// loaded.
TEST(Bios, NodeCannotBeMade)
{
    REQUIRE_ROOT();
    Sandbox box;
    InstallModuleTools(box);
    MakeBiosPatch(box);
    box.WriteFile(kIsflTarget, "installed isfl\n");
    box.WriteFile(kLfddTarget, "installed lfdd\n");
    // A read-only /dev makes the first mknod fail; errno 30 is EROFS on Linux.
    ASSERT_EQ(box.Run({"/bin/mount", "-o", "remount,ro", "/dev"}).status, 0);
    TakeLog(box);
    auto r = RunUpdater(box, {"-b", kUpdDir});
    EXPECT_EQ(r.status, 21);
    EXPECT_THAT(TakeLog(box),
                ElementsAre(kStart, "updater_bios.cpp fail to mknod /dev/mem, errno=30",
                            "updater.cpp fail to upgrade BIOS"));
    EXPECT_THAT(box.ToolCalls("/sbin/insmod"), IsEmpty());
    // Only the unload done before loading takes place. No module is loaded and the flash tool
    // never runs.
    EXPECT_EQ(box.ToolCalls("/sbin/rmmod"), kUnload);
    EXPECT_THAT(box.ToolCalls(kTool), IsEmpty());
}
