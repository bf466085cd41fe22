// Patch analysis inside the appliance sandbox: the system partition's room
// on a real loop device or from the partition tool's listing, the package
// room on volumes of exact free space, and the whole analysis on the
// installed system and during a network install.
#include "appliance.h"
#include "background_runs.h"
#include "log_checks.h"
#include "sandbox.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "updater.h"
#include "updater_analyze.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using testsupport::BlockDeviceOptions;
using testsupport::ExpectSyslog;
using testsupport::PartitionOptions;
using testsupport::PatchOptions;
using testsupport::RunOptions;
using testsupport::Sandbox;
using testsupport::SandboxOptions;
using testsupport::TakeUpdateLog;
using testsupport::VolumeOptions;
using Calls = std::vector<std::vector<std::string>>;

namespace {

// Byte units for device sizes and free space. Sizes handed to the updater are in KB (extractKb,
// packageextractsize), so expected byte counts are built with kKiB: a 5000 KB patch plus the 10240
// KB reserve is (5000 + 10240) * kKiB = 15605760 bytes.
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;
// The directory that RunAnalyzeCases creates, puts the VERSION file in, and copies into
// gUpdaterDir before each UPDTAnalyze call.
const std::string kPatchDir = "/volume1/upd@te";
// The message file. Tests compare its whole content against MessageLine output, and its absence
// stands for "no message for the user".
const std::string kMessage = "/tmp/update.message";

// Runs fn in a child inside the sandbox and returns its result; assertions
// that fail inside are printed there and fail the test here through the
// result 99 (counted in the child alone: it starts with its parent's).
int Inside(Sandbox &box, const std::function<int()> &fn)
{
    // The lambda runs in the sandbox's child, so fn's globals and any mounts it changes stay
    // there.
    return box.RunFunction([&] {
        ::testing::TestPartResultArray results;
        int r;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
            // The fake reporter catches only this thread's assertion results. Its scope closes
            // before results is read, so the normal reporter is back by the time failures are
            // printed.
            r = fn();
        }
        bool failed = false;
        // Only failed parts are printed, each with its file and line, so the cause shows in the
        // child's stderr next to this test's own failure.
        for (int i = 0; i < results.size(); ++i) {
            const ::testing::TestPartResult &part = results.GetTestPartResult(i);
            if (!part.failed())
                continue;
            failed = true;
            fprintf(stderr, "%s:%d: inside: %s\n", part.file_name() ? part.file_name() : "?",
                    part.line_number(), part.message());
        }
        // A fn that itself returns 99 cannot be told apart from a failed assertion.
        return failed ? 99 : r;
    });
}

// A system-log line matching the pattern (ECMAScript syntax).
::testing::Matcher<const std::string &> LineMatching(const std::string &pattern)
{
    // The regex is compiled once per matcher and captured. regex_match must cover the whole line,
    // so a pattern has to spell out the full text, not a part of it.
    return ::testing::Truly(
        [re = std::regex(pattern)](const std::string &line) { return std::regex_match(line, re); });
}

// An expected system-log entry from updater_analyze.cpp, built by testsupport::SourceLine from
// that file name and the text.
std::string Line(const std::string &text)
{
    return testsupport::SourceLine("updater_analyze.cpp", text);
}

std::string MessageLine(const std::string &sentence)
{
    // The form a message takes in the file: one extramsg="..." line ending in a newline. Root's
    // own file may keep other lines before it.
    return "extramsg=\"" + sentence + "\"\n";
}

bool RootMounted(Sandbox &box)
{
    // The spaces around the path match the mount-point column only, so a longer name starting with
    // /tmpRoot does not count. grep -q exits 0 only on a match. Used after every analysis to check
    // that nothing is left mounted there.
    return box.Shell("grep -q ' /tmpRoot ' /proc/mounts").status == 0;
}

// Text of a patch VERSION file. Sizes are in KB. The build number and the two extract sizes vary
// per case; the other keys are fixed, including productversion 6.2.2 and indexdbextractsize 10,
// which RunAnalyzeCases checks were read back.
std::string PatchVersion(int build, int64_t extractKb = 1024, int64_t packageKb = 1024,
                         const std::string &unique = "qrx_x86_64_vx2000")
{
    std::string text;
    // An empty unique leaves the key out altogether rather than writing unique="". That is how "no
    // model key in the patch" gets result 9.
    if (!unique.empty())
        text += "unique=\"" + unique + "\"\n";
    return text +
           "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"1\"\n"
           "productversion=\"6.2.2\"\nbuildnumber=\"" +
           std::to_string(build) + "\"\nextractsize=\"" + std::to_string(extractKb) +
           "\"\npackageextractsize=\"" + std::to_string(packageKb) +
           "\"\nindexdbextractsize=\"10\"\nvexohdpackimgextractsize=\"10\"\n";
}

// A partition of /dev/sda as the partition tool lists it.
PartitionOptions Part(int number, uint64_t start, uint64_t sectors, bool bootable = false)
{
    // Builds a /dev/sda partition entry for the fake partition tool from its number, start sector,
    // sector count and bootable flag. Tests that need a hand-made listing line build
    // PartitionOptions in full instead.
    PartitionOptions p;
    p.number = number;
    p.start = start;
    p.sectors = sectors;
    p.bootable = bootable;
    return p;
}

} // namespace

// ---------------------------------------------------------------- system partition

TEST(SysPartitionSize, RaidDeviceSize)
{
    REQUIRE_ROOT();
    // deviceBytes is the size given to the sandbox's /dev/md0, want is the return value of
    // UPDTCheckSysPartitionSize, and log holds the exact system-log lines expected.
    struct Case {
        const char *name;
        std::optional<uint64_t> deviceBytes; // nullopt: no /dev/md0
        int64_t extractKb;
        int want;
        std::vector<std::string> log;
    } cases[] = {
        {"exactly the extract size and the reserve", (5000 + 10240) * kKiB, 5000, 1, {}},
        {"one KB short", (5000 + 10240 - 1) * kKiB, 5000, 0,
         {Line("System Partition is not sufficient. (15239 < 15240)")}},
        {"bytes below a whole KB do not count", (5000 + 10240) * kKiB - 512, 5000, 0,
         {Line("System Partition is not sufficient. (15239 < 15240)")}},
        {"an empty patch still needs the reserve", 10240 * kKiB, 0, 1, {}},
        {"a negative size is refused", 64 * kMiB, -1, 0, {Line("invalid extract size -1")}},
        {"no device", std::nullopt, 100, 0, {Line("Failed to open [/dev/md0]")}},
    };
    // The need is extractKb plus 10240 KB, and the device size counts in whole KB. A device of
    // 15240 KiB less 512 bytes is 15239.5 KB, which drops to 15239 and fails against 15240. A
    // negative extract size is refused before the device is looked at.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sandbox for each case, so one case's /dev/md0 or log never reaches the next.
        Sandbox box;
        if (c.deviceBytes)
            box.AddBlockDevice("md0", *c.deviceBytes, "");
        // The log is cleared just before the call, so ExpectSyslog sees only this call's lines.
        box.ClearSyslog();
        EXPECT_EQ(Inside(box, [&] { return UPDTCheckSysPartitionSize(c.extractKb); }), c.want);
        ExpectSyslog(box, c.log);
    }

    // Not a block device: its size cannot be asked.
    Sandbox box;
    // A regular file at /dev/md0 opens without error, but the BLKGETSIZE64 size query fails on it,
    // and the check answers 0.
    box.WriteFile("/dev/md0", "not a device");
    box.ClearSyslog();
    EXPECT_EQ(Inside(box, [] { return UPDTCheckSysPartitionSize(1); }), 0);
    ExpectSyslog(box, {Line("Failed to ioctl get size [BLKGETSIZE64]")});
}

TEST(SysPartitionSize, FirstDiskPartitionFromThePartitionTool)
{
    REQUIRE_ROOT();
    // Logged in the cases where partition 3 starts at sector 1333331. There the measured size of
    // partition 1 is used instead of the fixed 361431 KB.
    const std::string notResizable = "System Partition is not resizeable. (1333331)";
    // parts is what the fake partition tool lists for /dev/sda, and log holds the exact system-log
    // lines expected.
    struct Case {
        const char *name;
        std::vector<PartitionOptions> parts;
        int64_t extractKb;
        int want;
        std::vector<std::string> log;
    } cases[] = {
        // Resizable: partition 3 after sector 1333331, partition 1 of a known size.
        {"resizable, 530082 sectors", {Part(1, 2048, 530082), Part(3, 1333332, 100000)},
         361431 - 10240, 1, {}},
        {"resizable, one KB more than the fixed capacity",
         {Part(1, 2048, 530082), Part(3, 1333332, 100000)}, 361431 - 10240 + 1, 0,
         {Line("System Partition is not sufficient. (361431 < 361432)")}},
        {"resizable, 273042 sectors: the fixed capacity, not the measured one",
         {Part(1, 2048, 273042), Part(3, 1333332, 100000)}, 361431 - 10240, 1, {}},
        {"the bootable flag does not shift the columns",
         {Part(1, 2048, 273042, true), Part(3, 1333332, 100000, true)}, 361431 - 10240, 1, {}},
        // Not resizable: the measured size in KB.
        {"partition 3 at sector 1333331", {Part(1, 2048, 530082), Part(3, 1333331, 100000)},
         265041 - 10240, 1, {Line(notResizable)}},
        {"partition 3 at sector 1333331, one KB short",
         {Part(1, 2048, 530082), Part(3, 1333331, 100000)}, 265041 - 10240 + 1, 0,
         {Line(notResizable), Line("System Partition is not sufficient. (265041 < 265042)")}},
        {"another size of partition 1", {Part(1, 2048, 600000), Part(3, 2000000, 100000)},
         300000 - 10240, 1, {}},
        {"odd sector count: half a KB dropped", {Part(1, 2048, 600001), Part(3, 2000000, 1)},
         300000 - 10240 + 1, 0, {Line("System Partition is not sufficient. (300000 < 300001)")}},
        {"no partition 3", {Part(1, 2048, 530082)}, 265041 - 10240, 1,
         {Line("RCPartitionConfigs(/dev/sda3) failed")}},
        {"no partition 1", {Part(3, 1333332, 100000)}, 1, 0,
         {Line("RCPartitionConfigs(/dev/sda1) failed")}},
        {"malformed line of partition 1",
         {PartitionOptions{"sda", 1, 0, 0, 0, false, "", "/dev/sda1 2048 532129 530082 83"},
          Part(3, 1333332, 100000)},
         1, 0, {Line("RCPartitionConfigs(/dev/sda1) failed")}},
        {"malformed line of partition 3",
         {Part(1, 2048, 530082), PartitionOptions{"sda", 3, 0, 0, 0, false, "", "/dev/sda3 *"}},
         265041 - 10240, 1, {Line("RCPartitionConfigs(/dev/sda3) failed")}},
    };
    // Worked sizes, at 512 bytes a sector: 530082 sectors make 265041 KB, and 600001 sectors make
    // 300000.5 KB, which counts as 300000. Where partition 1 starts at 2048 and partition 3 at
    // 1333332, both 530082 and 273042 sectors give the fixed 361431 KB. When partition 3 cannot be
    // read, the measured size of partition 1 decides. When partition 1 cannot be read, the answer
    // is 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        // With RAID support off, the size comes from the partition tool's listing. The md0 added
        // below must have no effect on the expected results.
        o.supportRaid = false;
        Sandbox box(o);
        box.AddBlockDevice("md0", 1 * kMiB, ""); // a RAID device that must not be looked at
        box.InstallPartitionTool(c.parts);
        box.ClearSyslog();
        EXPECT_EQ(Inside(box, [&] { return UPDTCheckSysPartitionSize(c.extractKb); }), c.want);
        ExpectSyslog(box, c.log);
        // Every call must be a sector-unit listing (-l -uS) of partition 1 or 3 of /dev/sda, and
        // partition 1 is always asked first. ASSERT_FALSE stops the whole test at the first case
        // that made no call.
        Calls calls = box.ToolCalls("/sbin/sfdisk");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], (std::vector<std::string>{"-l", "-uS", "-N1", "/dev/sda"}));
        for (const auto &call : calls)
            EXPECT_THAT(call, ::testing::AnyOf(
                                  std::vector<std::string>{"-l", "-uS", "-N1", "/dev/sda"},
                                  std::vector<std::string>{"-l", "-uS", "-N3", "/dev/sda"}));
    }
}

// ---------------------------------------------------------------- package room

TEST(PackageSize, VolumesOfExactFreeSpace)
{
    REQUIRE_ROOT();
    // kNeed is twice the package size: 2 * 8192 KB = 16384 KB = 16777216 bytes. The message asks
    // for 16384 / 1024 + 1 = 17 MB.
    constexpr int64_t kPackageKb = 8192;
    constexpr uint64_t kNeed = 2 * kPackageKb * kKiB; // bytes
    // A block size of 1024 keeps a volume's free space in whole KB, so kNeed + kKiB is exactly one
    // KB more than the need.
    auto vol = [](const std::string &path, uint64_t bytes, bool readOnly = false) {
        VolumeOptions v;
        v.path = path;
        v.bytes = bytes;
        v.blockSize = 1024;
        v.readOnly = readOnly;
        return v;
    };
    const std::string insufficient =
        "Insufficient capacity for update. Please make sure the volume has at least 17.00 MB "
        "available.";
    // The walk logs how many volumes it listed and how many of them were external. The count of
    // external volumes stops growing once a volume with room is found: USB, /volume1, /volume2
    // logs 3 and 1, while /volume1 with room followed by USB logs 2 and 0.
    auto find = [](int listed, int external) {
        return Line("[CheckPackageSize] Find [" + std::to_string(listed) +
                    "] internal volume, external volume count= [" + std::to_string(external) +
                    "]");
    };
    const std::string pass = Line("CheckPackageSize, err=0");
    const std::string fail = Line("CheckPackageSize, err=-1");
    // Exactly twice the package size fails, and one KB more passes, so free space must exceed the
    // need. With no internal volume at all the check passes and logs no find line. Read-only
    // volumes and paths outside the internal /volumeN form are not listed. Of those paths only
    // /volumes is logged as unsupported.
    struct Case {
        const char *name;
        std::vector<VolumeOptions> volumes;
        int want;
        std::vector<std::string> log;
        bool message;
    } cases[] = {
        {"exactly twice the package size", {vol("/volume1", kNeed)}, -1,
         {find(1, 0), fail}, true},
        {"one KB more", {vol("/volume1", kNeed + kKiB)}, 0, {find(1, 0), pass}, false},
        {"no volume at all", {}, 0, {pass}, false},
        {"only USB and eSATA volumes",
         {vol("/volumeUSB1/usbshare1", 4 * kMiB), vol("/volumeSATA/satashare1-1", 4 * kMiB),
          vol("/volumeSATA1/satashare", 4 * kMiB)},
         0, {pass}, false},
        {"second-head and unsupported paths are not internal either",
         {vol("/volumeX1", 4 * kMiB), vol("/volumes", 4 * kMiB),
          vol("/volumeGluster1", 4 * kMiB)},
         0, {R"(volume_path_parse\.cpp:\d+ NOT supported volume path: /volumes)", pass}, false},
        {"a large USB volume does not help",
         {vol("/volume1", kNeed), vol("/volumeUSB1/usbshare1", 1024 * kMiB)}, -1,
         {find(2, 1), fail}, true},
        {"a read-only volume is not listed",
         {vol("/volume1", kNeed), vol("/volume2", 1024 * kMiB, true)}, -1, {find(1, 0), fail},
         true},
        {"the second internal volume has room",
         {vol("/volumeUSB1/usbshare1", 4 * kMiB), vol("/volume1", kNeed),
          vol("/volume2", kNeed + kKiB)},
         0, {find(3, 1), pass}, false},
        {"the first with room ends the walk",
         {vol("/volume1", kNeed + kKiB), vol("/volumeUSB1/usbshare1", 4 * kMiB)}, 0,
         {find(2, 0), pass}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        // With volumeBytes 0 and the case's volumes as extras, only the case's volumes are found,
        // as "no volume at all" passes with no find line.
        o.volumeBytes = 0;
        o.extraVolumes = c.volumes;
        Sandbox box(o);
        box.ClearSyslog();
        EXPECT_EQ(Inside(box, [] {
                      PATCH_VERSION_INFO p;
                      memset(&p, 0, sizeof(p));
                      p.packageextractsize = kPackageKb;
                      // Both sides are cut to one byte because the result comes back from the
                      // child that way. The function's -1 is therefore compared as 0xff.
                      return CheckPackageSize(&p) & 0xff;
                  }),
                  c.want & 0xff);
        ExpectSyslog(box, c.log);
        // A message is written only when the room is lacking.
        EXPECT_EQ(box.TryReadFile(kMessage), c.message ? std::optional(MessageLine(insufficient))
                                                       : std::nullopt);
    }
}

TEST(PackageSize, RequirementInTheMessage)
{
    REQUIRE_ROOT();
    // The room needed in MB: KB / 1024, the remainder dropped, plus 1.
    struct Case {
        int64_t packageKb;
        const char *mb;
    } cases[] = {
        {2, "1.00"},          // 4 KB
        {512, "2.00"},        // 1024 KB
        {1000, "2.00"},       // 2000 KB
        {1536, "4.00"},       // 3072 KB
        {4194304, "8193.00"}, // 8 GB
    };
    SandboxOptions o;
    // 4 KB free is too little for every case. Even the 2 KB package needs more than 4 KB, since
    // exactly twice the size fails.
    o.volumeBytes = 4096; // 4 KB free
    // One sandbox serves all cases. Each failing check writes the message again, and the whole
    // file is compared, so no earlier sentence may remain.
    Sandbox box(o);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.packageKb);
        EXPECT_EQ(Inside(box, [&] {
                      PATCH_VERSION_INFO p;
                      memset(&p, 0, sizeof(p));
                      p.packageextractsize = c.packageKb;
                      return CheckPackageSize(&p) & 0xff;
                  }),
                  0xff);
        EXPECT_EQ(box.ReadFile(kMessage),
                  MessageLine(std::string("Insufficient capacity for update. Please make sure "
                                          "the volume has at least ") +
                              c.mb + " MB available."));
    }
}

TEST(PackageSize, MountTableUnreadable)
{
    REQUIRE_ROOT();
    Sandbox box;
    box.ClearSyslog();
    // The child gets its own mount namespace, made private so the tmpfs over /proc stays inside
    // it. The empty tmpfs hides /proc/mounts, and 98 marks a failure of this setup, not of the
    // check.
    EXPECT_EQ(Inside(box, [] {
                  // A private view without the kernel's mount table.
                  if (unshare(CLONE_NEWNS) != 0 ||
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      mount("none", "/proc", "tmpfs", 0, "size=16k") != 0)
                      return 98;
                  PATCH_VERSION_INFO p;
                  memset(&p, 0, sizeof(p));
                  p.packageextractsize = 1;
                  int r = CheckPackageSize(&p) & 0xff;
                  umount2("/proc", MNT_DETACH); // the leak check reads it
                  return r;
              }),
              0xff);
    ExpectSyslog(box,
                 {R"(fs_path_enum\.cpp:\d+ Failed to open /proc/mounts, errno=.*)",
                  R"(updater_analyze\.cpp:\d+ Failed to enumerate file system path, errno=\d+ \n)",
                  Line("CheckPackageSize, err=-1")});
    // An unreadable mount table fails the check but leaves no message for the user.
    EXPECT_FALSE(box.Exists(kMessage)); // nothing for the user
}

// ---------------------------------------------------------------- the whole analysis

namespace {

// The system files of a sandbox whose build number is build. They are used as the contents of the
// /dev/md0 file system for a network install.
std::map<std::string, std::string> DiskSystem(int build)
{
    SandboxOptions o;
    o.version["buildnumber"] = std::to_string(build);
    return Sandbox::SystemFiles(o);
}

// One run of UPDTAnalyze. want is its return value, message is the sentence expected in the
// message file or none, and updateLog holds the update log's lines.
struct AnalyzeCase {
    const char *name;
    // Runs after the defaults RunAnalyzeCases sets, so a case can override the build number or
    // unset keys with nullopt.
    std::function<void(SandboxOptions &)> options; // may be empty
    std::optional<std::string> patch;              // nullopt: no VERSION
    // The system partition /dev/md0: nullopt none, an empty map an empty
    // file system, "nofs" in the map: no file system at all.
    std::optional<std::map<std::string, std::string>> disk;
    int want;
    std::optional<std::string> message;
    std::vector<std::string> updateLog;      // after the time stamps
    std::optional<std::string> logLine;      // a system-log line that must be there
    bool umountStandIn = false;              // record the unmount, do nothing
};

// A marker compared by value in RunAnalyzeCases. It is never used as file contents.
const std::map<std::string, std::string> kNoFs = {{"nofs", ""}};

void RunAnalyzeCases(const std::vector<AnalyzeCase> &cases, bool net)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        o.installed = !net;
        // During a network install the running system is build 7200, and the disk system is
        // compared separately. Installed cases keep the sandbox's build 7321.
        if (net)
            o.version["buildnumber"] = "7200";
        if (c.options)
            c.options(o);
        Sandbox box(o);
        if (c.disk) {
            // kNoFs gives /dev/md0 no file system, so mounting it fails (result 5 in "disk cannot
            // be mounted"). Any other map becomes an ext4 file system holding those files, and an
            // empty map gives an empty one.
            if (*c.disk == kNoFs)
                box.AddBlockDevice("md0", 32 * kMiB, "");
            else
                box.AddBlockDevice(BlockDeviceOptions{"md0", 32 * kMiB, "ext4", *c.disk});
        }
        box.Mkdir(kPatchDir);
        if (c.patch)
            box.WriteFile(kPatchDir + "/VERSION", *c.patch);
        box.SetFreeBytes("/volume1", o.volumeBytes); // exact again after the patch
        if (c.umountStandIn)
            box.InstallTool("/bin/umount", "exit 0\n");
        box.ClearSyslog();

        int rc = Inside(box, [&] {
            // gUpdaterDir and gNetInstall are set in the child, where UPDTAnalyze reads them, not
            // in this process.
            snprintf(gUpdaterDir, sizeof(gUpdaterDir), "%s", kPatchDir.c_str());
            gNetInstall = net;
            PATCH_VERSION_INFO p;
            // The nonzero fill shows that UPDTAnalyze zero-fills the record itself. Results 7 (no
            // VERSION) and 9 (no model key) leave it all zero even when a patch exists.
            memset(&p, 0x5a, sizeof(p));
            int r = UPDTAnalyze(net, &p);
            // The record is zero-filled first and filled from the patch.
            if (c.patch && r != 7 && r != 9) {
                EXPECT_EQ(p.buildnumber, 7400);
                EXPECT_STREQ(p.productversion, "6.2.2");
                EXPECT_EQ(p.indexdbextractsize, 10);
            } else {
                EXPECT_EQ(p.buildnumber, 0);
                EXPECT_EQ(p.extractsize, 0);
                EXPECT_EQ(p.productversion[0], '\0');
            }
            return r;
        });
        EXPECT_EQ(rc, c.want);
        EXPECT_EQ(box.TryReadFile(kMessage),
                  c.message ? std::optional(MessageLine(*c.message)) : std::nullopt);
        // Compares the update log's lines after their time stamps. In a network install a second
        // "Upgrade from" line, with the disk's build, appears only when the disk system is read
        // and not newer.
        EXPECT_EQ(TakeUpdateLog(box), c.updateLog);
        // Each ending, failing or not, must leave /tmpRoot unmounted.
        EXPECT_FALSE(RootMounted(box));
        if (c.logLine) {
            std::vector<std::string> lines = box.SyslogLines();
            EXPECT_THAT(lines, ::testing::Contains(LineMatching(*c.logLine)))
                << ::testing::PrintToString(lines);
        }
        if (c.umountStandIn) {
            // A network install calls umount -f /tmpRoot exactly once, even when it ends before
            // mounting. An installed-system analysis never calls it.
            Calls want;
            if (net)
                want.push_back({"-f", "/tmpRoot"});
            EXPECT_EQ(box.ToolCalls("/bin/umount"), want);
        }
    }
}

} // namespace

TEST(Analyze, InstalledSystem)
{
    REQUIRE_ROOT();
    const auto room = std::map<std::string, std::string>{};
    // The installed system is build 7321, as the log lines show. Results: 7 no VERSION, 9 no patch
    // model key, 16 system partition, 6 unreadable system version, 8 unreadable system model key,
    // 10 same build, 20 intermediate version needed, 12 another model. "Too small" asks 32768 -
    // 10240 + 1 KB, so the need, 32769 KB, exceeds the 32 MiB md0's 32768 KB. A model key
    // differing only in letter case passes.
    std::vector<AnalyzeCase> cases = {
        {"passes", {}, PatchVersion(7400), room, 0, std::nullopt,
         {"Upgrade from version 6.2.1.7321 to version 6.2.2.7400"},
         Line("orgBuildNumber = 7321, newBuildNumber=7400"), true},
        {"no VERSION", {}, std::nullopt, room, 7, std::nullopt, {}, std::nullopt, true},
        {"no model key in the patch", {}, PatchVersion(7400, 1024, 1024, ""), room, 9,
         std::nullopt, {}, std::nullopt, true},
        {"system partition too small", {}, PatchVersion(7400, 32 * 1024 - 10240 + 1), room, 16,
         "System volume is insufficient to extract upgrade patch, please backup all files and "
         "restore to factory default.",
         {}, Line("System Partition is not sufficient. (32768 < 32769)"), true},
        {"no system partition", {}, PatchVersion(7400), std::nullopt, 16,
         "System volume is insufficient to extract upgrade patch, please backup all files and "
         "restore to factory default.",
         {}, Line("Failed to open [/dev/md0]"), true},
        {"system version unreadable",
         [](SandboxOptions &o) { o.version["buildnumber"] = std::nullopt; }, PatchVersion(7400),
         room, 6, std::nullopt, {}, std::nullopt, true},
        {"system model key unreadable",
         [](SandboxOptions &o) { o.vexoinfo["unique"] = std::nullopt; }, PatchVersion(7400),
         room, 8, std::nullopt, {}, std::nullopt, true},
        {"same build", [](SandboxOptions &o) { o.version["buildnumber"] = "7400"; },
         PatchVersion(7400), room, 10, std::nullopt, {},
         Line("orgBuildNumber = 7400, newBuildNumber=7400"), true},
        {"intermediate version first", [](SandboxOptions &o) { o.version["buildnumber"] = "7000"; },
         PatchVersion(7400), room, 20, "Please upgrade to QRX 6.0-7321 first.", {},
         Line("orgQRXVersion=602"), true},
        {"another model", {}, PatchVersion(7400, 1024, 1024, "qrx_x86_64_vx3000"), room, 12,
         std::nullopt, {"Upgrade from version 6.2.1.7321 to version 6.2.2.7400"},
         Line("Org Unique = [qrx_x86_64_vx2000], New Unique=[qrx_x86_64_vx3000]"), true},
        {"the model key in other letter case", {},
         PatchVersion(7400, 1024, 1024, "QRX_X86_64_VX2000"), room, 0, std::nullopt,
         {"Upgrade from version 6.2.1.7321 to version 6.2.2.7400"}, std::nullopt, true},
        // Builds up to 7277 never get past the intermediate version on the
        // installed system, so the package room is not asked there.
        {"a large package on a recent system", {},
         PatchVersion(7400, 1024, 1024 * 1024), room, 0, std::nullopt,
         {"Upgrade from version 6.2.1.7321 to version 6.2.2.7400"}, std::nullopt, true},
    };
    RunAnalyzeCases(cases, false);
}

TEST(Analyze, NetworkInstallChecksTheDiskToo)
{
    REQUIRE_ROOT();
    // The package check: 32 * 1024 KB doubles to 65536 KB, exactly the 64 MB free, which fails,
    // and the message asks 65536 / 1024 + 1 = 65 MB. One KB less passes. With a running build of
    // 7278 the check is skipped, even for a 1 GiB package. A disk system newer than the patch
    // gives 10, and an empty disk file system passes.
    std::vector<AnalyzeCase> cases = {
        {"disk system older", {}, PatchVersion(7400), DiskSystem(7300), 0, std::nullopt,
         {"Upgrade from version 6.2.1.7200 to version 6.2.2.7400",
          "Upgrade from version 6.2.1.7300 to version 6.2.2.7400"},
         Line("orgBuildNumber = 7300, newBuildNumber=7400")},
        {"disk system of the same build", {}, PatchVersion(7400), DiskSystem(7400), 0,
         std::nullopt,
         {"Upgrade from version 6.2.1.7200 to version 6.2.2.7400",
          "Upgrade from version 6.2.1.7400 to version 6.2.2.7400"},
         std::nullopt},
        {"disk system newer", {}, PatchVersion(7400), DiskSystem(7500), 10, std::nullopt,
         {"Upgrade from version 6.2.1.7200 to version 6.2.2.7400"},
         Line("orgBuildNumber = 7500, newBuildNumber=7400")},
        {"no system on the disk", {}, PatchVersion(7400), std::map<std::string, std::string>{},
         0, std::nullopt, {"Upgrade from version 6.2.1.7200 to version 6.2.2.7400"},
         std::nullopt},
        {"disk cannot be mounted", {}, PatchVersion(7400), kNoFs, 5, std::nullopt,
         {"Upgrade from version 6.2.1.7200 to version 6.2.2.7400"},
         Line("fail to mount root partition at /tmpRoot")},
        // The package room on systems up to build 7277 (64 MB free on /volume1:
        // twice 32 MB is not enough).
        {"no room for the packages", {}, PatchVersion(7400, 1024, 32 * 1024), DiskSystem(7300),
         16,
         "Insufficient capacity for update. Please make sure the volume has at least 65.00 MB "
         "available.",
         {"Upgrade from version 6.2.1.7200 to version 6.2.2.7400"},
         Line("CheckPackageSize, err=-1")},
        {"room for the packages", {}, PatchVersion(7400, 1024, 32 * 1024 - 1),
         DiskSystem(7300), 0, std::nullopt,
         {"Upgrade from version 6.2.1.7200 to version 6.2.2.7400",
          "Upgrade from version 6.2.1.7300 to version 6.2.2.7400"},
         Line("CheckPackageSize, err=0")},
        {"no package check after build 7277",
         [](SandboxOptions &o) { o.version["buildnumber"] = "7278"; },
         PatchVersion(7400, 1024, 1024 * 1024), DiskSystem(7300), 0, std::nullopt,
         {"Upgrade from version 6.2.1.7278 to version 6.2.2.7400",
          "Upgrade from version 6.2.1.7300 to version 6.2.2.7400"},
         std::nullopt},
        // Every ending unmounts "/tmpRoot", also those before the mount.
        {"no VERSION", {}, std::nullopt, DiskSystem(7300), 7, std::nullopt, {}, std::nullopt,
         true},
        {"system partition too small", {}, PatchVersion(7400, 1024 * 1024), DiskSystem(7300),
         16,
         "System volume is insufficient to extract upgrade patch, please backup all files and "
         "restore to factory default.",
         {}, std::nullopt, true},
        {"another model", {}, PatchVersion(7400, 1024, 1024, "other"), DiskSystem(7300), 12,
         std::nullopt, {"Upgrade from version 6.2.1.7200 to version 6.2.2.7400"}, std::nullopt,
         true},
    };
    RunAnalyzeCases(cases, true);
}

// The message file lies in "/tmp", where anyone may place something at its
// name first. Whatever is there, the real updater never opens it through a
// link (a link to the run lock's file would drop the run's own lock when
// closed, letting a second run in) nor reads anything but a regular file
// of root's: the entry is replaced by root's message file, and what another
// user placed there (a directory too, which would keep the message out) is
// removed or moved aside whole. A failing analysis during a
// network install writes the message and then unmounts "/tmpRoot"; the
// unmount is held there while a second run tries its luck.
TEST(MessageFile, NeverThroughWhatIsPlantedThere)
{
    REQUIRE_ROOT();
    // The run lock file. A second run started while the first holds it must be turned away, and
    // its content must stay a pid line.
    const std::string lock = "/run/vexoupdate.lock";
    const std::string canary = "/root/canary";
    const std::string canaryText = "secret=1\nextramsg=\"old\"\n";
    const std::string sentence = "System volume is insufficient to extract upgrade patch, please "
                                 "backup all files and restore to factory default.";
    struct Case {
        const char *name;
        // Plants something at the message file's path before the first run starts.
        std::function<void(Sandbox &)> plant; // may be empty
        // The lines of the planted file that must survive ahead of the new message. Only root's
        // own regular file keeps any, and its old extramsg line is replaced.
        std::string kept;                     // lines of the old file kept
        mode_t mode;                          // of the new message file
    } cases[] = {
        {"nothing there", {}, "", 0644},
        {"a link to the run lock",
         [&](Sandbox &box) { box.Symlink(lock, kMessage); }, "", 0644},
        {"a link to a file only root may read",
         [&](Sandbox &box) {
             box.WriteFile(canary, canaryText, 0600);
             box.Symlink(canary, kMessage);
         },
         "", 0644},
        {"a dangling link",
         [&](Sandbox &box) { box.Symlink("/root/made-by-link", kMessage); }, "", 0644},
        {"a FIFO",
         [&](Sandbox &box) { ASSERT_EQ(box.Shell("mkfifo -m 666 " + kMessage).status, 0); }, "",
         0644},
        // Nothing of another user's goes into root's file.
        {"a file of another user",
         [&](Sandbox &box) {
             box.WriteFile(kMessage, "other=1\nextramsg=\"theirs\"\n", 0666);
             ASSERT_EQ(box.Shell("chown 1000:1000 " + kMessage).status, 0);
         },
         "", 0644},
        // Moved aside whole, never looked into.
        {"a directory of another user, with a file and a link inside",
         [&](Sandbox &box) {
             box.WriteFile(canary, canaryText, 0600);
             box.Mkdir(kMessage, 0777);
             box.WriteFile(kMessage + "/extramsg", "theirs\n");
             box.Symlink(canary, kMessage + "/link");
             ASSERT_EQ(box.Shell("chown -hR 65534:65534 " + kMessage).status, 0);
         },
         "", 0644},
        {"an empty directory of another user",
         [&](Sandbox &box) {
             box.Mkdir(kMessage, 0777);
             ASSERT_EQ(box.Shell("chown 65534 " + kMessage).status, 0);
         },
         "", 0644},
        {"a second name of root's file",
         [&](Sandbox &box) {
             box.WriteFile("/tmp/root-file", canaryText, 0600);
             ASSERT_EQ(box.Shell("ln /tmp/root-file " + kMessage).status, 0);
         },
         "", 0644},
        {"root's own file",
         [&](Sandbox &box) { box.WriteFile(kMessage, "a=1\nextramsg=\"old\"\n", 0640); },
         "a=1\n", 0640},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        o.installed = false;
        // A network install (installed false) of the appliance, built with a patch whose extract
        // size is too large, so the analysis fails with the system-volume sentence.
        testsupport::Appliance a(testsupport::kUpdaterProgram, o);
        PatchOptions patch;
        patch.version["extractsize"] = "1048576"; // 1 GiB: more than the system partition
        a.Build(patch);
        Sandbox &box = a.box;
        // The umount wrapper blocks reading this FIFO until the test writes to it.
        ASSERT_EQ(box.Shell("mkfifo /tmp/umount.go").status, 0);
        // Held once the message holds the sentence in a regular file.
        testsupport::WrapTool(
            box, "/bin/umount",
            "f=" + kMessage +
                "; if [ ! -e /tmp/umount.held ] && [ ! -L $f ] && [ -f $f ] && "
                "grep -q 'System volume' $f; then : > /tmp/umount.held; "
                "read _ < /tmp/umount.go; fi\n");
        // Planted after the appliance is built and the wrapper installed, just before the first
        // run.
        if (c.plant)
            c.plant(box);

        testsupport::BackgroundRuns bg(box);
        const int first = bg.Start({testsupport::kApplianceProgram});
        // umount.held appears only once the message file is a regular, non-link file holding the
        // sentence, so the first run is known to be blocked in its unmount after writing the
        // message.
        bg.AwaitPath(first, "/tmp/umount.held");
        const pid_t pid = bg.Pid(first);
        // The first run still holds its lock.
        auto second = a.Run();
        EXPECT_EQ(second.status, UPDT_ERR_UPDATE_RUNNING) << second.err;
        EXPECT_EQ(second.err,
                  "updater: another update is running (pid " + std::to_string(pid) + ")\n");
        RunOptions go;
        go.timeoutSeconds = 60;
        // Writing to the FIFO waits for the blocked reader, hence the 60-second limit.
        EXPECT_EQ(box.Shell("echo go > /tmp/umount.go", go).status, 0);
        auto done = bg.Wait(first);
        // The first run ends with UPDT_ERR_INSTALL once its unmount returns.
        EXPECT_EQ(done.status, UPDT_ERR_INSTALL) << done.err;

        struct stat st = box.Stat(kMessage, false);
        // The entry itself must be a regular file, not whatever was planted.
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(box.ReadFile(kMessage), c.kept + MessageLine(sentence));
        }
        // One link, owned by root:root, with mode 0644 for a new file or the old 0640 of root's
        // own file. A hard link to another file fails the link count.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        // What a link pointed to is untouched, and nothing was made through
        // one.
        EXPECT_EQ(box.TryReadFile(canary).value_or(canaryText), canaryText);
        EXPECT_FALSE(box.Exists("/root/made-by-link"));
        EXPECT_EQ(box.TryReadFile("/tmp/root-file").value_or(canaryText), canaryText);
        struct stat ls = box.Stat(lock, false);
        EXPECT_TRUE(S_ISREG(ls.st_mode));
        // It holds nothing but its holder's pid line.
        EXPECT_THAT(box.TryReadFile(lock).value_or(""), ::testing::MatchesRegex("[0-9]+\n"));
        // No temporary file is left beside it; another user's directory
        // is there as it was, under another name.
        std::vector<std::string> aside;
        // Names starting with "update.message." count as leftovers, except the moved-aside
        // pattern. rfind with position 0 tests for a prefix.
        for (const auto &name : box.ListDir("/tmp")) {
            if (std::regex_match(name, std::regex(R"(update\.message\.aside\.[A-Za-z0-9]{8})"))) {
                aside.push_back("/tmp/" + name);
            } else {
                EXPECT_NE(name.rfind("update.message.", 0), 0u) << name;
            }
        }
        const std::string what = c.name;
        // The case name decides the expectation. Only the directory cases may leave exactly one
        // moved-aside entry, still owned by 65534, with its file's text and its link as a link,
        // untouched.
        if (what.find("directory") == std::string::npos) {
            EXPECT_THAT(aside, ::testing::IsEmpty());
        } else if (aside.size() != 1) {
            ADD_FAILURE() << "moved aside: " << ::testing::PrintToString(aside);
        } else {
            EXPECT_EQ(box.Stat(aside[0], false).st_uid, 65534u);
            if (what.find("empty") != std::string::npos) {
                EXPECT_THAT(box.ListDir(aside[0]), ::testing::IsEmpty());
            } else {
                EXPECT_EQ(box.ListDir(aside[0]),
                          (std::vector<std::string>{"extramsg", "link"}));
                EXPECT_EQ(box.ReadFile(aside[0] + "/extramsg"), "theirs\n");
                EXPECT_TRUE(S_ISLNK(box.Stat(aside[0] + "/link", false).st_mode));
            }
        }
    }
}
