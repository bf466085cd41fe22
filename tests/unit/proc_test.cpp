/*
 * Tests the library's process helpers: starting a program with start flags, the plain fork
 * helpers, the retried fgets and write, the pid-file reader and the liveness check. Most start
 * tests run a report helper that writes what it saw (descriptors, environment, working directory,
 * session, nice value, ids, arguments) to a file. Report loads that file, and the test compares
 * each entry with what the flags should produce. The interrupted-I/O tests share global state with
 * a SIGALRM handler, so StartTicks must run before the call under test and StopTicks before its
 * results are checked. Tests marked REQUIRE_ROOT need root.
 */
#include "child_checks.h"
#include "core/internal/raii.h"
#include "testsupport.h"
#include "vlibc/error.h"
#include "vlibc/lock_table.h"
#include "vlibc/proc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using childchecks::CountChild;
using childchecks::kReportHelper;
using childchecks::Report;
using childchecks::RunWithProcessLimit;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Adds nothing to ChildHygiene; it only gives the plain tests their fixture name.
class Proc : public childchecks::ChildHygiene {};

// Gives an empty string when getcwd fails, for example when the path does not fit the 4096-byte
// buffer.
std::string Cwd()
{
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
}

// stat follows symbolic links, so a dangling link counts as missing.
bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Every start flag, alone and in the words the system uses, checked from
// what the child program reports. The expectations follow from the bits.
TEST_F(Proc, StartFlagsShowInTheProgram)
{
    TempDir dir;
    const std::string report = dir / "report";

    // What a child gets from this caller unless a flag says otherwise: the
    // working directory, an extra variable, standard input on a file, an
    // inheritable descriptor of its own, a lock file held by this thread
    // and, as root, a nice value of 5.
    const std::string oldCwd = Cwd();
    // The directory is left on purpose so that the child's expected working directory differs from
    // "/" in the chdir-root row.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    vx::ScopeExit backToCwd([&] { EXPECT_EQ(chdir(oldCwd.c_str()), 0); });
    // Read back after chdir so that the expected value is the path getcwd reports, which is also
    // what the child sees.
    const std::string cwd = Cwd();

    ASSERT_EQ(setenv("VX_MARK", "here", 1), 0);
    vx::ScopeExit dropMark([] { unsetenv("VX_MARK"); });
    // PATH is kept because one row unsets it around the call, and the clean-environment rows
    // expect exactly this value.
    const char *pathEnv = getenv("PATH");
    ASSERT_NE(pathEnv, nullptr);
    const std::string path = pathEnv;

    WriteFile(dir / "stdin", "");
    // The saved copy is at 3 or above and close-on-exec, so it cannot land on a standard slot and
    // no child inherits it.
    int savedStdin = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(savedStdin, 0);
    {
        vx::UniqueFd in(open((dir / "stdin").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(in);
        // dup2 leaves the new descriptor 0 inheritable while `in` is closed at the end of the
        // block, so children get standard input on the empty file.
        ASSERT_EQ(dup2(in.get(), 0), 0);
    }
    vx::ScopeExit restoreStdin([&] {
        dup2(savedStdin, 0);
        close(savedStdin);
    });

    // No O_CLOEXEC, so every child keeps this descriptor number unless PROC_FORK_CLOSE_FDS is set.
    vx::UniqueFd inherited(open("/dev/zero", O_RDONLY)); // inheritable on purpose
    ASSERT_TRUE(inherited);

    LOCK_TABLE *locks = VLIBCFileLockTableGet();
    ASSERT_NE(locks, nullptr);
    // Slot 0 of the lock-file table is filled by hand, and the stream is left inheritable so that
    // only the library can be what closes it in the child.
    locks[0].fp = fopen((dir / "lock").c_str(), "w"); // inheritable on purpose
    ASSERT_NE(locks[0].fp, nullptr);
    const int lockFd = fileno(locks[0].fp);
    vx::ScopeExit releaseLock([&] {
        fclose(locks[0].fp);
        locks[0].fp = nullptr;
    });

    // Only root sets 5: restoreNice later lowers the value again, and lowering a nice value needs
    // privilege. Otherwise the child is expected to keep the unchanged value.
    const int oldNice = getpriority(PRIO_PROCESS, 0);
    int nice = oldNice;
    if (testsupport::IsRoot()) {
        ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
        nice = 5;
    }
    vx::ScopeExit restoreNice([&] { setpriority(PRIO_PROCESS, 0, oldNice); });

    // The caller's standard targets, for the rows where the child inherits them; descriptor 0 must
    // already point at the stdin file.
    const std::string my[3] = {childchecks::FdTarget(0), childchecks::FdTarget(1),
                               childchecks::FdTarget(2)};
    ASSERT_EQ(my[0], dir / "stdin");
    const pid_t mySid = getsid(0);

    struct Row {
        const char *name;
        int flags;
        bool viaExec = false;  // VLIBCProcExec instead of VLIBCProcExecl
        bool noPath = false;   // PATH unset in the caller
    } rows[] = {
        {"no flags", 0},
        {"null stdio", PROC_FORK_NULL_STDIO},
        {"close locks", PROC_FORK_CLOSE_LOCKS},
        {"close fds", PROC_FORK_CLOSE_FDS},
        {"clean env", PROC_FORK_CLEAN_ENV},
        {"clean env without PATH", PROC_FORK_CLEAN_ENV, false, true},
        {"chdir root", PROC_FORK_CHDIR_ROOT},
        {"setsid", PROC_FORK_SETSID},
        {"reset priority", PROC_FORK_RESET_PRIORITY},
        {"the copy word 0xAB", 0xAB},
        {"the exec word 0xBB", 0xBB},
        {"VLIBCProcExec", 0xBB, true},
    };
    // The report is deleted before each row so that a file left by the previous row cannot satisfy
    // this one.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        unlink(report.c_str());
        // PATH is unset only across the call and put back before the ASSERT below, which could
        // otherwise return with PATH gone.
        if (row.noPath)
            unsetenv("PATH");
        // VLIBCProcExec takes no flags, so its row gives 0xBB only for the expectations: the test
        // expects it to act like that flag word.
        int rc = row.viaExec
                     ? VLIBCProcExec(kReportHelper.c_str(), report.c_str(), nullptr, nullptr, nullptr)
                     : VLIBCProcExecl(kReportHelper.c_str(), row.flags, report.c_str(), nullptr);
        if (row.noPath)
            setenv("PATH", path.c_str(), 1);
        ASSERT_EQ(rc, 0);
        Report r;
        ASSERT_TRUE(r.Load(report));
        // Each check below is chosen by a bit of the row's flags. For example, 0xAB and 0xBB turn
        // on whichever of the single flags their bits include.
        const int f = row.flags;

        for (int fd = 0; fd < 3; ++fd)
            EXPECT_EQ(r.Get("fd" + std::to_string(fd)),
                      (f & PROC_FORK_NULL_STDIO) ? "/dev/null" : my[fd])
                << "descriptor " << fd;

        // The lock file is closed in every child: by the flag, and before
        // that by the fork handler of the lock-file table.
        EXPECT_EQ(r.Fds().count(lockFd), 0u);
        // With close-fds only the three standard descriptors may remain; otherwise the inheritable
        // /dev/zero descriptor must be there under its own number.
        if (f & PROC_FORK_CLOSE_FDS)
            EXPECT_EQ(r.Fds(), (std::set<int>{0, 1, 2}));
        else
            EXPECT_EQ(r.Fds().count(inherited.get()), 1u);

        std::vector<std::string> env = r.All("env");
        // A clean environment keeps only PATH, taken from the caller; with PATH unset in the
        // caller the child gets no variables at all.
        if (f & PROC_FORK_CLEAN_ENV) {
            if (row.noPath)
                EXPECT_TRUE(env.empty());
            else
                EXPECT_EQ(env, std::vector<std::string>{"PATH=" + path});
        } else {
            EXPECT_NE(std::find(env.begin(), env.end(), "VX_MARK=here"), env.end());
        }

        EXPECT_EQ(r.Get("cwd"), (f & PROC_FORK_CHDIR_ROOT) ? "/" : cwd);
        // After setsid the child leads its own session (sid equals its pid); otherwise it stays in
        // this process's session.
        if (f & PROC_FORK_SETSID)
            EXPECT_EQ(r.Num("sid"), r.Num("pid"));
        else
            EXPECT_EQ(r.Num("sid"), mySid);
        EXPECT_EQ(r.Num("nice"), (f & PROC_FORK_RESET_PRIORITY) ? 0 : nice);
        // Even with the flags the program is a direct child, so its parent is this process.
        EXPECT_EQ(r.Num("ppid"), getpid());
    }
}

// A caller whose standard descriptors are closed still gives the program
// "/dev/null" on all three: the library's own descriptors are
// close-on-exec, and one that lands on 0 must be made inheritable.
TEST_F(Proc, NullStdioWhenTheCallerHasNoStandardDescriptors)
{
    TempDir dir;
    const std::string report = dir / "report";
    // The start runs with descriptors 0 to 2 closed, so the library's own open of /dev/null is the
    // first to land on 0.
    int rc = childchecks::RunWithoutStandardDescriptors([&] {
        return VLIBCProcExecl(kReportHelper.c_str(), PROC_FORK_NULL_STDIO, report.c_str(),
                              nullptr);
    });
    ASSERT_EQ(rc, 0);
    Report r;
    ASSERT_TRUE(r.Load(report));
    EXPECT_EQ(r.Get("fd0"), "/dev/null");
    EXPECT_EQ(r.Get("fd1"), "/dev/null");
    EXPECT_EQ(r.Get("fd2"), "/dev/null");
}

// VLIBCProcExec passes the report path plus three argument slots, and the arguments end at the
// first null. For example, "second slot empty" yields no arguments even though "b" and "c" follow.
TEST_F(Proc, ExecArgumentsEndAtTheFirstEmptySlot)
{
    TempDir dir;
    const std::string report = dir / "report";
    struct {
        const char *name;
        const char *a2, *a3, *a4;
        std::vector<std::string> args;
    } cases[] = {
        {"all slots", "a", "b", "c", {"a", "b", "c"}},
        {"second slot empty", nullptr, "b", "c", {}},
        {"fourth slot empty", "a", "b", nullptr, {"a", "b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(report.c_str());
        ASSERT_EQ(VLIBCProcExec(kReportHelper.c_str(), report.c_str(), c.a2, c.a3, c.a4), 0);
        Report r;
        ASSERT_TRUE(r.Load(report));
        EXPECT_EQ(r.All("arg"), c.args);
    }
}

// The result is the program's exit status. A program that cannot be run gives 255, the status of
// the child when exec fails. Death by a signal gives -1 with ERR_EXEC_FAILED, and a null path
// gives -1 with ERR_BAD_PARAMETER.
TEST_F(Proc, ExecResults)
{
    TempDir dir;
    WriteFile(dir / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
    const std::string missing = dir / "missing";
    const std::string plain = dir / "not-executable";
    struct {
        const char *name;
        const char *path, *a1, *a2;
        int result;
        int code; // recorded error, when the result is -1
    } cases[] = {
        {"exit 0 with four empty slots", "/bin/true", nullptr, nullptr, 0, 0},
        {"exit 3", "/bin/sh", "-c", "exit 3", 3, 0},
        {"exit 255", "/bin/sh", "-c", "exit 255", 255, 0},
        {"program missing", missing.c_str(), nullptr, nullptr, 255, 0},
        {"program not executable", plain.c_str(), nullptr, nullptr, 255, 0},
        {"killed by a signal", "/bin/sh", "-c", "kill -KILL $$", -1, ERR_EXEC_FAILED},
        {"no path", nullptr, nullptr, nullptr, -1, ERR_BAD_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The error is cleared first, so the code checked below comes from this call alone. A code
        // of 0 means that nothing was recorded.
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        EXPECT_EQ(VLIBCProcExec(c.path, c.a1, c.a2, nullptr, nullptr), c.result);
        EXPECT_EQ(VLIBCErrorCodeGet(), c.code);
    }
}

// How the caller's SIGCHLD action changes the result, and that the action
// is the same after the call (or the one installed meanwhile).
void SwitchToCounting(int)
{
    // Runs as the caller's SIGCHLD handler when the child ends. It installs CountChild with zero
    // flags, which drops SA_NOCLDWAIT, so the last row checks that this newer action survives the
    // call.
    struct sigaction act {};
    act.sa_handler = CountChild;
    sigaction(SIGCHLD, &act, nullptr);
}

// The exit status 3 must come back under every SIGCHLD setting except SIG_IGN, where the child is
// reaped by the system and the answer is 0.
TEST_F(Proc, SigchldDispositions)
{
    struct {
        const char *name;
        void (*handler)(int);
        int flags;
        int result;
        void (*handlerAfter)(int);
    } cases[] = {
        {"default", SIG_DFL, 0, 3, SIG_DFL},
        {"handler without restart", CountChild, 0, 3, CountChild},
        // The system reaps the child itself: documented answer 0.
        {"ignored", SIG_IGN, 0, 0, SIG_IGN},
        {"no-wait flag", SIG_DFL, SA_NOCLDWAIT, 3, SIG_DFL},
        {"handler replaced while the child ran", SwitchToCounting, SA_NOCLDWAIT, 3, CountChild},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        childchecks::SigchldAction chld;
        ASSERT_EQ(chld.Set(c.handler, c.flags), 0);

        EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr), c.result);

        struct sigaction after {};
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, c.handlerAfter);
        // Only SA_NOCLDWAIT is compared, so other flag bits the system may report do not matter.
        EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, c.flags & SA_NOCLDWAIT);
    }
}

TEST_F(Proc, DetachedStartReturnsWhileTheProgramRuns)
{
    TempDir dir;
    const std::string report = dir / "report";
    const std::string gate = dir / "gate";
    // The program is orphaned on purpose: collect it here, not in init.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    vx::ScopeExit noReaper([] { prctl(PR_SET_CHILD_SUBREAPER, 0); });

    ASSERT_EQ(VLIBCProcExecl(kReportHelper.c_str(), PROC_FORK_DETACH | PROC_FORK_SETSID,
                             report.c_str(), "--wait-for", gate.c_str(), nullptr),
              0);
    // The helper waits for the gate file, so a report existing now would mean the call waited for
    // the program.
    EXPECT_FALSE(Exists(report)) << "the program should still be waiting";

    WriteFile(gate, "");
    int status = 0;
    // Waits for any child: the program, reparented here, is expected to be the one that ends, and
    // its report must name the same pid.
    pid_t pid = waitpid(-1, &status, 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Report r;
    ASSERT_TRUE(r.Load(report));
    EXPECT_EQ(r.Num("pid"), pid);
    // A sid equal to the pid shows that PROC_FORK_SETSID took effect in the detached program.
    EXPECT_EQ(r.Num("sid"), pid);
}

TEST_F(Proc, ResetCredentialsRunsAsTheProgramOwner)
{
    REQUIRE_ROOT();
    const passwd *pw = getpwnam("nobody");
    if (!pw)
        GTEST_SKIP() << "no user nobody";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const uid_t unknown = 54321;
    // The uid must be missing from the password database for the 255 case below.
    ASSERT_EQ(getpwuid(unknown), nullptr);

    // Each helper is made with the given owner ids and carries its own program and report paths.
    childchecks::OwnedHelper byNobody, byUnknown;
    ASSERT_TRUE(byNobody.Make(uid, gid));
    ASSERT_TRUE(byUnknown.Make(unknown, unknown));

    EXPECT_EQ(VLIBCProcExecl(byNobody.program.c_str(), PROC_EXEC_RESET_CRED,
                             byNobody.report.c_str(), nullptr),
              0);
    Report r;
    ASSERT_TRUE(r.Load(byNobody.report));
    // With PROC_EXEC_RESET_CRED the real, effective and saved user ids and the effective group id
    // must all be the program owner's.
    EXPECT_EQ(r.Num("uid"), uid);
    EXPECT_EQ(r.Num("euid"), uid);
    EXPECT_EQ(r.Num("suid"), uid);
    EXPECT_EQ(r.Num("egid"), gid);

    // Without the flag the program runs as the caller.
    unlink(byNobody.report.c_str());
    EXPECT_EQ(VLIBCProcExecl(byNobody.program.c_str(), 0, byNobody.report.c_str(), nullptr), 0);
    Report asCaller;
    ASSERT_TRUE(asCaller.Load(byNobody.report));
    EXPECT_EQ(asCaller.Num("euid"), 0);

    // An owner the password database does not know: the child ends with 255
    // before the program runs.
    EXPECT_EQ(VLIBCProcExecl(byUnknown.program.c_str(), PROC_EXEC_RESET_CRED,
                             byUnknown.report.c_str(), nullptr),
              255);
    // No report shows that the child stopped before exec.
    EXPECT_FALSE(Exists(byUnknown.report));
}

TEST_F(Proc, ForkFailures)
{
    REQUIRE_ROOT();
    // Each step returns its own code, so a nonzero rc names the first expectation that failed.
    int rc = childchecks::RunWhereForkFails([] {
        struct sigaction act {};
        act.sa_handler = SIG_DFL;
        act.sa_flags = SA_NOCLDWAIT;
        // SA_NOCLDWAIT is set before the call so that step 3 can check that the call restores it
        // after the fork fails.
        sigaction(SIGCHLD, &act, nullptr);
        if (VLIBCProcExecl("/bin/true", 0, nullptr) != -1)
            return 1;
        if (VLIBCErrorCodeGet() != ERR_EXEC_FAILED)
            return 2;
        sigaction(SIGCHLD, nullptr, &act);
        if (!(act.sa_flags & SA_NOCLDWAIT))
            return 3; // the no-wait flag must come back after a failed fork
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        if (VLIBCProcForkWithFlags(0) != -1 || VLIBCErrorCodeGet() != ERR_FORK_FAILED)
            return 4;
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        // VLIBCProcFork only logs its failure: the error code stays ERR_NONE.
        if (VLIBCProcFork() != -1 || VLIBCErrorCodeGet() != ERR_NONE)
            return 5; // logged only
        if (VLIBCProcExecl("/bin/true", PROC_FORK_DETACH, nullptr) != -1)
            return 6;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// The failed forks are error lines with the system's words: the plain fork
// in the caller, the second fork of a detached start in its first child.
TEST_F(Proc, ForkFailuresAreErrorLines)
{
    REQUIRE_ROOT();
    // Private mounts let the catcher take over /dev/log without touching the host's log socket.
    testsupport::CheckInPrivateMounts([] {
        testsupport::LogCatcher tap;
        ASSERT_TRUE(tap.StartOnFreshDev());
        const std::string eagain = strerror(EAGAIN);

        // With a process limit of 1 the fork fails with EAGAIN, and exactly one error line must
        // appear.
        EXPECT_EQ(RunWithProcessLimit(1, [] { return VLIBCProcFork() == -1 ? 0 : 1; }), 0);
        std::vector<testsupport::SyslogMessage> got = tap.TakeMessages();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(testsupport::MessageMatches(
            got[0], LOG_USER, LOG_ERR,
            R"(proc_fork_close_io\.cpp:[0-9]+ fork error, errno=)" + eagain))
            << got[0];

        // The first fork of the detached start fits the limit, the second
        // does not: the first child logs and ends with 255.
        EXPECT_EQ(RunWithProcessLimit(2, [] {
                      // With a limit of 2 the first fork succeeds and the second, made in the
                      // first child, fails. The caller sees -1 with ERR_EXEC_FAILED, and the log
                      // line comes from that child.
                      VLIBCErrorSet(ERR_NONE, nullptr, 0);
                      if (VLIBCProcExecl("/bin/true", PROC_FORK_DETACH, nullptr) != -1)
                          return 1;
                      return VLIBCErrorCodeGet() == ERR_EXEC_FAILED ? 0 : 2;
                  }),
                  0);
        got = tap.TakeMessages();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(
            testsupport::MessageMatches(got[0], LOG_USER, LOG_ERR,
                                        R"(proc_fork\.cpp:[0-9]+ Failed to fork\(\)\. errno=\[)" +
                                            std::to_string(EAGAIN) + "/" + eagain + R"(\])"))
            << got[0];
    });
}

TEST_F(Proc, ForkPutsTheChildOnDevNull)
{
    pid_t pid = VLIBCProcFork();
    ASSERT_GE(pid, 0);
    // The child exits with _exit so that it runs no test-framework teardown or exit handlers of
    // its own.
    if (pid == 0) {
        bool ok = childchecks::FdTarget(0) == "/dev/null" &&
                  childchecks::FdTarget(1) == "/dev/null" &&
                  childchecks::FdTarget(2) == "/dev/null";
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Retried I/O, interrupted by a real timer whose handler is installed
// without SA_RESTART. The handler can complete the blocked operation on a
// given tick: write the rest of a line, or make room in a full pipe.
enum class Act { kNothing, kWriteRest, kDrain };
// Written by the handler, so it is volatile sig_atomic_t; the test reads it after StopTicks.
volatile sig_atomic_t gTicks = 0;
// The tick on which the handler acts. Ticks count from 1, so 0 never matches and kNothing rows
// never act.
int gActTick = 0;
Act gAct = Act::kNothing;
int gActFd = -1;

// errno is saved and restored because the handler's read or write would otherwise change the errno
// that the tests check for E2BIG. kWriteRest completes the pending "abc" line with "def\n", and
// kDrain reads the full pipe so that the blocked write finds room.
void OnTick(int)
{
    int saved = errno;
    gTicks = gTicks + 1;
    if (gTicks == gActTick) {
        if (gAct == Act::kWriteRest) {
            ssize_t n = write(gActFd, "def\n", 4);
            (void)n;
        } else if (gAct == Act::kDrain) {
            static char sink[1 << 17];
            ssize_t n = read(gActFd, sink, sizeof sink);
            (void)n;
        }
    }
    errno = saved;
}

class InterruptedIo : public childchecks::ChildHygiene {
protected:
    // The globals are set before the handler and timer are installed, so the first tick already
    // sees this case's action and descriptor.
    void StartTicks(Act act, int tick, int fd)
    {
        gTicks = 0;
        gAct = act;
        gActTick = tick;
        gActFd = fd;
        struct sigaction sa {};
        sa.sa_handler = OnTick;
        sa.sa_flags = 0; // no SA_RESTART: blocked calls fail with EINTR
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGALRM, &sa, &old_), 0);
        // The timer fires every 20 ms until StopTicks, so a blocked call is interrupted again and
        // again.
        itimerval every20ms = {{0, 20000}, {0, 20000}};
        ASSERT_EQ(setitimer(ITIMER_REAL, &every20ms, nullptr), 0);
    }
    void StopTicks()
    {
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    // Stops the timer even when an ASSERT left a test early, so no SIGALRM reaches later tests.
    void TearDown() override
    {
        StopTicks();
        ChildHygiene::TearDown();
    }

private:
    struct sigaction old_ {};
};

TEST_F(InterruptedIo, FgetsRetriesAndKeepsThePartialLine)
{
    struct {
        const char *name;
        Act act;
        int tick;
        const char *line; // nullptr: no line
    } cases[] = {
        {"rest arrives after one interruption", Act::kWriteRest, 1, "abcdef\n"},
        {"rest arrives after two interruptions", Act::kWriteRest, 2, "abcdef\n"},
        {"interrupted three times in a row", Act::kNothing, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        vx::UniqueFd writeEnd(fds[1]);
        vx::UniqueFile in(fdopen(fds[0], "r"));
        ASSERT_TRUE(in);
        // "abc" has no newline, so fgets blocks waiting for the rest, and each tick interrupts it
        // with EINTR.
        ASSERT_EQ(write(writeEnd.get(), "abc", 3), 3); // the line's first part

        StartTicks(c.act, c.tick, writeEnd.get());
        char buf[64];
        // E2BIG is set before the call to check that the retried call leaves errno as it found it.
        errno = E2BIG;
        char *got = VLIBCProcFgets(buf, sizeof buf, in.get());
        int errnoAfter = errno;
        StopTicks();

        EXPECT_EQ(errnoAfter, E2BIG);
        if (c.line) {
            ASSERT_EQ(got, buf);
            EXPECT_STREQ(buf, c.line);
        } else {
            EXPECT_EQ(got, nullptr);
            // With nothing arriving the call must give up, but only after at least three
            // interruptions.
            EXPECT_GE(gTicks, 3);
        }
    }
}

TEST_F(InterruptedIo, WriteRetries)
{
    struct {
        const char *name;
        Act act;
        ssize_t result;
    } cases[] = {
        {"room made after one interruption", Act::kDrain, 1},
        {"interrupted three times in a row", Act::kNothing, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        vx::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        // Fill the pipe so that the next write blocks.
        ASSERT_EQ(fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
        char chunk[4096] = {};
        while (write(writeEnd.get(), chunk, sizeof chunk) > 0) {
        }
        ASSERT_EQ(fcntl(writeEnd.get(), F_SETFL, 0), 0);

        // On the first tick the handler reads from the read end, which makes room for the blocked
        // byte.
        StartTicks(c.act, 1, readEnd.get());
        errno = E2BIG;
        ssize_t n = VLIBCProcWrite(writeEnd.get(), "x", 1);
        int errnoAfter = errno;
        StopTicks();

        EXPECT_EQ(n, c.result);
        EXPECT_EQ(errnoAfter, E2BIG);
        if (c.result == -1) {
            EXPECT_GE(gTicks, 3);
        }
    }
}

TEST_F(Proc, FgetsReadsLikeFgets)
{
    TempDir dir;
    WriteFile(dir / "f", "abcdef\nxy");
    vx::UniqueFile in(fopen((dir / "f").c_str(), "re"));
    ASSERT_TRUE(in);
    char buf[8];
    // Size 4 keeps three characters plus the NUL, and size 1 returns an empty string without
    // consuming input.
    EXPECT_STREQ(VLIBCProcFgets(buf, 4, in.get()), "abc"); // cut at size - 1
    EXPECT_STREQ(VLIBCProcFgets(buf, 1, in.get()), "");   // room for the NUL only
    EXPECT_STREQ(VLIBCProcFgets(buf, sizeof buf, in.get()), "def\n");
    EXPECT_STREQ(VLIBCProcFgets(buf, sizeof buf, in.get()), "xy"); // last line, no newline
    EXPECT_EQ(VLIBCProcFgets(buf, sizeof buf, in.get()), nullptr); // end of file

    // Reading a directory fails.
    vx::UniqueFile d(fopen(dir.path().c_str(), "re"));
    ASSERT_TRUE(d);
    EXPECT_EQ(VLIBCProcFgets(buf, sizeof buf, d.get()), nullptr);
}

TEST_F(Proc, RetriedIoArgumentChecks)
{
    char buf[8];
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    vx::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    // The stream wraps a duplicate of the read end, so closing it does not close readEnd twice.
    vx::UniqueFile in(fdopen(fcntl(fds[0], F_DUPFD_CLOEXEC, 0), "r"));
    ASSERT_TRUE(in);

    struct {
        const char *name;
        std::function<bool()> call;
    } cases[] = {
        {"fgets size 0", [&] { return VLIBCProcFgets(buf, 0, in.get()) == nullptr; }},
        {"fgets negative size", [&] { return VLIBCProcFgets(buf, -1, in.get()) == nullptr; }},
        {"fgets no stream", [&] { return VLIBCProcFgets(buf, 8, nullptr) == nullptr; }},
        {"fgets no buffer", [&] { return VLIBCProcFgets(nullptr, 8, in.get()) == nullptr; }},
        {"write length 0", [&] { return VLIBCProcWrite(writeEnd.get(), "x", 0) == -1; }},
        {"write no buffer", [&] { return VLIBCProcWrite(writeEnd.get(), nullptr, 1) == -1; }},
        {"write negative fd", [&] { return VLIBCProcWrite(-1, "x", 1) == -1; }},
    };
    // Each refused call must return its failure value, record ERR_BAD_PARAMETER and leave errno
    // unchanged.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        errno = E2BIG;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(errno, E2BIG);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    }
    // Nothing was written by the refused calls.
    EXPECT_EQ(read(readEnd.get(), buf, sizeof buf), -1);
    EXPECT_EQ(VLIBCProcWrite(writeEnd.get(), "x", 1), 1);
    EXPECT_EQ(read(readEnd.get(), buf, sizeof buf), 1);
}

// The expected results give the parse rules: leading blanks and trailing text are allowed. A
// missing number, a sign, or a value above INT_MAX (2147483648 is INT_MAX + 1) gives 0, and a
// missing file or null path gives -1.
TEST_F(Proc, PidFileRead)
{
    TempDir dir;
    struct {
        const char *name;
        const char *content; // nullptr: no file
        int result;
    } cases[] = {
        {"blanks, number, newline", "  1234\n", 1234},
        {"number without newline", "77", 77},
        {"text after the number", "42 daemon\n", 42},
        {"empty file", "", 0},
        {"no number", "pid\n", 0},
        {"largest int", "2147483647\n", INT_MAX},
        {"beyond int", "2147483648\n", 0},
        {"negative", "-1\n", 0},
        {"plus sign", "+5\n", 0},
        {"missing file", nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / "pid";
        unlink(path.c_str());
        if (c.content)
            WriteFile(path, c.content);
        EXPECT_EQ(VLIBCProcPidFileRead(path.c_str()), c.result);
    }
    EXPECT_EQ(VLIBCProcPidFileRead(nullptr), -1);
}

TEST_F(Proc, Alive)
{
    EXPECT_EQ(VLIBCProcAlive(getpid()), 1);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(0);
    // After waitpid the pid no longer exists, so the check must report 0.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(VLIBCProcAlive(pid), 0);

    if (testsupport::IsRoot()) {
        // Seen from another user this process exists but cannot be
        // signalled (the child also cannot fork, which does not matter here).
        const pid_t me = getpid();
        // Seen from another user, signalling this process is refused, yet VLIBCProcAlive must
        // still report it alive.
        int rc = childchecks::RunWhereForkFails([me] { return VLIBCProcAlive(me) == 1 ? 0 : 1; });
        EXPECT_EQ(rc, 0);
    }
}

} // namespace
