/* The boot partitions and the boot lock.
 *
 * Every process that mounts a boot partition ("/dev/vexoboot1", the factory
 * partition with the loader, or "/dev/vexoboot2", kernel and ramdisk) first
 * takes the boot lock: a System V semaphore (key BOOT_SEM_KEY, one
 * semaphore, initial value 1 = free, every wait and signal with SEM_UNDO so
 * the kernel frees the lock of a process that ends while holding it), and
 * the install flag BOOT_INSTALL_FLAG, which gets "1" when the lock is taken
 * and "0" before it is released. Both partitions are mounted on
 * BOOT_MOUNT_DIR, one at a time, and that directory belongs to the holder
 * of the lock: once the lock is held, a mount found there can only be one a
 * killed holder left, and is detached; anything but a directory there (a
 * link, FIFO or file that any user can make in /tmp) is removed without
 * following it and the directory made. The mount goes through the opened
 * directory, and the unmount never follows a link.
 *
 * The lock remembers whether this process holds it: a release only signals
 * what this process waited for, and a wait that a signal interrupts is
 * repeated.
 *
 * Results: the semaphore and lock functions 1 (success) or 0, the mount
 * functions 0 or -1, the release functions 0. Failures are logged; none of
 * these functions sets the error record itself. */
#ifndef VEXO_BOOT_H
#define VEXO_BOOT_H

#ifdef __cplusplus
extern "C" {
#endif

#define BOOT_SEM_KEY 0x9335808
#define BOOT_INSTALL_FLAG "/proc/sys/kernel/vexo_install_flag"
#define BOOT_MOUNT_DIR "/tmp/bootmnt"
#define BOOT_EFI_MOUNT_DIR "/boot/efi"
#define BOOT_FACTORY_DEVICE "/dev/vexoboot1"
#define BOOT_PARTITION_DEVICE "/dev/vexoboot2"

/* The boot partitions exist on this system: always 1. */
int VEXOBootPartitionsExist(void);

/* The id of the boot semaphore set in *semid, creating and initialising the
 * set (value 1) when it does not exist yet. 1, or 0 (NULL semid, failure). */
int VEXOBootSemGet(int *semid);
/* Signal on the boot semaphore; only when this process holds it. 1 or 0. */
int VEXOBootSemSignal(void);
/* Waits for the boot semaphore (blocking while another process holds it),
 * then writes "1" to the install flag. 1 with the lock held, else 0 and the
 * lock not held. */
int VEXOBootLock(void);
/* Writes "0" to the install flag, then signals. 1; 0 when the flag could not
 * be written or this process does not hold the lock. */
int VEXOBootUnlock(void);

/* Makes dir ("/bin/mkdir -p") and mounts dev on it, as ext2, else as vfat.
 * 0 or -1 (a mount refused with EBUSY is not logged). */
int VEXOBootDevMount(const char *dev, const char *dir);
/* mount 1: takes the boot lock and mounts dev (NULL: "/dev/vexoboot2") on
 * "/tmp/bootmnt", keeping the lock: 0, or -1 when the mount failed (the lock
 * is then released). Any other value: unmounts "/tmp/bootmnt" and releases
 * the lock: 0. */
int VEXOBootMountWithLock(const char *dev, int mount);
int VEXOBootPartitionMount(void);    /* "/dev/vexoboot2", mount */
int VEXOBootPartitionUnlock(void);   /* "/dev/vexoboot2", release */
int VEXOFactoryPartitionMount(void); /* "/dev/vexoboot1", mount */
int VEXOFactoryPartitionUnlock(void); /* "/dev/vexoboot1", release */
/* As VEXOBootMountWithLock for "/dev/vexoboot1" on "/boot/efi". */
int VEXOBootEfiMountWithLock(int mount);

#ifdef __cplusplus
}
#endif

#endif
