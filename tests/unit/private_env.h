// A private world for tests that touch fixed paths: a forked child with its
// own mount and IPC namespaces, a catcher for its system log, and boot
// partitions made of loop-mounted ext2 images. Needs root.
#pragma once

#include "testsupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

// Present in the sanitizer build only.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace privenv {

// Runs body in a forked child with private mounts and a private IPC
// namespace (its own System V semaphores). A failure or a leak inside fails
// the test here.
inline void InChild(const std::function<void()> &body)
{
    int rc = testsupport::RunInPrivateMounts([&] {
        if (unshare(CLONE_NEWIPC) != 0) {
            fprintf(stderr, "unshare(CLONE_NEWIPC): %s\n", strerror(errno));
            return 3;
        }
        body();
        if (::testing::Test::HasFailure())
            return 1;
        if (__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0)
            return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0) << "child: 1 = failures printed above, 2 = leak, 3 = no IPC namespace, "
                        "other = did not run";
}

inline int CountFds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

// Forks a process that runs fn and exits with its result.
inline pid_t Spawn(const std::function<int()> &fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        fflush(nullptr);
        _exit(rc & 0xff);
    }
    return pid;
}

// The exit status of pid; 1000 + the signal when a signal ended it; -1 when
// it cannot be waited for.
inline int WaitExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : -1;
}

// Catches the system log of this process and its children: a datagram socket
// at /dev/log (call after /dev is private).
class LogCatcher {
public:
    ~LogCatcher()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    [[nodiscard]] bool Start()
    {
        unlink("/dev/log");
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        closelog();
        return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    }
    // The messages since the last call: "<priority> <text>", the text
    // without the time stamp and program name.
    std::vector<std::string> Take()
    {
        std::vector<std::string> out;
        char buf[8192];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof(buf), 0)) > 0) {
            std::string m(buf, static_cast<size_t>(n));
            size_t close = m.find('>');
            size_t colon = m.find(": ", close);
            int prio = std::stoi(m.substr(1, close - 1)) & LOG_PRIMASK;
            out.push_back(std::to_string(prio) + " " + m.substr(colon + 2));
        }
        return out;
    }

private:
    int fd_ = -1;
};

// Each line must match its pattern (a regular expression), in order.
inline void ExpectLines(const std::vector<std::string> &lines,
                        const std::vector<std::string> &patterns)
{
    ASSERT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
            << lines[i] << "\n  !~ " << patterns[i];
}

// Attaches image to a free loop device that goes away when its last user
// does. The open device, or -1.
inline int AttachLoop(const std::string &image)
{
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
    int dev = -1;
    for (int tries = 0; ctl >= 0 && file >= 0 && dev < 0 && tries < 50; ++tries) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0)
            break;
        std::string path = "/dev/loop" + std::to_string(n);
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        loop_config config{};
        config.fd = static_cast<unsigned>(file);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0)
            dev = fd;
        else
            close(fd); // taken by a test running beside this one
    }
    if (ctl >= 0)
        close(ctl);
    if (file >= 0)
        close(file);
    return dev;
}

// The appliance's boot side, for a child made by InChild: private /tmp,
// a private /dev with null, full, vexoboot1 and vexoboot2 (ext2 images with
// the files "factory" and "boot"), a log catcher, and the install flag as a
// regular file on a tmpfs over /proc/sys/kernel.
class BootWorld {
public:
    ~BootWorld()
    {
        for (int fd : loops_)
            close(fd);
    }
    [[nodiscard]] bool Setup()
    {
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m") != 0)
            return Fail("tmpfs on /tmp");
        int boot1 = MakeImage("factory");
        int boot2 = MakeImage("boot");
        if (boot1 < 0 || boot2 < 0)
            return false;
        struct stat st1, st2;
        if (fstat(boot1, &st1) != 0 || fstat(boot2, &st2) != 0)
            return Fail("fstat loop");
        if (mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") != 0)
            return Fail("tmpfs on /dev");
        if (mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0 ||
            mknod("/dev/full", S_IFCHR | 0666, makedev(1, 7)) != 0 ||
            mknod("/dev/vexoboot1", S_IFBLK | 0600, st1.st_rdev) != 0 ||
            mknod("/dev/vexoboot2", S_IFBLK | 0600, st2.st_rdev) != 0)
            return Fail("mknod");
        if (!log.Start())
            return Fail("log catcher");
        if (mount("tmpfs", "/proc/sys/kernel", "tmpfs", 0, "size=64k") != 0)
            return Fail("tmpfs on /proc/sys/kernel");
        testsupport::WriteFile(kFlag, "");
        return true;
    }

    static constexpr const char *kFlag = "/proc/sys/kernel/vexo_install_flag";
    LogCatcher log;

private:
    bool Fail(const char *what)
    {
        ADD_FAILURE() << what << ": " << strerror(errno);
        return false;
    }
    // An ext2 image holding one empty file; its loop device, or -1.
    int MakeImage(const std::string &name)
    {
        std::string src = "/tmp/src-" + name, img = "/tmp/" + name + ".img";
        if (mkdir(src.c_str(), 0755) != 0) {
            (void)Fail("mkdir");
            return -1;
        }
        testsupport::WriteFile(src + "/" + name, name);
        std::string cmd = "mkfs.ext2 -q -F -d " + src + " " + img + " 2048 >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) {
            (void)Fail("mkfs.ext2");
            return -1;
        }
        int fd = AttachLoop(img);
        if (fd < 0) {
            (void)Fail("loop device");
            return -1;
        }
        loops_.push_back(fd);
        return fd;
    }

    std::vector<int> loops_;
};

} // namespace privenv
