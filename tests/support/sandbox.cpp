// The appliance sandbox (see sandbox.h).
//
// Processes:
//   test process --fork--> outer (host PID namespace; waits for the holder)
//                             --unshare(mnt, ipc, pid), fork--> holder (PID 1 inside)
// The holder builds the mounts in its mount namespace, keeps the loop
// devices and the volumes' filler files open, serves the syslog socket and
// the install-flag FIFO, and answers the test's requests on a socket. It dies
// when the test process dies (parent-death signal on both, and end of file on
// the request socket); the kernel then takes the namespaces, the mounts and
// (through LO_FLAGS_AUTOCLEAR) the loop devices away.
//
// Inside the holder's mount namespace:
//   /tmp            scratch tmpfs of the holder (the host's /tmp is hidden)
//   /tmp/root       the appliance's root (overlay: lower "/", upper /tmp/upper)
//   /tmp/img        images of the loop devices (their names go once attached)
// Runs: a child of the test process joins the holder's namespaces (setns),
// forks again (to enter the PID namespace), chroots into /tmp/root and
// execs the program or calls the function. The test reaches the appliance's
// files through /proc/<holder>/root/tmp/root, resolving every path with
// openat2(RESOLVE_IN_ROOT) so that no link inside leads out to the host.
#include "sandbox.h"
#include "testsupport.h"

#include "core/internal/raii.h"
#include "core/internal/shell_quote.h"
#include "sleep/vxsleep.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#if !defined(VXTEST_SOURCE_DIR) || !defined(TEST_BINARY_DIR) || !defined(VXTEST_SLEEP_LIBRARY)
#error "the build must define VXTEST_SOURCE_DIR, TEST_BINARY_DIR and VXTEST_SLEEP_LIBRARY"
#endif

// Forked children assign a prepared array here just before execvp, which takes the new program's
// environment from it; the test process's own environment is left as it was.
extern char **environ;

// Present in sanitizer builds only.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace testsupport {
namespace {

// Paths in the holder's mount namespace.
constexpr char kScratch[] = "/tmp";
constexpr char kRoot[] = "/tmp/root";
constexpr char kUpper[] = "/tmp/upper";
constexpr char kWork[] = "/tmp/work";
// An image's name is unlinked once its loop device is attached or its setup fails, so entries here
// last only while a device is being set up.
constexpr char kImages[] = "/tmp/img";
// Trees of files staged for mke2fs -d, one subdirectory per device, removed once the file system
// is made.
constexpr char kStage[] = "/tmp/stage";
// Where the holder mounts a device's file system for a moment to read or write its files
// (ReadDevice, WriteDevice).
constexpr char kPeek[] = "/tmp/peek";
// Nodes the holder makes itself for free loop devices, so that attaching does not depend on the
// nodes of the /dev it sees.
constexpr char kLoopNodes[] = "/tmp/loopdev";
constexpr char kVolumeControl[] = "/tmp/vol";  // second mounts of the ext4 volumes

// Paths inside the appliance.
constexpr char kRunDir[] = "/run/vxtest";
// Programs run with the sleep library preloaded append their lines here; Sleeps reads the file and
// ClearSleeps removes it.
constexpr char kSleepLog[] = "/run/vxtest/sleeps.log";
constexpr char kToolLogDir[] = "/run/vxtest/tools";
constexpr char kVolumeTable[] = "/run/vexostorage/volumetab";
constexpr char kInstallFlag[] = "/proc/sys/kernel/vexo_install_flag";
constexpr char kHwVersion[] = "/proc/sys/kernel/vexo_hw_version";

constexpr char kPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// RESOLVE_IN_ROOT resolves "/", absolute links and ".." against the appliance root descriptor
// instead of the host's root; RESOLVE_NO_MAGICLINKS refuses /proc-style descriptor links, which
// could point anywhere.
constexpr uint64_t kResolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;

using vx::UniqueFd;
using Fields = std::vector<std::string>;

[[noreturn]] void Fail(const std::string &what)
{
    throw std::runtime_error("sandbox: " + what);
}

std::string SysErr(const std::string &what)
{
    return what + ": " + strerror(errno);
}

[[noreturn]] void FailErrno(const std::string &what)
{
    Fail(SysErr(what));
}

// The request sockets of every live sandbox of this process: children that
// run inside close them, so that a sandbox's holder sees the end of its
// socket when the test closes it.
std::mutex gCtlMutex;
std::vector<int> gCtlFds;

// ---------------------------------------------------------------- framing

// Repeats step(done, left), one read, write or send that moves up to `left`
// bytes after the first `done`, until n bytes are moved; false at end of
// file or on an error.
template <class Step>
bool MoveAll(size_t n, Step step)
{
    // A return of 0 counts as end of file and fails the whole move, also for writes, instead of
    // looping; EINTR repeats the step. Example: n = 10 and a first step moving 6 bytes leads to
    // step(6, 4).
    size_t done = 0;
    while (done < n) {
        ssize_t r = step(done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool SendAll(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    // MSG_NOSIGNAL makes a peer that has gone away show up as a failed send (EPIPE) instead of a
    // SIGPIPE that would end the sending process.
    return MoveAll(
        n, [&](size_t done, size_t left) { return send(fd, p + done, left, MSG_NOSIGNAL); });
}

bool WriteAll(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    return MoveAll(n, [&](size_t done, size_t left) { return write(fd, p + done, left); });
}

// Reads exactly n bytes; false at end of file or on error.
bool ReadAll(int fd, void *data, size_t n)
{
    char *p = static_cast<char *>(data);
    return MoveAll(n, [&](size_t done, size_t left) { return read(fd, p + done, left); });
}

// A message: u64 field count, then per field u64 length and the bytes.
bool SendMsg(int fd, const Fields &fields)
{
    std::string buf;
    // Counts and lengths go in the host's byte order, since both ends are processes on the same
    // machine.
    auto put = [&buf](uint64_t v) { buf.append(reinterpret_cast<const char *>(&v), sizeof v); };
    put(fields.size());
    for (const auto &f : fields) {
        put(f.size());
        buf += f;
    }
    return SendAll(fd, buf.data(), buf.size());
}

bool RecvMsg(int fd, Fields *fields)
{
    uint64_t count = 0;
    // Limits of 2^20 fields and 2^34 bytes per field make a garbled stream fail here rather than
    // lead to an absurd allocation.
    if (!ReadAll(fd, &count, sizeof count) || count > (1u << 20))
        return false;
    fields->clear();
    for (uint64_t i = 0; i < count; i++) {
        uint64_t len = 0;
        if (!ReadAll(fd, &len, sizeof len) || len > (1ull << 34))
            return false;
        std::string f(len, '\0');
        // An empty field needs no read.
        if (len && !ReadAll(fd, f.data(), len))
            return false;
        fields->push_back(std::move(f));
    }
    return true;
}

// Closes every descriptor from 3 on except those in keep.
void CloseAllExcept(std::vector<int> keep)
{
    // Sorted so that the gaps between kept descriptors can be closed as ranges. Example: keep {7,
    // 4} closes 3, then 5 to 6, then 8 and everything above; 0 to 2 stay open, and a duplicate in
    // keep is skipped because it lies below from.
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (int k : keep) {
        if (k < 3 || static_cast<unsigned>(k) < from)
            continue;
        if (static_cast<unsigned>(k) > from)
            close_range(from, static_cast<unsigned>(k) - 1, 0);
        from = static_cast<unsigned>(k) + 1;
    }
    close_range(from, ~0u, 0);
}

pid_t WaitPid(pid_t pid, int *status)
{
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// s as one word for the shell, quoted as the system quotes its own words.
std::string ShellQuote(const std::string &s)
{
    std::string q(4 * s.size() + 3, '\0');  // every character a quote, and the ends
    if (!vx::ShellQuote(s.c_str(), q.data(), q.size()))
        Fail("cannot quote '" + s + "' for the shell");
    // The buffer starts zero-filled, so the quoted word ends at the first NUL after it, and the
    // rest is cut off.
    q.resize(strlen(q.c_str()));
    return q;
}

bool ValidNodeName(const std::string &name)
{
    // Device names become /dev/<name> inside and <name>.img among the images, so a name must be
    // one path component of letters, digits, '.', '_' and '-', at most 64 characters long, and not
    // "." or "..".
    if (name.empty() || name == "." || name == ".." || name.size() > 64)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

// Path components of an inside path ("/a//b/" -> {"a", "b"}).
std::vector<std::string> Components(const std::string &path)
{
    // Empty components from repeated, leading or trailing slashes are dropped; "." and ".." come
    // through as they are, for callers to reject.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        if (j > i)
            out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Puts every signal back to its default action and unblocks them all: the
// test process may ignore SIGCHLD or SIGPIPE, which would otherwise be
// inherited by the sandbox's processes and the programs they start.
void DefaultSignals()
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP are skipped because their actions cannot be changed.
    for (int s = 1; s < NSIG; s++)
        if (s != SIGKILL && s != SIGSTOP)
            sigaction(s, &dfl, nullptr);
    // The blocked mask also survives fork and exec, so it is emptied too.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// ------------------------------------------------------- holder: helpers

// Plain path helpers for the holder's own scratch area (no links there).
std::string MkdirP(const std::string &path, mode_t mode)
{
    // Makes each prefix of the path in turn and accepts those that exist; errors come back as
    // text, as everywhere in the holder, so that they can reach the test in a reply. The path is
    // taken as absolute even without a leading slash.
    std::string cur;
    for (const auto &c : Components(path)) {
        cur += "/" + c;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            return SysErr("mkdir " + cur);
    }
    return {};
}

std::string WriteHostFile(const std::string &path, const std::string &content, mode_t mode)
{
    // O_NOFOLLOW refuses a link as the last component. fchmod gives the exact mode also to a file
    // that existed before, which open's mode argument leaves untouched; errno is kept across close
    // so that the message names the write's failure.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return SysErr("create " + path);
    bool ok = WriteAll(fd, content.data(), content.size()) && fchmod(fd, mode) == 0;
    int saved = errno;
    close(fd);
    errno = saved;
    return ok ? std::string() : SysErr("write " + path);
}

// Runs a program of the host (in the holder's namespaces, not chrooted) and
// returns its wait status, with its output in *output.
int RunHostProgram(const std::vector<std::string> &argv, std::string *output)
{
    // The program gets only PATH in its environment, /dev/null as input, and a single pipe for
    // both output and error. The pipe is read to its end before the wait, so output larger than
    // the pipe cannot stall the program; -1 means the pipe or the fork failed.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    char *envp[] = {const_cast<char *>(kPath), nullptr};
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        // dup2 leaves the new descriptors without close-on-exec, so 1 and 2 survive the exec while
        // the pipe's original ends do not.
        dup2(p[1], 1);
        dup2(p[1], 2);
        environ = envp;
        execvp(args[0], args.data());
        // This message lands in the captured output, and 127 marks a program that could not be
        // started.
        dprintf(2, "cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    close(p[1]);
    *output = ReadFd(p[0]);
    close(p[0]);
    int status = -1;
    WaitPid(pid, &status);
    return status;
}

std::string DescribeStatus(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// mount(2) from a child chrooted into the appliance, so that the mount table
// inside shows the source as the appliance names it ("/dev/md2").
std::string MountInside(const char *source, const std::string &target, const char *type,
                        unsigned long flags, const char *data)
{
    // The child reports mount's errno as its exit status (its low 8 bits), and the parent puts it
    // back into errno for the message; a child that ended any other way is described by its wait
    // status.
    pid_t pid = fork();
    if (pid < 0)
        return SysErr("fork");
    if (pid == 0) {
        if (chroot(kRoot) != 0 || chdir("/") != 0)
            _exit(errno & 0xff);
        if (mount(source, target.c_str(), type, flags, data) != 0)
            _exit(errno & 0xff);
        _exit(0);
    }
    int status = 0;
    WaitPid(pid, &status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (WIFEXITED(status)) {
        errno = WEXITSTATUS(status);
        return SysErr("mount " + target + " inside");
    }
    return "mount " + target + " inside: " + DescribeStatus(status);
}

struct Loop {
    UniqueFd fd;
    int number = -1;
};

// Attaches image to a free loop device with LO_FLAGS_AUTOCLEAR: the device
// detaches itself once the last user (our descriptor, a mount) is gone.
std::string AttachLoop(const std::string &image, const std::string &label, Loop *loop)
{
    // Each attempt asks for a free device number, makes a node for it under kLoopNodes, opens it
    // and binds the image with LOOP_CONFIGURE. A device that is not ready yet, or that another
    // process takes in between, moves on to the next attempt, up to 200 in all. The label goes
    // into lo_file_name, cut to that field's size.
    UniqueFd img(open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!img)
        return SysErr("open " + image);
    UniqueFd ctl(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!ctl)
        return SysErr("open /dev/loop-control");
    for (int attempt = 0; attempt < 200; attempt++) {
        int n = ioctl(ctl.get(), LOOP_CTL_GET_FREE);
        if (n < 0)
            return SysErr("LOOP_CTL_GET_FREE");
        // The device number from sysfs; the node in /dev may lag behind.
        std::string sys = "/sys/devices/virtual/block/loop" + std::to_string(n) + "/dev";
        unsigned maj = 0, min = 0;
        FILE *f = fopen(sys.c_str(), "re");
        bool haveDev = f && fscanf(f, "%u:%u", &maj, &min) == 2;
        if (f)
            fclose(f);
        if (!haveDev) {
            struct stat st;
            std::string node = "/dev/loop" + std::to_string(n);
            if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
                continue;  // another process is still setting it up
            maj = major(st.st_rdev);
            min = minor(st.st_rdev);
        }
        std::string node = std::string(kLoopNodes) + "/loop" + std::to_string(n);
        // A node left by an earlier attempt with the same number is replaced.
        unlink(node.c_str());
        if (mknod(node.c_str(), S_IFBLK | 0600, makedev(maj, min)) != 0)
            return SysErr("mknod " + node);
        UniqueFd fd(open(node.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd)
            return SysErr("open " + node);
        struct loop_config cfg;
        memset(&cfg, 0, sizeof cfg);
        // The device takes its own reference to the image through this descriptor, so img can be
        // closed when the function returns.
        cfg.fd = static_cast<__u32>(img.get());
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        snprintf(reinterpret_cast<char *>(cfg.info.lo_file_name), sizeof cfg.info.lo_file_name,
                 "%s", label.c_str());
        if (ioctl(fd.get(), LOOP_CONFIGURE, &cfg) == 0) {
            loop->fd = std::move(fd);
            loop->number = n;
            return {};
        }
        if (errno != EBUSY)
            return SysErr("LOOP_CONFIGURE loop" + std::to_string(n));
        // Another process took this device between the two calls: next one.
    }
    return "no free loop device";
}

// A copy of the kernel's /proc/sys/kernel entries (readable ones).
struct ProcEntry {
    std::string rel;
    bool dir;
    mode_t mode;
    std::string content;
};

// Copies directories and readable regular files down to five levels of directories (depth 0 to 4).
// A file's content is whatever a single read of up to 8192 bytes returns, and entries that cannot
// be examined, opened or read are left out.
void SnapshotProc(const std::string &base, const std::string &rel, std::vector<ProcEntry> *out,
                  int depth)
{
    if (depth > 4)
        return;
    for (const auto &n : DirNamesInOrder(base + rel)) {
        std::string r = rel + "/" + n;
        struct stat st;
        if (lstat((base + r).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            out->push_back({r, true, st.st_mode & 07777, {}});
            SnapshotProc(base, r, out, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            int fd = open((base + r).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0)
                continue;
            char buf[8192];
            ssize_t n2 = read(fd, buf, sizeof buf);
            close(fd);
            if (n2 < 0)
                continue;
            out->push_back(
                {r, false, st.st_mode & 07777, std::string(buf, static_cast<size_t>(n2))});
        }
    }
}

// ------------------------------------------------------------ the holder

class Holder {
public:
    // opts_ refers to the options in this process's forked copy of the test's memory; Main does
    // not return, so they stay valid for the holder's whole life.
    Holder(const SandboxOptions &o, int ctl) : opts_(o), ctl_(ctl) {}
    [[noreturn]] void Main();

private:
    std::string Setup();
    void Serve();
    [[noreturn]] void Shutdown();
    void Reap();
    void DrainLog();
    void DrainFlag();
    Fields Handle(const Fields &req);
    std::string AddBlockDevice(const Fields &req, std::string *loopPath);
    std::string AddVolume(const Fields &req, std::string *loopPath);
    // The image file attached to a loop device whose node is /dev/<name>
    // inside, recorded with its file-system type.
    std::string AttachDevice(const std::string &image, const std::string &label,
                             const std::string &name, const std::string &fsType,
                             std::string *loopPath);
    // Takes a device back: its node goes, and its loop device detaches
    // itself once nothing has it mounted.
    void DropDevice(const std::string &name);
    std::string SetFree(const std::string &path, uint64_t bytes);
    std::string MountDevice(const std::string &name, bool preferReadOnly);
    std::string ReadDevice(const std::string &name, Fields *files);
    std::string WriteDevice(const Fields &req);

    const SandboxOptions &opts_;
    int ctl_;
    // log_ and flag_ stay -1 until Setup opens them, and flag_ stays -1 without an install flag;
    // poll skips a negative descriptor, and the drains return at once.
    int log_ = -1;
    int flag_ = -1;
    // Device name -> its loop device (held open) and file-system type.
    struct Device {
        UniqueFd loop;
        std::string fsType;
    };
    std::map<std::string, Device> devices_;
    // Volume path -> the holder's own mount of the same file system, and the
    // unlinked file there that takes the space beyond the requested free
    // space. (On a mount of its own, so that the volume's mount inside can
    // still be made read-only.)
    std::map<std::string, std::string> controls_;
    std::map<std::string, int> fillers_;
    // Volumes on tmpfs have no device, control mount or filler; SetFree resizes them by
    // remounting.
    std::set<std::string> tmpfsVolumes_;
    // Remembered so that a resizing remount keeps a read-only volume read-only.
    std::set<std::string> readOnly_;
    // Datagrams and install-flag bytes received since the last "drain" request.
    std::vector<std::string> logs_;
    std::string flagBytes_;
};

void OnChild(int) {}

void Holder::Main()
{
    // The holder dies with the outer process. umask 0 makes every mode passed below exact, and
    // SIGPIPE is ignored so that a closed request socket shows up as a failed send.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "vxsandbox-init");
    umask(0);
    DefaultSignals();
    signal(SIGPIPE, SIG_IGN);
    // SIGCHLD interrupts the wait for requests, so that orphans inside are
    // reaped at once.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnChild;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
    std::string err = Setup();
    if (!err.empty()) {
        // The constructor waits for this first message, and an error text here becomes its
        // exception.
        SendMsg(ctl_, {"error", err});
        _exit(1);
    }
    if (!SendMsg(ctl_, {"ok"}))
        Shutdown();
    Serve();
    Shutdown();
}

std::string Holder::Setup()
{
    // Everything below relies on being the first process of a new PID
    // namespace (the shutdown kills "every process" of it).
    if (getpid() != 1)
        return "the holder is not the first process of a new PID namespace";
    // Private, recursively, so that none of the mounts below propagates back into the host's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return SysErr("make the mounts private");

    // Host trees to bind, taken before the scratch tmpfs hides /tmp.
    std::vector<BindOptions> binds;
    std::string src = VXTEST_SOURCE_DIR, bin = TEST_BINARY_DIR;
    binds.push_back({src, src, true});
    // The binary directory needs a bind of its own only when it is not inside the source
    // directory; rfind at position 0 tests for the prefix.
    if (bin.rfind(src + "/", 0) != 0)
        binds.push_back({bin, bin, true});
    for (const auto &b : opts_.binds)
        binds.push_back({b.hostPath, b.insidePath.empty() ? b.hostPath : b.insidePath, b.readOnly});
    struct Tree {
        int fd;
        std::string inside;
        bool dir;
    };
    std::vector<Tree> trees;
    for (const auto &b : binds) {
        // A target must be absolute and contain no "..", not even inside a name.
        if (b.insidePath.empty() || b.insidePath[0] != '/' ||
            b.insidePath.find("..") != std::string::npos)
            return "bad bind target '" + b.insidePath + "'";
        struct stat st;
        if (stat(b.hostPath.c_str(), &st) != 0)
            return SysErr("bind source " + b.hostPath);
        // A detached, recursive copy of the tree, attached later with move_mount after /tmp has
        // been covered.
        int fd = open_tree(AT_FDCWD, b.hostPath.c_str(),
                           OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
        if (fd < 0)
            return SysErr("open_tree " + b.hostPath);
        if (b.readOnly) {
            struct mount_attr attr;
            memset(&attr, 0, sizeof attr);
            attr.attr_set = MOUNT_ATTR_RDONLY;
            if (mount_setattr(fd, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0)
                return SysErr("read-only bind of " + b.hostPath);
        }
        // Whether the source is a directory decides later whether the mount point is made as a
        // directory or as an empty file.
        trees.push_back({fd, b.insidePath, S_ISDIR(st.st_mode)});
    }

    if (mount("vxscratch", kScratch, "tmpfs", MS_NOSUID, "mode=0700") != 0)
        return SysErr("mount the scratch tmpfs");
    for (const char *d : {kUpper, kWork, kRoot, kImages, kStage, kPeek, kLoopNodes, kVolumeControl})
        if (mkdir(d, 0700) != 0)
            return SysErr(std::string("mkdir ") + d);
    chmod(kUpper, 0755);  // the appliance's "/" takes its mode from here
    // Changes inside go to /tmp/upper on the scratch tmpfs, so the host's files below the
    // appliance's "/" stay as they are.
    if (mount("overlay", kRoot, "overlay", 0,
              "lowerdir=/,upperdir=/tmp/upper,workdir=/tmp/work") != 0)
        return SysErr("mount the overlay root");
    std::string r = kRoot;

    // /proc of the new PID namespace, with its own /proc/sys/kernel.
    if (auto e = MkdirP(r + "/proc", 0555); !e.empty())
        return e;
    if (mount("proc", (r + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0)
        return SysErr("mount proc");
    // The kernel entries of the new procfs are copied, then hidden under a tmpfs and written back
    // as plain files, so programs inside can read and write them, such as the install flag or the
    // hardware version, without reaching the real kernel settings. Failures to write an entry back
    // are not checked.
    std::string kernel = r + "/proc/sys/kernel";
    std::vector<ProcEntry> snapshot;
    SnapshotProc(kernel, "", &snapshot, 0);
    if (mount("tmpfs", kernel.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555") != 0)
        return SysErr("mount a tmpfs on /proc/sys/kernel");
    for (const auto &e : snapshot) {
        std::string p = kernel + e.rel;
        if (e.dir)
            mkdir(p.c_str(), e.mode);
        else
            WriteHostFile(p, e.content, e.mode);
    }
    // The flag is a FIFO on that tmpfs, so every write to it reaches the holder (DrainFlag).
    if (opts_.installFlag && mkfifo((r + kInstallFlag).c_str(), 0644) != 0)
        return SysErr("mkfifo the install flag");
    if (opts_.hwVersion) {
        if (auto e = WriteHostFile(r + kHwVersion, *opts_.hwVersion, 0444); !e.empty())
            return e;
    }
    if (mount("sysfs", (r + "/sys").c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0)
        return SysErr("mount sysfs");

    // A private /dev.
    if (mount("dev", (r + "/dev").c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0)
        return SysErr("mount /dev");
    struct Node {
        const char *name;
        unsigned maj, min;
    };
    // The usual character devices with their standard numbers.
    for (Node n : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"full", 1, 7}, Node{"random", 1, 8},
                   Node{"urandom", 1, 9}, Node{"tty", 5, 0}}) {
        if (mknod((r + "/dev/" + n.name).c_str(), S_IFCHR | 0666, makedev(n.maj, n.min)) != 0)
            return SysErr(std::string("mknod /dev/") + n.name);
    }
    // Links through /proc/self/fd, so each process sees its own descriptors.
    const char *links[][2] = {{"/proc/self/fd", "fd"},
                              {"/proc/self/fd/0", "stdin"},
                              {"/proc/self/fd/1", "stdout"},
                              {"/proc/self/fd/2", "stderr"}};
    for (auto &l : links)
        if (symlink(l[0], (r + "/dev/" + l[1]).c_str()) != 0)
            return SysErr(std::string("symlink /dev/") + l[1]);
    if (mkdir((r + "/dev/shm").c_str(), 01777) != 0 ||
        mount("shm", (r + "/dev/shm").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return SysErr("mount /dev/shm");

    // Fresh /tmp, /run, /var/log.
    struct Fresh {
        const char *path;
        const char *data;
    };
    // Each sandbox starts with its own empty /tmp, /run and /var/log, not the host's.
    for (Fresh f : {Fresh{"/tmp", "mode=1777"}, Fresh{"/run", "mode=0755"},
                    Fresh{"/var/log", "mode=0755"}}) {
        if (auto e = MkdirP(r + f.path, 0755); !e.empty())
            return e;
        if (mount("tmpfs", (r + f.path).c_str(), "tmpfs", MS_NOSUID | MS_NODEV, f.data) != 0)
            return SysErr(std::string("mount ") + f.path);
    }
    if (mkdir((r + "/run/lock").c_str(), 01777) != 0)
        return SysErr("mkdir /run/lock");
    if (auto e = MkdirP(r + kToolLogDir, 0755); !e.empty())
        return e;

    // The host trees, on top of everything else.
    for (auto &t : trees) {
        std::string target = r + t.inside;
        if (t.dir) {
            if (auto e = MkdirP(target, 0755); !e.empty())
                return e;
        } else {
            std::string parent = target.substr(0, target.rfind('/'));
            if (auto e = MkdirP(parent, 0755); !e.empty())
                return e;
            // A file is bound onto a file, so an empty one is created as the mount point; if that
            // fails, move_mount reports it.
            int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0)
                close(fd);
        }
        // Attaches the detached copy taken at the start under its inside path.
        if (move_mount(t.fd, "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
            return SysErr("bind " + t.inside);
        close(t.fd);
    }

    // The syslog catcher.
    log_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (log_ < 0)
        return SysErr("socket");
    // A larger receive buffer gives programs room to log between two drains; SO_RCVBUFFORCE may be
    // refused, and its result is not checked.
    int rcvbuf = 4 << 20;
    setsockopt(log_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The holder binds at the socket's path in its own namespace, which is /dev/log inside the
    // appliance; mode 0666 lets any user inside log.
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/dev/log", kRoot);
    if (bind(log_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0)
        return SysErr("bind /dev/log");
    chmod(addr.sun_path, 0666);

    // The install flag: held open for reading and writing, so that writers
    // never block and reads never see an end of file.
    if (opts_.installFlag) {
        flag_ = open((r + kInstallFlag).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (flag_ < 0)
            return SysErr("open the install flag");
    }
    return {};
}

void Holder::Reap()
{
    // As PID 1 of the namespace, the holder inherits every orphan inside; WNOHANG reaps those that
    // have ended without waiting for the rest.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

void Holder::DrainLog()
{
    if (log_ < 0)
        return;
    // Each datagram becomes one log entry, cut to 65536 bytes if longer; the loop ends when the
    // socket is empty (EAGAIN) or on any other error.
    std::string buf(65536, '\0');
    for (;;) {
        ssize_t n = recv(log_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        logs_.push_back(buf.substr(0, static_cast<size_t>(n)));
    }
}

void Holder::DrainFlag()
{
    if (flag_ < 0)
        return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(flag_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        flagBytes_.append(buf, static_cast<size_t>(n));
    }
}

void Holder::Serve()
{
    for (;;) {
        // The one-second timeout keeps reaping and draining going while no requests come; a
        // descriptor of -1 is skipped by poll.
        struct pollfd fds[3] = {{ctl_, POLLIN, 0}, {log_, POLLIN, 0}, {flag_, POLLIN, 0}};
        int n = poll(fds, 3, 1000);
        if (n < 0 && errno != EINTR)
            Shutdown();
        // Draining before handling a request makes a "drain" reply include everything received up
        // to now.
        Reap();
        DrainLog();
        DrainFlag();
        if (n > 0 && fds[0].revents) {
            Fields req;
            // End of file, a broken message, an empty one or "shutdown" all end the holder.
            if (!RecvMsg(ctl_, &req) || req.empty() || req[0] == "shutdown")
                Shutdown();
            Fields reply;
            // Number parsing in the handlers (std::stoull, std::stoul) throws on bad input, so the
            // request fails with a message instead of ending the holder.
            try {
                reply = Handle(req);
            } catch (const std::exception &e) {
                reply = {"error", std::string("bad request: ") + e.what()};
            }
            if (!SendMsg(ctl_, reply))
                Shutdown();
        }
    }
}

void Holder::Shutdown()
{
    // As PID 1 of its namespace, kill(-1) reaches every other process inside; the loop then reaps
    // them until no child is left (ECHILD).
    if (getpid() == 1) {
        kill(-1, SIGKILL);
        for (;;) {
            pid_t p = waitpid(-1, nullptr, 0);
            if (p < 0 && errno == EINTR)
                continue;
            if (p < 0)
                break;
        }
    }
    close(log_);
    close(flag_);
    for (auto &f : fillers_)
        close(f.second);
    // Mounts are detached first, so that closing the loop descriptors in devices_.clear() leaves
    // those devices unused.
    umount2(kPeek, MNT_DETACH);
    umount2(kRoot, MNT_DETACH);
    devices_.clear();
    umount2(kScratch, MNT_DETACH);
    _exit(0);
}

Fields Holder::Handle(const Fields &req)
{
    // Replies start with "ok" or with "error" and a message. A "drain" reply goes on with the
    // install-flag bytes and then one field per syslog datagram; "devread" returns file pairs, and
    // the other requests end with the loop device's path, empty when none was attached.
    const std::string &op = req[0];
    std::string err, loop;
    Fields reply;
    if (op == "drain") {
        reply = {"ok", flagBytes_};
        reply.insert(reply.end(), logs_.begin(), logs_.end());
        flagBytes_.clear();
        logs_.clear();
        return reply;
    }
    // A blockdev request is name, size, file-system type and label, followed by pairs of relative
    // path and content, hence the odd count of at least 5.
    if (op == "blockdev" && req.size() >= 5 && req.size() % 2 == 1) {
        err = AddBlockDevice(req, &loop);
    } else if (op == "volume" && req.size() == 7) {
        err = AddVolume(req, &loop);
    } else if (op == "freespace" && req.size() == 3) {
        err = SetFree(req[1], std::stoull(req[2]));
    } else if (op == "readonly" && req.size() == 2) {
        // A read-only bind remount of the volume's mount inside, made from a child chrooted there.
        err = MountInside(nullptr, req[1], nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
        if (err.empty())
            readOnly_.insert(req[1]);
    } else if (op == "devread" && req.size() == 2) {
        Fields files;
        err = ReadDevice(req[1], &files);
        if (err.empty()) {
            reply = {"ok"};
            reply.insert(reply.end(), files.begin(), files.end());
            return reply;
        }
    } else if ((op == "devwrite" && req.size() == 5) || (op == "devremove" && req.size() == 3)) {
        err = WriteDevice(req);
    } else {
        err = "bad request " + op;
    }
    if (!err.empty())
        return {"error", err};
    return {"ok", loop};
}

// The image is sparse (ftruncate), and O_EXCL refuses a leftover image of the same name. An empty
// file-system type leaves the device raw; ext types are made with mke2fs -d from a staging tree of
// the request's files, and other types with mkfs.<type> and no files. A path ending in '/' stands
// for a directory, and every path must be relative and free of "..".
std::string Holder::AddBlockDevice(const Fields &req, std::string *loopPath)
{
    // blockdev name bytes fstype label {path content}...
    const std::string &name = req[1], &fsType = req[3], &label = req[4];
    uint64_t bytes = std::stoull(req[2]);
    if (!ValidNodeName(name) || devices_.count(name))
        return "bad or duplicate device name " + name;
    std::string image = std::string(kImages) + "/" + name + ".img";
    // Its loop device keeps the image open: the name goes on every way out.
    vx::ScopeExit dropImage([&] { unlink(image.c_str()); });
    {
        UniqueFd fd(open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd || ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0)
            return SysErr("create " + image);
    }
    bool ext = fsType == "ext2" || fsType == "ext3" || fsType == "ext4";
    if (!ext && req.size() > 5)
        return "files need an ext2, ext3 or ext4 file system";
    if (!fsType.empty()) {
        std::vector<std::string> argv;
        std::string stage = std::string(kStage) + "/" + name;
        vx::ScopeExit dropStage([&] { RemoveTree(stage); });
        if (ext) {
            if (auto e = MkdirP(stage, 0755); !e.empty())
                return e;
            for (size_t i = 5; i + 1 < req.size(); i += 2) {
                const std::string &rel = req[i];
                if (rel.empty() || rel[0] == '/' || rel.find("..") != std::string::npos)
                    return "bad file name " + rel;
                std::string p = stage + "/" + rel;
                if (rel.back() == '/') {
                    if (auto e = MkdirP(p, 0755); !e.empty())
                        return e;
                    continue;
                }
                if (auto e = MkdirP(p.substr(0, p.rfind('/')), 0755); !e.empty())
                    return e;
                if (auto e = WriteHostFile(p, req[i + 1], 0644); !e.empty())
                    return e;
            }
            argv = {"mke2fs", "-q", "-F", "-t", fsType, "-d", stage, image};
        } else {
            argv = {"mkfs." + fsType, image};
        }
        std::string out;
        int status = RunHostProgram(argv, &out);
        // The tool's combined output goes into the message, so a failed mkfs explains itself in
        // the test's failure.
        if (status != 0)
            return argv[0] + " for " + name + " failed (" + DescribeStatus(status) + "): " + out;
    }
    return AttachDevice(image, label, name, fsType, loopPath);
}

std::string Holder::AttachDevice(const std::string &image, const std::string &label,
                                 const std::string &name, const std::string &fsType,
                                 std::string *loopPath)
{
    Loop loop;
    if (auto e = AttachLoop(image, label, &loop); !e.empty())
        return e;
    struct stat st;
    std::string node = std::string(kRoot) + "/dev/" + name;
    // The node inside gets the loop device's number from fstat of the open loop descriptor. If
    // mknod fails, loop goes away with its descriptor; the device is recorded only once the node
    // exists.
    if (fstat(loop.fd.get(), &st) != 0 || mknod(node.c_str(), S_IFBLK | 0660, st.st_rdev) != 0)
        return SysErr("mknod /dev/" + name);
    devices_[name] = Device{std::move(loop.fd), fsType};
    *loopPath = "/dev/loop" + std::to_string(loop.number);
    return {};
}

void Holder::DropDevice(const std::string &name)
{
    unlink((std::string(kRoot) + "/dev/" + name).c_str());
    devices_.erase(name);
}

// A tmpfs volume is a tmpfs of exactly bytes mounted inside, with no device and no loop path in
// the reply. Any other volume gets an ext file system on a loop device, mounted inside at path and
// a second time under kVolumeControl, where SetFree's filler file lives.
std::string Holder::AddVolume(const Fields &req, std::string *loopPath)
{
    // volume path bytes fstype device label blocksize
    const std::string &path = req[1], &fsType = req[3], &device = req[4], &label = req[5];
    const std::string &blockSize = req[6];
    uint64_t bytes = std::stoull(req[2]);
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos)
        return "bad volume path " + path;
    if (auto e = MkdirP(std::string(kRoot) + path, 0755); !e.empty())
        return e;
    if (fsType == "tmpfs") {
        std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
        if (auto e = MountInside("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, data.c_str());
            !e.empty())
            return e;
        tmpfsVolumes_.insert(path);
        return {};
    }
    if (!ValidNodeName(device) || devices_.count(device))
        return "bad or duplicate device name " + device;
    // Room for the file system's own blocks and for raising the free space
    // later (SetFreeBytes); the rest is taken by the filler. The image is
    // sparse: only what is written takes memory.
    uint64_t imageBytes = (bytes + bytes / 8 + (1ull << 30) + 4095) & ~4095ull;
    // Example: bytes = 1 GiB gives an image of 1 GiB + 128 MiB + 1 GiB = 2281701376 bytes, already
    // a multiple of 4096.
    std::string image = std::string(kImages) + "/" + device + ".img";
    vx::ScopeExit dropImage([&] { unlink(image.c_str()); });  // as for a block device
    {
        UniqueFd fd(open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd || ftruncate(fd.get(), static_cast<off_t>(imageBytes)) != 0)
            return SysErr("create " + image);
    }
    std::string out;
    // -m 0 reserves no blocks for root, so the f_bavail that SetFree measures equals the free
    // blocks.
    std::vector<std::string> argv = {"mke2fs", "-q", "-F", "-t", fsType, "-m", "0"};
    // A block size of "0" leaves the choice to mke2fs.
    if (blockSize != "0")
        argv.insert(argv.end(), {"-b", blockSize});
    argv.push_back(image);
    int status = RunHostProgram(argv, &out);
    if (status != 0)
        return "mke2fs for " + path + " failed (" + DescribeStatus(status) + "): " + out;
    if (auto e = AttachDevice(image, label, device, fsType, loopPath); !e.empty())
        return e;
    // Until the volume is complete, a failure takes back what it holds.
    std::string node = std::string(kRoot) + "/dev/" + device;
    std::string control = std::string(kVolumeControl) + "/" + device;
    bool mounted = false;
    vx::ScopeExit undo([&] {
        if (auto filler = fillers_.find(path); filler != fillers_.end()) {
            close(filler->second);
            fillers_.erase(filler);
        }
        if (controls_.erase(path))
            umount2(control.c_str(), MNT_DETACH);
        rmdir(control.c_str());
        if (mounted)
            umount2((std::string(kRoot) + path).c_str(), MNT_DETACH);
        DropDevice(device);
    });
    if (auto e = MountInside(("/dev/" + device).c_str(), path, fsType.c_str(), 0, nullptr);
        !e.empty())
        return e;
    mounted = true;
    if (mkdir(control.c_str(), 0700) != 0 ||
        mount(node.c_str(), control.c_str(), fsType.c_str(), MS_SILENT, nullptr) != 0)
        return SysErr("second mount of " + path);
    controls_[path] = control;
    // The requested size is the volume's initial free space, and only once it has settled is the
    // undo dismissed.
    if (auto e = SetFree(path, bytes); !e.empty())
        return e;
    undo.dismiss();
    return {};
}

std::string Holder::SetFree(const std::string &path, uint64_t want)
{
    std::string target = std::string(kRoot) + path;
    struct statfs sf;
    if (statfs(target.c_str(), &sf) != 0)
        return SysErr("statfs " + path);
    if (tmpfsVolumes_.count(path)) {  // resize it
        // A tmpfs is resized to what it uses plus want: 8192 bytes used and want 4096 give
        // size=12288. The remount keeps the read-only flag, and the result must equal want
        // exactly.
        uint64_t used = (sf.f_blocks - sf.f_bfree) * static_cast<uint64_t>(sf.f_bsize);
        std::string data = "size=" + std::to_string(used + want);
        unsigned long flags =
            MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly_.count(path) ? MS_RDONLY : 0);
        if (auto e = MountInside(nullptr, path, nullptr, flags, data.c_str()); !e.empty())
            return e;
        if (statfs(target.c_str(), &sf) != 0)
            return SysErr("statfs " + path);
        uint64_t avail = sf.f_bavail * static_cast<uint64_t>(sf.f_bsize);
        if (avail != want)
            return path + ": tmpfs reports " + std::to_string(avail) + " bytes free, not " +
                   std::to_string(want);
        return {};
    }
    auto control = controls_.find(path);
    if (control == controls_.end())
        return path + " is not a volume of the sandbox";
    auto found = fillers_.find(path);
    if (found == fillers_.end()) {
        // The filler is an unnamed file (O_TMPFILE) on the control mount, made once per volume and
        // kept open, so it shows up in no directory.
        int f = open(control->second.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (f < 0)
            return SysErr("filler file on " + path);
        found = fillers_.emplace(path, f).first;
    }
    int fd = found->second;
    // Each round flushes, measures and moves the filler's size by the difference: with 10 MiB free
    // and want 4 MiB, 6 MiB are allocated at the filler's end; with 2 MiB free, the filler shrinks
    // by 2 MiB. A need larger than the filler fails at once, and after 32 rounds without a match
    // the call gives up.
    for (int i = 0; i < 32; i++) {
        syncfs(fd);
        if (fstatfs(fd, &sf) != 0)
            return SysErr("statfs " + path);
        uint64_t avail = sf.f_bavail * static_cast<uint64_t>(sf.f_bsize);
        if (avail == want)
            return {};
        struct stat st;
        if (fstat(fd, &st) != 0)
            return SysErr("fstat filler");
        uint64_t size = static_cast<uint64_t>(st.st_size);
        if (avail > want) {
            if (fallocate(fd, 0, static_cast<off_t>(size), static_cast<off_t>(avail - want)) != 0)
                return SysErr("fallocate on " + path);
        } else {
            uint64_t need = want - avail;
            if (need > size)
                return path + ": cannot free " + std::to_string(need) + " more bytes";
            if (ftruncate(fd, static_cast<off_t>(size - need)) != 0)
                return SysErr("truncate filler on " + path);
        }
    }
    return path + ": the free space does not settle at " + std::to_string(want);
}

// Mounts a device's file system on kPeek: read-only when asked and possible;
// when the appliance has it mounted read-write, the same file system is
// mounted read-write here (the kernel refuses a second, read-only view).
std::string Holder::MountDevice(const std::string &name, bool preferReadOnly)
{
    auto it = devices_.find(name);
    if (it == devices_.end())
        return "no device " + name;
    const std::string &fsType = it->second.fsType;
    if (fsType.empty())
        return "device " + name + " has no file system";
    std::string node = std::string(kRoot) + "/dev/" + name;
    if (preferReadOnly &&
        mount(node.c_str(), kPeek, fsType.c_str(), MS_RDONLY | MS_SILENT, nullptr) == 0)
        return {};
    if (mount(node.c_str(), kPeek, fsType.c_str(), MS_SILENT, nullptr) == 0)
        return {};
    return SysErr("mount " + name);
}

// Output fields come in pairs: a directory as "<path>/" with empty content, followed by its own
// entries, and a regular file as its path and content. Links and other kinds are left out, as is
// lost+found at the top.
void WalkFiles(const std::string &base, const std::string &rel, Fields *out)
{
    for (const auto &n : DirNames(base + "/" + rel)) {
        if (rel.empty() && n == "lost+found")
            continue;
        std::string r = rel.empty() ? n : rel + "/" + n;
        std::string full = base + "/" + r;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            out->push_back(r + "/");
            out->push_back({});
            WalkFiles(base, r, out);
        } else if (S_ISREG(st.st_mode)) {
            int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            out->push_back(r);
            out->push_back(ReadFd(fd));
            close(fd);
        }
    }
}

std::string Holder::ReadDevice(const std::string &name, Fields *files)
{
    if (auto e = MountDevice(name, true); !e.empty())
        return e;
    WalkFiles(kPeek, "", files);
    umount2(kPeek, 0);
    return {};
}

// Requests are devwrite, device, path, content, mode (decimal), or devremove, device, path. The
// device is mounted read-write for the change and unmounted afterwards; a failed unmount is
// reported only when the change itself worked.
std::string Holder::WriteDevice(const Fields &req)
{
    const std::string &rel = req[2];
    if (rel.empty() || rel.find("..") != std::string::npos)
        return "bad file name " + rel;
    if (auto e = MountDevice(req[1], false); !e.empty())
        return e;
    std::string p = std::string(kPeek) + "/" + rel;
    std::string err;
    if (req[0] == "devwrite") {
        err = MkdirP(p.substr(0, p.rfind('/')), 0755);
        if (err.empty())
            err = WriteHostFile(p, req[3], static_cast<mode_t>(std::stoul(req[4])));
    } else {
        RemoveTree(p);
    }
    if (umount2(kPeek, 0) != 0 && err.empty())
        err = SysErr("umount " + req[1]);
    return err;
}

// The holder, for the intermediate process's handler of its parent's death:
// it kills the holder and reaps it at once (left to the host's init, the
// holder's end could wait for however that init reaps).
volatile pid_t gHolderChild = 0;

void KillHolder(int)
{
    if (gHolderChild > 0)
        kill(gHolderChild, SIGKILL);
}

// The intermediate process: makes the namespaces and waits for the holder.
[[noreturn]] void OuterMain(const SandboxOptions &o, int ctl, int pidPipe, pid_t parent)
{
    prctl(PR_SET_NAME, "vxsandbox");
    DefaultSignals();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = KillHolder;
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);  // until gHolderChild is set
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent-death signal is set before this check, so a test process that died before it is
    // caught here and no sandbox outlives it.
    if (getppid() != parent)
        _exit(1);
    // Only the request socket and the pid pipe stay open, so the holder keeps none of the test's
    // descriptors, such as other sandboxes' sockets or the pipes of runs.
    CloseAllExcept({ctl, pidPipe});
    int32_t pid = -1;
    // A new PID namespace applies to children only, hence the fork: the child is PID 1 there and
    // becomes the holder.
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID) != 0) {
        // On failure the constructor still gets an error message and a pid of -1, so neither of
        // its reads waits forever.
        SendMsg(ctl, {"error", SysErr("unshare")});
        WriteAll(pidPipe, &pid, sizeof pid);
        _exit(1);
    }
    pid_t child = fork();
    if (child < 0) {
        SendMsg(ctl, {"error", SysErr("fork")});
        WriteAll(pidPipe, &pid, sizeof pid);
        _exit(1);
    }
    if (child == 0) {
        // The holder drops the SIGTERM handler and the blocked mask it inherited; the pid pipe
        // belongs to the outer process only.
        signal(SIGTERM, SIG_DFL);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        close(pidPipe);
        Holder(o, ctl).Main();
    }
    gHolderChild = child;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    // Closing this copy leaves the holder's end of the socket with the holder alone, so the test
    // closing its own end shows up there as end of file.
    close(ctl);
    // The pid as seen from the host's namespace, which the test uses for /proc/<pid>/root and
    // /proc/<pid>/ns.
    pid = child;
    WriteAll(pidPipe, &pid, sizeof pid);
    close(pidPipe);
    int status = 0;
    WaitPid(child, &status);
    _exit(0);
}

// ---------------------------------------------- the test's side: files

std::string Rel(const std::string &path)
{
    // Strips leading slashes: "/a/b" gives "a/b", and "/" or "" gives ".".
    size_t i = path.find_first_not_of('/');
    return i == std::string::npos ? std::string(".") : path.substr(i);
}

int Openat2(int dirfd, const std::string &path, int flags, mode_t mode = 0)
{
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags);
    // openat2 refuses a nonzero mode without O_CREAT or O_TMPFILE, so the mode is passed only with
    // them.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = kResolve;
    std::string rel = Rel(path);
    long r;
    int tries = 0;
    // EINTR repeats without limit and EAGAIN up to 99 more times; otherwise -1 and errno come
    // back.
    do {
        // EAGAIN: a rename or a mount raced with the lookup.
        r = syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    } while (r < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 100)));
    return static_cast<int>(r);
}

// Splits "/a/b/c" into "/a/b" and "c".
std::pair<std::string, std::string> SplitPath(const std::string &path)
{
    // A single component gives parent "/": "c" and "/c" both give {"/", "c"}. An empty path, or
    // one ending in "." or "..", fails.
    auto parts = Components(path);
    if (parts.empty() || parts.back() == "." || parts.back() == "..")
        Fail("bad path '" + path + "'");
    std::string parent;
    for (size_t i = 0; i + 1 < parts.size(); i++)
        parent += "/" + parts[i];
    return {parent.empty() ? "/" : parent, parts.back()};
}

// Opens a directory inside (O_PATH), making missing ones when create is set.
UniqueFd OpenDir(int root, const std::string &path, bool create, mode_t mode = 0755)
{
    // Each prefix is opened again from the appliance root with openat2, so links along the way
    // resolve inside. A missing directory is made in the parent that is already open, and one made
    // meanwhile by another process (EEXIST) is accepted.
    UniqueFd cur(Openat2(root, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur)
        FailErrno("open the appliance root");
    std::string prefix;
    for (const auto &c : Components(path)) {
        prefix += "/" + c;
        UniqueFd next(Openat2(root, prefix, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next && errno == ENOENT && create) {
            if (mkdirat(cur.get(), c.c_str(), mode) != 0 && errno != EEXIST)
                FailErrno("mkdir " + prefix);
            next.reset(Openat2(root, prefix, O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        if (!next)
            FailErrno("open directory " + prefix);
        cur = std::move(next);
    }
    return cur;
}

// The names in the directory open at fd, without "." and ".."; fails with
// `what` when it cannot be read.
std::vector<std::string> NamesAt(int fd, const std::string &what)
{
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // used and the caller's fd stays open; names come in readdir order.
    UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    DIR *d = copy ? fdopendir(copy.get()) : nullptr;
    if (!d)
        FailErrno(what);
    copy.release(); // closed with d
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    return names;
}

// Removes depth first without following links: a link is removed itself, a directory after its
// contents, and a name already gone is no error. shown is the path used in messages.
void RemoveAt(int dir, const std::string &name, const std::string &shown)
{
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        FailErrno("stat " + shown);
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            FailErrno("open " + shown);
        for (const auto &n : NamesAt(fd.get(), "open " + shown))
            RemoveAt(fd.get(), n, shown + "/" + n);
        fd.reset();
        if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
            FailErrno("rmdir " + shown);
    } else if (unlinkat(dir, name.c_str(), 0) != 0) {
        FailErrno("unlink " + shown);
    }
}

// Encodes the tool's path into one file name, '%' as "%25" and '/' as "%2F", so that different
// paths give different names. Example: "/sbin/sfdisk" logs to /run/vxtest/tools/sbin%2Fsfdisk.log.
std::string ToolLog(const std::string &path)
{
    std::string key;
    for (char c : Rel(path)) {
        if (c == '/')
            key += "%2F";
        else if (c == '%')
            key += "%25";
        else
            key += c;
    }
    return std::string(kToolLogDir) + "/" + key + ".log";
}

// A final newline adds no empty line: "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> SplitLines(const std::string &s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find('\n', i);
        if (j == std::string::npos)
            j = s.size();
        out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Example: "<13>Jan  2 03:04:05 prog[42]: hi" gives facility LOG_USER and priority LOG_NOTICE (13
// = 8 | 5), ident "prog", pid 42 and text "hi". Trailing NULs are dropped first; the priority must
// have 1 to 3 digits, and without one LOG_USER | LOG_NOTICE is assumed.
SyslogRecord ParseSyslog(std::string raw)
{
    while (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    SyslogRecord r;
    r.raw = raw;
    std::string rest = raw;
    int pri = LOG_USER | LOG_NOTICE;
    if (!rest.empty() && rest[0] == '<') {
        size_t end = rest.find('>');
        if (end != std::string::npos && end > 1 && end < 5) {
            pri = atoi(rest.substr(1, end - 1).c_str());
            rest = rest.substr(end + 1);
        }
    }
    r.facility = pri & LOG_FACMASK;
    r.priority = pri & LOG_PRIMASK;
    // "Mmm dd hh:mm:ss "
    if (rest.size() >= 16 && isalpha(static_cast<unsigned char>(rest[0])) && rest[3] == ' ' &&
        rest[6] == ' ' && rest[9] == ':' && rest[12] == ':' && rest[15] == ' ')
        rest = rest.substr(16);
    size_t colon = rest.find(": ");
    // Only a head without spaces counts as ident; otherwise the whole rest is the text.
    if (colon != std::string::npos && rest.substr(0, colon).find(' ') == std::string::npos) {
        std::string head = rest.substr(0, colon);
        r.text = rest.substr(colon + 2);
        size_t lb = head.rfind('[');
        if (lb != std::string::npos && head.back() == ']') {
            r.ident = head.substr(0, lb);
            r.pid = atoi(head.substr(lb + 1).c_str());
        } else {
            r.ident = head;
        }
    } else {
        r.text = rest;
    }
    return r;
}

// Overrides apply in the order given, so later ones win. A key already present keeps its place, a
// new key is appended, and a key set to no value is left out; each line reads key="value".
std::string KeyFile(const std::vector<std::pair<std::string, std::string>> &defaults,
                    std::initializer_list<const ConfKeys *> overrides)
{
    std::vector<std::pair<std::string, std::optional<std::string>>> keys(defaults.begin(),
                                                                         defaults.end());
    for (const ConfKeys *o : overrides) {
        for (const auto &[k, v] : *o) {
            auto it = std::find_if(keys.begin(), keys.end(),
                                   [&k = k](const auto &e) { return e.first == k; });
            if (it != keys.end())
                it->second = v;
            else
                keys.emplace_back(k, v);
        }
    }
    std::string out;
    for (const auto &[k, v] : keys)
        if (v)
            out += k + "=\"" + *v + "\"\n";
    return out;
}

// ----------------------------------------------- the test's side: runs

// What the run child tells the test process through the status pipe.
struct RunMsg {
    int32_t kind;   // 1: wait status of the program; 2: setup error; 3: leaks found
    int32_t value;
    char text[248];
};
// The whole message fits in one pipe write, which is therefore atomic, and the reader takes it
// whole with ReadAll.
static_assert(sizeof(RunMsg) <= PIPE_BUF);

void SendRunMsg(int fd, int kind, int value, const char *text)
{
    RunMsg m;
    memset(&m, 0, sizeof m);
    m.kind = kind;
    m.value = value;
    if (text)
        snprintf(m.text, sizeof m.text, "%s", text);
    WriteAll(fd, &m, sizeof m);
}

// The program of a run, for the run child's timeout handler: the run child
// kills it (it is the program's parent, so the pid cannot be reused yet).
volatile pid_t gRunProgram = 0;

void KillRunProgram(int)
{
    if (gRunProgram > 0)
        kill(gRunProgram, SIGKILL);
}

// Reports the failed step with errno's text and then ends with 127; RunImpl fails the test with
// this text in preference to any status.
[[noreturn]] void SetupFailed(int fd, const char *what)
{
    char buf[200];
    snprintf(buf, sizeof buf, "%s: %s", what, strerror(errno));
    SendRunMsg(fd, 2, errno, buf);
    _exit(127);
}

} // namespace

// ------------------------------------------------------------- Sandbox

Sandbox::Sandbox(const SandboxOptions &options)
{
    // Runs need root for namespaces, mounts and loop devices.
    if (geteuid() != 0)
        Fail("needs root");
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        FailErrno("socketpair");
    int pp[2];
    if (pipe2(pp, O_CLOEXEC) != 0) {
        close(sv[0]);
        close(sv[1]);
        FailErrno("pipe");
    }
    // Buffered output is flushed before forking, so the child cannot write the test's pending
    // output a second time.
    fflush(nullptr);
    pid_t self = getpid();
    outer_ = fork();
    if (outer_ < 0) {
        int e = errno;
        close(sv[0]), close(sv[1]), close(pp[0]), close(pp[1]);
        errno = e;
        FailErrno("fork");
    }
    // OuterMain does not return.
    if (outer_ == 0)
        OuterMain(options, sv[1], pp[1], self);
    close(sv[1]);
    close(pp[1]);
    ctl_ = sv[0];
    {
        // Registered at once, so that every run started from now on closes this socket in its
        // children.
        std::lock_guard<std::mutex> lock(gCtlMutex);
        gCtlFds.push_back(ctl_);
    }
    int32_t pid = -1;
    bool gotPid = ReadAll(pp[0], &pid, sizeof pid);
    close(pp[0]);
    Fields ready;
    // On a failed start, the outer process or the holder sends an error message instead of "ok",
    // and the pid pipe carries -1 or ends early.
    bool gotReady = RecvMsg(ctl_, &ready);
    if (gotPid && pid > 0)
        holder_ = pid;
    // The reason shown is the holder's own message when there is one.
    if (!gotPid || pid <= 0 || !gotReady || ready.empty() || ready[0] != "ok") {
        std::string why = gotReady && ready.size() > 1 ? ready[1] : "the holder did not start";
        Teardown();
        Fail(why);
    }
    try {
        writeVolumeTable_ = options.volumeTable;
        WriteApplianceFiles(options);
        // Every sandbox gets the boot partition vexoboot2 and the factory partition vexoboot1,
        // which also gets EFI/boot/, both ext2, plus the default volume when volumeBytes is
        // nonzero.
        BlockDeviceOptions boot{"vexoboot2", options.bootPartBytes, "ext2", options.bootFiles};
        AddBlockDevice(boot);
        BlockDeviceOptions factory{"vexoboot1", options.factoryPartBytes, "ext2",
                                options.factoryFiles};
        factory.files.emplace("EFI/", "");
        factory.files.emplace("EFI/boot/", "");
        AddBlockDevice(factory);
        if (options.volumeBytes) {
            VolumeOptions v;
            v.bytes = options.volumeBytes;
            AddVolume(v);
        }
        for (const auto &v : options.extraVolumes)
            AddVolume(v);
        if (writeVolumeTable_)
            WriteVolumeTable();
    } catch (...) {
        // A failure after the holder started tears it down before the exception leaves.
        Teardown();
        throw;
    }
}

Sandbox::~Sandbox()
{
    Teardown();
}

// May run twice (a failed constructor, then no destructor, or the destructor alone), since each
// step resets what it used. The socket leaves gCtlFds before it is closed, so a later run cannot
// close a descriptor number reused by then. The wait for the outer process is limited to 30
// seconds when a pidfd is available; after that it is killed, and the holder follows through its
// parent-death signal.
void Sandbox::Teardown() noexcept
{
    if (ctl_ >= 0) {
        SendMsg(ctl_, {"shutdown"});
        {
            std::lock_guard<std::mutex> lock(gCtlMutex);
            gCtlFds.erase(std::remove(gCtlFds.begin(), gCtlFds.end(), ctl_), gCtlFds.end());
        }
        close(ctl_);
        ctl_ = -1;
    }
    if (outer_ > 0) {
        // The holder kills what runs inside, unmounts and exits; give it a
        // while, then force it (the kernel then cleans up the same way).
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, outer_, 0));
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            int n;
            do {
                n = poll(&p, 1, 30000);
            } while (n < 0 && errno == EINTR);
            if (n == 0)
                kill(outer_, SIGKILL);
            close(pidfd);
        }
        int status = 0;
        WaitPid(outer_, &status);
        outer_ = -1;
    }
    holder_ = -1;
}

// Every call is one request and one reply on the socket; an "error" reply or a broken socket
// becomes an exception, and the leading "ok" is removed.
std::vector<std::string> Sandbox::Request(const std::vector<std::string> &fields)
{
    if (ctl_ < 0)
        Fail("the sandbox is gone");
    Fields reply;
    if (!SendMsg(ctl_, fields) || !RecvMsg(ctl_, &reply) || reply.empty())
        Fail("the holder does not answer (" + fields[0] + ")");
    if (reply[0] != "ok")
        Fail(fields[0] + ": " + (reply.size() > 1 ? reply[1] : "failed"));
    reply.erase(reply.begin());
    return reply;
}

// Install-flag bytes are appended to flagWrites_, and each datagram is parsed into syslog_, which
// keeps growing until cleared.
void Sandbox::Drain()
{
    auto reply = Request({"drain"});
    if (reply.empty())
        return;
    flagWrites_ += reply[0];
    for (size_t i = 1; i < reply.size(); i++)
        syslog_.push_back(ParseSyslog(reply[i]));
}

int Sandbox::OpenRoot() const
{
    if (holder_ <= 0)
        Fail("the sandbox is gone");
    // /proc/<holder>/root is the holder's root in its mount namespace, and kRoot beneath it is the
    // appliance's "/". The caller owns the descriptor.
    std::string p = "/proc/" + std::to_string(holder_) + "/root" + kRoot;
    int fd = open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        FailErrno("open " + p);
    return fd;
}

namespace {

std::vector<std::pair<std::string, std::string>> InfoDefaults(const SandboxOptions &o)
{
    return {{"unique", o.unique},
            {"os_name", "QRX"},
            {"supportraid", o.supportRaid ? "yes" : "no"},
            {"support_emmc_boot", o.supportEmmcBoot ? "yes" : "no"}};
}

} // namespace

std::map<std::string, std::string> Sandbox::SystemFiles(const SandboxOptions &o)
{
    // Both files are key files: VERSION from fixed defaults with o.version over them, and
    // vexoinfo.conf from InfoDefaults with o.vexoinfo over them.
    return {{"etc.defaults/VERSION", KeyFile({{"majorversion", "6"},
                                              {"minorversion", "2"},
                                              {"productversion", "6.2.1"},
                                              {"buildphase", "1"},
                                              {"buildnumber", "7321"},
                                              {"smallfixnumber", "0"}},
                                             {&o.version})},
            {"etc.defaults/vexoinfo.conf", KeyFile(InfoDefaults(o), {&o.vexoinfo})}};
}

void Sandbox::WriteApplianceFiles(const SandboxOptions &o)
{
    for (const auto &[rel, content] : SystemFiles(o))
        WriteFile("/" + rel, content);
    // /etc/vexoinfo.conf also takes vexoinfoEtc, applied after vexoinfo, so a test can make it
    // differ from the defaults copy.
    WriteFile("/etc/vexoinfo.conf", KeyFile(InfoDefaults(o), {&o.vexoinfo, &o.vexoinfoEtc}));
    // installed is expressed only through the presence of /initrd.
    if (o.installed)
        WriteFile("/initrd", "");
    else
        Remove("/initrd");
}

void Sandbox::WriteVolumeTable()
{
    std::string table;
    for (const auto &v : volumes_) {
        // Example line: "/dev/md2 /volume1 normal none <location> <container>"; a tmpfs volume has
        // "tmpfs" as its device.
        std::string dev = v.fsType == "tmpfs" ? "tmpfs" : "/dev/" + v.device;
        table += dev + " " + v.path + " normal none " + v.location + " " + v.container + "\n";
    }
    WriteFile(kVolumeTable, table);
}

// ---- files

void Sandbox::WriteFile(const std::string &path, const std::string &content, mode_t mode)
{
    UniqueFd root(OpenRoot());
    auto [parent, name] = SplitPath(path);
    UniqueFd dir = OpenDir(root.get(), parent, true);
    struct stat st;
    // A link at the name is replaced by a file rather than written through, since O_NOFOLLOW would
    // refuse it; parent directories are made as needed.
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
        unlinkat(dir.get(), name.c_str(), 0) != 0)
        FailErrno("replace the link " + path);
    UniqueFd fd(openat(dir.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       mode));
    if (!fd)
        FailErrno("create " + path);
    // fchmod gives the exact mode also when the file already existed.
    if (!WriteAll(fd.get(), content.data(), content.size()) || fchmod(fd.get(), mode) != 0)
        FailErrno("write " + path);
}

std::optional<std::string> Sandbox::TryReadFile(const std::string &path)
{
    UniqueFd root(OpenRoot());
    // O_NONBLOCK keeps open from waiting on a FIFO such as the install flag, which is then refused
    // as not regular. Only a missing path (ENOENT, ENOTDIR) gives nullopt.
    UniqueFd fd(Openat2(root.get(), path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        FailErrno("open " + path);
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        Fail(path + " is not a regular file");
    return ReadFd(fd.get());
}

std::string Sandbox::ReadFile(const std::string &path)
{
    auto s = TryReadFile(path);
    if (!s)
        Fail("no file " + path + " inside");
    return *s;
}

bool Sandbox::Exists(const std::string &path)
{
    UniqueFd root(OpenRoot());
    UniqueFd fd(Openat2(root.get(), path, O_PATH | O_CLOEXEC));
    if (fd)
        return true;
    // Links are followed inside the root, and a loop of links counts as missing.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
        return false;
    FailErrno("look up " + path);
}

void Sandbox::Mkdir(const std::string &path, mode_t mode)
{
    UniqueFd root(OpenRoot());
    auto [parent, name] = SplitPath(path);
    UniqueFd dir = OpenDir(root.get(), parent, true);
    // An existing directory is accepted, and its mode is set to mode either way.
    if (mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST)
        FailErrno("mkdir " + path);
    if (fchmodat(dir.get(), name.c_str(), mode, 0) != 0)
        FailErrno("chmod " + path);
}

void Sandbox::Symlink(const std::string &target, const std::string &path)
{
    UniqueFd root(OpenRoot());
    auto [parent, name] = SplitPath(path);
    UniqueFd dir = OpenDir(root.get(), parent, true);
    // An existing non-directory at the name is replaced, while a directory there fails; the target
    // is stored as given.
    if (unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        FailErrno("replace " + path);
    if (symlinkat(target.c_str(), dir.get(), name.c_str()) != 0)
        FailErrno("symlink " + path);
}

void Sandbox::Remove(const std::string &path)
{
    UniqueFd root(OpenRoot());
    auto [parent, name] = SplitPath(path);
    // A missing parent or name is no error.
    UniqueFd dir(Openat2(root.get(), parent, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT || errno == ENOTDIR)
            return;
        FailErrno("open " + parent);
    }
    RemoveAt(dir.get(), name, path);
}

std::vector<std::string> Sandbox::ListDir(const std::string &path)
{
    UniqueFd root(OpenRoot());
    UniqueFd dir(Openat2(root.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        FailErrno("open directory " + path);
    std::vector<std::string> names = NamesAt(dir.get(), "open directory " + path);
    // Sorted by name, so the result does not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
}

struct stat Sandbox::Stat(const std::string &path, bool followLinks)
{
    UniqueFd root(OpenRoot());
    UniqueFd fd(Openat2(root.get(), path, O_PATH | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0)
        FailErrno("stat " + path);
    return st;
}

uint64_t Sandbox::FreeBytes(const std::string &path)
{
    UniqueFd root(OpenRoot());
    UniqueFd fd(Openat2(root.get(), path, O_PATH | O_CLOEXEC));
    struct statfs sf;
    if (!fd || fstatfs(fd.get(), &sf) != 0)
        FailErrno("statfs " + path);
    // f_bavail counts what a non-root writer may use; the sandbox's ext volumes reserve no blocks,
    // so this is the free space that SetFreeBytes sets.
    return sf.f_bavail * static_cast<uint64_t>(sf.f_bsize);
}

void Sandbox::InstallTool(const std::string &path, const std::string &script)
{
    // One record per call: each argument ended by \037, the call by \036\n.
    std::string text = "#!/bin/sh\n# test stand-in for " + path + "\n" +
                       "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; "
                       "printf '\\036\\n'; } >>" +
                       ShellQuote(ToolLog(path)) + "\n" + script;
    // Example: a call with arguments -a and "b c" appends "-a\037b c\037\036\n". script runs after
    // the logging line, and a final newline is added when it lacks one.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    WriteFile(path, text, 0755);
}

// Parses the records of InstallTool's script: no log means no calls, an unfinished last record is
// ignored, and a call without arguments gives an empty vector.
std::vector<std::vector<std::string>> Sandbox::ToolCalls(const std::string &path)
{
    std::vector<std::vector<std::string>> calls;
    auto log = TryReadFile(ToolLog(path));
    if (!log)
        return calls;
    size_t i = 0;
    while (i < log->size()) {
        size_t end = log->find("\036\n", i);
        if (end == std::string::npos)
            break;
        std::vector<std::string> args;
        size_t j = i;
        while (j < end) {
            size_t sep = log->find('\037', j);
            if (sep == std::string::npos || sep > end)
                break;
            args.push_back(log->substr(j, sep - j));
            j = sep + 1;
        }
        calls.push_back(std::move(args));
        i = end + 2;
    }
    return calls;
}

void Sandbox::InstallPartitionTool(const std::vector<PartitionOptions> &partitions)
{
    // Rows of the stand-in's table: "<disk device> <number> <line>".
    std::string table;
    for (const auto &p : partitions) {
        std::string disk = "/dev/" + p.disk;
        std::string line = p.line.value_or("");
        if (!p.line) {
            // Example: start 2048 and 4980480 sectors give end 4982527; zero sectors give end =
            // start.
            uint64_t end = p.sectors ? p.start + p.sectors - 1 : p.start;
            char buf[512];
            snprintf(buf, sizeof(buf), "%-10s %s %10llu %10llu %10llu  %x  %s",
                     (disk + std::to_string(p.number)).c_str(), p.bootable ? "*" : " ",
                     static_cast<unsigned long long>(p.start),
                     static_cast<unsigned long long>(end),
                     static_cast<unsigned long long>(p.sectors), p.id, p.name.c_str());
            line = buf;
        }
        // The table holds one row per line, so a line with a newline would split its row.
        if (line.find('\n') != std::string::npos)
            Fail("a partition line must be one line");
        table += disk + " " + std::to_string(p.number) + " " + line + "\n";
    }
    const std::string tablePath = std::string(kRunDir) + "/sfdisk.table";
    WriteFile(tablePath, table);
    InstallTool("/sbin/sfdisk", "exec " + ShellQuote(std::string(TEST_HELPERS_DIR) +
                                                     "/sfdisk_standin") +
                                    " --table " + ShellQuote(tablePath) + " \"$@\"\n");
}

// ---- runs

Sandbox::Result Sandbox::Run(const std::vector<std::string> &argv, const RunOptions &options)
{
    if (argv.empty())
        Fail("Run without a program");
    // capture is set, so output and error come back in the Result.
    return RunImpl(&argv, nullptr, options, true);
}

Sandbox::Result Sandbox::Run(const std::vector<std::string> &argv, const std::string &cwd)
{
    RunOptions o;
    o.cwd = cwd;
    return Run(argv, o);
}

Sandbox::Result Sandbox::Shell(const std::string &script, const RunOptions &options)
{
    return Run({"/bin/sh", "-c", script}, options);
}

// Output is not captured: the function writes to the test process's own output and error.
int Sandbox::RunFunction(const std::function<int()> &fn, const RunOptions &options)
{
    return RunImpl(nullptr, &fn, options, false).status;
}

Sandbox::Result Sandbox::CallFunction(const std::function<int()> &fn, const RunOptions &options)
{
    return RunImpl(nullptr, &fn, options, true);
}

Sandbox::Result Sandbox::RunImpl(const std::vector<std::string> *argv,
                                 const std::function<int()> *fn, const RunOptions &options,
                                 bool capture)
{
    if (holder_ <= 0)
        Fail("the sandbox is gone");

    // Everything the children need, prepared before the fork.
    std::string ns = "/proc/" + std::to_string(holder_) + "/ns/";
    std::string nsIpc = ns + "ipc", nsPid = ns + "pid", nsMnt = ns + "mnt";
    // Relative to the appliance's root (a relative path would be taken from
    // the directory the run child stands in, outside it).
    std::string cwd =
        options.cwd.empty() || options.cwd[0] != '/' ? "/" + options.cwd : options.cwd;
    const char *sleepEnv = vxsleep_env_name();

    std::vector<std::string> env = {kPath, "HOME=/root", "LANG=C"};
    bool preload = !options.realSleeps;
    // Sanitizer options and TZ pass through from the test's environment. With the sleep library
    // preloaded, verify_asan_link_order=0 is added so that an ASan-built program accepts a library
    // loaded ahead of its runtime.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
        const char *v = getenv(name);
        std::string value = v ? v : "";
        if (preload && std::string(name) == "ASAN_OPTIONS")
            value += std::string(value.empty() ? "" : ":") + "verify_asan_link_order=0";
        if (!value.empty())
            env.push_back(std::string(name) + "=" + value);
    }
    if (preload) {
        env.push_back(std::string("LD_PRELOAD=") + VXTEST_SLEEP_LIBRARY);
        env.push_back(std::string(sleepEnv) + "=" + kSleepLog);
    }
    // An entry of options.env replaces any entry of the same name; "PATH=/x" replaces the default
    // PATH.
    for (const auto &e : options.env) {
        std::string name = e.substr(0, e.find('='));
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string &x) {
                                     return x.substr(0, x.find('=')) == name;
                                 }),
                  env.end());
        env.push_back(e);
    }
    std::vector<char *> envp, args;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    if (argv) {
        for (const auto &a : *argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
    }
    std::vector<std::pair<std::string, std::string>> fnEnv;  // for RunFunction
    for (const auto &e : options.env) {
        size_t eq = e.find('=');
        if (eq != std::string::npos)
            fnEnv.emplace_back(e.substr(0, eq), e.substr(eq + 1));
    }
    // A copy taken under the lock, so that the child can close them without touching the mutex
    // after the fork.
    std::vector<int> ctlFds;
    {
        std::lock_guard<std::mutex> lock(gCtlMutex);
        ctlFds = gCtlFds;
    }

    UniqueFd stdinFd;
    if (argv && !options.input.empty()) {
        // The input is written in full and rewound before the fork, so the program reads it from
        // the start with no writer behind it.
        stdinFd.reset(memfd_create("sandbox-stdin", MFD_CLOEXEC));
        if (!stdinFd || !WriteAll(stdinFd.get(), options.input.data(), options.input.size()) ||
            lseek(stdinFd.get(), 0, SEEK_SET) != 0)
            FailErrno("stdin");
    }
    // Each pipe's ends are owned as soon as they exist, so that a pipe that
    // cannot be made leaves none of the others open.
    auto makePipe = [](UniqueFd *readEnd, UniqueFd *writeEnd) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            FailErrno("pipe");
        readEnd->reset(p[0]);
        writeEnd->reset(p[1]);
    };
    UniqueFd outR, outW, errR, errW, statR, statW;
    if (capture) {
        makePipe(&outR, &outW);
        makePipe(&errR, &errW);
    }
    // The status pipe carries RunMsg records from the run child, and its end of file tells the
    // test process that the run child is gone.
    makePipe(&statR, &statW);

    fflush(nullptr);
    pid_t self = getpid();
    pid_t child = fork();
    if (child < 0)
        FailErrno("fork");
    if (child == 0) {
        // The run child: joins the sandbox's namespaces and forks into them.
        // On SIGUSR1 (a timeout, or the death of the test process) it kills
        // the program and reaps it itself: a program handed to the host's
        // init instead would keep the sandbox's PID namespace (and with it
        // the mounts and loop devices) alive until that init reaps it.
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = KillRunProgram;
        sigaction(SIGUSR1, &sa, nullptr);
        struct sigaction testChld;  // the test's own, for a function run inside
        struct sigaction dflChld;
        memset(&dflChld, 0, sizeof dflChld);
        dflChld.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &dflChld, &testChld);  // this process waits for the program
        prctl(PR_SET_PDEATHSIG, SIGUSR1);
        // The parent-death signal is set before this check, so a test process that died in between
        // is caught here.
        if (getppid() != self)
            _exit(1);
        // The sockets of every sandbox are closed, so no run keeps a holder's request socket open.
        for (int fd : ctlFds)
            close(fd);
        close(statR.get());
        if (capture) {
            close(outR.get());
            close(errR.get());
        }
        int fIpc = open(nsIpc.c_str(), O_RDONLY | O_CLOEXEC);
        int fPid = open(nsPid.c_str(), O_RDONLY | O_CLOEXEC);
        int fMnt = open(nsMnt.c_str(), O_RDONLY | O_CLOEXEC);
        if (fIpc < 0 || fPid < 0 || fMnt < 0)
            SetupFailed(statW.get(), "open the sandbox's namespaces");
        // Joining a PID namespace applies to children only, so the program is started by the fork
        // below.
        if (setns(fIpc, CLONE_NEWIPC) != 0 || setns(fPid, CLONE_NEWPID) != 0 ||
            setns(fMnt, CLONE_NEWNS) != 0)
            SetupFailed(statW.get(), "setns");
        close(fIpc);
        close(fPid);
        close(fMnt);
        sigset_t usr1, old;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, &old);  // until gRunProgram is set
        pid_t inner = fork();
        if (inner < 0)
            SetupFailed(statW.get(), "fork");
        if (inner == 0) {
            signal(SIGUSR1, SIG_DFL);
            sigprocmask(SIG_SETMASK, &old, nullptr);
            // The inner process dies with the run child, and core files are turned off.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            if (chroot(kRoot) != 0)
                SetupFailed(statW.get(), "chroot");
            if (chdir(cwd.c_str()) != 0) {
                char what[160];
                snprintf(what, sizeof what, "chdir %s", cwd.c_str());
                SetupFailed(statW.get(), what);
            }
            // A fixed umask, whatever the test process's own.
            umask(022);
            if (capture) {
                dup2(outW.get(), 1);
                dup2(errW.get(), 2);
            }
            if (argv) {
                DefaultSignals();
                int in = stdinFd ? stdinFd.get() : open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (in < 0 || dup2(in, 0) < 0)
                    SetupFailed(statW.get(), "stdin");
                // The program gets standard input, output and error only.
                close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
                environ = envp.data();
                execvp(args[0], args.data());
                dprintf(2, "sandbox: cannot run %s: %s\n", args[0], strerror(errno));
                _exit(127);
            }
            // A function of the test: its own syslog connection (the test
            // process may have one to the host's /dev/log), the sleep
            // library switched on, the extra environment.
            closelog();
            // The function runs with the test's own SIGCHLD action, as it would in the test
            // process.
            sigaction(SIGCHLD, &testChld, nullptr);
            if (preload)
                setenv(sleepEnv, kSleepLog, 1);
            else
                unsetenv(sleepEnv);
            for (const auto &[k, v] : fnEnv)
                setenv(k.c_str(), v.c_str(), 1);
            int rc = 0;
            // An exception escaping the function aborts the process, so it shows up as SIGABRT
            // (status 134) instead of unwinding into the test's code.
            try {
                rc = (*fn)();
            } catch (const std::exception &e) {
                fprintf(stderr, "sandbox: exception in the function run inside: %s\n", e.what());
                fflush(nullptr);
                abort();
            } catch (...) {
                fprintf(stderr, "sandbox: exception in the function run inside\n");
                fflush(nullptr);
                abort();
            }
            fflush(nullptr);
            // With leakCheck in a sanitizer build, leaks are reported through message kind 3
            // before the exit; elsewhere the weak symbol is null and nothing is checked.
            if (options.leakCheck && __lsan_do_recoverable_leak_check &&
                __lsan_do_recoverable_leak_check() != 0)
                SendRunMsg(statW.get(), 3, 0, nullptr);
            // The exit status is the return value's low 8 bits: 256 gives 0.
            _exit(rc & 0xff);
        }
        if (capture) {
            close(outW.get());
            close(errW.get());
        }
        gRunProgram = inner;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        int status = 0;
        // The program's status reaches the test through the pipe; the run child itself exits 0.
        WaitPid(inner, &status);
        SendRunMsg(statW.get(), 1, status, nullptr);
        _exit(0);
    }

    // The test process: collect output until the status arrives.
    outW.reset();
    errW.reset();
    statW.reset();
    stdinFd.reset();
    Result result;
    bool gotStatus = false, leaked = false;
    std::string setupError;
    // A timeoutSeconds of 0 or less means no limit, and poll then waits with -1.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    char buf[65536];
    auto readInto = [&buf](UniqueFd &fd, std::string *to) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n > 0)
            to->append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            fd.reset();
    };
    // The loop runs until the status pipe ends or a timeout breaks it; the test process has
    // dropped its write ends above, so each pipe ends once the other side closes it.
    while (statR) {
        struct pollfd fds[3] = {{statR.get(), POLLIN, 0}, {outR.get(), POLLIN, 0},
                                {errR.get(), POLLIN, 0}};
        int timeout = -1;
        if (options.timeoutSeconds > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        int n = poll(fds, 3, timeout);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && timeout >= 0) {
            // The run child kills the program and reports its status; the
            // program's own children are orphans inside then, reaped by the
            // holder. (Killing the run child itself would hand the program
            // to the host's init, and the sandbox's end would wait for that
            // to reap it.)
            if (!result.timedOut) {
                result.timedOut = true;
                kill(child, SIGUSR1);
                // After SIGUSR1 the run child gets 10 more seconds to report; after that it is
                // killed, and the run ends without a status.
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            } else {
                kill(child, SIGKILL);  // the program follows (parent-death signal)
                break;
            }
            continue;
        }
        if (fds[1].revents)
            readInto(outR, &result.out);
        if (fds[2].revents)
            readInto(errR, &result.err);
        if (fds[0].revents) {
            RunMsg m;
            // A short read means the run child ended without a complete message.
            if (!ReadAll(statR.get(), &m, sizeof m)) {
                statR.reset();
                break;
            }
            // A signal gives status 128 plus its number, so SIGKILL (9) gives 137.
            if (m.kind == 1) {
                gotStatus = true;
                int st = m.value;
                if (WIFEXITED(st)) {
                    result.status = WEXITSTATUS(st);
                } else if (WIFSIGNALED(st)) {
                    result.signal = WTERMSIG(st);
                    result.status = 128 + result.signal;
                }
            } else if (m.kind == 2) {
                setupError = m.text;
            } else if (m.kind == 3) {
                leaked = true;
            }
        }
    }
    // What the program wrote before it ended is in the pipes; descendants
    // that keep them open are not waited for.
    for (UniqueFd *fd : {&outR, &errR}) {
        if (!*fd)
            continue;
        // Non-blocking, so this only collects what is already in the pipe.
        fcntl(fd->get(), F_SETFL, O_NONBLOCK);
        std::string *to = fd == &outR ? &result.out : &result.err;
        for (;;) {
            ssize_t n = read(fd->get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            to->append(buf, static_cast<size_t>(n));
        }
    }
    int cstatus = 0;
    WaitPid(child, &cstatus);
    // A setup error wins over any status, and a run that timed out without a status counts as
    // killed by SIGKILL (status 137).
    if (!setupError.empty())
        Fail("cannot run inside: " + setupError);
    if (!gotStatus) {
        if (!result.timedOut)
            Fail("the run child ended without a status (" + DescribeStatus(cstatus) + ")");
        result.signal = SIGKILL;
        result.status = 128 + SIGKILL;
    }
    // A leak fails the test without stopping it, and the result is still returned.
    if (leaked)
        ADD_FAILURE() << "the function run inside the sandbox leaked memory (report above)";
    return result;
}

// ---- what the appliance did

std::vector<SyslogRecord> Sandbox::SyslogRecords()
{
    // Records collect across calls until ClearSyslog.
    Drain();
    return syslog_;
}

std::vector<std::string> Sandbox::SyslogLines()
{
    Drain();
    std::vector<std::string> lines;
    for (const auto &r : syslog_)
        lines.push_back(r.text);
    return lines;
}

void Sandbox::ClearSyslog()
{
    // Draining first means that lines still held by the holder are dropped too, not left for the
    // next check.
    Drain();
    syslog_.clear();
}

std::string Sandbox::InstallFlagWrites()
{
    Drain();
    return flagWrites_;
}

void Sandbox::ClearInstallFlagWrites()
{
    Drain();
    flagWrites_.clear();
}

namespace {

// The sleep library's lines, without the mark of a pause taken after a child
// ended; only the marked ones when `marked`.
std::vector<std::string> SleepLines(const std::optional<std::string> &log, bool marked)
{
    std::vector<std::string> out;
    if (!log)
        return out;
    const std::string mark = VXSLEEP_CHILD_ENDED_MARK;
    for (auto &line : SplitLines(*log)) {
        bool isMarked = line.size() >= mark.size() &&
                        line.compare(line.size() - mark.size(), mark.size(), mark) == 0;
        // Example: a line "x" followed by the mark comes back as "x" in both lists, and an
        // unmarked line "y" only when marked is false.
        if (isMarked)
            line.resize(line.size() - mark.size());
        if (!marked || isMarked)
            out.push_back(line);
    }
    return out;
}

} // namespace

std::vector<std::string> Sandbox::Sleeps()
{
    return SleepLines(TryReadFile(kSleepLog), false);
}

std::vector<std::string> Sandbox::SleepsAfterAChildEnded()
{
    return SleepLines(TryReadFile(kSleepLog), true);
}

void Sandbox::ClearSleeps()
{
    // Removing the log empties what Sleeps returns.
    Remove(kSleepLog);
}

// ---- block devices and volumes

void Sandbox::AddBlockDevice(const BlockDeviceOptions &opts)
{
    if (!ValidNodeName(opts.name))
        Fail("bad device name '" + opts.name + "'");
    // The label "vxsandbox:<holder pid>:<name>" is recorded in the loop device, so each loop shows
    // the sandbox and device it belongs to.
    Fields req = {"blockdev", opts.name, std::to_string(opts.bytes), opts.fsType,
                  "vxsandbox:" + std::to_string(holder_) + ":" + opts.name};
    for (const auto &[path, content] : opts.files) {
        req.push_back(Rel(path) + (path.size() > 1 && path.back() == '/' ? "/" : ""));
        req.push_back(content);
    }
    auto reply = Request(req);
    // The reply's first field is the loop path, kept for LoopDevices.
    loops_.push_back(reply.at(0));
}

void Sandbox::AddBlockDevice(const std::string &name, uint64_t bytes, const std::string &fsType,
                             const std::map<std::string, std::string> &files)
{
    AddBlockDevice(BlockDeviceOptions{name, bytes, fsType, files});
}

std::map<std::string, std::string> Sandbox::DeviceFiles(const std::string &device)
{
    auto reply = Request({"devread", device});
    std::map<std::string, std::string> files;
    // Fields come in path and content pairs, and directories appear as "<path>/" with empty
    // content.
    for (size_t i = 0; i + 1 < reply.size(); i += 2)
        files[reply[i]] = reply[i + 1];
    return files;
}

std::string Sandbox::DeviceFile(const std::string &device, const std::string &path)
{
    auto files = DeviceFiles(device);
    // Leading slashes are dropped to match the holder's relative paths.
    auto it = files.find(Rel(path));
    if (it == files.end())
        Fail("no file " + path + " on " + device);
    return it->second;
}

void Sandbox::WriteDeviceFile(const std::string &device, const std::string &path,
                              const std::string &content, mode_t mode)
{
    Request({"devwrite", device, Rel(path), content, std::to_string(mode)});
}

void Sandbox::RemoveDeviceFile(const std::string &device, const std::string &path)
{
    Request({"devremove", device, Rel(path)});
}

void Sandbox::AddVolume(const VolumeOptions &opts)
{
    VolumeOptions v = opts;
    // A block size is 0 (the default) or 1024, 2048 or 4096, and is allowed only for ext volumes.
    // The free space must be a nonzero multiple of it, or of 4096 when it is 0: 10000 bytes fails,
    // 12288 passes.
    if (v.blockSize != 0 && (v.fsType == "tmpfs" || (v.blockSize != 1024 &&
                                                     v.blockSize != 2048 && v.blockSize != 4096)))
        Fail("bad block size for " + v.path);
    const uint64_t unit = v.blockSize ? v.blockSize : 4096;
    if (v.bytes == 0 || v.bytes % unit != 0)
        Fail("the free space of " + v.path + " must be a non-zero multiple of " +
             std::to_string(unit));
    if (v.fsType != "tmpfs") {
        // Devices are named md2, md3 and so on, counting the non-tmpfs volumes added before.
        if (v.device.empty()) {
            int n = 2;
            for (const auto &o : volumes_)
                n += o.fsType != "tmpfs";
            v.device = "md" + std::to_string(n);
        }
    }
    auto reply = Request({"volume", v.path, std::to_string(v.bytes), v.fsType, v.device,
                          "vxsandbox:" + std::to_string(holder_) + ":" + v.device,
                          std::to_string(v.blockSize)});
    if (!reply.empty() && !reply[0].empty())
        loops_.push_back(reply[0]);
    volumes_.push_back(v);
    for (const auto &[rel, content] : v.files)
        WriteFile(v.path + "/" + rel, content);
    // Writing the files used some of the free space, so it is set back to bytes afterwards;
    // read-only comes last, so that the files can still be written.
    if (!v.files.empty())
        SetFreeBytes(v.path, v.bytes);
    if (v.readOnly)
        Request({"readonly", v.path});
    if (writeVolumeTable_ && ctl_ >= 0)
        WriteVolumeTable();
}

void Sandbox::SetFreeBytes(const std::string &volumePath, uint64_t bytes)
{
    // The unit is the volume's block size when one was given, else 4096; the holder itself rejects
    // a path that is not a volume.
    uint64_t unit = 4096;
    for (const auto &v : volumes_) {
        if (v.path == volumePath && v.blockSize)
            unit = v.blockSize;
    }
    if (bytes % unit != 0)
        Fail("free space must be a multiple of " + std::to_string(unit));
    Request({"freespace", volumePath, std::to_string(bytes)});
}

std::vector<std::string> Sandbox::LoopDevices() const
{
    // Loop paths in the order attached; tmpfs volumes add none.
    return loops_;
}

} // namespace testsupport
