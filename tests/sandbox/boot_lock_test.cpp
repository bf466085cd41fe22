// The boot lock and the boot-partition mounts on the appliance: its own
// semaphores, "/tmp/bootmnt", install flag and boot partitions.
#include "log_checks.h"
#include "sandbox.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "vexo/boot.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

using testsupport::ExpectCleanRunInside;
using testsupport::ExpectSyslog;
using testsupport::ReadFile;
using testsupport::RunOptions;
using testsupport::Sandbox;
using testsupport::SandboxOptions;
using testsupport::SpawnChild;
using testsupport::TakeInstallFlagWrites;
using testsupport::WriteFile;

namespace {

const std::string kFlag = BOOT_INSTALL_FLAG;
const std::string kNotHeld = R"(boot_lock\.cpp\(\d+\): boot lock not held)";
const std::string kOpenFail =
    R"(boot_lock\.cpp\(\d+\): failed to open /proc/sys/kernel/vexo_install_flag)";

SandboxOptions WithMarkers()
{
    SandboxOptions o;
    o.bootFiles = {{"boot", "boot"}};
    o.factoryFiles = {{"factory", "factory"}};
    return o;
}

// The value of the boot semaphore; -1 when the set does not exist.
int SemValue()
{
    int id = semget(BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

bool Mounted(const std::string &file)
{
    return access(("/tmp/bootmnt/" + file).c_str(), F_OK) == 0;
}

// Exit status; 1000 + the signal when one ended the process.
int WaitExit(pid_t pid)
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

// Appends one line with a single write, so lines of several processes never
// mix inside a line.
bool Append(const std::string &path, const std::string &line)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
}

// Makes the flag a device that takes no byte.
void FullFlag()
{
    (void)unlink(kFlag.c_str());
    ASSERT_EQ(symlink("/dev/full", kFlag.c_str()), 0);
}

// Real pauses: the waits below must really wait.
RunOptions RealTime()
{
    RunOptions o;
    o.realSleeps = true;
    return o;
}

// Waits until n processes are blocked waiting on the boot semaphore.
bool WaitForWaiters(int n)
{
    for (int i = 0; i < 2000; ++i) {
        int id = semget(BOOT_SEM_KEY, 1, 0);
        if (id >= 0 && semctl(id, 0, GETNCNT) == n)
            return true;
        usleep(5000);
    }
    return false;
}

} // namespace

TEST(BootLock, LockAndUnlockInOneProcess)
{
    REQUIRE_ROOT();
    Sandbox box(WithMarkers());
    ExpectCleanRunInside(box, [] {
        EXPECT_EQ(VEXOBootPartitionsExist(), 1);
        EXPECT_EQ(VEXOBootSemGet(nullptr), 0);
        EXPECT_EQ(SemValue(), -1) << "a NULL semid must not create the set";

        int id = -1, again = -1;
        ASSERT_EQ(VEXOBootSemGet(&id), 1);
        EXPECT_EQ(SemValue(), 1);
        ASSERT_EQ(VEXOBootSemGet(&again), 1);
        EXPECT_EQ(again, id);
        semid_ds ds{};
        ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u);
        EXPECT_EQ(ds.sem_nsems, 1u);

        EXPECT_EQ(VEXOBootLock(), 1);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(VEXOBootUnlock(), 1);
        EXPECT_EQ(SemValue(), 1);
    });
    EXPECT_EQ(TakeInstallFlagWrites(box), "10");
    ExpectSyslog(box, {});
}

// Only a wait of this process is ever signalled: a surplus signal would let
// two processes in at once.
TEST(BootLock, NoSignalWithoutAHeldWait)
{
    REQUIRE_ROOT();
    Sandbox box(WithMarkers());
    ExpectCleanRunInside(box, [] {
        int id = -1;
        ASSERT_EQ(VEXOBootSemGet(&id), 1);
        EXPECT_EQ(VEXOBootUnlock(), 0);
        EXPECT_EQ(VEXOBootSemSignal(), 0);
        EXPECT_EQ(SemValue(), 1);
    });
    EXPECT_EQ(TakeInstallFlagWrites(box), "")
        << "nothing was counted in, so nothing is counted out";
    ExpectSyslog(box, {kNotHeld, kNotHeld});

    ExpectCleanRunInside(box, [] {
        // A second lock in the holding process would wait for itself.
        ASSERT_EQ(VEXOBootLock(), 1);
        EXPECT_EQ(VEXOBootLock(), 0);
        EXPECT_EQ(SemValue(), 0);
        // A forked child inherits neither the hold nor the kernel's undo.
        EXPECT_EQ(WaitExit(SpawnChild([] { return VEXOBootUnlock() == 0 ? 0 : 1; })), 0);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(VEXOBootUnlock(), 1);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(VEXOBootUnlock(), 0);
        EXPECT_EQ(SemValue(), 1);
    });
    EXPECT_EQ(TakeInstallFlagWrites(box), "10");
    ExpectSyslog(box, {R"(boot_lock\.cpp\(\d+\): boot lock already held)", kNotHeld, kNotHeld});
}

TEST(BootLock, InstallFlagFailures)
{
    REQUIRE_ROOT();
    SandboxOptions o = WithMarkers();
    o.installFlag = false;
    Sandbox box(o);

    // No flag file: the lock gives the semaphore back and fails; the mount
    // still goes ahead, and its release signals nothing.
    ExpectCleanRunInside(box, [] {
        EXPECT_EQ(VEXOBootLock(), 0);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(VEXOBootPartitionMount(), 0);
        EXPECT_TRUE(Mounted("boot"));
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(VEXOBootPartitionUnlock(), 0);
        EXPECT_FALSE(Mounted("boot"));
        EXPECT_EQ(SemValue(), 1);
    });
    ExpectSyslog(box, {kOpenFail, kOpenFail});

    // A flag that takes no byte, when locking and when unlocking (the
    // signal still follows).
    ExpectCleanRunInside(box, [] {
        FullFlag();
        EXPECT_EQ(VEXOBootLock(), 0);
        EXPECT_EQ(SemValue(), 1);
        ASSERT_EQ(unlink(kFlag.c_str()), 0);
        WriteFile(kFlag, "");
        ASSERT_EQ(VEXOBootLock(), 1);
        EXPECT_EQ(ReadFile(kFlag), "1");
        FullFlag();
        EXPECT_EQ(VEXOBootUnlock(), 0);
        EXPECT_EQ(SemValue(), 1);
        // The flag gone while held.
        ASSERT_EQ(unlink(kFlag.c_str()), 0);
        WriteFile(kFlag, "");
        ASSERT_EQ(VEXOBootLock(), 1);
        ASSERT_EQ(unlink(kFlag.c_str()), 0);
        EXPECT_EQ(VEXOBootUnlock(), 0);
        EXPECT_EQ(SemValue(), 1);
    });
    ExpectSyslog(box, {R"(boot_lock\.cpp\(\d+\): failed to inc refcnt on )" + kFlag,
                       R"(boot_lock\.cpp\(\d+\): failed to dec refcnt on )" + kFlag, kOpenFail});
}

TEST(BootMount, MountsAndReleases)
{
    REQUIRE_ROOT();
    Sandbox box(WithMarkers());
    ExpectCleanRunInside(box, [] {
        closelog();
        const int fds = testsupport::CountOpenFds();
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(VEXOBootPartitionMount(), 0);
            EXPECT_TRUE(Mounted("boot"));
            EXPECT_EQ(SemValue(), 0);
            EXPECT_EQ(VEXOBootPartitionUnlock(), 0);
            EXPECT_FALSE(Mounted("boot"));
            EXPECT_EQ(SemValue(), 1);

            EXPECT_EQ(VEXOFactoryPartitionMount(), 0);
            EXPECT_TRUE(Mounted("factory"));
            EXPECT_EQ(VEXOFactoryPartitionUnlock(), 0);
            EXPECT_FALSE(Mounted("factory"));
            EXPECT_EQ(SemValue(), 1);

            EXPECT_EQ(VEXOBootMountWithLock(nullptr, 1), 0);
            EXPECT_TRUE(Mounted("boot"));
            EXPECT_EQ(VEXOBootMountWithLock(nullptr, 2), 0);
            EXPECT_FALSE(Mounted("boot"));
            EXPECT_EQ(SemValue(), 1);
        }
        // Releasing with nothing mounted and nothing held changes nothing.
        EXPECT_EQ(VEXOBootPartitionUnlock(), 0);
        EXPECT_EQ(SemValue(), 1);
        closelog();
        EXPECT_EQ(testsupport::CountOpenFds(), fds);

        // The EFI variant mounts the factory partition on /boot/efi.
        EXPECT_EQ(VEXOBootEfiMountWithLock(1), 0);
        EXPECT_EQ(access("/boot/efi/factory", F_OK), 0);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(VEXOBootEfiMountWithLock(0), 0);
        EXPECT_NE(access("/boot/efi/factory", F_OK), 0);
        EXPECT_EQ(SemValue(), 1);
    });
    EXPECT_EQ(TakeInstallFlagWrites(box), "101010101010" "10");
    ExpectSyslog(box, {});
}

// Every failed mount gives the lock back; only the expected lines are logged.
TEST(BootMount, FailedMountsReleaseTheLock)
{
    REQUIRE_ROOT();
    Sandbox box(WithMarkers());
    struct Case {
        const char *name;
        std::function<void()> prepare, undo;
        std::vector<std::string> lines;
    } cases[] = {
        {"missing device",
         [] { ASSERT_EQ(rename("/dev/vexoboot2", "/dev/away"), 0); },
         [] {
             ASSERT_EQ(rename("/dev/away", "/dev/vexoboot2"), 0);
             ASSERT_EQ(rmdir("/tmp/bootmnt"), 0);
         },
         {R"(boot_lock\.cpp\(\d+\): failed to mount boot device /dev/vexoboot2 )"
          R"(/tmp/bootmnt \(errno:\d+\))"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectCleanRunInside(box, [&] {
            c.prepare();
            if (::testing::Test::HasFatalFailure())
                return;
            EXPECT_EQ(VEXOBootPartitionMount(), -1);
            EXPECT_EQ(SemValue(), 1);
            EXPECT_EQ(VEXOBootLock(), 1) << "the lock is free again";
            EXPECT_EQ(VEXOBootUnlock(), 1);
            c.undo();
        });
        EXPECT_EQ(TakeInstallFlagWrites(box), "1010") << "counted in and out again";
        ExpectSyslog(box, c.lines);
    }

    // The release does not follow a link at the mount point.
    ExpectCleanRunInside(box, [] {
        ASSERT_EQ(mkdir("/tmp/other", 0755), 0);
        ASSERT_EQ(mount("tmpfs", "/tmp/other", "tmpfs", 0, "size=64k"), 0);
        WriteFile("/tmp/other/mark", "");
        ASSERT_EQ(symlink("/tmp/other", "/tmp/bootmnt"), 0);
        EXPECT_EQ(VEXOBootPartitionUnlock(), 0);
        EXPECT_EQ(access("/tmp/other/mark", F_OK), 0) << "unmounted through the link";
        EXPECT_EQ(umount("/tmp/other"), 0);
    });
}

// The mount point belongs to the holder of the boot lock: a mount left there
// (by a holder that was killed) is detached, and a link, FIFO or file that
// someone planted is removed without following it; the partition is then
// mounted on a real directory. Each clearing is logged.
TEST(BootMount, HolderClaimsTheMountPoint)
{
    REQUIRE_ROOT();
    Sandbox box(WithMarkers());
    const std::string detached = R"(boot_lock\.cpp\(\d+\): detached a stale mount on /tmp/bootmnt)";
    const std::string removed = R"(boot_lock\.cpp\(\d+\): removed /tmp/bootmnt: not a directory)";
    struct Case {
        const char *name;
        std::function<void()> prepare, check;
        std::vector<std::string> lines;
    } cases[] = {
        {"the boot partition left mounted",
         [] {
             ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
             ASSERT_EQ(mount("/dev/vexoboot2", "/tmp/bootmnt", "ext2", 0, nullptr), 0);
         },
         {}, {detached}},
        {"the factory partition over a tmpfs, both left mounted",
         [] {
             ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
             ASSERT_EQ(mount("tmpfs", "/tmp/bootmnt", "tmpfs", 0, "size=64k"), 0);
             ASSERT_EQ(mount("/dev/vexoboot1", "/tmp/bootmnt", "ext2", 0, nullptr), 0);
         },
         {}, {detached, detached}},
        {"a symbolic link to a directory",
         [] {
             ASSERT_EQ(mkdir("/tmp/elsewhere", 0755), 0);
             ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/bootmnt"), 0);
         },
         [] {
             EXPECT_NE(access("/tmp/elsewhere/boot", F_OK), 0) << "mounted through the link";
             EXPECT_EQ(rmdir("/tmp/elsewhere"), 0);
         },
         {removed}},
        {"a symbolic link to a mount",
         [] {
             ASSERT_EQ(mkdir("/tmp/other", 0755), 0);
             ASSERT_EQ(mount("tmpfs", "/tmp/other", "tmpfs", 0, "size=64k"), 0);
             WriteFile("/tmp/other/mark", "");
             ASSERT_EQ(symlink("/tmp/other", "/tmp/bootmnt"), 0);
         },
         [] {
             EXPECT_EQ(access("/tmp/other/mark", F_OK), 0) << "unmounted through the link";
             EXPECT_EQ(umount("/tmp/other"), 0);
             EXPECT_EQ(rmdir("/tmp/other"), 0);
         },
         {removed}},
        {"a FIFO", [] { ASSERT_EQ(mkfifo("/tmp/bootmnt", 0666), 0); }, {}, {removed}},
        {"a file", [] { WriteFile("/tmp/bootmnt", "x"); }, {}, {removed}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectCleanRunInside(box, [&] {
            c.prepare();
            if (::testing::Test::HasFatalFailure())
                return;
            ASSERT_EQ(VEXOBootPartitionMount(), 0);
            struct stat st;
            ASSERT_EQ(lstat("/tmp/bootmnt", &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_TRUE(Mounted("boot"));
            EXPECT_FALSE(Mounted("factory"));
            EXPECT_EQ(VEXOBootPartitionUnlock(), 0);
            EXPECT_FALSE(Mounted("boot"));
            EXPECT_NE(umount("/tmp/bootmnt"), 0) << "something left mounted";
            EXPECT_EQ(SemValue(), 1);
            if (c.check)
                c.check();
            EXPECT_EQ(rmdir("/tmp/bootmnt"), 0);
        });
        EXPECT_EQ(TakeInstallFlagWrites(box), "10");
        ExpectSyslog(box, c.lines);
    }

    // A process that does not hold the lock (here: the install flag is
    // missing, so the lock is given back) leaves another's mount alone: the
    // mount fails with EBUSY, without a message.
    ExpectCleanRunInside(box, [] {
        ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
        ASSERT_EQ(mount("/dev/vexoboot2", "/tmp/bootmnt", "ext2", 0, nullptr), 0);
        ASSERT_EQ(rename(BOOT_INSTALL_FLAG, BOOT_INSTALL_FLAG ".away"), 0);
        EXPECT_EQ(VEXOBootPartitionMount(), -1);
        EXPECT_TRUE(Mounted("boot"));
        EXPECT_EQ(SemValue(), 1);
        ASSERT_EQ(rename(BOOT_INSTALL_FLAG ".away", BOOT_INSTALL_FLAG), 0);
        EXPECT_EQ(umount("/tmp/bootmnt"), 0);
        EXPECT_EQ(rmdir("/tmp/bootmnt"), 0);
    });
    TakeInstallFlagWrites(box);
    ExpectSyslog(box, {kOpenFail});
}

// A device name too long for its buffer is refused before the lock is
// taken: nothing is waited for, counted in, made or mounted.
TEST(BootMount, DeviceNameTooLongIsRefused)
{
    REQUIRE_ROOT();
    Sandbox box(WithMarkers());
    ExpectCleanRunInside(box, [] {
        const std::string name = "/dev/" + std::string(4096 - 5, 'x');
        EXPECT_EQ(VEXOBootMountWithLock(name.c_str(), 1), -1);
        EXPECT_EQ(SemValue(), -1) << "the lock was looked up";
        EXPECT_NE(access("/tmp/bootmnt", F_OK), 0) << "the mount point was made";
    });
    EXPECT_EQ(TakeInstallFlagWrites(box), "");
    ExpectSyslog(box, {R"(boot_lock\.cpp\(\d+\): device name too long)"});
}

// The mount point is made by "/bin/mkdir -p" with "--" before it: a
// directory whose name starts with "-" is made and mounted on, never taken
// for an option of mkdir (which runs in "/", as the caller does here).
TEST(BootMount, DirectoryNamedLikeAnOption)
{
    REQUIRE_ROOT();
    Sandbox box(WithMarkers());
    ExpectCleanRunInside(box, [] {
        ASSERT_EQ(chdir("/"), 0);
        for (const char *dir : {"-v", "--help"}) {
            SCOPED_TRACE(dir);
            EXPECT_EQ(VEXOBootDevMount("/dev/vexoboot2", dir), 0);
            EXPECT_EQ(access((std::string("/") + dir + "/boot").c_str(), F_OK), 0);
            EXPECT_EQ(umount2(dir, UMOUNT_NOFOLLOW), 0);
            EXPECT_EQ(rmdir(dir), 0);
        }
    });
    ExpectSyslog(box, {});
}

// A semaphore set that was made but not yet set to 1 makes a wait block; when
// it is removed, the wait fails with its log lines and the mount goes ahead
// unlocked, so its release signals nothing.
TEST(BootLock, RemovedSetFailsTheWait)
{
    REQUIRE_ROOT();
    Sandbox box(WithMarkers());
    ExpectCleanRunInside(box, [] {
        int id = semget(BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666); // value 0
        ASSERT_GE(id, 0);
        pid_t waiter = SpawnChild([] {
            alarm(20);
            if (VEXOBootPartitionMount() != 0)
                return 1;
            if (!Mounted("boot"))
                return 2;
            return VEXOBootPartitionUnlock() == 0 ? 0 : 3;
        });
        EXPECT_TRUE(WaitForWaiters(1));
        ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
        EXPECT_EQ(WaitExit(waiter), 0);
    }, RealTime());
    ExpectSyslog(box, {R"(semop fail semid \d+ errno 43\n)", "Wait fail"});
    EXPECT_EQ(TakeInstallFlagWrites(box), "");
}

// Many processes mount, hold and release at once; their holds never
// overlap, and the install flag sees "1" and "0" in turn.
TEST(BootLockProcesses, HoldsNeverOverlap)
{
    REQUIRE_ROOT();
    Sandbox box(WithMarkers());
    constexpr int kWorkers = 8, kRounds = 4;
    ExpectCleanRunInside(box, [] {
        const std::string journal = "/tmp/journal";
        std::vector<pid_t> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.push_back(SpawnChild([&, w] {
                alarm(60);
                for (int r = 0; r < kRounds; ++r) {
                    if (VEXOBootPartitionMount() != 0)
                        return 10;
                    if (!Append(journal, "+" + std::to_string(w) + "\n"))
                        return 11;
                    if (!Mounted("boot"))
                        return 12;
                    usleep(2000);
                    if (!Append(journal, "-" + std::to_string(w) + "\n"))
                        return 13;
                    if (VEXOBootPartitionUnlock() != 0)
                        return 14;
                }
                return 0;
            }));
        }
        for (pid_t pid : workers)
            EXPECT_EQ(WaitExit(pid), 0);

        std::string text = ReadFile(journal);
        std::vector<std::string> seq;
        for (size_t at = 0; at < text.size();) {
            size_t nl = text.find('\n', at);
            seq.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        ASSERT_EQ(seq.size(), static_cast<size_t>(2 * kWorkers * kRounds));
        for (size_t i = 0; i < seq.size(); i += 2) {
            EXPECT_EQ(seq[i][0], '+') << "line " << i;
            EXPECT_EQ(seq[i + 1], "-" + seq[i].substr(1)) << "line " << i;
        }
        EXPECT_EQ(SemValue(), 1);
        EXPECT_FALSE(Mounted("boot"));
    }, RealTime());
    std::string expected;
    for (int i = 0; i < kWorkers * kRounds; ++i)
        expected += "10";
    EXPECT_EQ(TakeInstallFlagWrites(box), expected);
    ExpectSyslog(box, {});
}

// A waiting process blocks until the holder releases, even when signals
// interrupt its wait; a holder killed outright frees the lock, and the mount
// it left makes the next mount fail (EBUSY) with the lock given back.
TEST(BootLockProcesses, WaitersAndAKilledHolder)
{
    REQUIRE_ROOT();
    Sandbox box(WithMarkers());
    ExpectCleanRunInside(box, [] {
        int up[2], go[2];
        ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);

        pid_t holder = SpawnChild([&] {
            alarm(30);
            if (VEXOBootPartitionMount() != 0)
                return 1;
            char c = 'x';
            if (write(up[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
                return 2;
            return VEXOBootPartitionUnlock() == 0 ? 0 : 3;
        });
        char c = 0;
        ASSERT_EQ(read(up[0], &c, 1), 1);

        pid_t waiter = SpawnChild([] {
            alarm(30);
            struct sigaction act {};
            act.sa_handler = [](int) {};
            sigaction(SIGUSR1, &act, nullptr); // no SA_RESTART: semop sees EINTR
            if (VEXOBootPartitionMount() != 0)
                return 1;
            return VEXOBootPartitionUnlock() == 0 ? 0 : 2;
        });
        ASSERT_TRUE(WaitForWaiters(1));
        for (int i = 0; i < 5; ++i) {
            kill(waiter, SIGUSR1);
            usleep(20 * 1000);
        }
        EXPECT_TRUE(WaitForWaiters(1)) << "the waiter gave up its wait";
        c = 'r';
        ASSERT_EQ(write(go[1], &c, 1), 1);
        EXPECT_EQ(WaitExit(holder), 0);
        EXPECT_EQ(WaitExit(waiter), 0);
        EXPECT_EQ(SemValue(), 1);

        // Killed while holding: the kernel frees the semaphore; the mount stays.
        holder = SpawnChild([&] {
            alarm(30);
            if (VEXOBootPartitionMount() != 0)
                return 1;
            char k = 'x';
            if (write(up[1], &k, 1) != 1)
                return 2;
            pause();
            return 3;
        });
        ASSERT_EQ(read(up[0], &c, 1), 1);
        kill(holder, SIGKILL);
        EXPECT_EQ(WaitExit(holder), 1000 + SIGKILL);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_TRUE(Mounted("boot"));
        // The next holder detaches what the killed one left mounted.
        EXPECT_EQ(WaitExit(SpawnChild([] {
                      alarm(10);
                      return VEXOBootPartitionMount() == 0 && SemValue() == 0 &&
                                     VEXOBootPartitionUnlock() == 0 && SemValue() == 1
                                 ? 0
                                 : 1;
                  })),
                  0);
        EXPECT_FALSE(Mounted("boot"));
        EXPECT_NE(umount("/tmp/bootmnt"), 0);
        for (int fd : {up[0], up[1], go[0], go[1]})
            close(fd);
    }, RealTime());
    // Holder, waiter, killed holder (its "1" only), the next holder.
    EXPECT_EQ(TakeInstallFlagWrites(box), "1010" "1" "10");
    ExpectSyslog(box, {R"(boot_lock\.cpp\(\d+\): detached a stale mount on /tmp/bootmnt)"});
}
