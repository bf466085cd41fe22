// The pre-check (-p) on the real binary in the appliance sandbox: the
// program lies in an update directory on /volume1 with its strings files
// and "VERSION"; volumes, LUN configurations, package markers, the
// high-availability markers and the LDAP server's configuration are set up
// per case, and the test reads the exit status, the verdict file and the
// system-log lines.
#include "log_checks.h"
#include "sandbox.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "updater.h"
#include "updater_precheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using testsupport::ConfKeys;
using testsupport::EscapeRegex;
using testsupport::ExpectUpdaterSyslog;
using testsupport::Sandbox;
using testsupport::SandboxOptions;
using testsupport::VolumeOptions;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Runs the updater binary's pre-check mode (-p) inside a sandbox and judges each run by three
// outputs: the exit status, the key=value verdict file at kReasonFile, and the updater's
// system-log lines. Each test builds a fresh Sandbox (or reuses one across steps), calls Prepare
// to lay out the update directory, arranges the condition under test, clears the system log and
// then calls PreCheck. Hard findings (version, iSCSI LUN free space, LDAP server on an active
// pair) write "can_continue=no" and the checks after them do not run. Soft findings (unsupported
// packages, no room for the packages) add to a "can_continue=yes" reason and still end with
// UPDT_ERR_PRECHECK. The last test calls UPDTPreCheck in a sandbox process to compare open
// descriptors before and after.
constexpr uint64_t kMiB = 1024 * 1024;
// The program, its strings files and its "VERSION" all sit under this directory; kSelf is the link
// Prepare creates here.
const std::string kPatchDir = "/volume1/upd@te";
const std::string kSelf = kPatchDir + "/updater";
// Read after every run; when a test expects it to be absent, the pre-check removed an earlier
// verdict and wrote none.
const std::string kReasonFile = "/tmp/customized_reason";

// The texts of the default strings file.
const std::string kNotEnough = "Please install %s first.";
const std::string kFullVolume = "The volume is almost full.";
const std::string kLdap = "Turn off the LDAP server first.";
// Each package list in a reason is its heading, its Item entries and a closing "<br>", so the
// expected reasons are built from these headings literally.
const std::string kIncompatible = "<p>These packages cannot run:</p>";
const std::string kNeverSupport = "<p>These packages are no longer supported:</p>";

// A pattern for a line of the pre-check.
std::string P(const std::string &text)
{
    // Used for lines logged by the pre-check's own source; entries built another way, such as
    // kFindKey, are written as regular expressions directly and mixed into the same expected
    // lists.
    return testsupport::SourceLine("updater_precheck.cpp", text);
}

// Logged when a strings key is absent or has an empty value; a 512-character value logs the record
// code 0x0100 instead, as VersionTextIsFilledSafely shows.
const std::string kFindKey =
    R"(updater_precheck\.cpp:\d+ Failed to find key \[0x2000 file_get_key_value\.cpp:\d+\])";

// The two lines of a volume test whose first internal volume has room.
// (The volume test is the analysis's own, run under the pre-check's name.)
std::string A(const std::string &text)
{
    // The volume-room check logs under the analysis source, so its lines need this file name
    // rather than the pre-check's.
    return testsupport::SourceLine("updater_analyze.cpp", text);
}

std::vector<std::string> RoomFound(int listed = 1, int external = 0)
{
    // The two arguments fill the two counts of the first line as logged; the defaults fit a
    // sandbox where /volume1 is the only volume.
    return {A("[CheckPackageSizeFullVolume] Find [" + std::to_string(listed) +
              "] internal volume, external volume count= [" + std::to_string(external) + "]"),
            A("CheckPackageSizeFullVolume, err=0")};
}

std::vector<std::string> NoRoom(int listed = 1, int external = 0)
{
    // Same first line as RoomFound; only the final err value differs, -1 when no internal volume
    // has room.
    return {A("[CheckPackageSizeFullVolume] Find [" + std::to_string(listed) +
              "] internal volume, external volume count= [" + std::to_string(external) + "]"),
            A("CheckPackageSizeFullVolume, err=-1")};
}

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    // The first vector is taken by value, so the caller's list stays unchanged and nested Cat
    // calls can build longer expected logs.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Verdict(const std::string &canContinue, const std::string &reason)
{
    // The exact file content: exactly these two keys in this order, each ending in a newline, so
    // any other key left by an earlier run fails the comparison.
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

std::string Item(const std::string &name)
{
    // One entry of a package list in a reason, exactly as the pre-check writes it.
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// A key=value file of the defaults with the entries of over applied.
std::string KeyValues(ConfKeys defaults, const ConfKeys &over)
{
    // An entry in over replaces the default of the same key; an over value of nullopt then drops
    // the key from the output, which is how the tests write a strings file whose text is missing,
    // while an empty string keeps "key=".
    for (const auto &[k, v] : over)
        defaults[k] = v;
    std::string text;
    for (const auto &[k, v] : defaults) {
        // Keys without a value are left out entirely rather than written with an empty value.
        if (v)
            text += k + "=" + *v + "\n";
    }
    return text;
}

std::string Strings(const ConfKeys &over = {})
{
    // The five texts the pre-check reads; tests replace or remove single ones through over.
    return KeyValues({{"not_enough_version", kNotEnough},
                      {"full_volume_desc", kFullVolume},
                      {"ldap_with_sha_desc", kLdap},
                      {"incompatible_desc", kIncompatible},
                      {"never_support_desc", kNeverSupport}},
                     over);
}

std::string PatchVersion(int64_t packageKb)
{
    // The update's "VERSION"; only packageextractsize varies, in KB, and the room check needs free
    // space strictly above twice it, e.g. 65536 KB free fails at 32768 and passes at 32767.
    return "unique=\"qrx_x86_64_vx2000\"\nmajorversion=\"6\"\nminorversion=\"2\"\n"
           "buildphase=\"1\"\nproductversion=\"6.2.2\"\nbuildnumber=\"7400\"\n"
           "extractsize=\"1024\"\npackageextractsize=\"" +
           std::to_string(packageKb) +
           "\"\nindexdbextractsize=\"10\"\nvexohdpackimgextractsize=\"10\"\n";
}

// The update directory: the program (a link to the binary under test), its
// strings file for "enu" and its "VERSION".
struct Setup {
    ConfKeys strings;                       // over the default texts
    // The default 1024 KB needs just over 2048 KB, well below the 64 MB the default /volume1 has
    // free, so the room check passes unless a case says otherwise.
    std::optional<int64_t> packageKb = 1024; // nullopt: no "VERSION"
};

void Prepare(Sandbox &box, const Setup &s = {})
{
    // The program under test runs through this link, and the strings and "VERSION" are looked for
    // beside it, so Prepare must run before any PreCheck on a box.
    box.Symlink(testsupport::kUpdaterProgram, kSelf);
    // The default language is "enu"; other languages need their own texts/<language>/strings.
    box.WriteFile(kPatchDir + "/texts/enu/strings", Strings(s.strings));
    if (s.packageKb)
        box.WriteFile(kPatchDir + "/VERSION", PatchVersion(*s.packageKb));
}

// argv[0] is the given program path, so a relative path together with cwd tests how the program
// finds its own directory.
Sandbox::Result PreCheck(Sandbox &box, const std::vector<std::string> &args = {},
                         const std::string &program = kSelf, const std::string &cwd = "/")
{
    std::vector<std::string> argv = {program, "-p"};
    // Extra options follow "-p"; StringsFileOfTheChosenLanguage runs the other order directly
    // through box.Run.
    argv.insert(argv.end(), args.begin(), args.end());
    return box.Run(argv, cwd);
}

void MakeHaPair(Sandbox &box, bool active)
{
    // The running marker alone makes a passive node, on which the pre-check does nothing; the
    // active-role marker makes the node active so the checks run.
    box.WriteFile("/tmp/.ha.running", "");
    if (active)
        box.WriteFile("/tmp/ha_role_active", "");
}

void SetLdapServer(Sandbox &box, const std::string &autoStart)
{
    // auto_start "yes" or "pause" counts as enabled for the LDAP check, "no" does not; without
    // this file the check logs that the service configuration does not exist and passes.
    box.WriteFile("/usr/vexo/etc/vexoservice.d/ldap-server.cfg",
                  "{\"auto_start\":\"" + autoStart +
                      "\",\"init_job_map\":{\"upstart\":[\"slapd\"]}}\n");
}

void EnablePackage(Sandbox &box, const std::string &id)
{
    // Only a regular file (or a link to one) named "enabled" marks the package; a directory or a
    // dangling link does not, as UnsupportedPackages checks.
    box.WriteFile("/var/packages/" + id + "/enabled", "");
}

// A section header marks a LUN configuration; the "no section" case shows that plain keys and a
// commented "#[x]" do not.
const std::string kLun = "[LUN_1]\nname=lun1\n";

// A volume beside /volume1, in its row of the volume table.
VolumeOptions Vol(const std::string &path, uint64_t bytes,
                  const std::string &location = "loc-internal", uint32_t blockSize = 0)
{
    // Builds one extra volume for SandboxOptions.extraVolumes; blockSize 0 leaves the sandbox's
    // default block size.
    VolumeOptions v;
    v.path = path;
    v.bytes = bytes;
    v.location = location;
    v.blockSize = blockSize;
    // A USB volume also gets a container other than the internal one, so it is not counted among
    // the internal volumes.
    if (location == "loc-usb")
        v.container = "cnr-other";
    return v;
}

} // namespace

// ---------------------------------------------------------------- nothing found

TEST(PreCheck, NothingFound)
{
    REQUIRE_ROOT();
    // Both ways of starting the program must produce the same verdict and log.
    struct Case {
        const char *name;
        std::string program;
        std::string cwd;
    } cases[] = {
        {"started by its full path", kSelf, "/"},
        // The strings and "VERSION" are looked for beside the program, also
        // when it was started by a relative path.
        {"started from its directory", "./updater", kPatchDir},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        Prepare(box);
        // The verdict of an earlier run is replaced as a whole.
        box.WriteFile(kReasonFile, "can_continue=no\nreason=old\nother=x\n");
        box.ClearSyslog();
        auto r = PreCheck(box, {}, c.program, c.cwd);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(box.ReadFile(kReasonFile), Verdict("yes", ""));
        // With nothing found, only the room check's two lines are logged.
        ExpectUpdaterSyslog(box, RoomFound());
        // A pre-check neither reports progress nor leaves a message for the update.
        EXPECT_FALSE(box.Exists("/tmp/update.progress"));
        EXPECT_FALSE(box.Exists("/tmp/update.message"));
    }
}

// ---------------------------------------------------------------- version check

TEST(PreCheck, InstalledVersionTooOld)
{
    REQUIRE_ROOT();
    // version is the logged major*100+minor, e.g. 4.99 gives 499 and 6.2 gives 602; first is the
    // next release the installed one must reach, so 5.2-5564 names 5.2-5565 while 5.2-5565 already
    // names 6.0-7321.
    struct Case {
        std::string major, minor, build;
        std::string osName; // "" keeps the default "QRX"
        int version;
        std::string first;  // what the reason names
    } cases[] = {
        {"6", "2", "7320", "", 602, "QRX 6.0-7321"},
        {"5", "2", "6000", "", 502, "QRX 6.0-7321"},
        {"5", "2", "5565", "", 502, "QRX 6.0-7321"},
        {"5", "2", "5564", "", 502, "QRX 5.2-5565"},
        {"5", "0", "5000", "", 500, "QRX 5.2-5565"},
        {"4", "99", "4000", "", 499, "QRX 5.0"},
        {"4", "3", "4000", "", 403, "QRX 5.0"},
        {"4", "2", "4000", "", 402, "QRX 4.3"},
        {"2", "1", "3000", "", 201, "QRX 4.3"},
        {"2", "0", "3000", "", 200, "QRX 2.1"},
        {"6", "2", "7000", "QRXpro", 602, "QRXpro 6.0-7321"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.major + "." + c.minor + "-" + c.build);
        SandboxOptions o;
        o.version["majorversion"] = c.major;
        o.version["minorversion"] = c.minor;
        o.version["buildnumber"] = c.build;
        // os_name replaces the prefix of the release the reason names.
        if (!c.osName.empty())
            o.vexoinfo["os_name"] = c.osName;
        Sandbox box(o);
        Prepare(box);
        // Hard: the checks after it do not run.
        box.WriteFile("/volume1/@iSCSITrg/iscsi_lun.conf", kLun);
        EnablePackage(box, "GateWarden");
        box.ClearSyslog();
        auto r = PreCheck(box);
        EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
        EXPECT_EQ(box.ReadFile(kReasonFile),
                  Verdict("no", "Please install " + c.first + " first."));
        // Only the two version lines are logged: no LUN or package lines appear although both
        // would be found, which proves the later checks did not run.
        ExpectUpdaterSyslog(
            box, {P("orgQRXVersion=" + std::to_string(c.version)), P("Version not enough")});
    }
}

TEST(PreCheck, VersionTextIsFilledSafely)
{
    REQUIRE_ROOT();
    const std::vector<std::string> old = {P("orgQRXVersion=602")};
    // In "other conversions" "%%" becomes a single "%", while "%d", the second "%s", "%n" and the
    // trailing "%" stay as written.
    struct Case {
        const char *name;
        std::optional<std::string> text;
        int status;
        std::string verdict;
        std::vector<std::string> log;
    } cases[] = {
        // Only the first "%s" takes the version; nothing else is read.
        {"other conversions", "Install %s (100%%) %d %s %n %",
         UPDT_ERR_PRECHECK, Verdict("no", "Install QRX 6.0-7321 (100%) %d %s %n %"),
         Cat(old, {P("Version not enough")})},
        {"no conversion", "Too old.", UPDT_ERR_PRECHECK, Verdict("no", "Too old."),
         Cat(old, {P("Version not enough")})},
        // Without its text the version check has nothing to say and lets the
        // pre-check go on.
        {"text missing", std::nullopt, 0, Verdict("yes", ""),
         Cat(Cat(old, {kFindKey}), RoomFound())},
        {"text empty", "", 0, Verdict("yes", ""), Cat(Cat(old, {kFindKey}), RoomFound())},
        {"text too long", std::string(512, 'x'), 0, Verdict("yes", ""),
         Cat(Cat(old, {R"(updater_precheck\.cpp:\d+ Failed to find key )"
                       R"(\[0x0100 file_get_key_value\.cpp:\d+\])"}),
             RoomFound())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        // Build 7320 on the default 6.2 is below 7321, so the version check fires and names the
        // 6.0-7321 release.
        o.version["buildnumber"] = "7320";
        Sandbox box(o);
        // A nullopt text removes the key from the strings file; the other texts keep their
        // defaults.
        Prepare(box, {{{"not_enough_version", c.text}}});
        box.ClearSyslog();
        auto r = PreCheck(box);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(box.ReadFile(kReasonFile), c.verdict);
        ExpectUpdaterSyslog(box, c.log);
    }

    // A reason is cut at 8191 characters.
    SandboxOptions o;
    o.version["buildnumber"] = "7320";
    Sandbox box(o);
    std::string many;
    // 200 "%s" make 400 characters, within what the strings reader accepts, unlike the 512 of
    // "text too long".
    for (int i = 0; i < 200; ++i)
        many += "%s";
    Prepare(box, {{{"not_enough_version", many}}});
    auto r = PreCheck(box);
    EXPECT_EQ(r.status, UPDT_ERR_PRECHECK);
    std::string expected = "QRX 6.0-7321";
    // Only the first "%s" is replaced by the 12-character release name, so the expected reason is
    // 12 + 199 * 2 = 410 characters.
    for (int i = 1; i < 200; ++i)
        expected += "%s";
    EXPECT_EQ(box.ReadFile(kReasonFile), Verdict("no", expected));
}

TEST(PreCheck, SystemRecordUnreadable)
{
    REQUIRE_ROOT();
    SandboxOptions o;
    // Removes buildnumber from the system's VERSION, so the system record cannot be parsed.
    o.version["buildnumber"] = std::nullopt;
    Sandbox box(o);
    Prepare(box);
    box.WriteFile(kReasonFile, Verdict("yes", ""));
    box.ClearSyslog();
    auto r = PreCheck(box);
    EXPECT_EQ(r.status, UPDT_ERR_PRECHECK);
    // The earlier verdict is removed before the failure, and no new verdict is written.
    EXPECT_FALSE(box.Exists(kReasonFile));
    ExpectUpdaterSyslog(
        box,
        {R"(updater_util\.cpp:\d+ fail to read buildnumber in /+etc\.defaults/VERSION)",
         P("Failed to get system info, errorNum = 6"), P("Failed to parse version to update")});
}

// ---------------------------------------------------------------- iSCSI LUNs

TEST(PreCheck, LunConfigurationOnAFullVolume)
{
    REQUIRE_ROOT();
    // The reason text is looked up between these two lines, which is why kFindKey falls between
    // them in "text missing".
    const std::vector<std::string> stop = {
        P("Out of free space for iSCSI LUN updater. root path: /volume1"),
        P("Failed to pass free volume space hard check for iSCSI LUN updater.")};
    const std::string kVolumeTab = "/run/vexostorage/volumetab";
    // "/volume3/" plus 30 letters, 39 characters, longer than a volume record holds.
    const std::string tooLong = "/volume3/" + std::string(30, 'm');
    const std::string tooLongLine = testsupport::SourceLine(
        "vol_info_list_get_by_vol_tab.cpp", "Volume path too long, row left out: " + tooLong);
    struct Case {
        const char *name;
        std::string path;    // under /volume1
        std::string content; // "" with a path ending in '/': a directory
        std::optional<std::string> text = kFullVolume;
        bool stops = true;
        std::vector<std::string> log = {};
        std::string tableRow = ""; // a line added to the volume table
    } cases[] = {
        {"target configuration", "@iSCSITrg/iscsi_lun.conf", kLun, kFullVolume, true, stop},
        // A row whose mount point does not fit a volume record is left out
        // alone: /volume1 is still checked.
        {"beside a table row too long for a record", "@iSCSITrg/iscsi_lun.conf", kLun,
         kFullVolume, true, Cat({tooLongLine}, stop),
         "/dev/vg3 " + tooLong + " normal none loc-internal cnr-internal\n"},
        {"LUN configuration", "@iSCSI/LUN/iscsi_lun.conf", "[a]\n[b]\n", kFullVolume, true,
         stop},
        {"text missing", "@iSCSITrg/iscsi_lun.conf", kLun, std::nullopt, true,
         {stop[0], kFindKey, stop[1]}},
        {"no section", "@iSCSITrg/iscsi_lun.conf", "name=lun1\n#[x]\n", kFullVolume, false,
         RoomFound()},
        {"a directory", "@iSCSITrg/iscsi_lun.conf/", "", kFullVolume, false, RoomFound()},
        {"another name", "@iSCSITrg/iscsi_lun.conf.bak", kLun, kFullVolume, false,
         RoomFound()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box; // /volume1 has 64 MB free
        Prepare(box, {{{"full_volume_desc", c.text}}});
        // A path ending in '/' stands for a directory, which does not count as a LUN
        // configuration.
        if (c.path.back() == '/')
            box.Mkdir("/volume1/" + c.path);
        else
            box.WriteFile("/volume1/" + c.path, c.content);
        EnablePackage(box, "GateWarden");
        if (!c.tableRow.empty())
            box.WriteFile(kVolumeTab, box.ReadFile(kVolumeTab) + c.tableRow);
        box.ClearSyslog();
        auto r = PreCheck(box);
        if (c.stops) {
            EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
            EXPECT_EQ(box.ReadFile(kReasonFile),
                      Verdict("no", c.text.value_or("") + "<br>[/volume1]"));
            ExpectUpdaterSyslog(box, c.log);
        } else {
            // Only the package warning is left.
            EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
            EXPECT_EQ(box.ReadFile(kReasonFile),
                      Verdict("yes", kNeverSupport + Item("Gate Warden") + "<br>"));
            // This line closes the log whenever the soft checks found something to report.
            ExpectUpdaterSyslog(box, Cat(c.log, {P("Inform user or block update flow")}));
        }
    }
}

TEST(PreCheck, LunFreeSpaceLimitAndVolumeKinds)
{
    REQUIRE_ROOT();
    // 100 MiB (100 * 1048576 bytes); a volume holding LUNs needs free space strictly above it, so
    // exactly the limit stops and one more 1024-byte block passes.
    constexpr uint64_t kLimit = 104857600;
    struct Case {
        const char *name;
        std::vector<VolumeOptions> volumes; // beside /volume1 (no LUNs there)
        std::string stopsAt;                // "": passes
        std::vector<std::string> log;
    } cases[] = {
        {"exactly the limit",
         {Vol("/volume2", kLimit, "loc-internal", 1024)},
         "/volume2",
         {P("Out of free space for iSCSI LUN updater. root path: /volume2"),
          P("Failed to pass free volume space hard check for iSCSI LUN updater.")}},
        {"one block more", {Vol("/volume2", kLimit + 1024, "loc-internal", 1024)},
         "", RoomFound(2)},
        {"expansion unit",
         {Vol("/volume2", 8 * kMiB, "loc-eunit")},
         "/volume2",
         {P("Out of free space for iSCSI LUN updater. root path: /volume2"),
          P("Failed to pass free volume space hard check for iSCSI LUN updater.")}},
        // External disks hold no LUNs.
        {"USB share",
         {Vol("/volumeUSB1/usbshare", 8 * kMiB, "loc-usb")},
         "", RoomFound(2)},
        // Volumes are looked at by number: the first one found is named.
        {"two full volumes",
         {Vol("/volume3", 8 * kMiB), Vol("/volume2", 8 * kMiB)},
         "/volume2",
         {P("Out of free space for iSCSI LUN updater. root path: /volume2"),
          P("Failed to pass free volume space hard check for iSCSI LUN updater.")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        // /volume1 gets 200 MiB and holds no LUN configuration, so only the extra volumes can stop
        // the check.
        o.volumeBytes = 200 * kMiB;
        for (auto v : c.volumes) {
            // Every extra volume holds a LUN configuration, so its kind and free space alone
            // decide the case.
            v.files["@iSCSITrg/iscsi_lun.conf"] = kLun;
            o.extraVolumes.push_back(v);
        }
        Sandbox box(o);
        Prepare(box);
        box.ClearSyslog();
        auto r = PreCheck(box);
        if (c.stopsAt.empty()) {
            // On a pass no LUN lines are logged at all, only the room check's lines.
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(box.ReadFile(kReasonFile), Verdict("yes", ""));
        } else {
            EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
            EXPECT_EQ(box.ReadFile(kReasonFile),
                      Verdict("no", kFullVolume + "<br>[" + c.stopsAt + "]"));
        }
        ExpectUpdaterSyslog(box, c.log);
    }
}

// ---------------------------------------------------------------- LDAP server

TEST(PreCheck, LdapServerOnAnOlderPair)
{
    REQUIRE_ROOT();
    const std::string ldapReason = Verdict("no", kLdap + "<br>");
    struct Case {
        const char *name;
        std::string build;
        bool ha;
        std::optional<std::string> autoStart; // nullopt: no configuration
        std::optional<std::string> text = kLdap;
        bool stops = false;
        std::vector<std::string> log = RoomFound();
    } cases[] = {
        {"build 15016, enabled", "15016", true, "yes", kLdap, true,
         {P("Failed to check ldap server enable state.")}},
        {"paused counts as enabled", "15016", true, "pause", kLdap, true,
         {P("Failed to check ldap server enable state.")}},
        {"text missing", "8000", true, "yes", std::nullopt, true,
         {kFindKey, P("Failed to check ldap server enable state.")}},
        {"later build", "15017", true, "yes"},
        {"disabled", "15016", true, "no"},
        {"not configured", "15016", true, std::nullopt, kLdap, false,
         Cat({R"(servicecfg_root_object_get\.cpp:\d+ )"
              R"(service config for service \[ldap-server\] is not exist)"},
             RoomFound())},
        {"no pair", "15016", false, "yes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        // Build 15016 and below stop when the LDAP server is enabled on an active pair; 15017
        // passes, and build 8000 is past the version check's 7321.
        o.version["buildnumber"] = c.build;
        Sandbox box(o);
        Prepare(box, {{{"ldap_with_sha_desc", c.text}}});
        if (c.ha)
            MakeHaPair(box, true);
        if (c.autoStart)
            SetLdapServer(box, *c.autoStart);
        if (c.stops)
            EnablePackage(box, "GateWarden"); // the soft checks do not run
        box.ClearSyslog();
        auto r = PreCheck(box);
        // A stopping LDAP check leaves its text plus "<br>"; with the text missing, "<br>" alone.
        if (c.stops) {
            EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
            EXPECT_EQ(box.ReadFile(kReasonFile),
                      Verdict("no", c.text.value_or("") + "<br>"));
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(box.ReadFile(kReasonFile), Verdict("yes", ""));
        }
        ExpectUpdaterSyslog(box, c.log);
    }
}

TEST(PreCheck, PassiveNodeLeavesEverythingAlone)
{
    REQUIRE_ROOT();
    SandboxOptions o;
    // Build 7000 is below 7321, so an active node would stop at the version check.
    o.version["buildnumber"] = "7000"; // would stop on the active node
    Sandbox box(o);
    Prepare(box);
    MakeHaPair(box, false);
    SetLdapServer(box, "yes");
    const std::string earlier = Verdict("yes", "earlier");
    box.WriteFile(kReasonFile, earlier);
    box.ClearSyslog();
    auto r = PreCheck(box);
    EXPECT_EQ(r.status, 0) << r.err;
    // The earlier verdict is untouched and nothing is logged: on a passive node no check runs.
    EXPECT_EQ(box.ReadFile(kReasonFile), earlier);
    ExpectUpdaterSyslog(box, {});

    // The pair's state may also come from the configuration.
    SandboxOptions c;
    c.version["buildnumber"] = "7000";
    // support_ha and runha mark a pair without the running marker; with no active-role marker the
    // node is passive, so no verdict file is created.
    c.vexoinfo["support_ha"] = "yes";
    c.vexoinfoEtc["runha"] = "yes";
    Sandbox box2(c);
    Prepare(box2);
    box2.ClearSyslog();
    r = PreCheck(box2);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(box2.Exists(kReasonFile));
    ExpectUpdaterSyslog(box2, {});
}

// ---------------------------------------------------------------- packages

TEST(PreCheck, UnsupportedPackages)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::vector<std::string> enabled;
        std::string reason; // "": nothing found
        ConfKeys strings = {};
        std::vector<std::string> textLines = {};
    } cases[] = {
        {"one never supported", {"GateWarden"}, kNeverSupport + Item("Gate Warden") + "<br>"},
        {"one incompatible", {"Tessaphone"}, kIncompatible + Item("Tessaphone") + "<br>"},
        {"both lists, in table order",
         {"TidalBackup", "Brimlow", "Callvane", "Tessaphone"},
         kIncompatible + Item("Brimlow") + Item("Tessaphone") + "<br>" + kNeverSupport +
             Item("Callvane") + Item("Tidal Backup") + "<br>"},
        {"all of them",
         {"Brimlow", "Tessaphone", "Callvane", "Spreadwell", "TidalBackup", "NimbrelBackup",
          "GateWarden"},
         kIncompatible + Item("Brimlow") + Item("Tessaphone") + "<br>" + kNeverSupport +
             Item("Callvane") + Item("Spreadwell") + Item("Tidal Backup") +
             Item("Nimbrel Backup") + Item("Gate Warden") + "<br>"},
        {"headings missing",
         {"Brimlow", "NimbrelBackup"},
         Item("Brimlow") + "<br>" + Item("Nimbrel Backup") + "<br>",
         {{"incompatible_desc", std::nullopt}, {"never_support_desc", std::nullopt}},
         {kFindKey, kFindKey}},
        {"other packages do not count", {"Gatewarden", "Other"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        Prepare(box, {c.strings});
        // Enabling order does not matter: each list follows the pre-check's own table order, and
        // the listed name can differ from the package directory's name.
        for (const auto &id : c.enabled)
            EnablePackage(box, id);
        box.ClearSyslog();
        auto r = PreCheck(box);
        // Package findings are soft, so the verdict says yes in every case, even when packages are
        // listed.
        EXPECT_EQ(box.ReadFile(kReasonFile), Verdict("yes", c.reason));
        if (c.reason.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            ExpectUpdaterSyslog(box, RoomFound());
        } else {
            EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
            // Missing-heading lines come first, then the room check's lines, then the closing
            // line.
            ExpectUpdaterSyslog(
                box, Cat(Cat(c.textLines, RoomFound()), {P("Inform user or block update flow")}));
        }
    }

    // Only a regular "enabled" file (or a link to one) marks an enabled package.
    Sandbox box;
    Prepare(box);
    // Of the three markers only the link to a regular file counts: the directory and the dangling
    // link are ignored.
    box.Mkdir("/var/packages/GateWarden/enabled");
    box.WriteFile("/var/packages/Callvane/INFO", "");
    box.Symlink("/var/packages/Callvane/INFO", "/var/packages/Callvane/enabled");
    box.Symlink("/var/packages/missing", "/var/packages/Brimlow/enabled");
    auto r = PreCheck(box);
    EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
    EXPECT_EQ(box.ReadFile(kReasonFile),
              Verdict("yes", kNeverSupport + Item("Callvane") + "<br>"));
}

// ---------------------------------------------------------------- volume room

TEST(PreCheck, NoRoomForThePackages)
{
    REQUIRE_ROOT();
    const uint64_t kFree = 64 * kMiB; // 65536 KB
    struct Case {
        const char *name;
        int64_t packageKb;
        std::vector<std::string> enabled;
        std::optional<std::string> text = kFullVolume;
        std::string reason = "";
        std::vector<std::string> log = {};
    } cases[] = {
        // Free space must be strictly above twice the package size.
        {"exactly twice", 32768, {}, kFullVolume, kFullVolume + "<br>", NoRoom()},
        {"one KB less", 32767, {}, kFullVolume, "", RoomFound()},
        {"with a package",
         40000,
         {"GateWarden"},
         kFullVolume,
         kNeverSupport + Item("Gate Warden") + "<br>" + kFullVolume + "<br>",
         NoRoom()},
        {"text missing", 40000, {}, std::nullopt, "<br>", Cat(NoRoom(), {kFindKey})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // The room check compares the VERSION's package size against the free space set just
        // below.
        Prepare(box, {{{"full_volume_desc", c.text}}, c.packageKb});
        for (const auto &id : c.enabled)
            EnablePackage(box, id);
        // 64 MiB is 65536 KB; with 32768 KB twice the size equals the free space exactly and
        // fails, with 32767 it is 65534 and passes.
        box.SetFreeBytes("/volume1", kFree);
        box.ClearSyslog();
        auto r = PreCheck(box);
        // A package finding comes before the full-volume text, each with its own "<br>"; with the
        // text missing the room finding leaves "<br>" alone.
        EXPECT_EQ(box.ReadFile(kReasonFile), Verdict("yes", c.reason));
        // The warning goes to the verdict only, not to the update's message.
        EXPECT_FALSE(box.Exists("/tmp/update.message"));
        if (c.reason.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            ExpectUpdaterSyslog(box, c.log);
        } else {
            EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
            ExpectUpdaterSyslog(box, Cat(c.log, {P("Inform user or block update flow")}));
        }
    }
}

TEST(PreCheck, NoRoomOnTheInternalVolumesOnly)
{
    REQUIRE_ROOT();
    // /volume1 too small, /volume2 large enough: the first internal volume
    // with room passes, whatever comes before it.
    SandboxOptions o;
    // 40000 KB needs more than 80000 KB free: /volume1 has 65536 KB, the USB share 262144 KB,
    // /volume2 204800 KB, and only /volume2 counts.
    o.extraVolumes.push_back(Vol("/volumeUSB1/usbshare", 256 * kMiB, "loc-usb"));
    o.extraVolumes.push_back(Vol("/volume2", 200 * kMiB));
    Sandbox box(o);
    Prepare(box, {{}, 40000});
    box.ClearSyslog();
    auto r = PreCheck(box);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.ReadFile(kReasonFile), Verdict("yes", ""));
    // Three volumes are listed, one of them counted as external.
    ExpectUpdaterSyslog(box, RoomFound(3, 1));

    // Without /volume2 the large USB share does not help.
    SandboxOptions u;
    u.extraVolumes.push_back(Vol("/volumeUSB1/usbshare", 256 * kMiB, "loc-usb"));
    Sandbox box2(u);
    Prepare(box2, {{}, 40000});
    box2.ClearSyslog();
    r = PreCheck(box2);
    EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
    EXPECT_EQ(box2.ReadFile(kReasonFile), Verdict("yes", kFullVolume + "<br>"));
    // Only the internal /volume1 is left, which is too small, so the room warning follows.
    ExpectUpdaterSyslog(box2, Cat(NoRoom(2, 1), {P("Inform user or block update flow")}));
}

TEST(PreCheck, PatchRecordUnreadable)
{
    REQUIRE_ROOT();
    const std::vector<std::string> noPatch = {
        R"(updater_util\.cpp:\d+ .*)", P("Failed to get patch info, errorNum = 7"),
        P("soft check failed")};
    // The package findings are not written: the file stays as the hard
    // checks left it.
    Sandbox box;
    // No "VERSION" in the update directory, so the soft checks cannot read the package size.
    Prepare(box, {{}, std::nullopt});
    EnablePackage(box, "GateWarden");
    box.WriteFile(kReasonFile, Verdict("yes", "earlier"));
    box.ClearSyslog();
    auto r = PreCheck(box);
    EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
    // The earlier verdict is gone and nothing replaces it, since the hard checks passed and wrote
    // nothing.
    EXPECT_FALSE(box.Exists(kReasonFile));
    ExpectUpdaterSyslog(box, noPatch);

    // A version check that found an old system but had no text to show
    // leaves its verdict behind.
    SandboxOptions o;
    // Build 7000 makes the version check find an old system.
    o.version["buildnumber"] = "7000";
    Sandbox box2(o);
    Prepare(box2, {{{"not_enough_version", std::nullopt}}, std::nullopt});
    box2.ClearSyslog();
    r = PreCheck(box2);
    EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
    // The version check wrote "no" with an empty reason and went on; in VersionTextIsFilledSafely
    // the soft checks then overwrote it with "yes", but here they fail before writing.
    EXPECT_EQ(box2.ReadFile(kReasonFile), Verdict("no", ""));
    ExpectUpdaterSyslog(box2, Cat({P("orgQRXVersion=602"), kFindKey}, noPatch));
}

// ---------------------------------------------------------------- strings file

TEST(PreCheck, StringsFileOfTheChosenLanguage)
{
    REQUIRE_ROOT();
    // A non-ASCII heading, written to the verdict byte for byte.
    const std::string cht = "<p>\xe4\xb8\x8d\xe6\x94\xaf\xe6\x8f\xb4</p>"; // UTF-8 text
    Sandbox box;
    Prepare(box);
    box.WriteFile(kPatchDir + "/texts/cht/strings", Strings({{"never_support_desc", cht}}));
    EnablePackage(box, "GateWarden");

    // "-l" picks the texts/<language>/strings file under the update directory.
    auto r = PreCheck(box, {"-l", "cht"});
    EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
    EXPECT_EQ(box.ReadFile(kReasonFile), Verdict("yes", cht + Item("Gate Warden") + "<br>"));
    // The option may come before -p as well; the default is "enu".
    r = box.Run({kSelf, "-l", "enu", "-p"});
    EXPECT_EQ(box.ReadFile(kReasonFile),
              Verdict("yes", kNeverSupport + Item("Gate Warden") + "<br>"));
    box.ClearSyslog();

    // No strings file for the language: no other language stands in; the
    // pre-check ends at once, the earlier verdict removed.
    const std::string noStrings = R"(updater_precheck\.cpp:\d+ Failed to get strings! )";
    // Any record code of four hex digits and its source location are accepted.
    const std::string record = R"(\[0x[0-9A-F]{4} [^ ]*:\d+\])";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string path;
    } cases[] = {
        {"language without texts", {"-l", "jpn"}, "/volume1/upd@te/texts/jpn/strings"},
        {"language cut to 7 letters", {"-l", "chtlong1"}, "/volume1/upd@te/texts/chtlong/strings"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        box.WriteFile(kReasonFile, Verdict("yes", "earlier"));
        r = PreCheck(box, c.args);
        EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
        // A missing strings file ends the pre-check before any check runs and removes the earlier
        // verdict.
        EXPECT_FALSE(box.Exists(kReasonFile));
        ExpectUpdaterSyslog(box, {noStrings + EscapeRegex(c.path) + record});
    }

    // A directory is no strings file.
    box.Mkdir(kPatchDir + "/texts/ger/strings");
    r = PreCheck(box, {"-l", "ger"});
    EXPECT_EQ(r.status, UPDT_ERR_PRECHECK);
    ExpectUpdaterSyslog(box, {noStrings + EscapeRegex(kPatchDir + "/texts/ger/strings") + record});

    // Nor is a strings path too long for its buffer, even when the path cut
    // to it names a file.
    std::string deep = "/volume1";
    // "/volume1" plus 100 segments of 10 characters gives 1008, so the strings path is 1026
    // characters and the file below sits at its first 1023.
    while (deep.size() < 1008)
        deep += "/ddddddddd";
    box.Symlink(testsupport::kUpdaterProgram, deep + "/updater");
    box.WriteFile(deep + "/texts/enu/stri", Strings());
    r = PreCheck(box, {}, deep + "/updater");
    EXPECT_EQ(r.status, UPDT_ERR_PRECHECK);
    EXPECT_FALSE(box.Exists(kReasonFile));
    std::vector<std::string> lines = box.SyslogLines();
    box.ClearSyslog();
    // Two lines are logged; only the second, the strings failure, is checked.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr("Failed to get strings! "));
}

// ---------------------------------------------------------------- verdict file

TEST(PreCheck, VerdictFileIsNeverWrittenThroughALink)
{
    REQUIRE_ROOT();
    Sandbox box;
    Prepare(box);
    box.WriteFile("/etc/precheck-target", "keep\n");
    // The verdict's place holds a link to a file outside /tmp.
    box.Symlink("/etc/precheck-target", kReasonFile);
    auto r = PreCheck(box);
    EXPECT_EQ(r.status, 0) << r.err;
    // The link's target keeps its content; the verdict goes to a regular file that takes the
    // link's place.
    EXPECT_EQ(box.ReadFile("/etc/precheck-target"), "keep\n");
    EXPECT_TRUE(S_ISREG(box.Stat(kReasonFile, false).st_mode));
    EXPECT_EQ(box.ReadFile(kReasonFile), Verdict("yes", ""));
}

TEST(PreCheck, VerdictThatCannotBeWritten)
{
    REQUIRE_ROOT();
    const std::string failedWrite =
        R"(updater_precheck\.cpp:\d+ Failed to set key value \[0x[0-9A-F]{4} [^ ]*:\d+\])";
    // A directory in the verdict's place: failed writes are logged and change
    // neither the flow nor the result.
    {
        Sandbox box;
        Prepare(box);
        // A directory where the verdict file should be makes every write fail.
        box.Mkdir(kReasonFile);
        box.ClearSyslog();
        auto r = PreCheck(box);
        EXPECT_EQ(r.status, 0) << r.err;
        // The nothing-found verdict logs two failed writes after the room check's lines, and the
        // status stays 0.
        ExpectUpdaterSyslog(box, Cat(RoomFound(), {failedWrite, failedWrite}));
    }
    {
        Sandbox box;
        Prepare(box);
        box.Mkdir(kReasonFile);
        box.WriteFile("/volume1/@iSCSITrg/iscsi_lun.conf", kLun);
        box.ClearSyslog();
        auto r = PreCheck(box);
        EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
        // The LUN verdict's two failed writes fall between its two lines, and the check still
        // stops.
        ExpectUpdaterSyslog(
            box,
            {P("Out of free space for iSCSI LUN updater. root path: /volume1"), failedWrite,
             failedWrite, P("Failed to pass free volume space hard check for iSCSI LUN updater.")});
    }
    {
        // The version check logs only the failed write of its reason.
        SandboxOptions o;
        o.version["buildnumber"] = "7000";
        Sandbox box(o);
        Prepare(box);
        box.Mkdir(kReasonFile);
        box.ClearSyslog();
        auto r = PreCheck(box);
        EXPECT_EQ(r.status, UPDT_ERR_PRECHECK) << r.err;
        ExpectUpdaterSyslog(box, {P("orgQRXVersion=602"), failedWrite, P("Version not enough")});
    }
}

// ---------------------------------------------------------------- network install

TEST(PreCheck, IgnoredDuringANetworkInstall)
{
    REQUIRE_ROOT();
    SandboxOptions o;
    // Not installed: the program runs the full update instead of the pre-check, so neither 0 nor
    // UPDT_ERR_PRECHECK comes back.
    o.installed = false;
    o.version["buildnumber"] = "7000";
    Sandbox box(o);
    // Everything that would stop the pre-check on the installed system; no
    // "VERSION", so the full update that runs instead ends early.
    Prepare(box, {{}, std::nullopt});
    box.WriteFile("/volume1/@iSCSITrg/iscsi_lun.conf", kLun);
    EnablePackage(box, "GateWarden");
    const std::string earlier = Verdict("yes", "earlier");
    box.WriteFile(kReasonFile, earlier);
    box.ClearSyslog();
    auto r = PreCheck(box);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, UPDT_ERR_PRECHECK);
    // The earlier verdict is untouched and no line comes from the pre-check's source.
    EXPECT_EQ(box.ReadFile(kReasonFile), earlier);
    for (const auto &line : box.SyslogLines())
        EXPECT_THAT(line, Not(HasSubstr("updater_precheck.cpp")));
}

// ---------------------------------------------------------------- resources

// Every ending of the pre-check releases what it took: the function is
// called in a process of the sandbox, which counts its descriptors and
// looks for leaks afterwards.
TEST(PreCheck, ReleasesWhatItHolds)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::function<void(Sandbox &)> arrange;
        // 0 or UPDT_ERR_PRECHECK; 100 from the function below marks a changed descriptor count
        // instead.
        int want;
    } cases[] = {
        {"nothing found", [](Sandbox &) {}, 0},
        {"LUN configuration", [](Sandbox &b) {
             b.WriteFile("/volume1/@iSCSITrg/iscsi_lun.conf", kLun);
         }, UPDT_ERR_PRECHECK},
        {"packages and no room", [](Sandbox &b) {
             EnablePackage(b, "GateWarden");
             EnablePackage(b, "Brimlow");
             // 1 << 20 KB needs more than 2097152 KB free, far beyond the default /volume1, so
             // both soft findings occur.
             b.WriteFile(kPatchDir + "/VERSION", PatchVersion(1 << 20));
         }, UPDT_ERR_PRECHECK},
        {"no patch record", [](Sandbox &b) {
             EnablePackage(b, "GateWarden");
             b.Remove(kPatchDir + "/VERSION");
         }, UPDT_ERR_PRECHECK},
        {"no strings", [](Sandbox &b) { b.Remove(kPatchDir + "/texts"); }, UPDT_ERR_PRECHECK},
        {"LDAP server", [](Sandbox &b) {
             MakeHaPair(b, true);
             SetLdapServer(b, "yes");
         }, UPDT_ERR_PRECHECK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        // Build 15000 is past the version check's 7321 yet not past the LDAP check's 15016, so the
        // LDAP case stops and the others reach their own findings.
        o.version["buildnumber"] = "15000";
        Sandbox box(o);
        Prepare(box);
        c.arrange(box);
        int rc = box.RunFunction([] {
            // No argv is passed in this process, so gSelfPath receives the link's path, as argv[0]
            // would be in the PreCheck runs.
            snprintf(gSelfPath, sizeof(gSelfPath), "%s", kSelf.c_str());
            // The system log's socket is not the pre-check's.
            closelog();
            int before = testsupport::CountOpenFds();
            int result = UPDTPreCheck();
            // Closing the log again keeps a socket the pre-check opened from counting as a leak.
            closelog();
            if (testsupport::CountOpenFds() != before)
                return 100;
            return result;
        });
        EXPECT_EQ(rc, c.want);
    }
}
