// Helpers shared by the tests.
#pragma once

#include "vlibc/list.h"

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole-file read; returns false when the file cannot be read.
bool ReadFile(const std::string &path, std::string *out);
std::string ReadFile(const std::string &path);
// Everything read from fd up to its end (or up to a read that fails).
std::string ReadFd(int fd);
// Creates or truncates path with the given content and mode.
void WriteFile(const std::string &path, const std::string &content, unsigned mode = 0644);

// Removes a tree (like rm -rf), ignoring errors.
void RemoveTree(const std::string &path);

// The names in a directory without "." and "..", in the directory's own
// order; none when it cannot be read.
std::vector<std::string> DirNamesInOrder(const std::string &dir);
// The same, sorted.
std::vector<std::string> DirNames(const std::string &dir);

bool IsRoot();

// The items of a string list, in order; none for a null list.
std::vector<std::string> ListItems(const STR_LIST *list);

// The number of descriptors this process has open (counted the same way
// before and after the code under test, so a leak shows as a difference).
int CountOpenFds();

// One message of the system log as a program sent it.
struct SyslogMessage {
    int facility = 0; // LOG_USER, LOG_AUTH, ... (shifted, as in syslog.h)
    int priority = 0; // LOG_ERR, LOG_DEBUG, ...
    std::string text; // after the time stamp and program name
};
std::ostream &operator<<(std::ostream &os, const SyslogMessage &m);

// True when the message has this facility and priority and its text
// matches the regular expression pattern whole.
bool MessageMatches(const SyslogMessage &m, int facility, int priority, const std::string &pattern);

// Catches the system log of this process and its children: a datagram socket
// bound at path (normally "/dev/log", in a private /dev or mount namespace).
class LogCatcher {
public:
    LogCatcher() = default;
    ~LogCatcher();
    LogCatcher(const LogCatcher &) = delete;
    LogCatcher &operator=(const LogCatcher &) = delete;

    // Replaces whatever is at path with the socket; false when that fails.
    [[nodiscard]] bool Start(const std::string &path = "/dev/log");
    // Mounts a fresh tmpfs over /dev (the caller is in a private mount
    // namespace) and starts at "/dev/log" there, open to every user, so
    // that a child may drop its privileges and still log.
    [[nodiscard]] bool StartOnFreshDev();
    // The messages since the last call.
    std::vector<SyslogMessage> TakeMessages();
    // The same, each as "<priority> <text>".
    std::vector<std::string> Take();
    // The socket (non-blocking), to wait for messages.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Waits for the child pid (retrying on EINTR): its exit status, or -1 when it
// did not exit normally or cannot be waited for.
int WaitExitStatus(int pid);

// Starts fn in a plain forked child and does not wait for it: the child's
// pid (its exit status is fn's result), or -1 when fork fails.
int SpawnChild(const std::function<int()> &fn);

// Runs fn in a plain forked child; fn's result (the child's exit status), or
// -1 when the child did not exit normally.
int RunInChild(const std::function<int()> &fn);

// Runs fn in a forked child that has its own mount namespace, in which each
// (source, target) pair is bind-mounted first: a function with a fixed path
// ("/tmp/update.progress") then writes into a directory the test can read.
// Returns fn's result (the child's exit status), or -1 when the child could
// not be set up or did not exit normally. Needs root.
int RunWithBinds(const std::vector<std::pair<std::string, std::string>> &binds,
                 const std::function<int()> &fn);

// Runs fn in a forked child with its own mount namespace and nothing bound:
// fn mounts what it needs, and its mounts vanish with the child. Returns as
// RunWithBinds does. Needs root.
int RunInPrivateMounts(const std::function<int()> &fn);

// The exit code of a test's forked child once its checks are done: 1 when
// an expectation failed in it, 2 when it leaked memory (sanitizer builds),
// else 0.
int ChildVerdict();
// Explains a child's exit code other than 0 (see ChildVerdict).
inline constexpr char kChildVerdictNote[] =
    "child: 1 = failures printed above, 2 = leak, other = did not run";

// Runs body in a forked child with private mounts: a failed expectation or
// a leak there fails the test here.
void CheckInPrivateMounts(const std::function<void()> &body);

// A file that collects what a test's forked child logs: opened (for
// appending) before the fork, so that it is reached from a chrooted child
// too. Throws when it cannot be opened.
class ChildLog {
public:
    explicit ChildLog(const std::string &path);
    ~ChildLog();
    ChildLog(const ChildLog &) = delete;
    ChildLog &operator=(const ChildLog &) = delete;

    // In the child: its system-log lines go to its stderr too (as
    // "test: <text>"), and its stderr to the file.
    void Attach() const;
    // In an attached child: what the file holds, which is then emptied.
    static std::string Take();

private:
    int fd_ = -1;
};

// How often what occurs in text.
int CountOccurrences(const std::string &text, const std::string &what);

// Like RunWithBinds, but fn runs chrooted in a private overlay of the host's
// root file system, so a target may be a path that does not exist on the
// host ("/etc.defaults", "/var/packages/..."): it is made in the overlay (a
// directory for a directory source, an empty file otherwise). The host's
// /proc, /sys and /dev are bound in. Whatever fn writes outside the bound
// sources stays in the overlay and goes away with it. Needs root.
int RunWithRootBinds(const std::vector<std::pair<std::string, std::string>> &binds,
                     const std::function<int()> &fn);

} // namespace testsupport

// Skips the current test unless it runs as root.
#define REQUIRE_ROOT()                                   \
    do {                                                 \
        if (!::testsupport::IsRoot())                    \
            GTEST_SKIP() << "needs root";                \
    } while (0)
