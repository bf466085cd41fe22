// Pre- and post-hooks: -k pre and -k post end to end on the real binary in
// the appliance sandbox, with the cluster tools as stand-ins; and the runner
// of one hook row with actions of the test.
#include "log_checks.h"
#include "sandbox.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "updater_hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using testsupport::ExpectSyslog;
using testsupport::Sandbox;
using testsupport::SandboxOptions;
using Calls = std::vector<std::vector<std::string>>;

namespace {

// Apply deletes this before each case, and ExpectNoProgress requires that a hook run never creates
// it.
const std::string kProgress = "/tmp/update.progress";
// Apply deletes the update log before each case, so the log ExpectNoProgress reads holds only what
// that one updater run wrote.
const std::string kUpdateLog = "/var/log/vexoupdate.log";
const std::string kVersionFile = "/etc.defaults/VERSION";
// Apply writes runccc="yes" or "no" here from World::running; the "no cluster" cases set it to
// "no" and expect no log lines and no tool calls.
const std::string kCccInfo = "/usr/vexo/etc/ccc/cccinfo.conf";

const std::string kPrepare = "/usr/vexo/bin/vexocccupgradeprepare";
const std::string kCccTool = "/var/packages/Virtualization/target/bin/vexoccctool";
const std::string kGuest = "/var/packages/Virtualization/target/bin/vexocccguest";
const std::vector<std::string> kTools = {kPrepare, kCccTool, kGuest};

std::string Exit(int code)
{
    return "exit " + std::to_string(code) + "\n";
}
const std::string kKilled = "kill -KILL $$\n";
// The tool kills the hook's child that started it, then ends normally.
const std::string kKillsHook = "kill -KILL $PPID\nexit 0\n";

// Only the build number varies: in the cases, build 15125 leads to the INCOMPATIBLE path and 15126
// to the compatible path.
std::string Version(const std::string &build)
{
    return "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"" + build +
           "\"\nsmallfixnumber=\"0\"\n";
}

// Ccc, Hook and PostLib build the expected log text for a message from one source file; they
// differ only in the file they name.
std::string Ccc(const std::string &text)
{
    return testsupport::SourceLine("ccc.cpp", text);
}
std::string Hook(const std::string &text)
{
    return testsupport::SourceLine("updater_hook.cpp", text);
}
std::string PostLib(const std::string &text)
{
    return testsupport::SourceLine("updater_hook_post_lib.cpp", text);
}

// Apply removes both markers before it runs a case's plant script, so the only markers present are
// the ones the case creates itself.
const std::string kOverride = "/tmp/ccc.compatibility.record.overwrite.qc";
const std::string kForce = "/tmp/.ccc.force.incompatible.upgrade";

// What a case puts on the appliance.
struct World {
    // The default is a readable VERSION; nullopt makes Apply leave the file absent, which tests
    // the "Failed to get buildnum" path.
    std::optional<std::string> version = Version("15125"); // nullopt: no VERSION
    bool running = true;                                   // runccc=yes
    std::map<std::string, std::string> tools;
    // Runs through the sandbox shell after the markers are removed; it must exit 0 or the case
    // fails in Apply.
    std::string plant = ""; // shell text that places files in /tmp
};

// Binds one sandbox to the tool-call log it records, so every case can reset the appliance and
// read back what the updater did.
class Appliance {
public:
    explicit Appliance(const SandboxOptions &o = {}) : box(o), calls_(box) {}

    // Steps run in this order: the prior case's state is removed, the case's state is installed,
    // then the outputs are cleared. Clearing the outputs last keeps any side effects of installing
    // and planting out of the checks.
    void Apply(const World &w)
    {
        // Removing the file first means a nullopt version really leaves no file, even if an
        // earlier case wrote one.
        box.Remove(kVersionFile);
        if (w.version)
            box.WriteFile(kVersionFile, *w.version);
        box.WriteFile(kCccInfo, w.running ? "runccc=\"yes\"\n" : "runccc=\"no\"\n");
        for (const auto &t : kTools) {
            // Draining the calls left by the last case means TakeCalls later returns only the
            // calls made by this case's updater run.
            box.Remove(t);
            (void)calls_.Take(t);
        }
        for (const auto &[path, script] : w.tools)
            box.InstallTool(path, script);
        box.Remove(kOverride);
        box.Remove(kForce);
        if (!w.plant.empty()) {
            EXPECT_EQ(box.Shell(w.plant).status, 0);
        }
        // The progress file, the update log and the syslog are cleared after planting, so only the
        // updater's own output is checked.
        box.Remove(kProgress);
        box.Remove(kUpdateLog);
        box.ClearSyslog();
    }

    // The calls of a tool since Apply.
    Calls TakeCalls(const std::string &path) { return calls_.Take(path); }

    // Runs the real updater binary inside the sandbox with the given arguments and returns its
    // status, stdout and stderr.
    Sandbox::Result Updater(const std::vector<std::string> &args)
    {
        return testsupport::RunUpdater(box, args);
    }

    // A hook run leaves no progress line and only the start in the update
    // log.
    void ExpectNoProgress()
    {
        EXPECT_FALSE(box.Exists(kProgress));
        // A missing log becomes "", which then fails the match below, because the start line is
        // required.
        std::string log = box.TryReadFile(kUpdateLog).value_or("");
        // The log must match as a whole: one date and time stamp, a tab, the start text and a
        // newline, with nothing before or after.
        const std::regex onlyStart("[0-9/]+ [0-9:]+\tStart of the update\\.\\.\\.\n");
        EXPECT_TRUE(std::regex_match(log, onlyStart)) << log;
    }

    // box is declared before calls_, so it is built first; calls_ is constructed from box in the
    // initializer list and needs it to exist.
    Sandbox box;

private:
    testsupport::ToolCallTaker calls_;
};

// One end-to-end case: the appliance state, the updater arguments, and the exit status, syslog
// lines and tool calls expected.
struct HookCase {
    const char *name;
    World world;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> log; // after the start line
    // A tool missing from this map is expected to have been called zero times.
    std::map<std::string, Calls> calls;
};

// All cases share one appliance, so each case relies on Apply to undo the previous one. Any output
// on stdout or stderr fails the case.
void RunCases(Appliance &app, const std::vector<HookCase> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        app.Apply(c.world);
        auto r = app.Updater(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        testsupport::ExpectUpdaterSyslog(app.box, c.log);
        for (const auto &t : kTools) {
            auto it = c.calls.find(t);
            // Drains each tool's calls even when none are expected, so a stray call is reported
            // against the case that made it.
            EXPECT_EQ(app.TakeCalls(t), it == c.calls.end() ? Calls{} : it->second) << t;
        }
        app.ExpectNoProgress();
    }
}

// W is a short builder for World; running and plant default to a running cluster with nothing
// planted.
World W(std::optional<std::string> version, std::map<std::string, std::string> tools,
        bool running = true, std::string plant = "")
{
    World w;
    w.version = std::move(version);
    w.tools = std::move(tools);
    w.running = running;
    w.plant = std::move(plant);
    return w;
}

const std::string kPreparing = Ccc("CCC host upgrade preparing...");
const std::string kIncompatible = Ccc("New version QRX is INCOMPATIBLE");
const std::string kSuccess = Ccc("CCC upgrade prepare success");
const std::string kActionFailed = Hook("failed to execute action: 0");
// This is a pattern, not literal text: \d+ matches the source line number and the action number.
const std::string kKilledBySignal = R"(updater_hook\.cpp:\d+ hook action \d+ killed by signal 9)";

// err repeats the updater's exit status in the same case (56, 57 or 58), or -1 when the action's
// child was killed, which makes the exit status 255.
std::string Interrupted(int err)
{
    return Hook("upgrade flow is interruptted by hard type pre-hook, err=" + std::to_string(err));
}

// err is 255 when the rollback tool failed or was missing, and -1 when the hook's child was
// killed; the post run still exits 0 in each case.
std::string PostFailed(int err)
{
    return Hook("post-hook of version 0 failed, err=" + std::to_string(err));
}

} // namespace

TEST(Hooks, PreHooksEndToEnd)
{
    REQUIRE_ROOT();
    Appliance app;
    // Every tool succeeds by default; with() copies this map and replaces the script of one tool,
    // leaving the others unchanged.
    const std::map<std::string, std::string> tools = {
        {kPrepare, Exit(0)}, {kCccTool, Exit(0)}, {kGuest, Exit(0)}};
    auto with = [&](const std::string &path, const std::string &script) {
        auto t = tools;
        t[path] = script;
        return t;
    };
    // once means a single call with no arguments; flagRemove means a single call with that one
    // argument.
    const Calls once = {{}};
    const Calls flagRemove = {{"--bootup-init-flag-remove"}};
    const std::vector<std::string> pre = {"-k", "pre"};
    auto result = [](int n) {
        return Ccc("CCC upgrade prepare result[" + std::to_string(n) + "]");
    };

    // A failing prepare tool gives an exit status that depends on the tool's result: 2 gives 56, 3
    // gives 58, 4 gives 57. A killed tool and a missing tool also give 57. A tool result of 1 is
    // logged but the run still passes.
    const std::vector<HookCase> cases = {
        {"no cluster", W(Version("15125"), tools, false), pre, 0, {}, {}},
        {"prepared", W(Version("15125"), tools), pre, 0, {kPreparing, kIncompatible, kSuccess},
         {{kPrepare, once}, {kCccTool, flagRemove}}},
        {"compatible: guests shut down", W(Version("15126"), tools), pre, 0,
         {kPreparing, Ccc("New version QRX is compatible with current cluster"),
          Ccc("Start to shutdown guests before upgrading")},
         {{kGuest, {{"-S"}}}, {kCccTool, flagRemove}}},
        // The row's version is 0: it runs whatever build is installed, also
        // when the runner cannot read it (16 bytes here, 64 for the check).
        {"build number unreadable by the runner", W(Version("00000000000000015125"), tools), pre,
         0,
         {Hook("Failed to get buildnum from /etc.defaults/VERSION"), kPreparing, kIncompatible,
          kSuccess},
         {{kPrepare, once}, {kCccTool, flagRemove}}},
        {"upgrade already under way", W(Version("15125"), with(kPrepare, Exit(1))), pre, 0,
         {kPreparing, kIncompatible, result(1)}, {{kPrepare, once}}},
        {"tool: 2", W(Version("15125"), with(kPrepare, Exit(2))), pre, 56,
         {kPreparing, kIncompatible, result(2), kActionFailed, Interrupted(56)},
         {{kPrepare, once}}},
        {"tool: 3", W(Version("15125"), with(kPrepare, Exit(3))), pre, 58,
         {kPreparing, kIncompatible, result(3), kActionFailed, Interrupted(58)},
         {{kPrepare, once}}},
        {"tool: 4", W(Version("15125"), with(kPrepare, Exit(4))), pre, 57,
         {kPreparing, kIncompatible, result(4), kActionFailed, Interrupted(57)},
         {{kPrepare, once}}},
        {"tool killed", W(Version("15125"), with(kPrepare, kKilled)), pre, 57,
         {kPreparing, kIncompatible, Ccc("CCC upgrade prepare failed"), kActionFailed,
          Interrupted(57)},
         {{kPrepare, once}}},
        {"no tool", W(Version("15125"), {}), pre, 57,
         {kPreparing, kIncompatible, Ccc("Failed to find upgrade prepare binary"),
          Ccc("CCC upgrade prepare failed"), kActionFailed, Interrupted(57)},
         {}},
        {"no VERSION", W(std::nullopt, tools), pre, 57,
         {Hook("Failed to get buildnum from /etc.defaults/VERSION"), kPreparing,
          Ccc("Get buildnumber fail") + R"(\[0x0900 file_get_key_value\.cpp:\d+\])",
          Ccc("Failed to check compatible version"), kActionFailed, Interrupted(57)},
         {}},
        // The action's child is killed while it works: the run fails (with
        // the runner's -1, exit status 255), it never passes for prepared.
        {"hook action killed", W(Version("15125"), with(kPrepare, kKillsHook)), pre, 255,
         {kPreparing, kIncompatible, kKilledBySignal, kActionFailed, Interrupted(-1)},
         {{kPrepare, once}}},
        // The cluster override and the force marker of another user are
        // ignored: the run decides as without them.
        {"override of another user", W(Version("15125"), with(kPrepare, Exit(2)), true,
                                        "printf 'vernum_compatible=15000\\ncritnum_compatible=0\\n'"
                                        " > " + kOverride + " && chown 65534 " + kOverride),
         pre, 56,
         {kPreparing, Ccc("ignore " + kOverride + " of another user (uid 65534)"), kIncompatible,
          result(2), kActionFailed, Interrupted(56)},
         {{kPrepare, once}}},
        {"force marker of another user", W(Version("15126"), tools, true,
                                            ": > " + kForce + " && chown 65534 " + kForce),
         pre, 0,
         {kPreparing, Ccc("ignore " + kForce + " of another user (uid 65534)"),
          Ccc("New version QRX is compatible with current cluster"),
          Ccc("Start to shutdown guests before upgrading")},
         {{kGuest, {{"-S"}}}, {kCccTool, flagRemove}}},
        // Both words: "pre" wins.
        {"post then pre", W(Version("15125"), tools), {"-k", "post", "-k", "pre"}, 0,
         {kPreparing, kIncompatible, kSuccess}, {{kPrepare, once}, {kCccTool, flagRemove}}},
    };
    // RunCases also checks that no progress file is written and that stdout and stderr stay empty.
    RunCases(app, cases);
}

// A failed rollback is only logged: every post case expects exit status 0, while the log shows how
// the rollback failed.
TEST(Hooks, PostHooksEndToEnd)
{
    REQUIRE_ROOT();
    Appliance app;
    // In every case except "no cluster" and "no tool", the rollback tool is called exactly once
    // with this single argument.
    const Calls rollback = {{"--qrx-upgrade-prepare-rollback"}};
    const std::vector<std::string> post = {"-k", "post"};
    const std::string rollbackFailed = PostLib("Failed to rollback upgrade prepare, ret: -1");
    const std::vector<HookCase> cases = {
        {"no cluster", W(Version("15125"), {{kCccTool, Exit(0)}}, false), post, 0, {}, {}},
        {"rolled back", W(Version("15125"), {{kCccTool, Exit(0)}}), post, 0,
         {Ccc("CCC upgrade prepare rollback result[0]")}, {{kCccTool, rollback}}},
        {"tool's failure only logged", W(Version("15125"), {{kCccTool, Exit(3)}}), post, 0,
         {Ccc("CCC upgrade prepare rollback result[3]")}, {{kCccTool, rollback}}},
        {"build number unreadable", W(std::nullopt, {{kCccTool, Exit(0)}}), post, 0,
         {Hook("Failed to get buildnum from /etc.defaults/VERSION"),
          Ccc("CCC upgrade prepare rollback result[0]")},
         {{kCccTool, rollback}}},
        // A failed rollback shows in the log only; the post run ends with 0.
        {"no tool", W(Version("15125"), {{kPrepare, Exit(0)}}), post, 0,
         {Ccc("Failed to exec /var/packages/Virtualization/target/bin/vexoccctool, file not "
              "exist"),
          rollbackFailed, kActionFailed, PostFailed(255)},
         {}},
        {"tool killed", W(Version("15125"), {{kCccTool, kKilled}}), post, 0,
         {Ccc("CCC upgrade prepare rollback failed"), rollbackFailed, kActionFailed,
          PostFailed(255)},
         {{kCccTool, rollback}}},
        {"hook action killed", W(Version("15125"), {{kCccTool, kKillsHook}}), post, 0,
         {kKilledBySignal, kActionFailed, PostFailed(-1)}, {{kCccTool, rollback}}},
    };
    RunCases(app, cases);
}

// During a network install the hooks are not run: the full update is.
TEST(Hooks, NotRunDuringANetworkInstall)
{
    REQUIRE_ROOT();
    SandboxOptions o;
    // With installed set to false the sandbox is a network install, in which the updater runs the
    // full update instead of the hooks.
    o.installed = false;
    Appliance app(o);
    app.Apply(W(Version("15125"), {{kPrepare, Exit(0)}, {kCccTool, Exit(0)}}));
    // Both hook words must end in a non-zero status without calling either tool.
    for (const char *word : {"pre", "post"}) {
        auto r = app.Updater({"-k", word});
        EXPECT_NE(r.status, 0) << word;
        EXPECT_EQ(app.TakeCalls(kPrepare), Calls{}) << word;
        EXPECT_EQ(app.TakeCalls(kCccTool), Calls{}) << word;
    }
}

namespace {

int Succeed()
{
    return 0;
}
int ReturnSeven()
{
    return 7;
}
int ReturnMinusOne()
{
    return -1;
}
// raise(SIGKILL) does not return, so the return 0 below is never reached; the runner sees a death
// by signal 9.
int KillSelf()
{
    raise(SIGKILL);
    return 0;
}
// SIGTERM has its default action in the child, so the runner reports signal 15.
int TerminateSelf()
{
    raise(SIGTERM);
    return 0;
}
// 0 when the standard streams are on "/dev/null".
int StreamsOnNull()
{
    // Returns 3 as soon as stdin, stdout or stderr does not point at /dev/null. readlink does not
    // add a NUL, so target starts zeroed and one byte is kept free.
    for (int fd = 0; fd <= 2; ++fd) {
        char link[64], target[64] = {};
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof(target) - 1) < 0 || std::string(target) != "/dev/null")
            return 3;
    }
    return 0;
}

// Runs one row inside and returns its result (& 0xff).
int RunRow(Sandbox &box, unsigned version, int (*action)(void), unsigned build)
{
    // The row is built and run inside the sandbox's function runner, so the caller gets the result
    // as an exit status: -1 shows up as 255.
    return box.RunFunction([=] {
        UPDT_HOOK hook = {version, action, UPDT_HOOK_HARD};
        return UPDTRunHook(&hook, build);
    });
}

} // namespace

// A row runs when its version is 0 or at least the installed build.
TEST(Hooks, RowVersionCondition)
{
    REQUIRE_ROOT();
    Sandbox box;
    // Only a row with a non-zero version logs this line before it runs; version-0 rows run without
    // it.
    const std::string ran7000 = Hook("execute hook action for version: 7000");
    const struct {
        unsigned version, build;
        bool runs;
    } cases[] = {
        {7000, 7001, false}, {7000, 7000, true}, {7000, 6999, true},
        {7000, 0, true},     {0, 7001, true},    {0, 0, true},
        {7000, UINT_MAX, false},
    };
    // Version 7000 runs on builds 7000, 6999 and 0, but not on 7001 or UINT_MAX; version 0 runs on
    // any build.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " on build " + std::to_string(c.build));
        EXPECT_EQ(RunRow(box, c.version, ReturnSeven, c.build), c.runs ? 7 : 0);
        std::vector<std::string> log;
        if (c.runs && c.version != 0)
            log.push_back(ran7000);
        // ReturnSeven fails, so every row that runs also logs the failure line with the row's
        // version.
        if (c.runs)
            log.push_back(Hook("failed to execute action: " + std::to_string(c.version)));
        ExpectSyslog(box, log);
    }
}

// The outcome of an action as the runner sees it.
TEST(Hooks, RowActionOutcome)
{
    REQUIRE_ROOT();
    Sandbox box;
    const struct {
        const char *name;
        int (*action)(void);
        int result; // & 0xff
        std::vector<std::string> log;
    } cases[] = {
        {"success", Succeed, 0, {}},
        {"streams on /dev/null", StreamsOnNull, 0, {}},
        {"failure", ReturnSeven, 7, {kActionFailed}},
        {"-1 is exit status 255", ReturnMinusOne, 255, {kActionFailed}},
        {"killed", KillSelf, 255, {kKilledBySignal, kActionFailed}},
        {"terminated", TerminateSelf, 255,
         {R"(updater_hook\.cpp:\d+ hook action \d+ killed by signal 15)", kActionFailed}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Version 0 makes the row run whatever the build is, so these cases test only how the
        // action ends.
        EXPECT_EQ(RunRow(box, 0, c.action, 7321), c.result);
        ExpectSyslog(box, c.log);
    }

    // Bad rows: nothing runs.
    EXPECT_EQ(box.RunFunction([] { return UPDTRunHook(nullptr, 0); }), 255);
    // A null hook, a null action and a null action passed to the fork call are all refused with -1
    // (255 here), and each logs "bad parameter".
    EXPECT_EQ(RunRow(box, 0, nullptr, 0), 255);
    EXPECT_EQ(box.RunFunction([] { return UPDTForkHookAction(nullptr); }), 255);
    ExpectSyslog(box, {Hook("bad parameter"), Hook("bad parameter"), Hook("bad parameter")});
}

// The action's child is waited for and nothing of it stays with the caller.
TEST(Hooks, ForkedActionLeavesNothingBehind)
{
    REQUIRE_ROOT();
    Sandbox box;
    // Each check returns its own code (1 to 4), so a non-zero result shows which check failed.
    EXPECT_EQ(box.RunFunction([] {
        // The first log line opens the connection to the system log.
        if (UPDTForkHookAction(KillSelf) != -1)
            return 4;
        // This count is taken after the warm-up call above, so the syslog connection it opened is
        // counted here as well and does not look like a leak.
        int before = testsupport::CountOpenFds();
        int results[] = {UPDTForkHookAction(Succeed), UPDTForkHookAction(ReturnSeven),
                         UPDTForkHookAction(KillSelf)};
        // The fork call returns the action's return value, or -1 when the child was killed by a
        // signal.
        if (results[0] != 0 || results[1] != 7 || results[2] != -1)
            return 1;
        if (testsupport::CountOpenFds() != before)
            return 2;
        // No child left to wait for.
        errno = 0;
        // With WNOHANG, waitpid(-1) fails with ECHILD only when no child is left, neither running
        // nor a zombie; if a child were left it would return 0 or a pid.
        if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD)
            return 3;
        return 0;
    }),
              0);
}
