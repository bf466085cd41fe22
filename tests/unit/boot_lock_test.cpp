// The boot lock and the boot-partition mounts, in a private world: own
// semaphores (IPC namespace), own /tmp, /dev and install flag, boot
// partitions on loop devices. Needs root.
#include "private_env.h"
#include "testsupport.h"
#include "vexo/boot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using privenv::BootWorld;
using privenv::CountFds;
using privenv::ExpectLines;
using privenv::InChild;
using privenv::Spawn;
using privenv::WaitExit;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

const std::string kErr = std::to_string(LOG_ERR) + " ";
const std::string kFlag = BootWorld::kFlag;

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

// Appends one line with a single write (O_APPEND), so lines of several
// processes never mix inside a line.
bool Append(const std::string &path, const std::string &line)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
}

} // namespace

TEST(BootLock, LockAndUnlockOneProcess)
{
    REQUIRE_ROOT();
    InChild([] {
        BootWorld world;
        ASSERT_TRUE(world.Setup());

        EXPECT_EQ(VEXOBootPartitionsExist(), 1);
        EXPECT_EQ(VEXOBootSemGet(nullptr), 0);
        EXPECT_EQ(SemValue(), -1) << "a NULL semid must not create the set";

        int id = -1, again = -1;
        ASSERT_EQ(VEXOBootSemGet(&id), 1);
        EXPECT_EQ(SemValue(), 1);
        ASSERT_EQ(VEXOBootSemGet(&again), 1);
        EXPECT_EQ(again, id);
        semid_ds ds{};
        union {
            int val;
            semid_ds *buf;
        } arg;
        arg.buf = &ds;
        ASSERT_EQ(semctl(id, 0, IPC_STAT, arg), 0);
        EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u);
        EXPECT_EQ(ds.sem_nsems, 1u);

        EXPECT_EQ(VEXOBootLock(), 1);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(ReadFile(kFlag), "1");
        EXPECT_EQ(VEXOBootUnlock(), 1);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(ReadFile(kFlag), "0");
        ExpectLines(world.log.Take(), {});
    });
}

// Only a wait of this process is ever signalled: a surplus signal would let
// two processes in at once.
TEST(BootLock, NoSignalWithoutAHeldWait)
{
    REQUIRE_ROOT();
    InChild([] {
        BootWorld world;
        ASSERT_TRUE(world.Setup());
        const std::string notHeld = kErr + R"(boot_lock\.cpp\(\d+\): boot lock not held)";

        int id = -1;
        ASSERT_EQ(VEXOBootSemGet(&id), 1);
        EXPECT_EQ(VEXOBootUnlock(), 0);
        EXPECT_EQ(VEXOBootSemSignal(), 0);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(ReadFile(kFlag), "") << "nothing was counted in, nothing is counted out";
        ExpectLines(world.log.Take(), {notHeld, notHeld});

        // A second lock in the holding process would wait for itself.
        ASSERT_EQ(VEXOBootLock(), 1);
        EXPECT_EQ(VEXOBootLock(), 0);
        EXPECT_EQ(SemValue(), 0);
        ExpectLines(world.log.Take(), {kErr + R"(boot_lock\.cpp\(\d+\): boot lock already held)"});

        // A forked child does not inherit the hold (nor the kernel's undo).
        int child = WaitExit(Spawn([] { return VEXOBootUnlock() == 0 ? 0 : 1; }));
        EXPECT_EQ(child, 0);
        EXPECT_EQ(SemValue(), 0);
        ExpectLines(world.log.Take(), {notHeld});

        EXPECT_EQ(VEXOBootUnlock(), 1);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(VEXOBootUnlock(), 0);
        EXPECT_EQ(SemValue(), 1);
        ExpectLines(world.log.Take(), {notHeld});
    });
}

TEST(BootLock, InstallFlagFailures)
{
    REQUIRE_ROOT();
    InChild([] {
        BootWorld world;
        ASSERT_TRUE(world.Setup());
        const std::string openFail =
            kErr + R"(boot_lock\.cpp\(\d+\): failed to open /proc/sys/kernel/vexo_install_flag)";

        // No flag file: the lock gives the semaphore back and fails.
        ASSERT_EQ(unlink(kFlag.c_str()), 0);
        EXPECT_EQ(VEXOBootLock(), 0);
        EXPECT_EQ(SemValue(), 1);
        ExpectLines(world.log.Take(), {openFail});

        // ...the mount still goes ahead, and its release signals nothing.
        EXPECT_EQ(VEXOBootPartitionMount(), 0);
        EXPECT_TRUE(Mounted("boot"));
        EXPECT_EQ(SemValue(), 1);
        ExpectLines(world.log.Take(), {openFail});
        EXPECT_EQ(VEXOBootPartitionUnlock(), 0);
        EXPECT_FALSE(Mounted("boot"));
        EXPECT_EQ(SemValue(), 1);
        ExpectLines(world.log.Take(), {});

        // A flag that takes no byte ("/dev/full").
        ASSERT_EQ(mknod(kFlag.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
        EXPECT_EQ(VEXOBootLock(), 0);
        EXPECT_EQ(SemValue(), 1);
        ExpectLines(world.log.Take(),
                    {kErr + R"(boot_lock\.cpp\(\d+\): failed to inc refcnt on )" + kFlag});

        // Unlock: the flag fails, the signal still follows.
        ASSERT_EQ(unlink(kFlag.c_str()), 0);
        WriteFile(kFlag, "");
        ASSERT_EQ(VEXOBootLock(), 1);
        ASSERT_EQ(unlink(kFlag.c_str()), 0);
        ASSERT_EQ(mknod(kFlag.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
        EXPECT_EQ(VEXOBootUnlock(), 0);
        EXPECT_EQ(SemValue(), 1);
        ExpectLines(world.log.Take(),
                    {kErr + R"(boot_lock\.cpp\(\d+\): failed to dec refcnt on )" + kFlag});
        ASSERT_EQ(unlink(kFlag.c_str()), 0);
        WriteFile(kFlag, "");
        ASSERT_EQ(VEXOBootLock(), 1);
        ASSERT_EQ(unlink(kFlag.c_str()), 0);
        EXPECT_EQ(VEXOBootUnlock(), 0);
        EXPECT_EQ(SemValue(), 1);
        ExpectLines(world.log.Take(), {openFail});
    });
}

TEST(BootMount, MountsAndReleases)
{
    REQUIRE_ROOT();
    InChild([] {
        BootWorld world;
        ASSERT_TRUE(world.Setup());
        closelog();
        const int fds = CountFds();

        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(VEXOBootPartitionMount(), 0);
            EXPECT_TRUE(Mounted("boot"));
            EXPECT_EQ(SemValue(), 0);
            EXPECT_EQ(ReadFile(kFlag), "1");
            EXPECT_EQ(VEXOBootPartitionUnlock(), 0);
            EXPECT_FALSE(Mounted("boot"));
            EXPECT_EQ(SemValue(), 1);
            EXPECT_EQ(ReadFile(kFlag), "0");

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
        ExpectLines(world.log.Take(), {});
        closelog();
        EXPECT_EQ(CountFds(), fds);

        // The EFI variant mounts the factory partition on /boot/efi.
        ASSERT_EQ(mount("tmpfs", "/boot", "tmpfs", 0, "size=64k"), 0);
        EXPECT_EQ(VEXOBootEfiMountWithLock(1), 0);
        EXPECT_EQ(access("/boot/efi/factory", F_OK), 0);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(VEXOBootEfiMountWithLock(0), 0);
        EXPECT_NE(access("/boot/efi/factory", F_OK), 0);
        EXPECT_EQ(SemValue(), 1);
    });
}

// Every failed mount gives the lock back; only the expected lines are logged.
TEST(BootMount, FailedMountsReleaseTheLock)
{
    REQUIRE_ROOT();
    InChild([] {
        BootWorld world;
        ASSERT_TRUE(world.Setup());

        struct Case {
            const char *name;
            std::function<void()> prepare, undo;
            std::vector<std::string> lines;
        } cases[] = {
            {"partition already mounted there (EBUSY): no message",
             [] {
                 ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
                 ASSERT_EQ(mount("/dev/vexoboot2", "/tmp/bootmnt", "ext2", 0, nullptr), 0);
             },
             [] { ASSERT_EQ(umount("/tmp/bootmnt"), 0); },
             {}},
            {"missing device",
             [] { ASSERT_EQ(rename("/dev/vexoboot2", "/dev/away"), 0); },
             [] { ASSERT_EQ(rename("/dev/away", "/dev/vexoboot2"), 0); },
             {kErr + R"(boot_lock\.cpp\(\d+\): failed to mount boot device /dev/vexoboot2 )"
                     R"(/tmp/bootmnt \(errno:\d+\))"}},
            {"symbolic link planted at the mount point",
             [] {
                 ASSERT_EQ(mkdir("/tmp/elsewhere", 0755), 0);
                 ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/bootmnt"), 0);
             },
             [] {
                 EXPECT_NE(access("/tmp/elsewhere/boot", F_OK), 0) << "mounted through the link";
                 ASSERT_EQ(unlink("/tmp/bootmnt"), 0);
                 ASSERT_EQ(rmdir("/tmp/elsewhere"), 0);
             },
             {kErr + R"(boot_lock\.cpp\(\d+\): /tmp/bootmnt is not a directory \(errno:20\))"}},
            {"a file at the mount point",
             [] { WriteFile("/tmp/bootmnt", "x"); },
             [] { ASSERT_EQ(unlink("/tmp/bootmnt"), 0); },
             {kErr + R"(boot_lock\.cpp\(\d+\): failed to mkdir\.)"}},
        };
        for (auto &c : cases) {
            SCOPED_TRACE(c.name);
            (void)rmdir("/tmp/bootmnt"); // left by the case before
            c.prepare();
            if (::testing::Test::HasFatalFailure())
                return;
            WriteFile(kFlag, "");
            EXPECT_EQ(VEXOBootPartitionMount(), -1);
            EXPECT_EQ(SemValue(), 1);
            EXPECT_EQ(ReadFile(kFlag), "0") << "counted in and out again";
            ExpectLines(world.log.Take(), c.lines);
            EXPECT_EQ(VEXOBootLock(), 1) << "the lock is free again";
            EXPECT_EQ(VEXOBootUnlock(), 1);
            c.undo();
            if (::testing::Test::HasFatalFailure())
                return;
        }

        // The release does not follow a link at the mount point.
        ASSERT_EQ(mkdir("/tmp/other", 0755), 0);
        ASSERT_EQ(mount("tmpfs", "/tmp/other", "tmpfs", 0, "size=64k"), 0);
        WriteFile("/tmp/other/mark", "");
        ASSERT_EQ(symlink("/tmp/other", "/tmp/bootmnt"), 0);
        EXPECT_EQ(VEXOBootPartitionUnlock(), 0);
        EXPECT_EQ(access("/tmp/other/mark", F_OK), 0) << "unmounted through the link";
    });
}

// A semaphore set that was made but not yet set to 1 makes a wait block; when
// it is removed, the wait fails with its log lines and the mount goes ahead
// unlocked, so its release signals nothing.
TEST(BootLock, RemovedSetFailsTheWait)
{
    REQUIRE_ROOT();
    InChild([] {
        BootWorld world;
        ASSERT_TRUE(world.Setup());
        int id = semget(BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666); // value 0
        ASSERT_GE(id, 0);
        pid_t waiter = Spawn([] {
            alarm(20);
            if (VEXOBootPartitionMount() != 0)
                return 1;
            if (!Mounted("boot"))
                return 2;
            return VEXOBootPartitionUnlock() == 0 ? 0 : 3;
        });
        usleep(200 * 1000);
        int status = 0;
        EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0) << "did not wait";
        ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
        EXPECT_EQ(WaitExit(waiter), 0);
        EXPECT_EQ(ReadFile(kFlag), "");
        ExpectLines(world.log.Take(),
                    {kErr + "semop fail semid " + std::to_string(id) + " errno 43\n",
                     kErr + "Wait fail"});
    });
}

// Many processes mount, hold and release at once; their holds never overlap.
TEST(BootLockProcesses, HoldsNeverOverlap)
{
    REQUIRE_ROOT();
    InChild([] {
        BootWorld world;
        ASSERT_TRUE(world.Setup());
        // The flag as a FIFO keeps every byte written, in order.
        ASSERT_EQ(unlink(kFlag.c_str()), 0);
        ASSERT_EQ(mkfifo(kFlag.c_str(), 0600), 0);
        int flag = open(kFlag.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(flag, 0);

        constexpr int kWorkers = 8, kRounds = 4;
        const std::string journal = "/tmp/journal";
        std::vector<pid_t> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.push_back(Spawn([&, w] {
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

        std::string lines = ReadFile(journal), expected;
        std::vector<std::string> seq;
        for (size_t at = 0; at < lines.size();) {
            size_t nl = lines.find('\n', at);
            seq.push_back(lines.substr(at, nl - at));
            at = nl + 1;
        }
        ASSERT_EQ(seq.size(), static_cast<size_t>(2 * kWorkers * kRounds));
        for (size_t i = 0; i < seq.size(); i += 2) {
            EXPECT_EQ(seq[i][0], '+') << "line " << i;
            EXPECT_EQ(seq[i + 1], "-" + seq[i].substr(1)) << "line " << i;
        }

        char bytes[1024];
        ssize_t n = read(flag, bytes, sizeof(bytes));
        close(flag);
        std::string written(bytes, n > 0 ? static_cast<size_t>(n) : 0);
        for (int i = 0; i < kWorkers * kRounds; ++i)
            expected += "10";
        EXPECT_EQ(written, expected);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_FALSE(Mounted("boot"));
        ExpectLines(world.log.Take(), {});
    });
}

// A waiting process blocks until the holder releases, even when signals
// interrupt its wait; a holder killed outright frees the lock, and the mount
// it left makes the next mount fail (EBUSY) with the lock given back.
TEST(BootLockProcesses, WaitersAndAKilledHolder)
{
    REQUIRE_ROOT();
    InChild([] {
        BootWorld world;
        ASSERT_TRUE(world.Setup());
        int up[2], go[2];
        ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);

        pid_t holder = Spawn([&] {
            alarm(30);
            if (VEXOBootPartitionMount() != 0)
                return 1;
            char c = 'x';
            if (write(up[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
                return 2;
            if (c == 'k')
                pause(); // killed here
            return VEXOBootPartitionUnlock() == 0 ? 0 : 3;
        });
        char c = 0;
        ASSERT_EQ(read(up[0], &c, 1), 1);

        pid_t waiter = Spawn([] {
            alarm(30);
            struct sigaction act {};
            act.sa_handler = [](int) {};
            sigaction(SIGUSR1, &act, nullptr); // no SA_RESTART: semop sees EINTR
            if (VEXOBootPartitionMount() != 0)
                return 1;
            return VEXOBootPartitionUnlock() == 0 ? 0 : 2;
        });
        for (int i = 0; i < 5; ++i) {
            usleep(50 * 1000);
            kill(waiter, SIGUSR1);
        }
        int status = 0;
        EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0) << "the waiter did not wait";
        c = 'r';
        ASSERT_EQ(write(go[1], &c, 1), 1);
        EXPECT_EQ(WaitExit(holder), 0);
        EXPECT_EQ(WaitExit(waiter), 0);
        EXPECT_EQ(SemValue(), 1);
        ExpectLines(world.log.Take(), {});

        // Killed while holding: the kernel frees the semaphore; the mount stays.
        holder = Spawn([&] {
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
        EXPECT_EQ(WaitExit(Spawn([] {
                      alarm(10);
                      return VEXOBootPartitionMount() == -1 && SemValue() == 1 ? 0 : 1;
                  })),
                  0);
        ExpectLines(world.log.Take(), {});
        EXPECT_EQ(umount("/tmp/bootmnt"), 0);
        for (int fd : {up[0], up[1], go[0], go[1]})
            close(fd);
    });
}
