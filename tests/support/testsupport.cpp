/*
 * Provides the tests' shared helpers: scratch directories and whole-file I/O, tree removal, syslog
 * capture, and forked children that run with private mounts. RunInPrivateMounts and
 * RunWithRootBinds are built on RunWithBinds, and every child helper reports its result through
 * WaitExitStatus. CheckInPrivateMounts turns the ChildVerdict that its child exits with into an
 * expectation in the parent. A ChildLog must be opened before the fork; its Attach, and then its
 * Take, run in the child. A LogCatcher must be started before the code under test logs, because
 * Start also closes this process's syslog connection.
 */
#include "testsupport.h"

#include "core/internal/raii.h"
#include "updater/internal/engine_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

// Present in the sanitizer build only.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace testsupport {

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    // An unset or empty TMPDIR both fall back to /tmp. mkdtemp rewrites the XXXXXX in place, so
    // the template is copied into a writable, NUL-terminated buffer.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vxtest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // Errors are ignored here, so the destructor cannot throw.
    RemoveTree(path_);
}

bool ReadFile(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    // An empty file still yields "" and true.
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

std::string ReadFile(const std::string &path)
{
    std::string s;
    // A file that cannot be read gives "", the same as an empty file.
    ReadFile(path, &s);
    return s;
}

std::string ReadFd(int fd)
{
    std::string s;
    char buf[65536];
    for (;;) {
        // A result of 0 (end) or a failure ends the loop and keeps what was read so far.
        ssize_t n = vx::RetryEintr([&] { return read(fd, buf, sizeof buf); });
        if (n <= 0)
            return s;
        s.append(buf, static_cast<size_t>(n));
    }
}

void WriteFile(const std::string &path, const std::string &content, unsigned mode)
{
    vx::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd)
        throw std::runtime_error("cannot write " + path);
    if (!vx::WriteAll(fd.get(), content.data(), content.size()))
        throw std::runtime_error("short write " + path);
    // Needed because open's mode is masked by the umask and is not applied at all to a file that
    // already exists.
    fchmod(fd.get(), mode);
}

// Removes the contents of the directory dirfd, walking by descriptors so
// that trees deeper than PATH_MAX go too; never crosses into another file
// system and never follows a link.
static void RemoveContents(int dirfd, dev_t dev)
{
    // On success fdopendir owns dirfd, and closedir below closes it. On failure it has to be
    // closed here.
    DIR *d = fdopendir(dirfd);
    if (!d) {
        close(dirfd);
        return;
    }
    // Names are gathered first so that unlinking entries does not disturb the readdir walk.
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    for (const auto &name : names) {
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // A directory whose device differs from the root's is a mount point. It is skipped,
            // and its parent's removal then fails quietly.
            if (st.st_dev != dev)
                continue; // a mount point: leave it alone
            int sub = openat(dirfd, name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                RemoveContents(sub, dev);
            unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dirfd, name.c_str(), 0);
        }
    }
    closedir(d);
}

void RemoveTree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    // A symlink to a directory was already caught by lstat as a non-directory and unlinked above,
    // so it is never entered.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        RemoveContents(fd, st.st_dev);
    // This fails silently if anything is left, for example a skipped mount point.
    rmdir(path.c_str());
}

std::vector<std::string> DirNamesInOrder(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

std::vector<std::string> DirNames(const std::string &dir)
{
    std::vector<std::string> names = DirNamesInOrder(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> ListItems(const STR_LIST *list)
{
    std::vector<std::string> out;
    for (int i = 0; list && i < list->count; ++i)
        out.emplace_back(VLIBCListGet(list, i));
    return out;
}

bool IsRoot()
{
    return geteuid() == 0;
}

int CountOpenFds()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        // The count includes ".", "..", and the descriptor opendir holds. This offset is the same
        // on every call, so it cancels out in a before-and-after comparison.
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

LogCatcher::~LogCatcher()
{
    if (fd_ >= 0)
        close(fd_);
}

bool LogCatcher::Start(const std::string &path)
{
    sockaddr_un addr{};
    // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
    // refused.
    if (path.size() >= sizeof(addr.sun_path))
        return false;
    // A stale socket file would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    closelog(); // the next message connects to the new socket
    // If bind fails, fd_ stays open until the destructor closes it.
    return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
}

bool LogCatcher::StartOnFreshDev()
{
    // The tmpfs hides the host's /dev only in the caller's namespace. Mode 0666 lets processes
    // without privileges connect and send.
    return mount("none", "/dev", "tmpfs", 0, "size=64k,mode=0755") == 0 && Start("/dev/log") &&
           chmod("/dev/log", 0666) == 0;
}

std::vector<SyslogMessage> LogCatcher::TakeMessages()
{
    std::vector<SyslogMessage> out;
    char buf[8192];
    ssize_t n;
    // The socket is non-blocking, so recv fails once the queue is empty, which ends the loop.
    while (fd_ >= 0 && (n = recv(fd_, buf, sizeof(buf), 0)) > 0) {
        std::string m(buf, static_cast<size_t>(n));
        size_t close = m.find('>');
        size_t colon = m.find(": ", close);
        // Datagrams without a "<pri>" header or a ": " after it are dropped. n > 0 guarantees that
        // m[0] exists.
        if (m[0] != '<' || close == std::string::npos || colon == std::string::npos)
            continue;
        int pri = std::stoi(m.substr(1, close - 1));
        // For "<14>... prog: hello", 14 & LOG_FACMASK is 8 (LOG_USER) and 14 & LOG_PRIMASK is 6
        // (LOG_INFO). The text is "hello", taken after the first ": " that follows '>'.
        out.push_back({pri & LOG_FACMASK, pri & LOG_PRIMASK, m.substr(colon + 2)});
    }
    return out;
}

std::vector<std::string> LogCatcher::Take()
{
    std::vector<std::string> out;
    for (const auto &m : TakeMessages())
        out.push_back(std::to_string(m.priority) + " " + m.text);
    return out;
}

std::ostream &operator<<(std::ostream &os, const SyslogMessage &m)
{
    // The facility is stored shifted, so LOG_USER (8) prints as 1. The example above prints "<1.6>
    // hello".
    return os << "<" << (m.facility >> 3) << "." << m.priority << "> " << m.text;
}

bool MessageMatches(const SyslogMessage &m, int facility, int priority, const std::string &pattern)
{
    // The pattern is compiled on every call, and regex_match requires the whole text to match.
    return m.facility == facility && m.priority == priority &&
           std::regex_match(m.text, std::regex(pattern));
}

int WaitExitStatus(int pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child killed by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int SpawnChild(const std::function<int()> &fn)
{
    // Flushing before fork keeps buffered stdio output from being written twice, once by each
    // process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        fflush(nullptr);
        // _exit skips atexit handlers and static destructors inherited from the parent. Only the
        // low 8 bits survive as the status, so 256 becomes 0.
        _exit(rc & 0xff);
    }
    return pid < 0 ? -1 : pid;
}

int RunInChild(const std::function<int()> &fn)
{
    int pid = SpawnChild(fn);
    return pid < 0 ? -1 : WaitExitStatus(pid);
}

int RunWithBinds(const std::vector<std::pair<std::string, std::string>> &binds,
                 const std::function<int()> &fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // 125 marks a setup failure, distinct from ChildVerdict's 1 and 2.
        if (unshare(CLONE_NEWNS) != 0)
            _exit(125);
        // Making every mount private first keeps the binds below from propagating back into the
        // parent's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(125);
        for (const auto &b : binds) {
            if (mount(b.first.c_str(), b.second.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                fprintf(stderr, "bind %s on %s: %s\n", b.first.c_str(), b.second.c_str(),
                        strerror(errno));
                _exit(125);
            }
        }
        int rc = fn();
        fflush(nullptr);
        _exit(rc & 0xff);
    }
    return WaitExitStatus(pid);
}

int RunInPrivateMounts(const std::function<int()> &fn)
{
    return RunWithBinds({}, fn);
}

int ChildVerdict()
{
    if (::testing::Test::HasFailure())
        return 1;
    // The weak symbol is null outside sanitizer builds, so the check is skipped there.
    if (__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0)
        return 2;
    return 0;
}

void CheckInPrivateMounts(const std::function<void()> &body)
{
    int rc = RunInPrivateMounts([&] {
        body();
        return ChildVerdict();
    });
    EXPECT_EQ(rc, 0) << kChildVerdictNote;
}

ChildLog::ChildLog(const std::string &path)
    : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644))
{
    if (fd_ < 0)
        throw std::runtime_error("cannot open " + path);
}

ChildLog::~ChildLog()
{
    close(fd_);
}

void ChildLog::Attach() const
{
    openlog("test", LOG_PERROR, LOG_USER);
    // LOG_PERROR copies each syslog line to stderr with the ident "test". dup2 then points stderr
    // at the log file, so both reach the file.
    dup2(fd_, STDERR_FILENO);
}

std::string ChildLog::Take()
{
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // pread reads from offset 0 whatever the append position is. This relies on stderr being the
    // file that Attach installed.
    while ((n = pread(STDERR_FILENO, buf, sizeof buf, off)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    // After truncation, O_APPEND makes later writes start again at offset 0.
    if (ftruncate(STDERR_FILENO, 0) != 0)
        out += "<ftruncate failed>";
    return out;
}

int CountOccurrences(const std::string &text, const std::string &what)
{
    int n = 0;
    // Searching again from at + 1 counts overlapping matches, so "aa" occurs twice in "aaa". An
    // empty what gives text.size() + 1.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Makes path and its missing parents inside root; the last one a directory
// or an empty file.
static bool MakeInRoot(const std::string &path, bool dir)
{
    // Starting at index 1 skips the leading slash. "/r/a/b" creates "/r" and then "/r/a", and an
    // existing directory counts as success.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/' && mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    if (dir)
        return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == EEXIST;
    close(fd);
    return true;
}

int RunWithRootBinds(const std::vector<std::pair<std::string, std::string>> &binds,
                     const std::function<int()> &fn)
{
    // The scratch directory is made in the parent so that the parent removes it after the child
    // exits. The child's tmpfs only covers it.
    TempDir scratch; // a tmpfs goes over it in the child only
    const std::string base = scratch.path();
    return RunWithBinds({}, [&]() -> int {
        const std::string root = base + "/root";
        // The upper and work directories both sit on the same tmpfs, which overlayfs requires.
        // Writes to "/" then land there and vanish with the namespace.
        std::string opts = "lowerdir=/,upperdir=" + base + "/up,workdir=" + base + "/work";
        if (mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            mkdir((base + "/up").c_str(), 0755) != 0 ||
            mkdir((base + "/work").c_str(), 0755) != 0 || mkdir(root.c_str(), 0755) != 0 ||
            mount("overlay", root.c_str(), "overlay", 0, opts.c_str()) != 0) {
            fprintf(stderr, "overlay root: %s\n", strerror(errno));
            return 125;
        }
        // The overlay shows only the root file system, not the mounts on top of it, so these are
        // bound in recursively.
        for (const char *fs : {"/proc", "/sys", "/dev"}) {
            if (mount(fs, (root + fs).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                fprintf(stderr, "bind %s: %s\n", fs, strerror(errno));
                return 125;
            }
        }
        for (const auto &b : binds) {
            struct stat st;
            std::string target = root + b.second;
            // stat follows links, so the kind of target made (directory or empty file) matches
            // what the source resolves to.
            if (stat(b.first.c_str(), &st) != 0 || !MakeInRoot(target, S_ISDIR(st.st_mode)) ||
                mount(b.first.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                fprintf(stderr, "bind %s on %s: %s\n", b.first.c_str(), b.second.c_str(),
                        strerror(errno));
                return 125;
            }
        }
        // chdir after chroot moves the working directory inside the new root.
        if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
            fprintf(stderr, "chroot: %s\n", strerror(errno));
            return 125;
        }
        return fn();
    });
}

} // namespace testsupport
