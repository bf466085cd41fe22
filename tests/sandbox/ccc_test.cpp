// The cluster compatibility check inside the appliance sandbox: the files
// it reads, the cluster tools (stand-ins that record their arguments), the
// result of the preparation and its exit code for the engine, and the
// privilege switches around the reads of the cluster's own files.
#include "ccc.h"
#include "log_checks.h"
#include "sandbox.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using testsupport::ExpectSyslog;
using testsupport::Sandbox;
using testsupport::SyslogRecord;
using Calls = std::vector<std::vector<std::string>>;

namespace {

// Apply removes the VERSION file before each case, so a World with version nullopt really runs
// without it. The build and small-fix numbers read from it are what CCCGetCurrentVersion returns,
// for example 15200 and 7.
const std::string kVersionFile = "/etc.defaults/VERSION";
const std::string kCccDir = "/usr/vexo/etc/ccc";
const std::string kCccInfo = "/usr/vexo/etc/ccc/cccinfo.conf";
const std::string kUnderWay = "/usr/vexo/etc/ccc/incompatible.upgrading";
// Both files in "/tmp" are honoured only when owned by root or by the caller's effective user.
// CompatibilityCheck and HostUpgradePrepare check that each ignored file is reported with its
// owner's uid.
const std::string kOverride = "/tmp/ccc.compatibility.record.overwrite.qc";
const std::string kForce = "/tmp/.ccc.force.incompatible.upgrade";

// The cases show the lookup order for the incompatible road. This first path is run when present,
// then the package's copy, and otherwise kCccTool with "--qrx-upgrade-prepare".
const std::string kPrepare = "/usr/vexo/bin/vexocccupgradeprepare";
const std::string kPkgPrepare = "/var/packages/Virtualization/target/bin/vexocccupgradeprepare";
const std::string kCccTool = "/var/packages/Virtualization/target/bin/vexoccctool";
const std::string kGuest = "/var/packages/Virtualization/target/bin/vexocccguest";
// Apply removes, and Skip drains, every path in this list. A tool a case does not name is
// therefore absent, which is how each fallback step gets reached.
const std::vector<std::string> kTools = {kPrepare, kPkgPrepare, kCccTool, kGuest};

// A stand-in that the system kills while it runs.
const std::string kKilled = "kill -KILL $$\n";

std::string Exit(int code)
{
    return "exit " + std::to_string(code) + "\n";
}

// The smallfix key is written only when given. nullopt omits the line entirely rather than leaving
// it empty. For example, Version("15126", "3") yields buildnumber "15126" and smallfixnumber "3".
std::string Version(const std::string &build, std::optional<std::string> smallfix = "0")
{
    std::string text = "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"" + build + "\"\n";
    if (smallfix)
        text += "smallfixnumber=\"" + *smallfix + "\"\n";
    return text;
}

// A line of ccc.cpp with this exact text.
std::string L(const std::string &text)
{
    // ExpectSyslog matches the result as a regular expression. That is why callers append raw
    // regex pieces, such as the escaped file_get_key_value tag, right after it.
    return testsupport::SourceLine("ccc.cpp", text);
}

// What a case puts on the appliance; everything else of the cluster is
// removed first.
struct World {
    // The default build 15125 is one below the built-in oldest compatible pair 15126:0. A default
    // World is therefore on the incompatible road.
    std::optional<std::string> version = Version("15125"); // nullopt: no VERSION file
    std::optional<std::string> override;                   // the override file
    bool underWay = false;                                 // incompatible.upgrading
    bool force = false;                                    // the force marker
    std::map<std::string, std::string> tools;              // path -> stand-in script
    // Zero leaves the files as root wrote them. Any other uid is applied with "chown -h", so a
    // link placed there is re-owned itself and not its target.
    uid_t tmpOwner = 0; // of the override and the force marker ("/tmp" is anyone's)
};

// Records the tool calls of every case apart.
class ToolRecorder : public testsupport::ToolCallTaker {
public:
    using ToolCallTaker::ToolCallTaker;
    // Forgets the calls of every tool so far.
    void Skip()
    {
        // Take returns and forgets what a tool recorded. Calling it for every tool right after
        // Apply means each case's Take sees only the calls made by that case's own run.
        for (const auto &t : kTools)
            (void)Take(t);
    }
};

// The order matters. Everything is removed before anything is written, so no case inherits a file
// from the one before. Ownership is changed only after the files exist. The syslog is cleared
// last, so setup noise never reaches ExpectSyslog.
void Apply(Sandbox &box, const World &w)
{
    for (const auto &path : {kVersionFile, kOverride, kForce, kUnderWay})
        box.Remove(path);
    for (const auto &t : kTools)
        box.Remove(t);
    if (w.version)
        box.WriteFile(kVersionFile, *w.version);
    if (w.override)
        box.WriteFile(kOverride, *w.override);
    if (w.underWay)
        box.WriteFile(kUnderWay, "");
    if (w.force)
        box.WriteFile(kForce, "");
    for (const auto &path : {kOverride, kForce}) {
        // Only files this World actually wrote are re-owned. The Exists check skips an override or
        // force marker the case left out.
        if (w.tmpOwner != 0 && box.Exists(path)) {
            EXPECT_EQ(box.Shell("chown -h " + std::to_string(w.tmpOwner) + " " + path).status, 0);
        }
    }
    for (const auto &[path, script] : w.tools)
        box.InstallTool(path, script);
    // Clearing here rather than earlier keeps any messages produced while installing the tools out
    // of the case's expected log.
    box.ClearSyslog();
}

} // namespace

// The engine's code for each result of the preparation.
TEST(Ccc, ResultMapsToExitCode)
{
    // The mapping does not reduce results to their low byte. 258 & 0xff would be 2, yet 258 maps
    // to UPDT_ERR_CCC_FAILED, as do -1, -2 and 256. Only 0 and 1 give 0, and only 2 and 3 get
    // codes of their own.
    const struct {
        int result, code;
    } cases[] = {
        {0, 0}, {1, 0}, {2, UPDT_ERR_CCC_RESULT2}, {3, UPDT_ERR_CCC_RESULT3},
        {4, UPDT_ERR_CCC_FAILED}, {5, UPDT_ERR_CCC_FAILED}, {255, UPDT_ERR_CCC_FAILED},
        {-1, UPDT_ERR_CCC_FAILED}, {-2, UPDT_ERR_CCC_FAILED}, {256, UPDT_ERR_CCC_FAILED},
        {258, UPDT_ERR_CCC_FAILED},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UPDTCCCExitCode(c.result), c.code) << c.result;
    // The numbers are pinned because the engine reports them. Note that FAILED, 57, sits between
    // RESULT2 at 56 and RESULT3 at 58.
    EXPECT_EQ(UPDT_ERR_CCC_RESULT2, 56);
    EXPECT_EQ(UPDT_ERR_CCC_FAILED, 57);
    EXPECT_EQ(UPDT_ERR_CCC_RESULT3, 58);
}

TEST(Ccc, ClusterRunningAndUpgradeUnderWay)
{
    REQUIRE_ROOT();
    Sandbox box;
    const struct {
        const char *name;
        std::optional<std::string> info; // cccinfo.conf; nullopt: none
        int running;
    } cases[] = {
        {"no file", std::nullopt, 0},
        {"no key", "other=\"yes\"\n", 0},
        {"empty value", "runccc=\n", 0},
        {"yes", "runccc=\"yes\"\n", 1},
        {"YES, blanks", "runccc = YES \n", 1},
        {"Yes", "runccc=Yes\n", 1},
        {"no", "runccc=\"no\"\n", 0},
        {"yes and more", "runccc=\"yess\"\n", 0},
        {"commented", "#runccc=yes\n", 0},
    };
    // From the table: the runccc key is matched exactly, "yes" in any case counts, and quotes and
    // blanks around the value are dropped. "yess", an empty value and a "#" line all read as not
    // running.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        box.Remove(kCccInfo);
        if (c.info)
            box.WriteFile(kCccInfo, *c.info);
        // No row logs anything, not even "no file". A missing or unreadable cccinfo.conf is a
        // silent 0.
        EXPECT_EQ(box.RunFunction([] { return CCCIsRunning(); }), c.running);
        ExpectSyslog(box, {});
    }

    // The marker counts when it is a regular file (a link to one too).
    auto underWay = [&] { return box.RunFunction([] { return CCCIsIncompatibleUpgrading(); }); };
    box.Remove(kUnderWay);
    EXPECT_EQ(underWay(), 0);
    box.Mkdir(kUnderWay);
    EXPECT_EQ(underWay(), 0);
    box.Remove(kUnderWay);
    box.WriteFile(kCccDir + "/target", "");
    // The link target is relative, so it resolves inside kCccDir to the regular file written just
    // above. Following it is what makes the marker count.
    box.Symlink("target", kUnderWay);
    EXPECT_EQ(underWay(), 1);
    box.Remove(kUnderWay);
    box.WriteFile(kUnderWay, "");
    EXPECT_EQ(underWay(), 1);
    ExpectSyslog(box, {});
}

// The installed pair against the oldest compatible pair.
TEST(Ccc, CompatibilityCheck)
{
    REQUIRE_ROOT();
    Sandbox box;
    const std::string useOverride = "use compatibility.record.overwrite.qc ";
    const std::string ignored =
        "ignore /tmp/ccc.compatibility.record.overwrite.qc of another user (uid ";
    // Shared by the "another user" rows. The pair 16000:2 lies above both the built-in pair and
    // build 15200, so honouring it flips that row's result from 0 to 2.
    const std::string override16000 = "vernum_compatible=16000\ncritnum_compatible=2\n";
    const struct {
        const char *name;
        std::optional<std::string> version;
        std::optional<std::string> override;
        int result;
        std::vector<std::string> log;
        // A nonzero owner is applied through World.tmpOwner and Apply's chown. A nonzero euid is
        // applied inside the child just for the check.
        uid_t owner = 0; // of the override
        uid_t euid = 0;  // the caller's effective user
    } cases[] = {
        {"older build", Version("15125"), std::nullopt, 2, {}},
        {"oldest compatible", Version("15126"), std::nullopt, 0, {}},
        {"small fix above", Version("15126", "3"), std::nullopt, 0, {}},
        {"no small fix", Version("15127", std::nullopt), std::nullopt, 0, {}},
        {"much older", Version("7321", "9"), std::nullopt, 2, {}},
        {"empty build number", Version(""), std::nullopt, 2, {}},
        {"override: small fix below", Version("16000", "1"),
         "vernum_compatible=16000\ncritnum_compatible=2\n", 2, {L(useOverride + "16000:2")}},
        {"override: equal", Version("16000", "2"),
         "vernum_compatible=16000\ncritnum_compatible=2\n", 0, {L(useOverride + "16000:2")}},
        {"override: older build, higher fix", Version("15999", "9"),
         "vernum_compatible=\"16000\"\ncritnum_compatible=\"2\"\n", 2,
         {L(useOverride + "16000:2")}},
        {"override: lower than built in", Version("15000"),
         "vernum_compatible=14000\ncritnum_compatible=0\n", 0, {L(useOverride + "14000:0")}},
        // An override without both keys is ignored as a whole.
        {"override: only vernum", Version("16000"), "vernum_compatible=17000\n", 0, {}},
        {"override: only critnum", Version("15126"), "critnum_compatible=5\n", 0, {}},
        {"override: empty vernum", Version("16000"),
         "vernum_compatible=\ncritnum_compatible=1\n", 0, {}},
        {"no VERSION", std::nullopt, std::nullopt, 1,
         {L("Get buildnumber fail") + R"(\[0x0900 file_get_key_value\.cpp:\d+\])"}},
        {"build number too long", Version(std::string(64, '1')), std::nullopt, 1,
         {L("Get buildnumber fail") + R"(\[0x0100 file_get_key_value\.cpp:\d+\])"}},
        // An unreadable small fix counts as 0.
        {"small fix too long", Version("15126", std::string(16, '7')), std::nullopt, 0,
         {L("Get smallfixnumber fail") + R"(\[0x0100 file_get_key_value\.cpp:\d+\])"}},
        // Only root's override counts, or the caller's own: one of another
        // user is ignored (the built-in pair decides), and said so.
        {"override of another user", Version("15200"), override16000, 0,
         {L(ignored + "65534)")}, 65534},
        {"override of another user, another way", Version("15000"),
         "vernum_compatible=14000\ncritnum_compatible=0\n", 2, {L(ignored + "1000)")}, 1000},
        {"override of the caller's own", Version("15200"), override16000, 2,
         {L(useOverride + "16000:2")}, 1000, 1000},
        {"root's override for another caller", Version("15200"), override16000, 2,
         {L(useOverride + "16000:2")}, 0, 1000},
        {"override of a third user for another caller", Version("15200"), override16000, 0,
         {L(ignored + "65534)")}, 65534, 1000},
    };
    // The rows show the comparison. Build numbers compare first and the small fix only breaks
    // ties: 15999:9 is still below 16000:2, giving 2. An override with both keys replaces the
    // built-in pair even when lower: 15000 against 14000:0 gives 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.version = c.version;
        w.override = c.override;
        w.tmpOwner = c.owner;
        Apply(box, w);
        const uid_t euid = c.euid;
        EXPECT_EQ(box.RunFunction([euid] {
            // Only the effective uid changes. The real and saved uid stay root, so the switch back
            // is permitted. Returns of 100 and 101 sit outside the check's 0..2 range, so a failed
            // switch cannot pass for a result.
            if (euid != 0 && setresuid(static_cast<uid_t>(-1), euid, static_cast<uid_t>(-1)) != 0)
                return 100;
            int result = CCCCheckCompatibility();
            if (euid != 0 && setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0)
                return 101;
            return result;
        }),
                  c.result);
        // Every line CCCCheckCompatibility logs is at LOG_ERR, including "use
        // compatibility.record.overwrite.qc" on a successful override.
        for (const auto &r : box.SyslogRecords())
            EXPECT_EQ(r.priority, LOG_ERR) << r.text;
        ExpectSyslog(box, c.log);
    }

    // An override that is not a regular file is not looked at.
    World w;
    w.version = Version("15126");
    Apply(box, w);
    box.Mkdir(kOverride);
    // Build 15126 meets the built-in pair, so 0 with an empty log shows the directory was neither
    // read nor reported.
    EXPECT_EQ(box.RunFunction([] { return CCCCheckCompatibility(); }), 0);
    ExpectSyslog(box, {});
    box.Remove(kOverride);
    // Nor is a link placed there, wherever it points ("/tmp" is anyone's).
    box.WriteFile("/root/override", "vernum_compatible=16000\ncritnum_compatible=2\n", 0600);
    box.Symlink("/root/override", kOverride);
    EXPECT_EQ(box.RunFunction([] { return CCCCheckCompatibility(); }), 0);
    ExpectSyslog(box, {});
    box.Remove(kOverride);

    // The pairs themselves.
    box.WriteFile(kVersionFile, Version("15200", "7"));
    EXPECT_EQ(box.RunFunction([] {
        int v = -1, c = -1;
        return CCCGetCurrentVersion(&v, &c) == 0 && v == 15200 && c == 7 ? 0 : 1;
    }),
              0);
    EXPECT_EQ(box.RunFunction([] {
        int v = -1, c = -1;
        // 15126:0 is the built-in oldest compatible pair. Every row of the table without an
        // override is judged against it.
        return CCCGetCompatibleVersion(&v, &c) == 0 && v == 15126 && c == 0 ? 0 : 1;
    }),
              0);
    ExpectSyslog(box, {});
    EXPECT_EQ(box.RunFunction([] {
        int v = 0;
        // Either pointer being null fails that call with -1. Each of the four calls logs exactly
        // one "error parameter".
        return CCCGetCurrentVersion(&v, nullptr) == -1 && CCCGetCurrentVersion(nullptr, &v) == -1 &&
                       CCCGetCompatibleVersion(nullptr, &v) == -1 &&
                       CCCGetCompatibleVersion(&v, nullptr) == -1
                   ? 0
                   : 1;
    }),
              0);
    ExpectSyslog(box, {L("error parameter"), L("error parameter"), L("error parameter"),
                       L("error parameter")});
}

// CCCHostUpgradePrepare: the road it takes, the tools it runs, its result
// and the engine's code for that result (UPDTAnalyzeCCC).
TEST(Ccc, HostUpgradePrepare)
{
    REQUIRE_ROOT();
    Sandbox box;
    ToolRecorder rec(box);
    const std::string preparing = L("CCC host upgrade preparing...");
    const std::string incompatible = L("New version QRX is INCOMPATIBLE");
    const std::string success = L("CCC upgrade prepare success");
    const std::string failed = L("CCC upgrade prepare failed");
    const std::string compatible = L("New version QRX is compatible with current cluster");
    const std::string shutdown = L("Start to shutdown guests before upgrading");
    const Calls none;
    // once is a single call with no arguments. none is no call at all; a tool that is not run
    // records nothing.
    const Calls once = {{}};
    const Calls flagRemove = {{"--bootup-init-flag-remove"}};
    const std::map<std::string, std::string> allTools = {
        {kPrepare, Exit(0)}, {kPkgPrepare, Exit(0)}, {kCccTool, Exit(0)}, {kGuest, Exit(0)}};
    // The map is taken by value, so allTools stays untouched. Only the copy gets the one replaced
    // script, for example kPrepare exiting 3.
    auto with = [&](std::map<std::string, std::string> tools, const std::string &path,
                    const std::string &script) {
        tools[path] = script;
        return tools;
    };

    struct Case {
        const char *name;
        World world;
        int result; // CCCHostUpgradePrepare
        int code;   // UPDTAnalyzeCCC
        std::vector<std::string> log;
        std::map<std::string, Calls> calls; // tools not named: not called
    };
    // Defaults give a World without the under-way marker, the force marker or an override. All
    // files are left as root's unless tmpOwner is given.
    auto W = [](std::optional<std::string> version, std::map<std::string, std::string> tools,
                bool underWay = false, bool force = false,
                std::optional<std::string> override = std::nullopt, uid_t tmpOwner = 0) {
        World w;
        w.version = std::move(version);
        w.tools = std::move(tools);
        w.underWay = underWay;
        w.force = force;
        w.override = std::move(override);
        w.tmpOwner = tmpOwner;
        return w;
    };
    // The rows trace the roads. Under way returns 1 without running a tool. Incompatible runs the
    // first prepare tool found, and only on its 0 removes the boot-up flag. A tool exit of n
    // becomes result n; a killed tool or none at all gives 4. Compatible asks the guest tool for
    // "-S", and its failure never changes the result.
    const Case cases[] = {
        {"upgrade under way", W(Version("15125"), allTools, true), 1, 0,
         {preparing, L("Cluster is already under incompatible upgrading...")}, {}},
        {"incompatible: first tool", W(Version("15125"), allTools), 0, 0,
         {preparing, incompatible, success},
         {{kPrepare, once}, {kCccTool, flagRemove}}},
        {"incompatible: package tool",
         W(Version("15125"), {{kPkgPrepare, Exit(0)}, {kCccTool, Exit(0)}, {kGuest, Exit(0)}}), 0,
         0, {preparing, incompatible, success}, {{kPkgPrepare, once}, {kCccTool, flagRemove}}},
        {"incompatible: cluster tool", W(Version("15125"), {{kCccTool, Exit(0)}}), 0, 0,
         {preparing, incompatible, success},
         {{kCccTool, {{"--qrx-upgrade-prepare"}, {"--bootup-init-flag-remove"}}}}},
        {"tool: under way", W(Version("15125"), with(allTools, kPrepare, Exit(1))), 1, 0,
         {preparing, incompatible, L("CCC upgrade prepare result[1]")}, {{kPrepare, once}}},
        {"tool: 2", W(Version("15125"), with(allTools, kPrepare, Exit(2))), 2, 56,
         {preparing, incompatible, L("CCC upgrade prepare result[2]")}, {{kPrepare, once}}},
        {"tool: 3", W(Version("15125"), with(allTools, kPrepare, Exit(3))), 3, 58,
         {preparing, incompatible, L("CCC upgrade prepare result[3]")}, {{kPrepare, once}}},
        {"tool: 4", W(Version("15125"), with(allTools, kPrepare, Exit(4))), 4, 57,
         {preparing, incompatible, L("CCC upgrade prepare result[4]")}, {{kPrepare, once}}},
        {"tool: 9", W(Version("15125"), with(allTools, kPrepare, Exit(9))), 9, 57,
         {preparing, incompatible, L("CCC upgrade prepare result[9]")}, {{kPrepare, once}}},
        {"tool killed", W(Version("15125"), with(allTools, kPrepare, kKilled)), 4, 57,
         {preparing, incompatible, failed}, {{kPrepare, once}}},
        {"cluster tool killed", W(Version("15125"), {{kCccTool, kKilled}}), 4, 57,
         {preparing, incompatible, failed}, {{kCccTool, {{"--qrx-upgrade-prepare"}}}}},
        {"no tool", W(Version("15125"), {{kGuest, Exit(0)}}), 4, 57,
         {preparing, incompatible, L("Failed to find upgrade prepare binary"), failed}, {}},
        {"compatible", W(Version("15126"), allTools), 0, 0, {preparing, compatible, shutdown},
         {{kGuest, {{"-S"}}}, {kCccTool, flagRemove}}},
        {"compatible: no guest tool", W(Version("15126", "3"), {{kPrepare, Exit(0)}}), 0, 0,
         {preparing, compatible, shutdown,
          L("Failed to exec /var/packages/Virtualization/target/bin/vexocccguest, file not "
            "exist")},
         {}},
        {"compatible: guest tool killed", W(Version("15126"), with(allTools, kGuest, kKilled)), 0,
         0, {preparing, compatible, shutdown, L("Failed to shutdown guests before upgrading")},
         {{kGuest, {{"-S"}}}, {kCccTool, flagRemove}}},
        {"compatible: guest tool fails", W(Version("15126"), with(allTools, kGuest, Exit(1))), 0,
         0, {preparing, compatible, shutdown}, {{kGuest, {{"-S"}}}, {kCccTool, flagRemove}}},
        {"no VERSION", W(std::nullopt, allTools), -1, 57,
         {preparing, L("Get buildnumber fail") + R"(\[0x0900 file_get_key_value\.cpp:\d+\])",
          L("Failed to check compatible version")},
         {}},
        {"no VERSION, forced", W(std::nullopt, allTools, false, true), 0, 0,
         {preparing, L("Get buildnumber fail") + R"(\[0x0900 file_get_key_value\.cpp:\d+\])",
          incompatible, success},
         {{kPrepare, once}, {kCccTool, flagRemove}}},
        {"compatible, forced", W(Version("20000"), with(allTools, kPrepare, Exit(3)), false, true),
         3, 58, {preparing, incompatible, L("CCC upgrade prepare result[3]")},
         {{kPrepare, once}}},
        {"override makes it incompatible",
         W(Version("20000", "4"), allTools, false, false,
           "vernum_compatible=20000\ncritnum_compatible=5\n"),
         0, 0,
         {preparing, L("use compatibility.record.overwrite.qc 20000:5"), incompatible, success},
         {{kPrepare, once}, {kCccTool, flagRemove}}},
        // Another user's files in "/tmp" are ignored: the run decides as
        // without them.
        {"force marker of another user", W(Version("20000"), allTools, false, true, {}, 65534), 0,
         0,
         {preparing, L("ignore /tmp/.ccc.force.incompatible.upgrade of another user (uid 65534)"),
          compatible, shutdown},
         {{kGuest, {{"-S"}}}, {kCccTool, flagRemove}}},
        {"override of another user",
         W(Version("15125"), with(allTools, kPrepare, Exit(2)), false, false,
           "vernum_compatible=15000\ncritnum_compatible=0\n", 65534),
         2, 56,
         {preparing,
          L("ignore /tmp/ccc.compatibility.record.overwrite.qc of another user (uid 65534)"),
          incompatible, L("CCC upgrade prepare result[2]")},
         {{kPrepare, once}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Apply(box, c.world);
        rec.Skip();
        // A negative result cannot survive as an exit status. -1 arrives as 255, which is why the
        // expected value is masked to its low byte here but not at 1036.
        EXPECT_EQ(box.RunFunction([] { return CCCHostUpgradePrepare(); }), c.result & 0xff);
        ExpectSyslog(box, c.log);
        for (const auto &t : kTools) {
            auto it = c.calls.find(t);
            EXPECT_EQ(rec.Take(t), it == c.calls.end() ? none : it->second) << t;
        }
        // UPDTCCCExitCode gets the unmasked result. For example, the "no VERSION" result of -1
        // maps to 57 just as 4 does.
        EXPECT_EQ(UPDTCCCExitCode(c.result), c.code);
        // The same road again, mapped.
        EXPECT_EQ(box.RunFunction([] { return UPDTAnalyzeCCC(); }), c.code);
        ExpectSyslog(box, c.log);
    }

    // Markers that are not regular files do not count.
    World w = W(Version("20000"), allTools);
    Apply(box, w);
    box.Mkdir(kForce);
    box.Mkdir(kUnderWay);
    rec.Skip();
    // Build 20000 is compatible, so force or under-way markers that were honoured would change
    // this road. The guest tool being called and the first prepare tool not being called show both
    // directories were ignored.
    EXPECT_EQ(box.RunFunction([] { return CCCHostUpgradePrepare(); }), 0);
    ExpectSyslog(box, {preparing, compatible, shutdown});
    EXPECT_EQ(rec.Take(kPrepare), none);
    EXPECT_EQ(rec.Take(kGuest), Calls{{"-S"}});
    box.Remove(kForce);
    box.Remove(kUnderWay);
}

TEST(Ccc, UpgradePrepareRollback)
{
    REQUIRE_ROOT();
    Sandbox box;
    ToolRecorder rec(box);
    // When the tool exists it is called exactly once, with this one argument, whatever its exit.
    const Calls rollback = {{"--qrx-upgrade-prepare-rollback"}};
    const struct {
        const char *name;
        std::optional<std::string> tool; // nullopt: not present
        int result;
        std::vector<std::string> log;
    } cases[] = {
        {"no tool", std::nullopt, -1,
         {L("Failed to exec /var/packages/Virtualization/target/bin/vexoccctool, file not exist")}},
        {"success", Exit(0), 0, {L("CCC upgrade prepare rollback result[0]")}},
        // The tool's own failure is only logged.
        {"tool fails", Exit(5), 0, {L("CCC upgrade prepare rollback result[5]")}},
        {"tool killed", kKilled, -1, {L("CCC upgrade prepare rollback failed")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (c.tool)
            w.tools[kCccTool] = *c.tool;
        Apply(box, w);
        rec.Skip();
        // Only a missing tool or one killed by a signal gives -1, which arrives as 255. A nonzero
        // exit such as 5 is logged with its number and still yields 0.
        EXPECT_EQ(box.RunFunction([] { return CCCUpgradePrepareRollback(); }), c.result & 0xff);
        ExpectSyslog(box, c.log);
        EXPECT_EQ(rec.Take(kCccTool), c.tool ? rollback : Calls{});
    }
    // A directory in the tool's place is no tool.
    Apply(box, World{});
    box.Mkdir(kCccTool);
    // 255 is the masked -1. The directory is reported with the same "file not exist" line as a
    // missing tool.
    EXPECT_EQ(box.RunFunction([] { return CCCUpgradePrepareRollback(); }), 255);
    ExpectSyslog(box, {L("Failed to exec /var/packages/Virtualization/target/bin/vexoccctool, "
                         "file not exist")});
    box.Remove(kCccTool);
}

// The reads of the cluster's files run with the effective ids of root and
// give the process its own ids back; every switch is told to the
// authorization log.
TEST(Ccc, PrivilegeSection)
{
    REQUIRE_ROOT();
    Sandbox box;
    // Root's alone: a process without root's effective ids sees nothing.
    box.WriteFile(kCccInfo, "runccc=yes\n", 0600);
    box.WriteFile(kUnderWay, "", 0600);
    // With the directory at 0700 and the files at 0600, only root's effective ids can read them. A
    // read under another user's ids therefore shows up as 0 rather than 1.
    box.Shell("chmod 0700 " + kCccDir);

    // Every record must come from the authorization facility. The log is cleared after each
    // collection, so each expectRecords sees only the run just before it.
    auto authRecords = [&] {
        std::vector<SyslogRecord> out;
        for (const auto &r : box.SyslogRecords()) {
            EXPECT_EQ(r.facility, LOG_AUTH) << r.text;
            out.push_back(r);
        }
        box.ClearSyslog();
        return out;
    };
    // regex_match must match the whole text, so each expected pattern has to cover a record from
    // start to end, not just a part of it.
    auto expectRecords = [&](const std::vector<std::pair<int, std::string>> &want) {
        auto got = authRecords();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].priority, want[i].first) << got[i].text;
            EXPECT_TRUE(std::regex_match(got[i].text, std::regex(want[i].second)))
                << got[i].text << "\n  !~ " << want[i].second;
        }
    };

    // Root already: nothing changes, nothing is logged.
    EXPECT_EQ(box.RunFunction([] {
        // errno is set beforehand and checked afterwards. The reads must leave it at 0 even when
        // no privilege switch happens.
        errno = EINVAL;
        int running = CCCIsRunning();
        int underWay = CCCIsIncompatibleUpgrading();
        return running == 1 && underWay == 1 && errno == 0 && geteuid() == 0 && getegid() == 0
                   ? 0
                   : 1;
    }),
              0);
    expectRecords({});

    // Effective ids of another user (root's real and saved ids kept): root
    // for the read, the user's ids again afterwards.
    EXPECT_EQ(box.RunFunction([] {
        if (setresgid(static_cast<gid_t>(-1), 1000, static_cast<gid_t>(-1)) != 0 ||
            setresuid(static_cast<uid_t>(-1), 1000, static_cast<uid_t>(-1)) != 0)
            return 10;
        errno = EINVAL;
        int running = CCCIsRunning();
        // errno is captured straight after the first read, before the second read can change it.
        // The check shows the privilege switches leave it at 0.
        int err = errno;
        int underWay = CCCIsIncompatibleUpgrading();
        uid_t r, e, s;
        gid_t gr, ge, gs;
        getresuid(&r, &e, &s);
        getresgid(&gr, &ge, &gs);
        // The real and saved ids must still be root, and the effective ids must be the user's
        // again. Losing the saved root id here would make the switch back below fail.
        bool idsBack = r == 0 && e == 1000 && s == 0 && gr == 0 && ge == 1000 && gs == 0;
        // Root again, for the checks at the end of the child.
        if (setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0 ||
            setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1)) != 0)
            return 11;
        if (!idsBack)
            return 12;
        return running == 1 && underWay == 1 && err == 0 ? 0 : 1;
    }),
              0);
    const int info = LOG_INFO;
    const std::string gidToRoot = L("WARNING: setresgid(-1, 0, -1)");
    const std::string uidToRoot = L("WARNING: setresuid(-1, 0, -1)");
    // Per read: group, user in; user to root again, then the switches back
    // to the user's ids (not logged).
    expectRecords({{info, gidToRoot}, {info, uidToRoot}, {info, uidToRoot},
                   {info, gidToRoot}, {info, uidToRoot}, {info, uidToRoot}});

    // Only the user id is another user's: only that one is switched.
    EXPECT_EQ(box.RunFunction([] {
        if (setresuid(static_cast<uid_t>(-1), 1000, static_cast<uid_t>(-1)) != 0)
            return 10;
        int running = CCCIsRunning();
        // The group was never changed, so it must still be root afterwards. This shows the code
        // switches only the id that differs.
        bool back = geteuid() == 1000 && getegid() == 0;
        if (setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0)
            return 11;
        return running == 1 && back ? 0 : 1;
    }),
              0);
    // Two records, one per read, where the run with both ids changed gave three. The group switch
    // and its user switch are the ones left out.
    expectRecords({{info, uidToRoot}, {info, uidToRoot}});

    // A group that cannot become root: the switch fails, the rest of that
    // half is skipped and the read runs with the process's own ids.
    EXPECT_EQ(box.RunFunction([] {
        // Setting all three group ids to 1000 leaves no root group to return to. With an effective
        // uid of 1000, setresgid(-1, 0, -1) is refused with EPERM.
        if (setresgid(1000, 1000, 1000) != 0 ||
            setresuid(static_cast<uid_t>(-1), 1000, static_cast<uid_t>(-1)) != 0)
            return 10;
        int running = CCCIsRunning();
        int err = errno;
        bool same = geteuid() == 1000 && getegid() == 1000;
        // The user id must come back first. Only once the effective uid is root again may
        // setresgid restore all three group ids to 0.
        if (setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0 ||
            setresgid(0, 0, 0) != 0)
            return 11;
        // Unreadable without root; the leave half had nothing to do.
        return running == 0 && same && err == 0 ? 0 : 1;
    }),
              0);
    // Both records are errors: the failed switch with its strerror text, then the failure of the
    // section as a whole. Nothing is logged for the uid, since that switch was never attempted.
    expectRecords({{LOG_ERR, L("ERROR: setresgid(-1, 0, -1) [Operation not permitted]")},
                   {LOG_ERR, L("ERROR: ENTERCriticalSection")}});
}
