// Shared by the process tests: the report of the proc_report helper, a
// fixture that fails a test which leaves a descriptor open or a child
// unwaited, and ways to run code where fork fails.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace childchecks {

inline const std::string kReportHelper = std::string(TEST_HELPERS_DIR) + "/proc_report";

inline std::set<int> OpenFds()
{
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    int self = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.' && atoi(e->d_name) != self)
            fds.insert(atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

// What a program started now would get from this process without any
// closing: 0, 1, 2 and every open descriptor without close-on-exec (a test
// may itself have inherited some from whoever started it).
inline std::set<int> InheritableFds()
{
    std::set<int> fds = {0, 1, 2};
    for (int fd : OpenFds()) {
        int flags = fcntl(fd, F_GETFD);
        if (flags != -1 && !(flags & FD_CLOEXEC))
            fds.insert(fd);
    }
    return fds;
}

inline std::string FdTarget(int fd)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    return n < 0 ? "closed" : std::string(buf, static_cast<size_t>(n));
}

inline bool IsPipe(const std::string &target)
{
    return target.rfind("pipe:", 0) == 0;
}

// The key=value lines of a proc_report report.
class Report {
public:
    bool Load(const std::string &path)
    {
        std::string text;
        if (!testsupport::ReadFile(path, &text))
            return false;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos)
                kv_.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
        return true;
    }
    std::string Get(const std::string &key) const
    {
        auto it = kv_.find(key);
        return it == kv_.end() ? "<none>" : it->second;
    }
    long Num(const std::string &key) const { return strtol(Get(key).c_str(), nullptr, 10); }
    std::vector<std::string> All(const std::string &key) const
    {
        std::vector<std::string> v;
        auto range = kv_.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            v.push_back(it->second);
        return v;
    }
    std::set<int> Fds() const
    {
        std::set<int> fds;
        std::istringstream in(Get("fds"));
        std::string item;
        while (std::getline(in, item, ','))
            fds.insert(atoi(item.c_str()));
        return fds;
    }

private:
    std::multimap<std::string, std::string> kv_;
};

// A SIGCHLD handler that only counts the signals.
inline volatile sig_atomic_t gChildSignals = 0;
inline void CountChild(int)
{
    gChildSignals = gChildSignals + 1;
}

// This process's SIGCHLD action for as long as the object lives; the
// default action comes back at its end.
class SigchldAction {
public:
    SigchldAction() = default;
    SigchldAction(const SigchldAction &) = delete;
    SigchldAction &operator=(const SigchldAction &) = delete;
    ~SigchldAction() { signal(SIGCHLD, SIG_DFL); }

    // Sets the handler and flags; sigaction's result.
    int Set(void (*handler)(int), int flags = 0)
    {
        struct sigaction act {};
        act.sa_handler = handler;
        act.sa_flags = flags;
        return sigaction(SIGCHLD, &act, nullptr);
    }
};

// Fails the test when it leaves a descriptor open or a child unwaited.
class ChildHygiene : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log connection is opened on first use and kept: open it now,
        // so that a failure path that logs does not look like a leak.
        openlog(nullptr, LOG_NDELAY, LOG_USER);
        fds_ = OpenFds();
    }
    void TearDown() override
    {
        EXPECT_EQ(OpenFds(), fds_) << "descriptors before and after differ";
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
        EXPECT_EQ(errno, ECHILD);
    }

private:
    std::set<int> fds_;
};

// Runs fn in a forked child that runs as a user of its own (no password
// entry, no other process) allowed procs processes in all, itself
// included, so that a fork that would make more fails. fn's result, or -1.
// Needs root.
inline int RunWithProcessLimit(rlim_t procs, const std::function<int()> &fn)
{
    uid_t uid = 61999;
    while (getpwuid(uid) != nullptr)
        ++uid;
    return testsupport::RunInChild([&] {
        rlimit limit = {procs, procs};
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0 || setrlimit(RLIMIT_NPROC, &limit) != 0)
            return 125;
        return fn();
    });
}

// Runs fn in a forked child of another user in which every fork fails.
// Returns fn's result, or -1. Needs root.
inline int RunWhereForkFails(const std::function<int()> &fn)
{
    return RunWithProcessLimit(1, fn);
}

using testsupport::RunInChild;

// Runs fn in a forked child whose descriptors 0, 1 and 2 are closed first;
// fn's result, or -1.
inline int RunWithoutStandardDescriptors(const std::function<int()> &fn)
{
    return RunInChild([&] {
        close(0);
        close(1);
        close(2);
        return fn();
    });
}

// A copy of the report helper owned by uid:gid, in a directory everybody
// may enter, with a report directory everybody may write. Needs root.
struct OwnedHelper {
    testsupport::TempDir dir;
    std::string program;
    std::string report;

    bool Make(uid_t uid, gid_t gid)
    {
        program = dir / "proc_report";
        report = dir / "out/report";
        std::string bytes;
        if (!testsupport::ReadFile(kReportHelper, &bytes))
            return false;
        testsupport::WriteFile(program, bytes, 0755);
        return chmod(dir.path().c_str(), 0755) == 0 &&
               mkdir((dir / "out").c_str(), 0777) == 0 &&
               chmod((dir / "out").c_str(), 0777) == 0 &&
               chown(program.c_str(), uid, gid) == 0;
    }
};

} // namespace childchecks
