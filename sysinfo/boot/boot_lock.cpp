// The boot lock and the mounting of the boot partitions under it.
//
// Lock order: wait on the semaphore, "1" to the install flag, mkdir, mount.
// Release order: unmount, "0" to the install flag, signal. The process
// remembers whether it holds the semaphore (by pid, so a forked child, which
// does not inherit the kernel's undo record, never counts as a holder) and
// signals only a wait of its own: a surplus signal would let two processes
// in at once.
#include "vexo/boot.h"

#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "vlibc/proc.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

// "<source file>(<line>): " as the messages of this family carry it.
#define BOOT_LOG(fmt, ...) \
    VLOG_RAW(LOG_ERR, "%s(%d): " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// The caller defines it (see semctl(2)).
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// Device names hold fewer characters than this.
constexpr size_t kDeviceNameSize = 4096;

// The pid of this process while it holds the semaphore, else 0.
std::atomic<pid_t> gHolder{0};

bool Held()
{
    return gHolder.load() == getpid();
}

// One semop on semaphore 0 with SEM_UNDO; an interrupted wait is repeated.
[[nodiscard]] bool SemOp(int semid, short delta)
{
    struct sembuf op = {0, delta, SEM_UNDO};
    return vx::RetryEintr([&] { return semop(semid, &op, 1); }) == 0;
}

// Writes one byte to the install flag. 1, or 0 after the log line.
[[nodiscard]] int WriteInstallFlag(char value)
{
    vx::UniqueFd fd(open(BOOT_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
    if (!fd) {
        BOOT_LOG("failed to open %s", BOOT_INSTALL_FLAG);
        return 0;
    }
    if (VLIBCProcWrite(fd.get(), &value, 1) != 1) {
        if (value == '1')
            BOOT_LOG("failed to inc refcnt on %s", BOOT_INSTALL_FLAG);
        else
            BOOT_LOG("failed to dec refcnt on %s", BOOT_INSTALL_FLAG);
        return 0;
    }
    return 1;
}

// Mounts stacked on the mount point, at most: a longer stack is not ours.
constexpr int kMaxStaleMounts = 16;

// The boot mount point, claimed by the holder of the boot lock: what a killed
// holder left mounted there is detached (the holder of the lock is the only
// one that mounts there), and anything but a directory is removed without
// following it. What cannot be cleared is left for the mount to fail on.
void ClaimMountPoint(const char *dir)
{
    for (int i = 0; i < kMaxStaleMounts; ++i) {
        if (umount2(dir, MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
            break; // EINVAL: nothing (more) mounted there
        BOOT_LOG("detached a stale mount on %s", dir);
    }
    struct stat st;
    if (lstat(dir, &st) != 0 || S_ISDIR(st.st_mode))
        return;
    if (unlink(dir) != 0) {
        BOOT_LOG("failed to remove %s (errno:%d)", dir, errno);
        return;
    }
    BOOT_LOG("removed %s: not a directory", dir);
}

int MountWithLockAt(const char *dev, const char *dir, int mount)
{
    if (mount != 1) {
        // Nothing mounted there is no error; a link is never followed.
        (void)umount2(dir, UMOUNT_NOFOLLOW);
        if (Held())
            (void)VEXOBootUnlock();
        return 0;
    }

    // A name longer than the family's device buffer is refused, never cut
    // to the name of another device.
    if (strnlen(dev, kDeviceNameSize) >= kDeviceNameSize) {
        BOOT_LOG("device name too long");
        return -1;
    }

    // A failed lock has been logged and does not stop the mount; only a lock
    // taken here is given back when the mount fails.
    bool locked = VEXOBootLock() == 1;
    if (locked && strcmp(dir, BOOT_MOUNT_DIR) == 0)
        ClaimMountPoint(dir);
    if (VEXOBootDevMount(dev, dir) != 0) {
        if (locked)
            (void)VEXOBootUnlock();
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int VEXOBootPartitionsExist(void)
{
    return 1;
}

extern "C" int VEXOBootSemGet(int *semid)
{
    if (!semid)
        return 0;

    int id = semget(BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        union semun arg;
        arg.val = 1;
        if (semctl(id, 0, SETVAL, arg) == -1) {
            // A set left at 0 would block every process for good.
            int saved = errno;
            (void)semctl(id, 0, IPC_RMID);
            errno = saved;
            return 0;
        }
        *semid = id;
        return 1;
    }
    if (errno != EEXIST)
        return 0;

    // Made by another process; until that one has set it to 1 a wait on it
    // simply blocks.
    id = semget(BOOT_SEM_KEY, 1, 0666);
    if (id < 0)
        return 0;
    *semid = id;
    return 1;
}

extern "C" int VEXOBootSemSignal(void)
{
    if (!Held()) {
        BOOT_LOG("boot lock not held");
        return 0;
    }
    int semid = -1;
    if (!VEXOBootSemGet(&semid)) {
        VLOG_RAW(LOG_ERR, "VEXOBootSemGet fail\n");
        gHolder = 0; // the set is gone, and with it the hold
        return 0;
    }
    if (!SemOp(semid, 1)) {
        VLOG_RAW(LOG_ERR, "semop fail semid %d errno %d\n", semid, errno);
        gHolder = 0; // the kernel's undo record frees it at exit
        return 0;
    }
    gHolder = 0;
    return 1;
}

extern "C" int VEXOBootLock(void)
{
    if (Held()) {
        // A second wait would never end.
        BOOT_LOG("boot lock already held");
        return 0;
    }
    int semid = -1;
    if (!VEXOBootSemGet(&semid)) {
        VLOG_RAW(LOG_ERR, "VEXOBootSemGet fail\n");
        VLOG_RAW(LOG_ERR, "Wait fail");
        return 0;
    }
    if (!SemOp(semid, -1)) {
        VLOG_RAW(LOG_ERR, "semop fail semid %d errno %d\n", semid, errno);
        VLOG_RAW(LOG_ERR, "Wait fail");
        return 0;
    }
    gHolder = getpid();

    if (!WriteInstallFlag('1')) {
        (void)VEXOBootSemSignal();
        return 0;
    }
    return 1;
}

extern "C" int VEXOBootUnlock(void)
{
    if (!Held()) {
        // The flag was not counted in and the semaphore not taken here.
        BOOT_LOG("boot lock not held");
        return 0;
    }
    int result = WriteInstallFlag('0');
    if (!VEXOBootSemSignal())
        VLOG_RAW(LOG_ERR, "Signal fail");
    return result;
}

extern "C" int VEXOBootDevMount(const char *dev, const char *dir)
{
    if (!dev || !dir)
        return -1;

    // A dir that starts with "-" is a directory, never an option.
    if (VLIBCProcExec("/bin/mkdir", "-p", "--", dir, nullptr) != 0) {
        BOOT_LOG("failed to mkdir.");
        return -1;
    }

    // The mount point must be a real directory: a symbolic link planted there
    // would put the partition wherever it points. Mounting through the
    // descriptor keeps the directory that was checked.
    vx::UniqueFd target(open(dir, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!target || fstat(target.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        BOOT_LOG("%s is not a directory (errno:%d)", dir, errno);
        return -1;
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", target.get());

    if (mount(dev, path, "ext2", MS_SILENT, nullptr) == 0)
        return 0;
    if (errno == EBUSY)
        return -1;
    if (mount(dev, path, "vfat", MS_SILENT, nullptr) == 0)
        return 0;
    if (errno == EBUSY)
        return -1;
    BOOT_LOG("failed to mount boot device %s %s (errno:%d)", dev, dir, errno);
    return -1;
}

extern "C" int VEXOBootMountWithLock(const char *dev, int mount)
{
    return MountWithLockAt(dev ? dev : BOOT_PARTITION_DEVICE, BOOT_MOUNT_DIR, mount);
}

extern "C" int VEXOBootPartitionMount(void)
{
    return VEXOBootMountWithLock(BOOT_PARTITION_DEVICE, 1);
}

extern "C" int VEXOBootPartitionUnlock(void)
{
    return VEXOBootMountWithLock(BOOT_PARTITION_DEVICE, 0);
}

extern "C" int VEXOFactoryPartitionMount(void)
{
    return VEXOBootMountWithLock(BOOT_FACTORY_DEVICE, 1);
}

extern "C" int VEXOFactoryPartitionUnlock(void)
{
    return VEXOBootMountWithLock(BOOT_FACTORY_DEVICE, 0);
}

extern "C" int VEXOBootEfiMountWithLock(int mount)
{
    return MountWithLockAt(BOOT_FACTORY_DEVICE, BOOT_EFI_MOUNT_DIR, mount);
}
