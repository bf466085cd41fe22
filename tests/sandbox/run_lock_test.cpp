// One update at a time, on the real updater in the appliance sandbox: while
// a run holds the run lock, every mode that changes the appliance ends at
// once with 75 and changes nothing, and the modes that only read run on;
// two failing updates roll back one after the other; a killed holder's
// children that change the volume or the update directory hold the lock
// until they end, and no program that must not hold it keeps it; and
// whatever is planted at the lock's path makes the run refuse. Two updaters
// started together in real time: tests/slow/run_lock_slow_test.
#include "appliance_checks.h"
#include "background_runs.h"
#include "log_checks.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "updater.h"
#include "vexo/cksum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace testsupport;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

const std::string kLockFile = "/run/vexoupdate.lock";
const std::string kProgress = "/tmp/update.progress";
const std::string kMessage = "/tmp/update.message";
const std::string kUpdateLog = "/var/log/vexoupdate.log";
const std::string kBackup = "/volume1/vexob@ckup";
const std::string kUpdDir = kApplianceUpdateDir;
const std::string kNcq = "/usr/vexo/etc/rc.d/J30DisableNCQ.sh";
const std::string kHolderProgram = std::string(TEST_HELPERS_DIR) + "/run_lock_holder";

std::string Held(pid_t pid)
{
    return "another update is running (pid " + std::to_string(pid) + ")";
}

// Shell text for a stand-in: its first call whose arguments hold `word`
// runs the shell text `first` (e.g. part of a copy), creates
// "/tmp/<name>.held" and stops until Release(box, name); other calls go on
// at once.
std::string PauseFirst(const std::string &name, const std::string &word,
                       const std::string &first = "")
{
    return "if [ ! -e /tmp/" + name + ".held ]; then case \" $* \" in *' " + word + " '*) " +
           first + ": > /tmp/" + name + ".held; read _ < /tmp/" + name + ".go;; esac; fi\n";
}

void MakePause(Sandbox &box, const std::string &name)
{
    ASSERT_EQ(box.Shell("mkfifo /tmp/" + name + ".go").status, 0);
}

void Release(Sandbox &box, const std::string &name)
{
    RunOptions o;
    o.timeoutSeconds = 60;
    EXPECT_EQ(box.Shell("echo go > /tmp/" + name + ".go", o).status, 0);
}

std::string Mounts(Sandbox &box)
{
    return box.Shell("cat /proc/mounts").out;
}

// Waits until no process has the lock's file open (what a killed run left
// running has ended), for a minute at most.
void AwaitLockFree(Sandbox &box)
{
    const std::string open = "ls -l /proc/[0-9]*/fd 2>/dev/null | grep -q ' -> " + kLockFile + "$'";
    for (int i = 0; i < 3000; ++i) {
        if (box.Shell(open).status != 0)
            return;
        usleep(20000);
    }
    ADD_FAILURE() << "the lock's file is still open: " << box.Shell("ps -e -o pid=,args=").out;
}

// What a run may have changed, taken before it and compared after it.
struct Scene {
    std::string mounts;
    std::optional<std::string> updateLog, message;
};

Scene TakeScene(Sandbox &box)
{
    return {Mounts(box), box.TryReadFile(kUpdateLog), box.TryReadFile(kMessage)};
}

// A run refused because pid holds the lock: status 75, its one line on
// standard error (after what getopt printed) and in the system log, and
// nothing else: no progress line (the tap is running), no update-log or
// message line, no install-flag write, no mount.
void ExpectRefused(Sandbox &box, const Sandbox::Result &r, const Scene &before, pid_t pid,
                   const std::string &getoptSays = "")
{
    EXPECT_EQ(r.status, UPDT_ERR_UPDATE_RUNNING) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, getoptSays + "updater: " + Held(pid) + "\n");
    ExpectSyslog(box, {SourceLine("updater_run_lock.cpp", Held(pid))});
    EXPECT_THAT(TakeProgress(box), IsEmpty());
    EXPECT_EQ(box.TryReadFile(kUpdateLog), before.updateLog);
    EXPECT_EQ(box.TryReadFile(kMessage), before.message);
    EXPECT_EQ(TakeInstallFlagWrites(box), "");
    EXPECT_EQ(Mounts(box), before.mounts);
}

// A run of a mode that does not take the lock: it ran (its start line first
// in the system log) and did not meet the lock.
void ExpectRan(Sandbox &box, const Sandbox::Result &r, int status)
{
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("another update")));
    auto lines = box.SyslogLines();
    box.ClearSyslog();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kUpdaterStartLine))) << lines[0];
    EXPECT_THAT(lines, Not(::testing::Contains(HasSubstr("updater_run_lock.cpp"))));
}

} // namespace

// A real full update paused at the checksum of the staged archive holds the
// lock; every mode that changes the appliance is refused meanwhile, the
// others run; released, the update completes.
TEST(RunLock, ModesWhileAnUpdateRuns)
{
    REQUIRE_ROOT();
    Appliance a(kUpdaterProgram);
    a.Build();
    MakePause(a.box, "cksum");
    WrapTool(a.box, "/usr/bin/cksum", PauseFirst("cksum", "VexoUpgrade.tar"));
    StartProgressTap(a.box);
    BackgroundRuns bg(a.box);
    const int holder = bg.Start({kApplianceProgram});
    bg.AwaitPath(holder, "/tmp/cksum.held");
    const pid_t pid = bg.Pid(holder);
    Lines progress = TakeProgress(a.box);
    a.box.ClearSyslog();
    TakeInstallFlagWrites(a.box);
    ToolCallTaker tools(a.box);
    for (const char *tool : {"/sbin/insmod", "/sbin/rmmod"})
        tools.Take(tool);

    const std::string prog = kApplianceProgram;
    struct Case {
        std::vector<std::string> args;
        std::string getoptSays;
    } refused[] = {
        {{}, ""},
        {{"-r", "/volume1"}, ""},
        {{"-g"}, ""},
        {{"-x", "-s", "-i", "-v", "/volume1"}, ""},
        {{"-f", kUpdDir}, ""},
        {{"-b", kUpdDir}, ""},
        {{"-a", "/volume1", "-f", kUpdDir}, ""}, // -f acts when read
        {{"-k", "pre"}, ""},
        {{"-k", "post"}, ""},
        {{"-k", "PRE"}, ""},
        {{"-Z", "-h"}, prog + ": invalid option -- 'Z'\n"}, // the refusal comes first
        {{"-v"}, prog + ": option requires an argument -- 'v'\n"},
        {{"-v", "/" + std::string(31, 'v')}, ""},
        {{"-r", "volume1"}, ""}, // a relative volume is refused after the lock
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Scene before = TakeScene(a.box);
        auto r = a.Run(c.args);
        ExpectRefused(a.box, r, before, pid, c.getoptSays);
        for (const char *tool : {"/sbin/insmod", "/sbin/rmmod"})
            EXPECT_THAT(tools.Take(tool), IsEmpty()) << tool;
    }

    struct Running {
        std::vector<std::string> args;
        int status;
    } running[] = {
        {{"-h"}, 0},
        {{"-h", "-Z"}, 0},
        {{"-a", "/volume1"}, 255},
        {{"-a", "/volume1", "-k", "pre"}, 255},
        {{"-p"}, UPDT_ERR_PRECHECK},
        {{"-p", "-k", "post"}, UPDT_ERR_PRECHECK},
        {{"-d", kUpdDir}, 255},
        {{"-d", "/x", "-k", "pre"}, 255},
    };
    for (const auto &c : running) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = a.Run(c.args);
        ExpectRan(a.box, r, c.status);
    }
    EXPECT_THAT(TakeProgress(a.box), IsEmpty());

    Release(a.box, "cksum");
    auto done = bg.Wait(holder);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
    Lines rest = TakeProgress(a.box);
    progress.insert(progress.end(), rest.begin(), rest.end());
    EXPECT_EQ(WithoutShares(progress),
              Concat({kFlashProgress, {"C:0", "C:70", "C:100", "R:0", "R:0"}}));
    ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
    ExpectBootPartVerifies(a.box);
    EXPECT_FALSE(a.box.Exists(kBackup));
    EXPECT_FALSE(a.box.Exists(kMessage));

    // The lock's file stays, root's alone; the next run takes it.
    struct stat st = a.box.Stat(kLockFile, false);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(a.Run({"-k", "post"}).status, 0);
}

// During a network install the on-disk check and the full update (also
// asked as -p or -k, which run it there) take the lock; the recover-patch
// check does not. The lock is held by a small program of the tests here.
TEST(RunLock, NetworkInstallModes)
{
    REQUIRE_ROOT();
    SandboxOptions o;
    o.installed = false;
    Sandbox box(o);
    box.InstallTool(kNcq, "exit 0\n");
    StartProgressTap(box);
    BackgroundRuns bg(box);
    const int holder = bg.Start({kHolderProgram, "/tmp/holder.held"});
    bg.AwaitPath(holder, "/tmp/holder.held");
    const pid_t pid = bg.Pid(holder);

    for (const auto &args : std::vector<std::vector<std::string>>{
             {"-d", "/volume1/upd@te"}, {}, {"-p"}, {"-k", "pre"}, {"-k", "post", "-x"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Scene before = TakeScene(box);
        auto r = RunUpdater(box, args);
        ExpectRefused(box, r, before, pid);
        EXPECT_THAT(box.ToolCalls(kNcq), IsEmpty()) << "the NCQ script ran";
    }
    auto r = RunUpdater(box, {"-a", "/volume1"});
    ExpectRan(box, r, 255);
    EXPECT_EQ(box.ToolCalls(kNcq).size(), 1u);

    // Once the holder is gone the on-disk check runs (this sandbox has no
    // system partition to mount).
    ASSERT_EQ(box.Shell("kill " + std::to_string(pid)).status, 0);
    EXPECT_EQ(bg.Wait(holder).status, 128 + SIGTERM);
    r = RunUpdater(box, {"-d", "/volume1/upd@te"});
    ExpectRan(box, r, UPDT_ERR_MOUNT_ROOT);
}

// Two full updates that both fail at the archive ("/usr/bin/xz" exits 1):
// the second started while the first runs is refused; started after the
// first has ended it fails and rolls back in its turn. Either way the boot
// partition holds the old boot files, verified by its own list.
TEST(RunLock, ArchiveFailuresOneAtATime)
{
    REQUIRE_ROOT();
    for (bool whileFirstRuns : {true, false}) {
        SCOPED_TRACE(whileFirstRuns ? "second started while the first runs"
                                    : "second started after the first ended");
        Appliance a(kUpdaterProgram);
        a.Build();
        MakePause(a.box, "xz");
        a.box.InstallTool("/usr/bin/xz",
                          (whileFirstRuns ? PauseFirst("xz", "-cd") : std::string()) + "exit 1\n");
        BackgroundRuns bg(a.box);
        Sandbox::Result first, second;
        if (whileFirstRuns) {
            const int run = bg.Start({kApplianceProgram, "-x"});
            bg.AwaitPath(run, "/tmp/xz.held");
            second = a.Run({"-x"});
            EXPECT_EQ(second.err, "updater: " + Held(bg.Pid(run)) + "\n");
            Release(a.box, "xz");
            first = bg.Wait(run);
        } else {
            first = a.Run({"-x"});
            second = a.Run({"-x"});
        }
        EXPECT_EQ(first.status, UPDT_ERR_UPGRADE_ARCHIVE) << first.err;
        EXPECT_EQ(second.status, whileFirstRuns ? UPDT_ERR_UPDATE_RUNNING : UPDT_ERR_UPGRADE_ARCHIVE)
            << second.err;
        ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
        ExpectBootPartVerifies(a.box);
        EXPECT_FALSE(a.box.Exists(kBackup));
        Lines log = UpdateLog(a.box);
        const int runs = whileFirstRuns ? 1 : 2;
        EXPECT_EQ(Count(log, "Start of the update..."), runs) << ::testing::PrintToString(log);
        EXPECT_EQ(Count(log, Failed(UPDT_ERR_UPGRADE_ARCHIVE)), runs);
        ExpectReleased(a.box);
    }
}

// A killed run whose children change the volume or the update directory:
// the children hold the lock until they end, so the run started at once
// ends with 75 (naming no pid: the killed holder is gone) and never judges
// what they write; once they have ended, the next run completes. A whole
// copy of the system archive is there at every point. Each child is paused
// by a stand-in (after it wrote part of its target, where it copies), the
// updater killed with SIGKILL meanwhile:
// - the decompression child (a fork of the updater) with its xz;
// - the checksum tool of the staged archive;
// - the move of the archive onto the volume, the update directory on
//   another file system with room on the volume only to move it;
// - the copy back of the moved archive at the start of a run that follows
//   a run killed after the move (the same layout).
TEST(RunLock, KilledRunsChildrenKeepTheLock)
{
    REQUIRE_ROOT();
    const std::string otherDir = "/volume2/upd@te";
    const std::string tarGz = "/volume1/VexoUpgrade.tar.gz";
    const std::string moving = otherDir + "/.hda1.tgz.moving";
    const std::string copyUnderWay = "head -c 4096 -- \"$3\" > \"$4\"\n";
    struct Case {
        std::string name, tool, word, partial;
        bool otherFileSystem;    // update directory on /volume2, room only to move
        std::string killedFirst; // "": none; else a run killed first at this cksum word
        std::vector<std::string> args;
    } cases[] = {
        {"xz", "/usr/bin/xz", "-cd", "", false, "", {"-x"}},
        {"cksum", "/usr/bin/cksum", "VexoUpgrade.tar", "", false, "", {"-x"}},
        {"mv", "/bin/mv", tarGz, copyUnderWay, true, "", {}},
        {"cp", "/bin/cp", moving, copyUnderWay, true, "VexoUpgrade.tar.gz", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        PatchOptions p = FullPatch();
        if (c.otherFileSystem) {
            VolumeOptions v;
            v.path = "/volume2";
            v.bytes = 32 << 20;
            o.extraVolumes = {v};
            p.dir = otherDir;
        }
        Appliance a(kUpdaterProgram, o);
        a.Build(p);
        if (c.otherFileSystem)
            a.box.SetFreeBytes("/volume1", 8 << 20);
        const std::string hda1 = a.patch.files.at("hda1.tgz");
        auto wholeArchive = [&](const char *when) {
            bool whole = a.box.TryReadFile(a.patch.dir + "/hda1.tgz") == hda1 ||
                         a.box.TryReadFile(tarGz) == hda1;
            EXPECT_TRUE(whole) << "no whole copy of hda1.tgz " << when;
        };
        BackgroundRuns bg(a.box);
        auto killAt = [&](const std::string &name) {
            const int run = bg.Start(Concat({{a.program}, c.args}));
            bg.AwaitPath(run, "/tmp/" + name + ".held");
            ASSERT_EQ(a.box.Shell("kill -KILL " + std::to_string(bg.Pid(run))).status, 0);
            EXPECT_EQ(bg.Wait(run).status, 128 + SIGKILL);
        };
        if (!c.killedFirst.empty()) {
            MakePause(a.box, "first");
            WrapTool(a.box, "/usr/bin/cksum", PauseFirst("first", c.killedFirst));
            killAt("first");
            Release(a.box, "first");
            AwaitLockFree(a.box);
            wholeArchive("after the first kill");
        }
        MakePause(a.box, c.name);
        WrapTool(a.box, c.tool, PauseFirst(c.name, c.word, c.partial));
        killAt(c.name);
        std::string ps = a.box.Shell("ps -e -o args=").out;
        EXPECT_THAT(ps, HasSubstr(c.tool)) << ps;

        a.box.ClearSyslog();
        Scene before = TakeScene(a.box);
        const auto progressBefore = a.box.TryReadFile(kProgress);
        auto r = a.Run(c.args);
        EXPECT_EQ(r.status, UPDT_ERR_UPDATE_RUNNING) << r.err;
        EXPECT_EQ(r.err, "updater: another update is running\n");
        ExpectSyslog(a.box, {SourceLine("updater_run_lock.cpp", "another update is running")});
        EXPECT_EQ(a.box.TryReadFile(kUpdateLog), before.updateLog);
        EXPECT_EQ(a.box.TryReadFile(kMessage), before.message);
        EXPECT_EQ(a.box.TryReadFile(kProgress), progressBefore);
        EXPECT_EQ(Mounts(a.box), before.mounts);
        EXPECT_EQ(TakeInstallFlagWrites(a.box), "");
        wholeArchive("while the child works");

        Release(a.box, c.name);
        AwaitLockFree(a.box);
        wholeArchive("once the child has ended");
        r = a.Run(c.args);
        EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(RoadLog(a.box));
        ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
        ExpectBootPartVerifies(a.box);
        EXPECT_FALSE(a.box.Exists(kBackup));
        // The staged archive, named by the volume's list, which verifies.
        const std::string staged = c.otherFileSystem ? tarGz : "/volume1/VexoUpgrade.tar";
        const std::string other = c.otherFileSystem ? "/volume1/VexoUpgrade.tar" : tarGz;
        EXPECT_TRUE(a.box.TryReadFile(staged) ==
                    (c.otherFileSystem ? hda1 : PatchContent("hda1", 48 << 10)))
            << staged;
        EXPECT_FALSE(a.box.Exists(other));
        EXPECT_FALSE(a.box.Exists(moving));
        std::string list = a.box.TryReadFile("/volume1/checksum.vexo").value_or("");
        const std::string base = staged.substr(staged.rfind('/') + 1);
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
        EXPECT_THAT(list, HasSubstr(" " + base + " ")) << list;
        EXPECT_EQ(a.box.RunFunction([] { return VEXOCksumVerify("/volume1") == 0 ? 0 : 1; }), 0);
        ExpectReleased(a.box);
    }
}

// What must never hold the lock: a program that the patch's tool, its
// boot-loader script, the cluster's preparation tool (in the full update
// and as a pre-hook) leaves running in the background does not keep a
// later run out; nor does a hook whose updater was killed while it runs.
TEST(RunLock, BackgroundProgramsDoNotKeepTheLock)
{
    REQUIRE_ROOT();
    // Lives on until /tmp/daemon.go is written, its standard streams on
    // /dev/null.
    const std::string daemon =
        "( : > /tmp/daemon.started; read _ < /tmp/daemon.go; : > /tmp/daemon.ended ) "
        "</dev/null >/dev/null 2>&1 &\n";
    const std::string prepareTool = "/usr/vexo/bin/vexocccupgradeprepare";
    struct Case {
        std::string name;
        std::function<void(PatchOptions &)> patch;
        std::function<void(Appliance &)> setup;
        std::vector<std::string> args;
        bool killWhileItRuns; // the updater is killed while the tool runs
    } cases[] = {
        {"patch tool",
         [&](PatchOptions &p) { p.extraFiles = {{"updater_manutil", "#!/bin/sh\n" + daemon}}; },
         [](Appliance &a) { a.box.Shell("chmod 755 " + a.patch.dir + "/updater_manutil"); }, {},
         false},
        {"boot-loader script",
         [&](PatchOptions &p) { p.extraFiles = {{"uboot_do_upd.sh", daemon + "exit 0\n"}}; }, {},
         {}, false},
        {"cluster tool",
         {},
         [&](Appliance &a) {
             EnableCluster(a.box, 0);
             a.box.InstallTool(prepareTool, daemon + "exit 0\n");
         },
         {}, false},
        {"pre-hook", {},
         [&](Appliance &a) {
             EnableCluster(a.box, 0);
             a.box.InstallTool(prepareTool, daemon + "exit 0\n");
         },
         {"-k", "pre"}, false},
        {"pre-hook killed", {},
         [&](Appliance &a) {
             EnableCluster(a.box, 0);
             a.box.InstallTool(prepareTool, ": > /tmp/daemon.started\nread _ < /tmp/daemon.go\n");
         },
         {"-k", "pre"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.BuildCase(c.patch, c.setup);
        ASSERT_EQ(a.box.Shell("mkfifo /tmp/daemon.go").status, 0);
        if (c.killWhileItRuns) {
            BackgroundRuns bg(a.box);
            const int run = bg.Start(Concat({{a.program}, c.args}));
            bg.AwaitPath(run, "/tmp/daemon.started");
            ASSERT_EQ(a.box.Shell("kill -KILL " + std::to_string(bg.Pid(run))).status, 0);
            EXPECT_EQ(bg.Wait(run).status, 128 + SIGKILL);
            // The hook's own process, a fork of the updater, runs on.
            std::string ps = a.box.Shell("ps -e -o args=").out;
            EXPECT_THAT(ps, HasSubstr(a.program)) << ps;
        } else {
            auto r = a.Run(c.args);
            EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(RoadLog(a.box));
            ASSERT_TRUE(a.box.Exists("/tmp/daemon.started"));
        }
        auto later = a.Run({"-k", "post"});
        EXPECT_EQ(later.status, 0) << later.err;
        EXPECT_THAT(later.err, Not(HasSubstr("another update")));
        EXPECT_FALSE(a.box.Exists("/tmp/daemon.ended")) << "the background program has ended";
        Release(a.box, "daemon");
    }
}

// Anything but a regular file at the lock's path: the run cannot make sure
// it is the only one, so it refuses like a run that found the lock held,
// and what a link leads to is left alone. The modes that do not take the
// lock still run.
TEST(RunLock, PlantedAtTheLockPath)
{
    REQUIRE_ROOT();
    struct Case {
        const char *what;
        std::string plant; // shell text
        std::string error;
    } cases[] = {
        {"link to a file", "echo keep > /tmp/target && chmod 644 /tmp/target && ln -s /tmp/target " +
                               kLockFile,
         "Too many levels of symbolic links"},
        {"dangling link", "ln -s /tmp/absent " + kLockFile, "Too many levels of symbolic links"},
        {"FIFO", "mkfifo " + kLockFile, "File exists"},
        {"directory", "mkdir " + kLockFile, "Is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        ASSERT_EQ(box.Shell(c.plant).status, 0);
        struct stat planted = box.Stat(kLockFile, false);
        const std::string line = "fail to take the update lock " + kLockFile + " [" + c.error + "]";
        for (const auto &args : std::vector<std::vector<std::string>>{{}, {"-k", "post"}}) {
            SCOPED_TRACE(::testing::PrintToString(args));
            RunOptions o;
            o.timeoutSeconds = 60; // a FIFO must not hold the run up
            std::vector<std::string> argv = {kUpdaterProgram};
            argv.insert(argv.end(), args.begin(), args.end());
            auto r = box.Run(argv, o);
            EXPECT_EQ(r.status, UPDT_ERR_UPDATE_RUNNING) << r.err;
            EXPECT_EQ(r.err, "updater: " + line + "\n");
            ExpectSyslog(box, {SourceLine("updater_run_lock.cpp", line)});
            EXPECT_FALSE(box.Exists(kProgress));
            EXPECT_FALSE(box.Exists(kUpdateLog));
            EXPECT_EQ(TakeInstallFlagWrites(box), "");
        }
        struct stat after = box.Stat(kLockFile, false);
        EXPECT_EQ(after.st_mode, planted.st_mode);
        EXPECT_EQ(after.st_ino, planted.st_ino);
        EXPECT_EQ(box.TryReadFile("/tmp/target"),
                  std::string(c.what) == "link to a file" ? std::optional<std::string>("keep\n")
                                                          : std::nullopt);
        if (std::string(c.what) == "link to a file") {
            EXPECT_EQ(box.Stat("/tmp/target").st_mode & 07777, 0644u);
        }
        EXPECT_FALSE(box.Exists("/tmp/absent"));

        auto r = RunUpdater(box, {"-h"});
        ExpectRan(box, r, 0);
    }
}

// The entry function gives the lock up when it returns: called in a
// process, it leaves no descriptor open, and another process takes the lock
// at once afterwards.
TEST(RunLock, EntryFunctionGivesTheLockUp)
{
    REQUIRE_ROOT();
    Sandbox box;
    ExpectCleanRunInside(box, [] {
        for (int i = 0; i < 2; ++i) {
            char name[] = "updater", k[] = "-k", post[] = "post";
            char *argv[] = {name, k, post, nullptr};
            EXPECT_EQ(UPDTMain(3, argv), 0);
            pid_t child = fork();
            if (child == 0) {
                int fd = open("/run/vexoupdate.lock", O_RDWR | O_CLOEXEC);
                struct flock fl;
                memset(&fl, 0, sizeof fl);
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
            }
            EXPECT_EQ(WaitExitStatus(child), 0) << "the lock is still held";
        }
    });
}

// The on-disk check of a network install mounts the system partition on
// "/tmpRoot" and unmounts it again: a killed run's mount or unmount that
// still works holds the lock, so the run started at once ends with 75
// instead of judging "/tmpRoot" while the orphan changes what is mounted
// there; once it has ended, the next run checks the disk and leaves
// "/tmpRoot" unmounted.
TEST(RunLock, KilledRunsMountChildrenKeepTheLock)
{
    REQUIRE_ROOT();
    const std::string patchDir = "/volume1/upd@te";
    struct Case {
        std::string name, tool;
    } cases[] = {
        {"mount", "/bin/mount"},
        {"umount", "/bin/umount"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        o.installed = false;
        Sandbox box(o);
        SandboxOptions disk;
        disk.version["buildnumber"] = "7300";
        box.AddBlockDevice(BlockDeviceOptions{"md0", 32ull << 20, "ext4", Sandbox::SystemFiles(disk)});
        box.Mkdir(patchDir);
        box.WriteFile(patchDir + "/VERSION",
                      "unique=\"qrx_x86_64_vx2000\"\nmajorversion=\"6\"\nminorversion=\"2\"\n"
                      "buildphase=\"1\"\nproductversion=\"6.2.2\"\nbuildnumber=\"7400\"\n"
                      "extractsize=\"1024\"\npackageextractsize=\"1024\"\n"
                      "indexdbextractsize=\"10\"\nvexohdpackimgextractsize=\"10\"\n");
        MakePause(box, c.name);
        WrapTool(box, c.tool, PauseFirst(c.name, "/tmpRoot"));
        BackgroundRuns bg(box);
        const int run = bg.Start({kUpdaterProgram, "-d", patchDir});
        bg.AwaitPath(run, "/tmp/" + c.name + ".held");
        ASSERT_EQ(box.Shell("kill -KILL " + std::to_string(bg.Pid(run))).status, 0);
        EXPECT_EQ(bg.Wait(run).status, 128 + SIGKILL);

        auto r = RunUpdater(box, {"-d", patchDir});
        EXPECT_EQ(r.status, UPDT_ERR_UPDATE_RUNNING) << r.err;
        EXPECT_EQ(r.err, "updater: another update is running\n");

        Release(box, c.name);
        AwaitLockFree(box);
        r = RunUpdater(box, {"-d", patchDir});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(Mounts(box), Not(HasSubstr(" /tmpRoot ")));
    }
}
