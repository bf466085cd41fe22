// The post-action steps of the full update: the system-migration copy, the
// system archive with its checksum line, the packages, the database dump of
// old builds, and the success end.
#include "updater_post_action.h"

#include "core/internal/conf_files.h"
#include "core/internal/log.h"
#include "updater/internal/engine_util.h"
#include "core/internal/raii.h"
#include "updater.h"
#include "updater_failure.h"
#include "updater_progress.h"
#include "updater_run_lock.h"
#include "updater_identity.h"
#include "updater_shell.h"
#include "updater_staging.h"
#include "sysinfo/internal/cksum_list.h"
#include "vexo/cksum.h"
#include "vexo/system.h"
#include "vlibc/conf.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/proc.h"

#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <utility>

namespace {

constexpr size_t kPathSize = 4096;
constexpr size_t kMigrationDirSize = 1024;
using Path = char[kPathSize];

constexpr char kUpdateArchive[] = "hda1.tgz";
constexpr char kPatchList[] = CKSUM_LIST_NAME;

// "/bin/cp" keeps the working directory (the update directory), so that the
// patch's file names resolve there.
constexpr int kCpFlags = PROC_FORK_NULL_STDIO | PROC_FORK_CLOSE_LOCKS | PROC_FORK_CLEAN_ENV |
                         PROC_FORK_SETSID | PROC_FORK_RESET_PRIORITY;

// The patch's files copied for system migration: rows of file names.
constexpr int kPatchFileBytes = 2048;
constexpr int kPatchFileRows = kPatchFileBytes / PATCH_FILE_NAME_SIZE;

constexpr int kDecompressPoll = 1; // seconds between two progress lines
constexpr int kArchiveShareMax = 70;

// The script exits with the dump's own status, once the service is stopped
// again: a failed dump is reported as one.
constexpr char kDumpScript[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/vexo/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/vexo/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/vexo/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "_DUMP_STATUS=$? \n"
    "${PGSQL_SCRIPT} stop \n"
    "exit ${_DUMP_STATUS} \n";

long long SaturatingAdd(long long a, long long b)
{
    long long sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? LLONG_MAX : LLONG_MIN;
    return sum;
}

// ---- system-migration copy -------------------------------------------------

// The collected checksum lines of the migration copy: "/tmp/checksum.vexo.recover",
// made afresh and never written through a link that someone placed there.
class RecoverList {
public:
    // Removes what an earlier run left.
    void Reset()
    {
        fd_.reset();
        if (unlink(UPDT_RECOVER_LIST) != 0 && errno != ENOENT)
            VLOG(LOG_ERR, "Failed to remove %s [%m]", UPDT_RECOVER_LIST);
    }

    // Appends the lines of the patch's list that hold name (any case), as
    // "/bin/grep -i -- <name> checksum.vexo >> <list>" would. The exit status
    // of the search (1 when no line matched), or -1.
    int AppendLinesOf(const char *name)
    {
        if (!fd_) {
            fd_.reset(vx::RetryEintr([] {
                return open(UPDT_RECOVER_LIST,
                            O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
            }));
            if (!fd_) {
                VLOG(LOG_ERR, "Failed to create %s [%m]", UPDT_RECOVER_LIST);
                return -1;
            }
        }
        Path cmd;
        if (!vx::ShellCommandLine(cmd, "/bin/grep -i --", {name, kPatchList}))
            return -1;
        return vx::ShellOutputTo(cmd, fd_.get());
    }

    // Closes the list; false when what was written did not reach it.
    [[nodiscard]] bool Close()
    {
        if (!fd_)
            return true;
        return close(fd_.release()) == 0;
    }

private:
    vx::UniqueFd fd_;
};

// Steps 5 to 7 of the copy, with "/tmpRoot" mounted: the migration
// directory made afresh and filled with the patch's files and their lines.
// 1 done; 0 failed after the directory was made; -1 the directory could not
// be made.
int FillMigrationDir(char (*rows)[PATCH_FILE_NAME_SIZE], int count, const char *dir)
{
    // The patch's list is searched for every file: its own regular file.
    if (vx::JudgePatchEntry(kPatchList) != vx::PatchEntry::kUsable)
        return 0;

    Path cmd;
    if (!vx::ShellCommandLine(cmd, "/bin/rm -rf --", {dir})) {
        VLOG(LOG_ERR, "fail to clear vexo boot folder (%s). WEXITSTATUS()=%d", dir, -1);
    } else if (int st = vx::ShellStatus(cmd); st != 0) {
        VLOG(LOG_ERR, "fail to clear vexo boot folder (%s). WEXITSTATUS()=%d", dir, st);
    }
    int st = vx::ShellCommandLine(cmd, "/bin/mkdir -p --", {dir}) ? vx::ShellStatus(cmd) : -1;
    if (st != 0) {
        VLOG(LOG_ERR, "fail to create vexo boot folder (%s). WEXITSTATUS()=%d", dir, st);
        VLOG(LOG_ERR, "fail to make vexo boot folder (%s).", dir);
        return -1;
    }

    RecoverList list;
    list.Reset();
    for (int i = 0; i < count; ++i) {
        const char *name = rows[i];
        if (vx::JudgePatchEntry(name) != vx::PatchEntry::kUsable ||
            VLIBCProcExecl("/bin/cp", kCpFlags, "-f", "--", name, dir, nullptr) != 0) {
            VLOG(LOG_ERR, "fail to backup image files. file(%s), to path(%s)", name, dir);
            return 0;
        }
        int err = list.AppendLinesOf(name);
        if (err != 0) {
            VLOG(LOG_ERR, "failed to get checksum, file(%s), Error[%d]", name, err);
            return 0;
        }
    }
    Path target;
    if (!list.Close() || !vx::JoinPath(target, dir, kPatchList) ||
        VLIBCProcExecl("/bin/cp", kCpFlags, "-af", "--", UPDT_RECOVER_LIST, target, nullptr) != 0) {
        VLOG(LOG_ERR, "failed to update recover patch checksum");
        return 0;
    }
    return 1;
}

// Step 3: a copy of the patch on the system partition for system migration.
// true when it was made.
bool MigrationCopy()
{
    char rows[kPatchFileRows][PATCH_FILE_NAME_SIZE];
    int count = 0;
    char dir[kMigrationDirSize];
    snprintf(dir, sizeof(dir), "%s%s", UPDT_ROOT_MOUNT_POINT, UPDT_MIGRATION_DIR);

    bool done = false;
    if (VEXOSystemPatchFileGet(".", rows, kPatchFileBytes, &count) < 0) {
        VLOG(LOG_ERR, "fail to get system patch file names");
    } else {
        char dev[32] = "";
        (void)VEXODiskSysDevicePathGet(dev, sizeof(dev));
        struct statfs sf;
        if (UPDTMountRoot(dev) != 0) {
            VLOG(LOG_ERR, "fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        } else if (statfs(UPDT_ROOT_MOUNT_POINT, &sf) != 0) {
            VLOG(LOG_ERR, "failed to statfs %s", UPDT_ROOT_MOUNT_POINT);
            VLOG(LOG_ERR, "not enough space for backup vexo image.");
        } else {
            // The estimate only warns: the copy is tried either way.
            long long room =
                static_cast<long long>(sf.f_bsize) * static_cast<long long>(sf.f_bavail);
            for (int i = 0; i < count; ++i) {
                struct stat st;
                if (stat(rows[i], &st) != 0) {
                    VLOG(LOG_ERR, "can't stat file %s", rows[i]);
                    break;
                }
                room = SaturatingAdd(room, -static_cast<long long>(st.st_blocks) * 512);
            }
            if (room < 0)
                VLOG(LOG_ERR, "not enough space.");

            int filled = FillMigrationDir(rows, count, dir);
            if (filled == 1) {
                VLOG(LOG_ERR, "successfully backup image for System Migration in path (%s).", dir);
                done = true;
            } else if (filled == 0) {
                VLOG(LOG_ERR, "fail to back up image to %s", dir);
            }
        }
    }
    (void)UPDTUmount(UPDT_ROOT_MOUNT_POINT);
    return done;
}

// ---- system archive -----------------------------------------------------

// Whether hda1.tgz is decompressed (else moved).
bool ChooseDecompress(const UPDT_FULL_UPDATE &run, const PATCH_VERSION_INFO &patch)
{
    if (run.alwaysDecompress)
        return true;
    long long need = 0;
    for (long long kb : {static_cast<long long>(patch.extractsize),
                         static_cast<long long>(patch.packageextractsize),
                         static_cast<long long>(patch.indexdbextractsize),
                         static_cast<long long>(patch.vexohdpackimgextractsize)})
        need = SaturatingAdd(need, kb);
    if (need <= 0) {
        VLOG(LOG_ERR, "Bad parameters %lld", need);
        return false;
    }
    struct statfs sf;
    if (statfs(gVolume, &sf) != 0) {
        VLOG(LOG_ERR, "Failed to statfs %s [%m]", gVolume);
        return false;
    }
    unsigned long long freeKb = static_cast<unsigned long long>(sf.f_bsize) *
                                static_cast<unsigned long long>(sf.f_bavail) / 1024;
    unsigned long long required =
        static_cast<unsigned long long>(SaturatingAdd(need, UPDT_DECOMPRESS_SPARE_KB));
    if (freeKb >= required)
        return true;
    VLOG(LOG_ERR, "Require %llu KB > free space %llu KB", required, freeKb);
    return false;
}

// Moves hda1.tgz to the volume as it is.
bool MoveArchive(Path &archive)
{
    Path source, cmd;
    VLOG(LOG_ERR, "Move hda1.tgz to %s", UPDT_ARCHIVE_TAR_GZ);
    if (!vx::JoinPath(archive, gVolume, UPDT_ARCHIVE_TAR_GZ) ||
        !vx::JoinPath(source, gUpdaterDir, kUpdateArchive) ||
        !vx::ShellCommandLine(cmd, "/bin/mv -f --", {source, archive})) {
        VLOG(LOG_ERR, "UPDTExecute(%s) fail.", "/bin/mv -f --");
        return false;
    }
    // Recorded before anything moved (RecordStagingMoves).
    if (!vx::MoveRecorded(vx::StagedItem::kArchive))
        return false;
    if (UPDTExecute(cmd) != 0) {
        VLOG(LOG_ERR, "UPDTExecute(%s) fail.", cmd);
        return false;
    }
    return true;
}

// Waits a second between two progress lines, or less when the child ends
// before: its end is noticed at once. Without a descriptor for the child (or
// when waiting on it fails) the second is slept through.
void AwaitChild(int pidfd)
{
    struct timespec start;
    if (pidfd >= 0 && clock_gettime(CLOCK_MONOTONIC, &start) == 0) {
        struct pollfd child = {pidfd, POLLIN, 0};
        long long left = kDecompressPoll * 1000LL;
        for (;;) {
            if (poll(&child, 1, static_cast<int>(left)) >= 0)
                return;
            struct timespec now;
            if (errno != EINTR || clock_gettime(CLOCK_MONOTONIC, &now) != 0)
                break;
            left = kDecompressPoll * 1000LL - (now.tv_sec - start.tv_sec) * 1000LL -
                   (now.tv_nsec - start.tv_nsec) / 1000000;
            if (left <= 0)
                return;
        }
    }
    unsigned left = kDecompressPoll;
    while ((left = sleep(left)) > 0) {
    }
}

// The decompression: xz reads the patch's archive on its standard input
// and writes the archive on its standard output. Both are descriptors the
// run opened itself: the archive that it checked, the temporary file that
// it created.
constexpr char kXzCommand[] = "/usr/bin/xz -cd";

// The descriptor under a number above the standard ones. An engine started
// with those closed gets them for the files it opens, and the child puts
// "/dev/null" on them before it moves its own descriptors there.
vx::UniqueFd AboveStdio(vx::UniqueFd fd)
{
    if (!fd || fd.get() > STDERR_FILENO)
        return fd;
    return vx::UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// The archive to decompress, opened for xz: the regular file of the patch
// that the run checked against the patch's list (when the list names it),
// whatever stands at its name after this; `st` tells it as it was checked.
// false (logged) when it is not.
vx::UniqueFd OpenCheckedArchive(const char *source, const CKSUM_ENTRY *listed, struct stat &st)
{
    // Opened without blocking (a FIFO put there never holds the run); xz
    // then reads the regular file as any other.
    vx::UniqueFd fd = AboveStdio(vx::UniqueFd(vx::RetryEintr(
        [&] { return open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); })));
    if (!fd || fstat(fd.get(), &st) != 0 || fcntl(fd.get(), F_SETFL, 0) != 0) {
        VLOG(LOG_ERR, "Failed to open %s [%m]", source);
        return vx::UniqueFd();
    }
    if (!S_ISREG(st.st_mode)) {
        VLOG(LOG_ERR, "Failed to open %s: it is not a regular file", source);
        return vx::UniqueFd();
    }
    if (listed && !vx::OpenFileHoldsListedBytes(fd.get(), source, *listed)) {
        vx::NotThePatchsArchive(source);
        return vx::UniqueFd();
    }
    return fd;
}

// The decompressed archive, written whole under its temporary name (the
// file open at `written`), takes its name once its data are on the disk: a
// power cut never leaves a part under the name that the next start
// installs from, and only the file this run wrote ever takes it. false
// (logged, the temporary name removed) when it cannot.
bool PublishDecompressed(const char *temp, const char *archive, vx::UniqueFd written)
{
    // The written file stays open until it has its name (`written` closes
    // it on return): its inode cannot pass to another file meanwhile.
    struct stat ours, named;
    const bool synced = fstat(written.get(), &ours) == 0 && fsync(written.get()) == 0;
    vx::UniqueFd fd(vx::RetryEintr(
        [&] { return open(temp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!synced || !fd || fstat(fd.get(), &named) != 0) {
        VLOG(LOG_ERR, "Failed to put %s in place as %s [%m]", temp, archive);
    } else if (!S_ISREG(named.st_mode) || named.st_dev != ours.st_dev ||
               named.st_ino != ours.st_ino) {
        VLOG(LOG_ERR, "Failed to put %s in place as %s: it is not the file xz wrote", temp,
             archive);
    } else if (rename(temp, archive) != 0) {
        VLOG(LOG_ERR, "Failed to put %s in place as %s [%m]", temp, archive);
    } else {
        return true; // synced: closing it tells nothing more
    }
    if (unlink(temp) != 0 && errno != ENOENT)
        VLOG(LOG_ERR, "Failed to remove %s [%m]", temp);
    return false;
}

// Decompresses hda1.tgz onto the volume in a child, writing the progress
// once a second until the child ends. Only a child that exited with status 0
// made the archive; one ended by a signal failed as well. xz reads the
// archive the run checked (`listed`, when the patch's list names it) from a
// descriptor, unwritten until xz has ended, and writes a file created
// afresh under the temporary name (never through what stood there),
// renamed when whole.
bool DecompressArchive(Path &archive, const PATCH_VERSION_INFO &patch, const CKSUM_ENTRY *listed)
{
    Path source, temp;
    VLOG(LOG_ERR, "Decompress hda1.tgz to VexoUpgrade.tar");
    if (!vx::JoinPath(archive, gVolume, UPDT_ARCHIVE_TAR) ||
        !vx::JoinPath(temp, gVolume, UPDT_ARCHIVE_TAR_TEMP) ||
        !vx::JoinPath(source, gUpdaterDir, kUpdateArchive)) {
        VLOG(LOG_ERR, "UPDTExecute(%s) fail.", kXzCommand);
        return false;
    }
    struct stat checked;
    vx::UniqueFd in = OpenCheckedArchive(source, listed, checked);
    if (!in)
        return false;
    const char *step = "";
    vx::UniqueFd out = vx::CreateFresh(temp, 0, &step);
    if (!out) {
        VLOG(LOG_ERR, "Failed to %s %s [%m]", step, temp);
        return false;
    }
    // What the decompression writes from here on is this run's own.
    vx::NoteDecompressionBegun();
    out = AboveStdio(std::move(out));
    if (!out) {
        VLOG(LOG_ERR, "Failed to open %s [%m]", temp);
        return false;
    }
    pid_t pid = VLIBCProcFork();
    if (pid < 0) {
        VLOG(LOG_ERR, "VLIBCProcFork fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return false;
    }
    if (pid == 0) {
        if (dup2(in.get(), STDIN_FILENO) >= 0 && dup2(out.get(), STDOUT_FILENO) >= 0 &&
            UPDTExecute(kXzCommand) == 0)
            _exit(0);
        VLOG(LOG_ERR, "UPDTExecute(%s) fail.", kXzCommand);
        _exit(1);
    }

    // The child is not waited for before the loop has seen it end, so its
    // pid cannot be taken by another process before this.
    vx::UniqueFd child(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    long long seen = 0;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // Not ours to wait for any more: its result is lost.
            VLOG(LOG_ERR, "failed to wait for the decompression [%m]");
            return false;
        }
        struct stat st;
        if (fstat(out.get(), &st) == 0)
            seen = st.st_size;
        else
            VLOG(LOG_ERR, "failed to stat %s, err=%m", temp);
        (void)UPDTSetProgress(UPDT_STAGE_POST_ACTION,
                              UPDTDecompressProgress(seen, patch.extractsize));
        AwaitChild(child.get());
    }
    if (WIFSIGNALED(status)) {
        VLOG(LOG_ERR, "decompression ended by signal %d", WTERMSIG(status));
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    // Nothing wrote the archive while xz read it: xz read the bytes that
    // were checked. A write gives the file a later modification time (its
    // change time moves as well when its name is taken away, which leaves
    // the bytes as they were).
    struct stat now;
    if (listed && (fstat(in.get(), &now) != 0 || now.st_size != checked.st_size ||
                   now.st_mtim.tv_sec != checked.st_mtim.tv_sec ||
                   now.st_mtim.tv_nsec != checked.st_mtim.tv_nsec)) {
        vx::NotThePatchsArchive(source);
        return false;
    }
    return PublishDecompressed(temp, archive, std::move(out));
}

// The line of the one-entry list, with the working directory in the
// archive's directory. With `listed`, the tool's line must show the crc
// and size that the patch's list records for its system archive: else
// nothing is written and foreign is set (logged).
bool WriteListLine(const char *archive, const char *dir, const char *base,
                   const CKSUM_ENTRY *listed, bool &listWritten, bool &foreign)
{
    if (!VLIBCFileIsRegular(archive)) {
        VLOG(LOG_ERR, "%s not exists!", archive);
        return false;
    }

    FILE *out = VLIBCProcPopen("/usr/bin/cksum", "re", "-o", "3", "--", base, nullptr);
    if (!out) {
        VLOG(LOG_ERR, "cksum popen failed!");
        return false;
    }
    // The tool prints one line: checksum, size, name. Keep the last one.
    char last[512] = "";
    char buf[512];
    bool overlong = false;
    while (VLIBCProcFgets(buf, sizeof(buf), out)) {
        size_t len = strlen(buf);
        if (len > 0 && buf[len - 1] == '\n')
            buf[--len] = '\0';
        else if (!feof(out))
            overlong = true;
        memcpy(last, buf, len + 1);
    }
    bool readOk = !ferror(out);
    int status = VLIBCProcPclose(out);
    // A checksum that was not computed must not be written as one.
    if (status != 0 || !readOk || overlong || last[0] == '\0') {
        VLOG(LOG_ERR, "cksum of %s failed [%d]", base, status);
        return false;
    }
    if (listed && !vx::CksumLineMatches(last, *listed)) {
        vx::NotThePatchsArchive(archive);
        foreign = true;
        return false;
    }

    long offset = -1, value = 0, size = 0;
    if (VEXOCksumSampleGet(archive, &offset, &value, &size) != 0) {
        VLOG(LOG_ERR, "Failed to calculate checksum of %s", archive);
        return false;
    }

    Path listPath;
    if (!vx::JoinPath(listPath, dir, UPDT_ARCHIVE_LIST)) {
        VLOG(LOG_ERR, "Failed to open file %s/%s", dir, UPDT_ARCHIVE_LIST);
        return false;
    }
    vx::UniqueFd fd(vx::RetryEintr([&] {
        return open(listPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    }));
    if (!fd) {
        VLOG(LOG_ERR, "Failed to open file %s", listPath);
        return false;
    }
    listWritten = true;
    char line[256];
    int n = snprintf(line, sizeof(line), "%s %ld %ld\n", last, size + offset, value);
    if (!vx::Formatted(n, sizeof(line)) || !vx::WriteAll(fd.get(), line, static_cast<size_t>(n)) ||
        close(fd.release()) != 0) {
        VLOG(LOG_ERR, "writing unequal bytes to file");
        return false;
    }
    return true;
}

// Step 4.4: "checksum.vexo" beside the archive, one entry for it (see
// WriteListLine for `listed` and foreign).
bool WriteArchiveChecksum(const char *archive, const CKSUM_ENTRY *listed, bool &listWritten,
                          bool &foreign)
{
    vx::UniqueMalloc<char> cwd(getcwd(nullptr, 0));
    if (!cwd) {
        VLOG(LOG_ERR, "Failed to getcwd [%m]");
        return false;
    }
    vx::UniqueMalloc<char> dirCopy(strdup(archive));
    vx::UniqueMalloc<char> baseCopy(strdup(archive));
    if (!dirCopy || !baseCopy) {
        VLOG(LOG_ERR, "Failed to strdup [%m]");
        return false;
    }
    const char *dir = dirname(dirCopy.get());
    const char *base = basename(baseCopy.get());
    if (chdir(dir) != 0) {
        VLOG(LOG_ERR, "Failed to chdir [%m]");
        return false;
    }
    bool ok = WriteListLine(archive, dir, base, listed, listWritten, foreign);
    if (chdir(cwd.get()) != 0) {
        VLOG(LOG_ERR, "Failed to chdir back to %s [%m]", cwd.get());
        return false;
    }
    if (ok)
        VLOG(LOG_ERR, "checksum of %s is written", archive);
    return ok;
}

// What an earlier run staged of the system archive is superseded once the
// update directory holds the whole archive: it goes before the choice
// between decompressing and moving, so that the room on the volume is
// judged as a run on a clean volume would judge it, and so that no run
// leaves two archives. Only files (or links, never followed) are removed:
// nothing of this engine makes a directory under these names.
void RemoveEarlierArchive()
{
    // (A decompression's temporary file went at the start of the run.)
    for (const char *name : {UPDT_ARCHIVE_TAR, UPDT_ARCHIVE_TAR_GZ, UPDT_ARCHIVE_LIST}) {
        Path path;
        struct stat st;
        if (!vx::JoinPath(path, gVolume, name) || lstat(path, &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        VLOG(LOG_ERR, "remove %s: left by an earlier run", path);
        if (unlink(path) != 0 && errno != ENOENT)
            VLOG(LOG_ERR, "Failed to remove %s [%m]", path);
    }
}

// The archive's list line, checked against the patch's list when it has a
// line for its archive (`listed`); on failure, a list this run wrote goes.
bool ListArchive(const char *archive, const CKSUM_ENTRY *listed)
{
    bool listWritten = false, foreign = false;
    if (WriteArchiveChecksum(archive, listed, listWritten, foreign))
        return true;
    if (!foreign)
        VLOG(LOG_ERR, "Failed to write checksum of %s under %s", archive, gVolume);
    Path list;
    if (listWritten && vx::JoinPath(list, gVolume, UPDT_ARCHIVE_LIST) && unlink(list) != 0 &&
        errno != ENOENT)
        VLOG(LOG_ERR, "Failed to remove %s [%m]", list);
    return false;
}

// The update directory lacks the archive that the patch's list names: an
// earlier run of this patch moved it onto the volume, and the check before
// the run's first change found the archive staged there to hold the bytes
// the list records. It is named in the record as found before its line is
// written anew (checked against the list once more, at no extra read).
bool AdoptStagedArchive(const CKSUM_ENTRY &listed)
{
    Path archive;
    if (!vx::JoinPath(archive, gVolume, UPDT_ARCHIVE_TAR_GZ) ||
        !vx::RecordStagingMoves(vx::ArchiveStaging::kStaged) || !ListArchive(archive, &listed))
        return false;
    VLOG(LOG_ERR, "%s holds the %s that the patch in %s lists: staged by an earlier run", archive,
         kUpdateArchive, gUpdaterDir);
    return true;
}

// Step 4: the system archive on the volume with its checksum line. true
// when done, or when the patch has no archive. When the patch's own list
// names its archive, the step succeeds only with those bytes staged: the
// archive moved (its line shows them), decompressed (from the file that
// held them when the run checked it) or found staged by an earlier run. A
// failure leaves no checksum list of this run on the volume; a moved
// archive is put back by the removal of the staged results that follows
// (the record of the move says it was moved).
bool SystemArchive(const UPDT_FULL_UPDATE &run, const PATCH_VERSION_INFO &patch)
{
    Path source;
    if (!vx::JoinPath(source, gUpdaterDir, kUpdateArchive))
        return false;
    // Decompressed or moved only as the patch's own regular file: a FIFO
    // would never end, a link would bring in what it leads to.
    vx::PatchEntry entry = vx::JudgePatchEntry(source);
    // Nothing is removed or moved before the run knows that it can go on
    // to stage the patch. Every item this run moves is then recorded
    // once, before the first move: a move that could not be recorded is
    // never made, and no move later needs room on the volume for the
    // record.
    if (entry == vx::PatchEntry::kBroken || !vx::PrepareStagingMoves())
        return false;
    CKSUM_ENTRY listedEntry;
    const CKSUM_ENTRY *listed =
        vx::PatchListEntry(kUpdateArchive, listedEntry) ? &listedEntry : nullptr;
    if (entry == vx::PatchEntry::kAbsent) {
        return listed ? AdoptStagedArchive(*listed)
                      : vx::RecordStagingMoves(vx::ArchiveStaging::kNone);
    }
    RemoveEarlierArchive();
    Path archive = "";
    const bool decompress = ChooseDecompress(run, patch);
    if (!vx::RecordStagingMoves(decompress ? vx::ArchiveStaging::kDecompressed
                                           : vx::ArchiveStaging::kMoved))
        return false;
    if (!(decompress ? DecompressArchive(archive, patch, listed) : MoveArchive(archive)))
        return false;
    // The bytes were checked before the first change (xz checks its own
    // stream); a moved archive's line shows them once more.
    return ListArchive(archive, decompress ? nullptr : listed);
}

// Step 5: packages, index database and hdpack image, each when the patch
// has it and its move was recorded; failures are only logged.
void MovePackages()
{
    for (vx::StagedItem which :
         {vx::StagedItem::kPackages, vx::StagedItem::kIndexdb, vx::StagedItem::kHdpackImg}) {
        const vx::StagedItemNames &item = vx::NamesOf(which);
        Path source, target, cmd;
        // Every item of the patch's own was recorded before the first move
        // (the run fails there when one cannot be); a broken one was logged
        // then and is left.
        if (!vx::MoveRecorded(which) || !vx::JoinPath(source, gUpdaterDir, item.origin))
            continue;
        if (!vx::JoinPath(target, gVolume, item.staged) ||
            !vx::ShellCommandLine(cmd, "/bin/mv -f --", {source, target})) {
            VLOG(LOG_ERR, "mv %s to %s/%s fail.", item.origin, gVolume, item.staged);
            continue;
        }
        if (UPDTExecute(cmd) != 0) {
            VLOG(LOG_ERR, "mv %s to %s/%s fail.", item.origin, gVolume, item.staged);
            // Whatever the failed move left is judged now: the item is
            // whole at one place, and a part of it goes.
            vx::SettleFailedMove(which);
        }
    }
}

// ---- database dump ------------------------------------------------------

// Writes the dump script; false when it could not be written whole.
bool WriteDumpScript()
{
    // A fixed name in /tmp: made afresh, never through a planted link.
    const char *step = "";
    vx::UniqueFd fd = vx::CreateFresh(UPDT_PGDUMP_SCRIPT, 0, &step);
    if (!fd) {
        VLOG(LOG_ERR, "failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    if (!vx::WriteAll(fd.get(), kDumpScript, sizeof(kDumpScript) - 1) || close(fd.release()) != 0) {
        VLOG(LOG_ERR, "failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    return true;
}

// Step 7: the database of installed builds up to 5873 is dumped for the
// new release. A failure is logged; the update still succeeds.
void DumpDatabase()
{
    // The script starts the database service: it never holds the run lock.
    updt::RunLockKeptFromChildren keptFromDump;
    char build[256] = "";
    bool ok = false;
    if (VLIBCFileGetKeyValue(vx::kSystemVersion, "buildnumber", build, sizeof(build), 0) < 0) {
        VLOG(LOG_ERR, "Failed to get build number");
    } else if (strtol(build, nullptr, 10) > UPDT_PGDUMP_LAST_BUILD) {
        (void)unlink(UPDT_PGDUMP_SCRIPT);
        return;
    } else if (WriteDumpScript()) {
        if (!vx::PathExists(UPDT_PGDUMP_SCRIPT) ||
            VLIBCProcExec("/bin/sh", UPDT_PGDUMP_SCRIPT, nullptr, nullptr, nullptr) != 0) {
            VLOG(LOG_ERR, "failed to dump database" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        } else {
            ok = true;
        }
    }
    (void)unlink(UPDT_PGDUMP_SCRIPT);
    if (!ok)
        VLOG(LOG_ERR, "Failed to dump pgsql database.");
}

// ---- the end ------------------------------------------------------------

int SuccessEnd(const UPDT_FULL_UPDATE &run, int savedDir)
{
    const char stage = run.finishS ? UPDT_STAGE_FINISH_S : UPDT_STAGE_FINISH;
    (void)UPDTSetProgress(stage, 0);
    static const char kDone[] =
        "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
    VLOG(LOG_ERR, "%s", kDone);
    UPDTWriteLog(kDone);
    UPDTRemoveBootBackup();

    int ok = fchdir(savedDir);
    close(savedDir);
    if (ok != 0)
        return UPDTFailureEnd(UPDT_ERR_RESTORE_CWD, stage);
    (void)UPDTSetProgress(stage, 0);
    // Only now is nothing left to put back: a run that ends before this
    // point has its moved items put back by the next run, which then does
    // everything this run did.
    vx::RemoveMoveRecord();
    return 0;
}

} // namespace

extern "C" int UPDTDecompressProgress(long long written, long long extractKb)
{
    if (extractKb <= 0 || written < 0)
        return 0;
    long long share = (written / 1024) * 100 / extractKb;
    // 0.7 of the share, toward zero, without going through floating point.
    long long value = share / 10 * 7 + share % 10 * 7 / 10;
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

extern "C" int UPDTPostAction(const UPDT_FULL_UPDATE *run, const PATCH_VERSION_INFO *patch,
                              int no_rollback, int savedDir)
{
    // What the post-action starts (copies, the decompression, moves,
    // removals) holds the run lock to its end, also when the updater is
    // killed meanwhile.
    updt::RunLockToChildren handed;
    if (!run || !patch) {
        VLOG(LOG_ERR, "Bad parameters");
        return UPDTReturnAndFail(savedDir, UPDT_ERR_GENERIC, UPDT_STAGE_POST_ACTION);
    }
    (void)UPDTSetProgress(UPDT_STAGE_POST_ACTION, 0);

    const bool fullUpdate = !run->smallUpdate && !gGroupUpdate;
    // What the archive step staged goes (what was moved goes back), and the
    // boot partition is rolled back.
    auto archiveFailed = [&] {
        UPDTRemoveUpgradeFiles();
        VLOG(LOG_ERR, "Fail to move/extract hda1 and packages!!");
        return UPDTRollbackGate(savedDir, no_rollback, UPDT_ERR_UPGRADE_ARCHIVE,
                                UPDT_STAGE_POST_ACTION);
    };
    if (!gGroupUpdate) {
        if ((!run->smallUpdate || run->migrationCopy) && !VLIBCConfIsUsbvault() &&
            !MigrationCopy() && VLIBCConfSupportDualHead()) {
            VLOG(LOG_ERR, "Failed to backup image");
            return UPDTRollbackGate(savedDir, no_rollback, UPDT_ERR_MIGRATION_BACKUP,
                                    UPDT_STAGE_POST_ACTION);
        }
        if (fullUpdate && !SystemArchive(*run, *patch))
            return archiveFailed();
        // A small update stages nothing; what a killed update left staged
        // would be installed at the next start beside its boot files.
        if (run->smallUpdate && !vx::SupersedeOtherUpdate()) {
            VLOG(LOG_ERR, "Fail to remove what another update staged on %s", gVolume);
            return UPDTRollbackGate(savedDir, no_rollback, UPDT_ERR_UPGRADE_ARCHIVE,
                                    UPDT_STAGE_POST_ACTION);
        }
        (void)UPDTSetProgress(UPDT_STAGE_POST_ACTION, kArchiveShareMax);
        if (fullUpdate) {
            MovePackages();
            // The next start installs what is staged: it is on the disk
            // before the run says that the update completed.
            if (!vx::SyncStaged())
                return archiveFailed();
        }
    }

    (void)UPDTSetProgress(UPDT_STAGE_POST_ACTION, 100);
    VLOG(LOG_ERR, "==== Finish updater post-action ====");
    DumpDatabase();
    return SuccessEnd(*run, savedDir);
}
