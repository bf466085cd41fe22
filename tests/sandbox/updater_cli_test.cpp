// The updater's command line, start of a run and mode choice, on the real
// binary in the appliance sandbox.
#include "background_runs.h"
#include "log_checks.h"
#include "sandbox.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using testsupport::ExpectUpdaterSyslog;
using testsupport::RunUpdater;
using testsupport::Sandbox;
using testsupport::SandboxOptions;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

const std::string kProgress = "/tmp/update.progress";
const std::string kRefused = "A:-21:      ";

const char *const kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VexoUpgrade.tar, default to mv hda1.tgz to VexoUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

std::string InvalidOption(char c)
{
    std::string letter = c == '?' ? "\\?" : std::string(1, c);
    return R"(updater\.cpp:\d+ updater: invalid option \[)" + letter + R"(\])";
}

// The two lines of a recover-patch check that finds no valid patch.
std::vector<std::string> RecoverCheckFails(const std::string &path)
{
    return {R"(VEXOBootVerifyPatch\(\d+\): fail to copy checksum file\.)",
            R"(updater\.cpp:\d+ fail to verify recover patch at )" + path + R"(/\.vexo/patch)"};
}

// Runs that choose the full update: it ends with the failure line, in the
// update log too, and the progress line of its code.
struct FullUpdateCase {
    std::vector<std::string> args;
    int status;
    std::string stage;
};

void ExpectFullUpdate(Sandbox &box, const std::vector<FullUpdateCase> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        box.Remove(kProgress);
        box.Remove("/var/log/vexoupdate.log");
        auto r = RunUpdater(box, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string failed = "Failed to accomplish the update! (errno = " +
                             std::to_string(c.status) + ")";
        EXPECT_EQ(box.TryReadFile(kProgress), c.stage + ":-" + std::to_string(c.status) + ":      ");
        EXPECT_THAT(box.ReadFile("/var/log/vexoupdate.log"), HasSubstr("\t" + failed + "\n"));
        std::vector<std::string> lines = box.SyslogLines();
        box.ClearSyslog();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(
            lines.back(), std::regex(testsupport::SourceLine("updater_failure.cpp", failed))))
            << lines.back();
    }
}

// What the sandbox's own file systems at /volume1 and /tmp hold, one line
// an entry: every entry made, removed, written (size, modification time),
// given another mode or owner, or relinked shows. Directories are listed
// without their times (a run's progress file is removed again after it).
// Host trees bound into the sandbox are left out, whatever their path:
// the source and build trees (also when the checkout lives under /tmp) are
// read-only inside, and other tests change the build tree meanwhile.
std::string OwnTree(Sandbox &box)
{
    std::string out;
    for (const char *root : {"/volume1", "/tmp"}) {
        auto r = box.Shell(std::string("find ") + root +
                           " -xdev \\( -type d -printf '%D %p %y %m %u %g\\n' \\) -o"
                           " -printf '%D %p %y %m %u %g %s %n %T@ %l\\n'");
        EXPECT_EQ(r.status, 0) << r.err;
        // The root's own device; a mount point below it (a bound host tree)
        // lists with another one.
        const std::string dev = r.out.substr(0, r.out.find(' ') + 1);
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(dev, 0) == 0)
                out += line + "\n";
    }
    return out;
}

} // namespace

TEST(UpdaterCli, HelpPrintsBannerAndUsage)
{
    REQUIRE_ROOT();
    Sandbox box;
    std::string usage;
    for (const char *line : kUsage)
        usage += std::string(line) + "\n";
    // Whatever follows -h is not looked at.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"-h"}, {"-h", "-Z"}, {"-h", "-k", "PRE"}, {"-g", "-h", "-v"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = RunUpdater(box, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex("updater, built [^\n]+\n(.|\n)*")))
            << r.out;
        size_t nl = r.out.find('\n');
        EXPECT_EQ(r.out.substr(nl + 1), usage);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(box.Exists(kProgress));
        ExpectUpdaterSyslog(box, {});
    }
}

TEST(UpdaterCli, StartLinesOfEveryRun)
{
    REQUIRE_ROOT();
    Sandbox box;
    auto r = RunUpdater(box, {"-h"});
    EXPECT_EQ(r.status, 0);
    r = RunUpdater(box, {"-Z"});
    EXPECT_EQ(r.status, 255);
    std::string log = box.ReadFile("/var/log/vexoupdate.log");
    const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)";
    EXPECT_TRUE(std::regex_match(log, std::regex(stamp + "\tStart of the update\\.\\.\\.\n" +
                                                 stamp + "\tStart of the update\\.\\.\\.\n")))
        << log;
    std::vector<std::string> lines = box.SyslogLines();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(testsupport::kUpdaterStartLine))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(testsupport::kUpdaterStartLine))) << lines[1];
    auto records = box.SyslogRecords();
    EXPECT_EQ(records[0].priority, LOG_ERR);
    EXPECT_EQ(records[0].ident, "updater");
}

TEST(UpdaterCli, RefusedOptions)
{
    REQUIRE_ROOT();
    Sandbox box;
    const std::string v31(31, 'v');
    struct Case {
        std::vector<std::string> args;
        std::string line; // the refusal's log line
    } cases[] = {
        {{"-Z"}, InvalidOption('?')},
        {{"-v"}, InvalidOption('?')},
        {{"-g", "-x", "-Q", "-h"}, InvalidOption('?')}, // in the order given
        {{"-k", "PRE"}, R"(updater\.cpp:\d+ updater: invalid option for -k \[pre/post\])"},
        {{"-k", "prepare"}, R"(updater\.cpp:\d+ updater: invalid option for -k \[pre/post\])"},
        // Arguments longer than their fields are refused, not cut.
        {{"-v", "/" + v31}, InvalidOption('v')},
        {{"-r", "/" + v31}, InvalidOption('r')},
        {{"-d", "/" + v31}, InvalidOption('d')},
        {{"-a", "/" + v31}, InvalidOption('a')},
        {{"-g", "-v", "/" + v31, "-h"}, InvalidOption('v')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        box.Remove(kProgress);
        auto r = RunUpdater(box, c.args);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(box.TryReadFile(kProgress).value_or("<none>"), kRefused);
        ExpectUpdaterSyslog(box, {c.line});
        EXPECT_THAT(r.err, ::testing::Not(HasSubstr("not available")));
    }
    // getopt's own diagnostics go to standard error.
    auto r = RunUpdater(box, {"-v"});
    EXPECT_THAT(r.err, HasSubstr("option requires an argument -- 'v'"));
    box.ClearSyslog();

    // At the limits the arguments are taken (the run goes on to its mode).
    ExpectFullUpdate(box, {{{"-v", "/" + std::string(30, 'v')}, 7, "A"}});
    {
        // No cluster on this host: the hooks have nothing to do.
        box.Remove(kProgress);
        auto hooks = RunUpdater(box, {"-k", "pre", "-k", "post"});
        EXPECT_EQ(hooks.status, 0) << hooks.err;
        EXPECT_EQ(hooks.err, "");
        EXPECT_FALSE(box.Exists(kProgress));
        ExpectUpdaterSyslog(box, {});
    }
    // -f acts at once: the later refused option is never looked at (the
    // empty directory has no loader to install).
    box.Remove(kProgress);
    auto run = RunUpdater(box, {"-f", "/tmp", "-Z"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(box.Exists(kProgress));
    ExpectUpdaterSyslog(box, {R"(updater_factory\.cpp:\d+ GRUB upgrade needed file )"
                              R"(VexoBootLoader\.efi does not exist)",
                              R"(updater_factory\.cpp:\d+ GRUB version file does not exist)"});
    box.Remove(kProgress);
    run = RunUpdater(box, {"-a", v31});
    EXPECT_EQ(run.status, 255);
    EXPECT_FALSE(box.Exists(kProgress));
    ExpectUpdaterSyslog(box, RecoverCheckFails(v31));
}

// Whatever another user placed at the progress file's name ("/tmp" is
// everyone's) is never written: its owner could rewrite the run's line
// afterwards (a failure shown as success) or hold the file's lock so that
// no line is written, and a directory there would keep every line out. It
// is removed (a directory is moved aside whole), never followed nor looked
// into, and the line goes to a file of root's own. Shown with the refused
// command line's line.
TEST(UpdaterCli, ProgressFileOfAnotherUser)
{
    REQUIRE_ROOT();
    const std::string canary = "/root/canary";
    const std::string tree = "mkdir -m 777 " + kProgress + " && echo theirs > " + kProgress +
                             "/f && ln -s " + canary + " " + kProgress + "/link && chown -hR " +
                             "65534:65534 " + kProgress;
    struct Case {
        const char *what;
        std::string plant; // shell text
        bool holdLock;     // another process holds the file's lock meanwhile
        std::string aside = ""; // what a directory moved aside holds
    } cases[] = {
        {"regular file", "printf 'R:0:        ' > " + kProgress + " && chmod 666 " + kProgress +
                             " && chown 1000:1000 " + kProgress,
         false},
        {"regular file held locked", "printf 'R:0:        ' > " + kProgress +
                                         " && chown 1000:1000 " + kProgress,
         true},
        {"FIFO", "mkfifo -m 666 " + kProgress + " && chown 1000:1000 " + kProgress, false},
        {"link", "echo keep > /tmp/target && ln -s /tmp/target " + kProgress +
                     " && chown -h 1000:1000 " + kProgress,
         false},
        {"empty directory", "mkdir -m 777 " + kProgress + " && chown 65534 " + kProgress, false,
         "<empty>"},
        {"directory with a file and a link to a file of root's", tree, false, "f link"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.WriteFile(canary, "keep\n", 0600);
        ASSERT_EQ(box.Shell(c.plant).status, 0);
        testsupport::BackgroundRuns bg(box);
        int holder = -1;
        if (c.holdLock) {
            ASSERT_EQ(box.Shell("mkfifo /tmp/hold.go").status, 0);
            holder = bg.Start({"/usr/bin/flock", kProgress, "-c",
                               ": > /tmp/hold.held; read _ < /tmp/hold.go"});
            bg.AwaitPath(holder, "/tmp/hold.held");
        }
        testsupport::RunOptions o;
        o.timeoutSeconds = 60; // a FIFO must not hold the run up
        auto r = box.Run({testsupport::kUpdaterProgram, "-Z"}, o);
        EXPECT_EQ(r.status, 255) << r.err;
        struct stat st = box.Stat(kProgress, false);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(box.ReadFile(kProgress), kRefused);
        }
        if (std::string(c.what) == "link") {
            EXPECT_EQ(box.TryReadFile("/tmp/target"), "keep\n");
        }
        EXPECT_EQ(box.ReadFile(canary), "keep\n");
        std::vector<std::string> aside;
        for (const auto &name : box.ListDir("/tmp"))
            if (name.rfind("update.progress.", 0) == 0)
                aside.push_back(name);
        if (c.aside.empty()) {
            EXPECT_THAT(aside, IsEmpty());
        } else if (aside.size() != 1) {
            ADD_FAILURE() << "moved aside: " << ::testing::PrintToString(aside);
        } else {
            EXPECT_THAT(aside[0], ::testing::MatchesRegex(
                                      R"(update\.progress\.aside\.[A-Za-z0-9]{8})"));
            const std::string dir = "/tmp/" + aside[0];
            std::string held;
            for (const auto &name : box.ListDir(dir))
                held += (held.empty() ? "" : " ") + name;
            EXPECT_EQ(held.empty() ? "<empty>" : held, c.aside);
            EXPECT_EQ(box.Stat(dir, false).st_uid, 65534u);
            if (c.aside == "f link") {
                EXPECT_EQ(box.ReadFile(dir + "/f"), "theirs\n");
                EXPECT_TRUE(S_ISLNK(box.Stat(dir + "/link", false).st_mode));
            }
        }
        if (holder >= 0) {
            EXPECT_EQ(box.Shell("echo go > /tmp/hold.go").status, 0);
            EXPECT_EQ(bg.Wait(holder).status, 0);
        }
    }
}

// A volume (or -d's directory) that is not an absolute path would name one
// place for the engine, which works in the update directory, and another
// for the children it starts from "/": it is refused like a bad option,
// wherever it stands on the command line, before anything is changed.
TEST(UpdaterCli, RelativeVolumeRefused)
{
    REQUIRE_ROOT();
    struct Case {
        bool net; // during a network install
        std::vector<std::string> args;
        std::string refused; // the argument named in the refusal
    } cases[] = {
        {false, {"-v", "volume1"}, "volume1"},
        {false, {"-r", "volume1"}, "volume1"},
        {false, {"-d", "volume1/upd@te"}, "volume1/upd@te"},
        {true, {"-d", "volume1/upd@te"}, "volume1/upd@te"},
        {true, {"-v", "./volume1"}, "./volume1"},
        {false, {"-v", ""}, ""},
        {false, {"-x", "-v", "/volume1", "-r", "../volume1"}, "../volume1"}, // the last one
        {false, {"-v", "volume1", "-v", "/volume1"}, "volume1"}, // a later one does not help
        {false, {"-g", "-r", "tmp", "-h"}, "tmp"},                // -h comes too late
        {true, {"-d", "x", "-f", "/volume1"}, "x"},               // and so does -f
    };
    for (bool net : {false, true}) {
        SandboxOptions o;
        o.installed = !net;
        Sandbox box(o);
        box.InstallTool("/usr/vexo/etc/rc.d/J30DisableNCQ.sh", "exit 0\n");
        box.Mkdir("/volume1/upd@te/packages");
        box.WriteFile("/volume1/upd@te/VERSION", "buildnumber=7400\n");
        box.WriteFile("/volume1/keep", "keep");
        const std::string mounts = box.Shell("cat /proc/mounts").out;
        const std::string tree = OwnTree(box);
        for (const auto &c : cases) {
            if (c.net != net)
                continue;
            SCOPED_TRACE(::testing::PrintToString(c.args));
            box.Remove(kProgress);
            box.Remove("/var/log/vexoupdate.log");
            auto r = RunUpdater(box, c.args);
            EXPECT_EQ(r.status, 255) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "updater: the volume must be an absolute path: " + c.refused + "\n");
            EXPECT_EQ(box.TryReadFile(kProgress).value_or("<none>"), kRefused);
            ExpectUpdaterSyslog(
                box, {R"(updater\.cpp:\d+ updater: the volume must be an absolute path: )" +
                      std::regex_replace(c.refused, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                         R"(\$&)")});
            EXPECT_EQ(testsupport::TakeUpdateLog(box),
                      std::vector<std::string>{"Start of the update..."});
            box.Remove(kProgress);
            EXPECT_EQ(box.Shell("cat /proc/mounts").out, mounts);
            EXPECT_EQ(OwnTree(box), tree);
            EXPECT_EQ(box.ReadFile("/volume1/keep"), "keep");
            EXPECT_THAT(box.ToolCalls("/usr/vexo/etc/rc.d/J30DisableNCQ.sh"), IsEmpty());
        }
    }
}

// -f and -b take the update directory from the second word of the command
// line, whatever getopt took as their argument.
TEST(UpdaterCli, FactoryAndBiosDirectory)
{
    REQUIRE_ROOT();
    Sandbox box;
    box.Mkdir("/volume1/upd@te");
    box.InstallTool("/sbin/rmmod", "exit 1\n");
    const std::string noDir =
        R"(updater\.cpp:\d+ fail to chdir, errno = 2, No such file or directory)";
    const std::string tooLong = R"(updater\.cpp:\d+ fail to chdir, errno = 36, File name too long)";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;
        std::string err;
    } cases[] = {
        {{"-g", "-f", "/volume1/upd@te"}, 3, {noDir}, ""}, // "-f" is the directory
        {{"-f", "/volume1/missing"}, 3, {noDir}, ""},
        {{"-b", "/volume1/missing"}, 3, {noDir}, ""},
        {{"-f/volume1/upd@te"}, 3, {noDir}, ""}, // no second word
        // The second word as written ("-g"), not the one getopt has moved
        // there by the time it reads -b.
        {{"/volume1/upd@te", "-g", "-b", "/volume1/upd@te"}, 3, {noDir}, ""},
        {{"-b/volume1/upd@te"}, 3, {noDir}, ""},
        // A directory longer than its field is never cut (it would name
        // another one): it cannot be entered, and no progress line is written.
        {{"-f", "/" + std::string(255, 'f')}, 3, {tooLong}, ""},
        {{"-b", "/" + std::string(255, 'b')}, 3, {tooLong}, ""},
        {{"-f", "/" + std::string(254, 'f')}, 3, {noDir}, ""}, // 255 characters: taken
        // An empty update directory: nothing to install, no image to flash.
        {{"-f", "/volume1/upd@te"},
         0,
         {R"(updater_factory\.cpp:\d+ GRUB upgrade needed file VexoBootLoader\.efi does not exist)",
          R"(updater_factory\.cpp:\d+ GRUB version file does not exist)"},
         ""},
        {{"-b", "/volume1/upd@te", "-Z"},
         0,
         {R"(updater_bios\.cpp:\d+ No image provided, skip BIOS updating\. System updating )"
          R"(sequence continue\.\.\.\n)"},
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = RunUpdater(box, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_FALSE(box.Exists(kProgress));
        ExpectUpdaterSyslog(box, c.lines);
    }
    // A file is no directory either.
    box.WriteFile("/volume1/file", "");
    auto r = RunUpdater(box, {"-f", "/volume1/file"});
    EXPECT_EQ(r.status, 3);
    ExpectUpdaterSyslog(box, {R"(updater\.cpp:\d+ fail to chdir, errno = 20, Not a directory)"});
}

TEST(UpdaterCli, ModesOnTheInstalledSystem)
{
    REQUIRE_ROOT();
    Sandbox box;
    box.InstallTool("/usr/vexo/etc/rc.d/J30DisableNCQ.sh", "exit 0\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::vector<std::string> lines;
        int status = 255;
    } cases[] = {
        {{"-d", "/volume1/upd@te"}, "",
         {R"(updater\.cpp:\d+ Bad parameters: is network install: 0)"}},
        {{"-a", "/volume1", "-d", "/x"}, "", // -d is refused before anything else
         {R"(updater\.cpp:\d+ Bad parameters: is network install: 0)"}},
        {{"-a", "/volume1", "-p"}, "", RecoverCheckFails("/volume1")},
        // No cluster on this host: the hooks end with 0 (hook_test has more).
        {{"-k", "post", "-k", "pre"}, "", {}, 0},
        {{"-k", "post"}, "", {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = RunUpdater(box, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(box.Exists(kProgress));
        ExpectUpdaterSyslog(box, c.lines);
    }
    // The pre-check comes before the hooks (the pre-check itself:
    // precheck_test); here it finds no strings beside the program.
    auto r = RunUpdater(box, {"-p", "-k", "pre"});
    EXPECT_EQ(r.status, UPDT_ERR_PRECHECK);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(box.Exists(kProgress));
    ExpectUpdaterSyslog(box,
                        {R"(updater_precheck\.cpp:\d+ Failed to get strings! .+/texts/enu/strings)"
                         R"(\[0x[0-9A-F]{4} [^ ]*:\d+\])"});
    // Anything else is a full update, of the patch beside the program: there
    // is none here (the update itself: full_update_test).
    ExpectFullUpdate(box, {{{}, 7, "A"},
                           {{"-r", "/volume1"}, 12, "A"}, // the small update's model check
                           {{"-g", "-x", "-s", "-i", "-l", "cht"}, 19, "P"}}); // no boot files
    EXPECT_THAT(box.ToolCalls("/usr/vexo/etc/rc.d/J30DisableNCQ.sh"), IsEmpty());
}

TEST(UpdaterCli, ModesDuringANetworkInstall)
{
    REQUIRE_ROOT();
    SandboxOptions o;
    o.installed = false;
    Sandbox box(o);
    // The on-disk check comes first; this sandbox has no system partition
    // to mount (the check itself: on_disk_check_test).
    const std::vector<std::string> noRoot = {
        R"(updater_shell\.cpp:\d+ mount root partition failed\. devPath=/dev/md0, path=/tmpRoot)",
        R"(updater_analyze\.cpp:\d+ fail to mount root partition at /tmpRoot)"};
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> err; // nullopt: the mount tools' own words
        int status = 255;
        std::vector<std::string> lines = {};
    } cases[] = {
        {{"-d", "/volume1/upd@te"}, std::nullopt, 5, noRoot},
        {{"-a", "/volume1", "-d", "/x"}, std::nullopt, 5, noRoot},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = RunUpdater(box, c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.err) {
            EXPECT_EQ(r.err, *c.err);
        }
        ExpectUpdaterSyslog(box, c.lines);
    }

    // The pre-check and the hooks belong to the installed system: the full
    // update runs instead.
    ExpectFullUpdate(box, {{{"-p"}, 7, "A"}, {{"-k", "pre"}, 7, "A"}, {{}, 7, "A"}});

    auto r = RunUpdater(box, {"-a", "/volume1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    ExpectUpdaterSyslog(box, RecoverCheckFails("/volume1"));

    // The installer's NCQ script runs when present; only its success is logged.
    const std::string ncq = "/usr/vexo/etc/rc.d/J30DisableNCQ.sh";
    box.InstallTool(ncq, "exit 0\n");
    r = RunUpdater(box, {"-a", "/volume1"});
    EXPECT_EQ(r.status, 255);
    auto lines = RecoverCheckFails("/volume1");
    lines.insert(lines.begin(), R"(updater\.cpp:\d+ Disable NCQ done)");
    ExpectUpdaterSyslog(box, lines);
    box.InstallTool(ncq, "exit 1\n");
    r = RunUpdater(box, {"-a", "/volume1"});
    ExpectUpdaterSyslog(box, RecoverCheckFails("/volume1"));
    EXPECT_EQ(box.ToolCalls(ncq).size(), 2u);
    // Options that end the run earlier do not get there.
    r = RunUpdater(box, {"-Z"});
    EXPECT_EQ(box.ToolCalls(ncq).size(), 2u);
}

// The process-wide state the options leave, through the entry function.
TEST(UpdaterState, OptionsSetTheState)
{
    REQUIRE_ROOT();
    struct Case {
        bool emmc;
        std::vector<std::string> args;
        std::string volume, language;
        int group;
    } cases[] = {
        {false, {}, "/volume1", "enu", 0},
        {false, {"-g"}, "/volume1", "enu", 1},
        {true, {"-g"}, "/tmp", "enu", 1},
        {true, {"-v", "/volume2", "-g"}, "/tmp", "enu", 1},
        {true, {"-g", "-v", "/volume2"}, "/volume2", "enu", 1},
        {true, {"-g", "-r", "/volume3"}, "/volume3", "enu", 1},
        {false, {"-l", ""}, "/volume1", "enu", 0},
        {false, {"-l", "abcdefghij"}, "/volume1", "abcdefg", 0},
        {false, {"-l", "cht"}, "/volume1", "cht", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        SandboxOptions o;
        o.supportEmmcBoot = c.emmc;
        Sandbox box(o);
        auto r = box.CallFunction([&] {
            std::vector<std::string> words = {"updater"};
            words.insert(words.end(), c.args.begin(), c.args.end());
            std::vector<char *> argv;
            for (auto &w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            int rc = UPDTMain(static_cast<int>(words.size()), argv.data());
            printf("%d|%s|%s|%d|%d|%d", rc, gVolume, gLanguage, gGroupUpdate, gSupportEmmcBoot,
                   gNetInstall);
            return 0;
        });
        // The full update runs: without a '/' in the program path its
        // directory is "upd@te" on the volume, which is not there.
        std::string expected = "3|" + c.volume + "|" + c.language + "|" +
                               std::to_string(c.group) + "|" + (c.emmc ? "1" : "0") + "|0";
        EXPECT_EQ(r.out, expected) << r.err;
    }

    // -p keeps the program path for the pre-check.
    Sandbox box;
    auto r = box.CallFunction([] {
        char name[] = "/usr/vexo/sbin/updater-x", p[] = "-p";
        char *argv[] = {name, p, nullptr};
        (void)UPDTMain(2, argv);
        printf("%s|%d", gSelfPath, gNetInstall);
        return 0;
    });
    EXPECT_EQ(r.out, "/usr/vexo/sbin/updater-x|0");
}
