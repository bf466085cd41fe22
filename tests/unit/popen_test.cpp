// Tests of the pipes to child programs.
//
// This program deliberately calls nothing of the lock-file table or of the
// start-flag functions: the fork-handler test then also shows that the
// library's start-up runs in a program that uses the popen family only.
#include "child_checks.h"
#include "testsupport.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

using childchecks::CountChild;
using childchecks::kReportHelper;
using childchecks::Report;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {
// Read by the fdopen wrapper below; a test sets it only around the one call that should fail.
bool gFailFdopen = false;
}

// Lets a test make fdopen fail; otherwise the system's fdopen.
extern "C" FILE *fdopen(int fd, const char *mode) noexcept
{
    // Fails the way an out-of-memory fdopen would, with errno ENOMEM.
    if (gFailFdopen) {
        errno = ENOMEM;
        return nullptr;
    }
    using Fn = FILE *(*)(int, const char *);
    // This definition overrides the C library's fdopen for the whole test program, so the
    // library's own calls reach it too. The next definition in lookup order is found once and
    // kept.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdopen"));
    return real(fd, mode);
}

namespace {

class Popen : public childchecks::ChildHygiene {};

// fread returns 0 at end of file or on error, so the text is complete only once the child has
// closed its end.
std::string ReadAll(FILE *fp)
{
    std::string s;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    return s;
}

// Classifies what the helper reported a descriptor as: n for /dev/null, p for a pipe, ? for
// anything else.
char Kind(const std::string &target)
{
    if (target == "/dev/null")
        return 'n';
    return childchecks::IsPipe(target) ? 'p' : '?';
}

// With r the caller reads the program's stdout, with E its stderr, and with B both. A later letter
// overrides an earlier one, so rBE reads only stderr while rEB reads both. e sets close-on-exec on
// the caller's end, and standard descriptors not joined to the pipe get /dev/null.
TEST_F(Popen, ModeLetters)
{
    TempDir dir;
    const std::string report = dir / "report";
    // The descriptors the child would inherit anyway; it must hold exactly these and no pipe end
    // beyond 0 to 2.
    const std::set<int> inheritable = childchecks::InheritableFds();
    struct {
        const char *mode;
        const char *read;   // what the caller reads (r), nullptr for w
        const char *stdio;  // descriptors 0, 1, 2: n "/dev/null", p the pipe
        bool cloexec;       // the caller's end stays close-on-exec
    } cases[] = {
        {"r", "OUT", "npn", false},
        {"rr", "OUT", "npn", false},
        {"rE", "ERR", "nnp", false},
        {"rB", "OUTERR", "npp", false},
        {"rEB", "OUTERR", "npp", false},
        {"rBE", "ERR", "nnp", false},
        {"re", "OUT", "npn", true},
        {"er", "OUT", "npn", true},
        {"w", nullptr, "pnn", false},
        {"wE", nullptr, "pnn", false},
        {"wB", nullptr, "pnn", false},
        {"we", nullptr, "pnn", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // The old report is removed so a run that writes none cannot pass on the previous case's
        // file.
        unlink(report.c_str());
        FILE *fp = VLIBCProcPopen(kReportHelper.c_str(), c.mode, report.c_str(), "--stdout", "OUT",
                                  "--stderr", "ERR", "--read-stdin", nullptr);
        ASSERT_NE(fp, nullptr);
        int fdFlags = fcntl(fileno(fp), F_GETFD);
        EXPECT_EQ((fdFlags & FD_CLOEXEC) != 0, c.cloexec);
        if (c.read)
            EXPECT_EQ(ReadAll(fp), c.read);
        else
            EXPECT_GE(fputs("IN", fp), 0);
        EXPECT_EQ(VLIBCProcPclose(fp), 0);

        Report r;
        ASSERT_TRUE(r.Load(report));
        std::string kinds = {Kind(r.Get("fd0")), Kind(r.Get("fd1")), Kind(r.Get("fd2"))};
        EXPECT_EQ(kinds, c.stdio);
        EXPECT_EQ(r.Fds(), inheritable); // no pipe end beyond 0 to 2
        // The helper reads stdin in every case; only the w cases send "IN".
        EXPECT_EQ(r.Get("stdin"), c.read ? "" : "IN");
    }
}

TEST_F(Popen, BadModesStartNothing)
{
    // A mode needs exactly one direction, r or w, first. A second direction, unknown letters,
    // spaces, an empty mode, or a lone e or EB are all refused.
    const char *modes[] = {"rw", "wr", "", "x", "r ", " r", "rq", "R", "e", "EB"};
    for (const char *mode : modes) {
        SCOPED_TRACE(std::string("mode '") + mode + "'");
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        EXPECT_EQ(VLIBCProcPopen("/bin/true", mode, nullptr), nullptr);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    }
    char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
    struct {
        const char *name;
        FILE *fp;
    } calls[] = {
        {"no mode", VLIBCProcPopen("/bin/true", nullptr, nullptr)},
        {"no path", VLIBCProcPopen(nullptr, "r", nullptr)},
        {"argv: no path", VLIBCProcPopenArgv(nullptr, "r", argv)},
        {"argv: no mode", VLIBCProcPopenArgv("/bin/true", nullptr, argv)},
        {"argv: no vector", VLIBCProcPopenArgv("/bin/true", "r", nullptr)},
    };
    // Each call ran when the array was built; every one must have returned nullptr.
    for (const auto &c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fp, nullptr);
    }
}

// argv[0] is the program path and the helper reports the rest. "x y" and the empty string must
// each arrive as one argument.
TEST_F(Popen, ArgumentVector)
{
    TempDir dir;
    const std::string report = dir / "report";
    char *const argv[] = {const_cast<char *>(kReportHelper.c_str()),
                          const_cast<char *>(report.c_str()), const_cast<char *>("x y"),
                          const_cast<char *>(""), nullptr};
    FILE *fp = VLIBCProcPopenArgv(kReportHelper.c_str(), "r", argv);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(VLIBCProcPclose(fp), 0);
    Report r;
    ASSERT_TRUE(r.Load(report));
    EXPECT_EQ(r.All("arg"), (std::vector<std::string>{"x y", ""}));
}

// Pclose returns the raw wait status: exit 1 gives 256 (1 << 8). A missing program, or one without
// execute permission like plain at 0644, ends the child with 127, i.e. 127 << 8.
TEST_F(Popen, ExitStatusOfTheProgram)
{
    TempDir dir;
    WriteFile(dir / "plain", "#!/bin/sh\nexit 0\n", 0644);
    const std::string report = dir / "report";
    const std::string missing = dir / "missing";
    const std::string plain = dir / "plain";
    struct {
        const char *name;
        const char *path;
        const char *exitArg;
        int status;
    } cases[] = {
        {"exit 0", kReportHelper.c_str(), "0", 0},
        {"exit 1", kReportHelper.c_str(), "1", 256},
        {"program missing", missing.c_str(), "0", 127 << 8},
        {"program not executable", plain.c_str(), "0", 127 << 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FILE *fp = VLIBCProcPopen(c.path, "r", report.c_str(), "--exit", c.exitArg, nullptr);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(ReadAll(fp), "");
        EXPECT_EQ(VLIBCProcPclose(fp), c.status);
    }
}

// Pclose takes only streams from the popen calls. Anything else is refused with ERR_WAIT_FAILED
// and left open.
TEST_F(Popen, PcloseOfAStreamNotOpenedHere)
{
    TempDir dir;
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    EXPECT_EQ(VLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);

    // A stream of fopen: refused and left open.
    FILE *plain = fopen((dir / "f").c_str(), "we");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(VLIBCProcPclose(plain), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_WAIT_FAILED);
    EXPECT_GE(fputs("still open", plain), 0);
    EXPECT_EQ(fclose(plain), 0);

    // The second close of a child stream finds nothing.
    FILE *fp = VLIBCProcPopen("/bin/true", "r", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(VLIBCProcPclose(fp), 0);
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    // After the first Pclose the stream is no longer known, so closing the same pointer again is
    // refused.
    EXPECT_EQ(VLIBCProcPclose(fp), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_WAIT_FAILED);
}

// The second child holds no descriptor of the first stream, so closing the
// first stream reaches the first program at once.
TEST_F(Popen, ChildrenDoNotHoldEachOthersPipes)
{
    TempDir dir;
    const std::string first = dir / "first", second = dir / "second";
    const std::set<int> inheritable = childchecks::InheritableFds();
    FILE *writer =
        VLIBCProcPopen(kReportHelper.c_str(), "w", first.c_str(), "--read-stdin", nullptr);
    ASSERT_NE(writer, nullptr);
    FILE *reader = VLIBCProcPopen(kReportHelper.c_str(), "r", second.c_str(), "--stdout", "OUT",
                                  nullptr);
    ASSERT_NE(reader, nullptr);

    EXPECT_GE(fputs("IN", writer), 0);
    // Would wait for ever if the second program held the write end.
    EXPECT_EQ(VLIBCProcPclose(writer), 0);
    EXPECT_EQ(ReadAll(reader), "OUT");
    EXPECT_EQ(VLIBCProcPclose(reader), 0);

    Report r1, r2;
    ASSERT_TRUE(r1.Load(first));
    ASSERT_TRUE(r2.Load(second));
    EXPECT_EQ(r1.Get("stdin"), "IN");
    // The second child holds only inherited descriptors, so the first pipe's write end never
    // reached it.
    EXPECT_EQ(r2.Fds(), inheritable);
}

TEST_F(Popen, SigchldDispositions)
{
    TempDir dir;
    const std::string report = dir / "report";
    struct {
        const char *name;
        void (*handler)(int);
        int status;
    } cases[] = {
        {"default", SIG_DFL, 256},
        {"handler without restart", CountChild, 256},
        // The system reaps the child itself: documented answer 0.
        {"ignored", SIG_IGN, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        childchecks::SigchldAction chld;
        ASSERT_EQ(chld.Set(c.handler), 0);

        FILE *fp = VLIBCProcPopen(kReportHelper.c_str(), "r", report.c_str(), "--exit", "1",
                                  nullptr);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(ReadAll(fp), "");
        EXPECT_EQ(VLIBCProcPclose(fp), c.status);
    }
}

// A stream that cannot be made: the child is waited for, nothing is left
// open (the fixture checks both).
TEST_F(Popen, StreamNotMade)
{
    TempDir dir;
    const std::string report = dir / "report";
    for (const char *mode : {"r", "w"}) {
        SCOPED_TRACE(mode);
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        // Set only around this call so other fdopen use in the test is unaffected.
        gFailFdopen = true;
        FILE *fp = VLIBCProcPopen(kReportHelper.c_str(), mode, report.c_str(), "--stdout", "OUT",
                                  "--read-stdin", nullptr);
        gFailFdopen = false;
        EXPECT_EQ(fp, nullptr);
        // In both directions the failed stream is reported as ERR_OPEN_FAILED.
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_OPEN_FAILED);
    }
}

TEST_F(Popen, NoDescriptorForThePipe)
{
    rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // F_DUPFD_CLOEXEC from 0 returns the lowest free number; it is closed at once and used as the
    // new soft limit.
    int lowest = fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest, 0);
    close(lowest);

    // A soft limit equal to the lowest free number leaves no descriptor free for the pipe.
    rlimit tight = {static_cast<rlim_t>(lowest), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    FILE *fp = VLIBCProcPopen("/bin/true", "r", nullptr);
    // The limit is restored before any check, so a failing assertion cannot leave the process
    // without descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_SYSTEM);
}

TEST_F(Popen, ForkFails)
{
    REQUIRE_ROOT();
    int rc = childchecks::RunWhereForkFails([] {
        // The open descriptors are recorded first to show the failed call closed both pipe ends it
        // made.
        std::set<int> before = childchecks::OpenFds();
        FILE *fp = VLIBCProcPopen("/bin/true", "r", nullptr);
        if (fp != nullptr)
            return 1;
        if (VLIBCErrorCodeGet() != ERR_FORK_FAILED)
            return 2;
        if (childchecks::OpenFds() != before)
            return 3; // both pipe ends must be closed
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Another thread holds the popen-list lock while this thread forks: the
// fork handler releases the lock in the child, which can then start and
// close child streams of its own.
TEST_F(Popen, ForkWhileAnotherThreadHoldsTheLock)
{
    TempDir dir;
    const std::string report = dir / "report";
    struct {
        const char *name;
        pid_t (*forker)();
    } forks[] = {
        {"plain fork", [] { return fork(); }},
        {"VLIBCProcFork", [] { return VLIBCProcFork(); }},
    };
    for (const auto &f : forks) {
        SCOPED_TRACE(f.name);
        // Phase 1 means the holder has the lock; phase 2 means the parent has forked and lets it
        // go.
        std::atomic<int> phase{0};
        std::thread holder([&] {
            VLIBCProcPopenLock();
            phase = 1;
            while (phase != 2)
                sched_yield();
            VLIBCProcPopenUnlock();
        });
        while (phase != 1)
            sched_yield();

        // Buffered output is flushed so it is not written by both processes.
        fflush(nullptr);
        pid_t pid = f.forker();
        if (pid == 0) {
            alarm(20); // a lock that stayed taken ends the child here
            // Locking and unlocking at once would block until the alarm if the child's copy of the
            // lock were still taken.
            VLIBCProcPopenLock();
            VLIBCProcPopenUnlock();
            FILE *fp = VLIBCProcPopen(kReportHelper.c_str(), "r", report.c_str(), "--stdout",
                                      "OUT", nullptr);
            if (!fp)
                _exit(2);
            bool ok = ReadAll(fp) == "OUT";
            _exit(VLIBCProcPclose(fp) == 0 && ok ? 0 : 3);
        }
        // The lock is released only after the fork, so the child is made while another thread
        // holds it.
        phase = 2;
        holder.join();
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// Standard descriptors closed in the caller: the pipe and "/dev/null" can
// land on 0 to 2 themselves and must still reach the program.
TEST_F(Popen, CallerWithoutStandardDescriptors)
{
    TempDir dir;
    const std::string report = dir / "report";
    int rc = childchecks::RunWithoutStandardDescriptors([&] {
        FILE *fp = VLIBCProcPopen(kReportHelper.c_str(), "r", report.c_str(), "--stdout", "OUT",
                                  nullptr);
        if (!fp || ReadAll(fp) != "OUT" || VLIBCProcPclose(fp) != 0)
            return 1;
        fp = VLIBCProcPopen(kReportHelper.c_str(), "w", report.c_str(), "--read-stdin", nullptr);
        if (!fp || fputs("IN", fp) < 0 || VLIBCProcPclose(fp) != 0)
            return 2;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    Report r;
    ASSERT_TRUE(r.Load(report));
    EXPECT_EQ(r.Get("stdin"), "IN");
    // The report is from the w call, whose program gets /dev/null on stdout and stderr.
    EXPECT_EQ(r.Get("fd1"), "/dev/null");
    EXPECT_EQ(r.Get("fd2"), "/dev/null");
}

// Mode p runs the program as its file's owner: the helper owned by nobody must report nobody's uid
// as both real and effective uid.
TEST_F(Popen, ModePRunsAsTheProgramOwner)
{
    REQUIRE_ROOT();
    const passwd *pw = getpwnam("nobody");
    if (!pw)
        GTEST_SKIP() << "no user nobody";
    const uid_t uid = pw->pw_uid;
    // A uid with no passwd entry, so switching to it fails.
    const uid_t unknown = 54321;
    ASSERT_EQ(getpwuid(unknown), nullptr);
    childchecks::OwnedHelper byNobody, byUnknown;
    ASSERT_TRUE(byNobody.Make(uid, pw->pw_gid));
    ASSERT_TRUE(byUnknown.Make(unknown, unknown));

    FILE *fp = VLIBCProcPopen(byNobody.program.c_str(), "rp", byNobody.report.c_str(),
                              "--stdout", "OUT", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "OUT");
    EXPECT_EQ(VLIBCProcPclose(fp), 0);
    Report r;
    ASSERT_TRUE(r.Load(byNobody.report));
    EXPECT_EQ(r.Num("uid"), uid);
    EXPECT_EQ(r.Num("euid"), uid);

    // The switch fails: the child ends with 127 before the program runs.
    fp = VLIBCProcPopen(byUnknown.program.c_str(), "rp", byUnknown.report.c_str(), "--stdout",
                        "OUT", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "");
    EXPECT_EQ(VLIBCProcPclose(fp), 127 << 8);
}

} // namespace
