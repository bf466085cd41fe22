// The boot-partition patch: preparing, backing up, installing and restoring
// the boot files of the update, removing single files from the boot
// partition, and checking a directory against its checksum list.
#include "updater_boot_patch.h"

#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "core/internal/shell_quote.h"
#include "updater.h"
#include "updater_shell.h"
#include "updater_util.h"
#include "vexo/boot.h"
#include "vexo/cksum.h"
#include "vlibc/proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" {

const PATCHINFO gBootPatchInfo[BOOT_PATCH_ROWS] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vender", 0, 0, 0, 0, 0, 0, 0},
    {"grub_cksum.vexo", "grub_cksum.vexo", 0, 0, 0, 0, 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 0, 0},
    {"updater", "updater", 0, 0, 0, 0, 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0, 0, 0, 0, 0},
    {"checksum.vexo", "checksum.vexo", 0, 0, 0, 0, 0, 0, 0},
};

PATCHINFO gPatchInfo[BOOT_PATCH_ROWS];
int gPatchInfoCount = 0;

} // extern "C"

namespace {

constexpr char kBootMnt[] = BOOT_MOUNT_DIR;
constexpr char kListName[] = CKSUM_LIST_NAME;
constexpr char kListTmp[] = BOOT_CKSUM_LIST_TMP;
constexpr char kBackupDir[] = BOOT_BACKUP_DIR;
constexpr char kSync[] = "/bin/sync";

// Paths and command lines.
constexpr size_t kBufSize = 4096;
using Buf = char[kBufSize];

// "%s/%s" of a and b; false when it does not fit (a cut path could name
// another file, so it is never used).
[[nodiscard]] bool Join(Buf &buf, const char *a, const char *b)
{
    return vx::Formatted(snprintf(buf, kBufSize, "%s/%s", a, b), kBufSize);
}

// "<program> <word> <word>...", each word quoted for the shell; false when
// a word or the whole line does not fit.
[[nodiscard]] bool Command(Buf &cmd, const char *program,
                           std::initializer_list<const char *> words)
{
    size_t used = 0;
    int n = snprintf(cmd, kBufSize, "%s", program);
    if (!vx::Formatted(n, kBufSize))
        return false;
    used = static_cast<size_t>(n);
    for (const char *w : words) {
        vx::ShellWord<kBufSize> word(w);
        if (!word)
            return false;
        n = snprintf(cmd + used, kBufSize - used, " %s", word.c_str());
        if (!vx::Formatted(n, kBufSize - used))
            return false;
        used += static_cast<size_t>(n);
    }
    return true;
}

// Runs a command line through the shell; its wait status, -1 when the
// shell could not be run. Any value but 0 is a failure (a command ended by
// a signal included).
int Shell(const char *cmd)
{
    return system(cmd);
}

bool Exists(const char *path)
{
    return access(path, F_OK) == 0;
}

// Present as a directory entry (a link counts, wherever it points).
bool Present(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

bool BadRows(const PATCHINFO *rows, int count)
{
    return !rows || count < 0 || count > BOOT_PATCH_ROWS;
}

int64_t Allocated(const struct stat &st)
{
    return static_cast<int64_t>(st.st_blocks) * 512;
}

// The rows that the installation removes from the boot partition instead
// of copying them there.
bool RemovedOnInstall(const PATCHINFO &row)
{
    return strcmp(row.file, "updater") == 0 || strcmp(row.file, "VERSION") == 0 ||
           (strcmp(row.file, "hda1.tgz") == 0 && !gSupportEmmcBoot);
}

// Writes all of buf to fd; false when any byte could not be written.
[[nodiscard]] bool WriteAll(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = vx::RetryEintr([&] { return write(fd, buf, len); });
        if (n <= 0)
            return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Runs cmd through the shell and appends what it prints to fd. True when
// the command exited with status 0 and every byte was written.
[[nodiscard]] bool AppendOutput(const char *cmd, int fd)
{
    FILE *out = VLIBCProcPopen("/bin/sh", "re", "-c", cmd, nullptr);
    if (!out)
        return false;
    bool written = true;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), out)) > 0) {
        if (!WriteAll(fd, chunk, n)) {
            written = false;
            break;
        }
    }
    bool readOk = written && !ferror(out);
    // Closing our end first ends a command that still writes.
    int status = VLIBCProcPclose(out);
    return written && readOk && status == 0;
}

// The boot list being built: /tmp/checksum.vexo.tmp made afresh, never
// through a link that someone placed there.
[[nodiscard]] vx::UniqueFd CreateListTmp()
{
    if (unlink(kListTmp) != 0 && errno != ENOENT) {
        VLOG(LOG_ERR, "Failed to remove %s [%m]", kListTmp);
        return vx::UniqueFd();
    }
    vx::UniqueFd fd(vx::RetryEintr([] {
        return open(kListTmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }));
    if (!fd)
        VLOG(LOG_ERR, "Failed to create %s [%m]", kListTmp);
    return fd;
}

// Copies a row's checksum lines from the update's list into the boot list
// being built. 0 or -1 (logged).
int AppendChecksumLines(const PATCHINFO &row, int listFd)
{
    Buf cmd, shown;
    if (!Command(cmd, "/bin/grep -i", {row.name, kListName}) ||
        !vx::Formatted(snprintf(shown, kBufSize, "%s >> %s", cmd, kListTmp), kBufSize)) {
        VLOG(LOG_ERR, "Fail to get checksum. [%s]", row.name);
        return -1;
    }
    if (!AppendOutput(cmd, listFd)) {
        VLOG(LOG_ERR, "Fail to get checksum. [%s]", shown);
        return -1;
    }
    VLOG(LOG_ERR, "checksum generated by [%s]", shown);
    return 0;
}

// Installs one row: removes it from the boot partition or copies it there
// (with its checksum lines unless listFd is -1). 0 or -1 (logged).
int InstallRow(const PATCHINFO &row, int listFd)
{
    Buf cmd;
    if (RemovedOnInstall(row)) {
        Buf target;
        if (!Join(target, kBootMnt, row.file) || !Command(cmd, "/bin/rm -f", {target})) {
            VLOG(LOG_ERR, "fail to install patch.");
            return -1;
        }
        VLOG(LOG_ERR, "file [%s/%s] is being removed", kBootMnt, row.file);
    } else {
        if (listFd != -1 && AppendChecksumLines(row, listFd) != 0)
            return -1;
        if (!Command(cmd, "/bin/cp -f", {row.file, kBootMnt})) {
            VLOG(LOG_ERR, "fail to install patch.");
            return -1;
        }
        VLOG(LOG_ERR, "file [%s] is being copied to [%s]", row.file, kBootMnt);
    }
    if (Shell(cmd) != 0) {
        VLOG(LOG_ERR, "fail to install patch.");
        return -1;
    }
    VLOG(LOG_ERR, "file [%s/%s] process done.", kBootMnt, row.file);
    return 0;
}

// Puts one row back from the backup. 0 or -1 (logged).
int RestoreRow(const PATCHINFO &row)
{
    VLOG(LOG_ERR, "Restoring [%s]", row.name);
    Buf backup, target, dir;
    int result = -1;
    if (Join(dir, gVolume, kBackupDir) && Join(backup, dir, row.name) &&
        Join(target, kBootMnt, row.name)) {
        if (Present(backup)) {
            Buf cmd;
            result = Command(cmd, "/bin/cp -f", {backup, target}) ? Shell(cmd) : -1;
            VLOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", backup, target, result);
        } else {
            // No backup: the boot partition had no such file. Gone already
            // is what the restore wants.
            result = unlink(target);
            if (result != 0 && errno == ENOENT)
                result = 0;
            VLOG(LOG_ERR, "Removing file [%s], result[%d]", target, result);
        }
    }
    if (result != 0) {
        VLOG(LOG_ERR, "Restore [%s] fail, remove it from vexoboot", row.name);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int VEXOBootInitPatch(PATCHINFO *rows, int count)
{
    if (BadRows(rows, count)) {
        VLOG(LOG_ERR, "Bad parameters");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        PATCHINFO &row = rows[i];
        struct stat st;
        if (!Exists(row.file)) {
            row.fneedupdate = 0;
            if (row.required) {
                VLOG(LOG_ERR, "Lake of %s for upgrade", row.file);
                return -1;
            }
            Buf path;
            if (!Join(path, kBootMnt, row.file)) {
                VLOG(LOG_ERR, "Failed to stat file %s/%s", kBootMnt, row.file);
                return -1;
            }
            if (stat(path, &st) == 0) {
                row.datalen = Allocated(st);
            } else if (errno == ENOENT) {
                row.datalen = 0;
            } else {
                VLOG(LOG_ERR, "Failed to stat file %s", path);
                return -1;
            }
            continue;
        }
        if (stat(row.file, &st) != 0) {
            VLOG_FN(LOG_ERR, "failed to stat file %s", row.file);
            return -1;
        }
        row.fneedupdate = 1;
        row.datalen = Allocated(st);
    }
    return 0;
}

extern "C" int VEXOBootBackupPatch(PATCHINFO *rows, int count)
{
    if (BadRows(rows, count)) {
        VLOG(LOG_ERR, "Bad parameters");
        return -1;
    }
    Buf dir, cmd;
    if (!Join(dir, gVolume, kBackupDir) || !Command(cmd, "/bin/mkdir -p", {dir}) ||
        Shell(cmd) != 0) {
        VLOG(LOG_ERR, "fail to create %s.", kBackupDir);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const PATCHINFO &row = rows[i];
        if (row.fneedupdate != 1)
            continue;
        Buf source, copy;
        bool composed = Join(source, kBootMnt, row.name) && Join(copy, dir, row.name) &&
                        Command(cmd, "cp -f", {source, dir});
        if (!composed) {
            VLOG(LOG_ERR, "fail to backup images. cp -f %s/%s %s", kBootMnt, row.name, dir);
            return -1;
        }
        if (Present(source)) {
            // A boot file without its copy could not be put back.
            if (Shell(cmd) != 0) {
                VLOG(LOG_ERR, "fail to backup images. %s", cmd);
                return -1;
            }
            continue;
        }
        if (errno != ENOENT) {
            VLOG(LOG_ERR, "fail to backup images. %s", cmd);
            return -1;
        }
        // Nothing to keep. A copy left by an earlier run would be put back
        // by a restore as if the boot partition had held it.
        if (unlink(copy) != 0 && errno != ENOENT) {
            VLOG(LOG_ERR, "fail to backup images. %s", cmd);
            return -1;
        }
        if (row.required) {
            // The update must not go on without its kernel and ramdisk
            // having been backed up.
            VLOG(LOG_ERR, "fail to backup images. %s", cmd);
            return -1;
        }
    }
    return 0;
}

extern "C" int VEXOBootInstallPatch(PATCHINFO *rows, int count, int small_update)
{
    if (BadRows(rows, count)) {
        VLOG(LOG_ERR, "Bad parameters");
        return -1;
    }
    SYS_VERSION_INFO sys;
    PATCH_VERSION_INFO patch;
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        VLOG(LOG_ERR, "Failed to get sys (/) info");
        return err;
    }
    if (UPDTGetPatchInfo(gUpdaterDir, &patch, &err) != 0) {
        VLOG(LOG_ERR, "Failed to get patch (%s) info", gUpdaterDir);
        return err;
    }

    // Each pass builds the boot list anew.
    vx::UniqueFd list;
    if (small_update) {
        if (unlink(kListTmp) != 0 && errno != ENOENT)
            VLOG(LOG_ERR, "Failed to remove %s [%m]", kListTmp);
    } else {
        list = CreateListTmp();
        if (!list)
            return -1;
    }

    for (int i = 0; i < count; ++i) {
        const PATCHINFO &row = rows[i];
        if (row.fneedupdate != 1 || strcmp(row.name, kListName) == 0)
            continue;
        if (InstallRow(row, small_update ? -1 : list.get()) != 0)
            return -1;
    }

    if (!small_update) {
        Buf target, cmd;
        bool closed = close(list.release()) == 0;
        bool composed = Join(target, kBootMnt, kListName) &&
                        Command(cmd, "/bin/cp -f", {kListTmp, target});
        int ret = !closed || !composed ? -1 : UPDTExecute(cmd);
        if (ret < 0) {
            VLOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", composed ? cmd : kListTmp, ret);
            return -1;
        }
        VLOG(LOG_ERR, "checksum file updated by [%s]", cmd);
    }

    int status = Shell(kSync);
    if (status != 0) {
        VLOG(LOG_ERR, "Cmd [%s] fail, ret = %d", kSync, status);
        return -1;
    }
    return 0;
}

extern "C" int VEXOBootRestorePatch(PATCHINFO *rows, int count)
{
    if (BadRows(rows, count)) {
        VLOG(LOG_ERR, "Bad parameters");
        return -1;
    }
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const PATCHINFO &row = rows[i];
        if (row.fneedupdate != 1) {
            VLOG(LOG_ERR, "Skip restoring [%s]", row.name);
            continue;
        }
        if (RestoreRow(row) != 0)
            result = -1;
    }
    return result;
}

extern "C" int VEXOBootRemoveFile(const char *name)
{
    if (!name || !*name) {
        VLOG(LOG_ERR, "Bad parameters");
        return -1;
    }
    if (VEXOBootPartitionMount() != 0) {
        VLOG(LOG_ERR, "Failed to mount boot partition");
        return -1;
    }
    Buf path, cmd;
    int result = 0;
    if (!Join(path, kBootMnt, name) || !Command(cmd, "/bin/rm -f", {path})) {
        VLOG(LOG_ERR, "Failed to remove file:%s/%s, Err[%d]", kBootMnt, name, -1);
        result = -1;
    } else if (Present(path)) {
        int status = Shell(cmd);
        // A removal ended by a signal failed too.
        if (status != 0) {
            int code = status == -1          ? -1
                       : WIFEXITED(status)   ? WEXITSTATUS(status)
                       : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                             : status;
            VLOG(LOG_ERR, "Failed to remove file:%s, Err[%d]", path, code);
            result = status;
        }
    }
    (void)VEXOBootPartitionUnlock();
    return result;
}

extern "C" int VEXOBootVerifyPatch(const char *dir)
{
    if (VEXOCksumVerify(dir) != 0) {
        VLOG_FN(LOG_ERR, "fail to copy checksum file.");
        return -1;
    }
    return 0;
}
