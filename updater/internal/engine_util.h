// Small pieces every step of the engine uses: joined paths and command
// lines that are never cut, copies into fixed arrays that are, the outcome
// of a shell command as one number, what is mounted where, whole writes,
// files in /tmp made afresh, and the judgement of the patch's files.
#pragma once

#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "core/internal/shell_quote.h"
#include "updater/updater_run_lock.h"
#include "vexo/fs.h"
#include "vlibc/proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace vx {

// "%s/%s" of a and b into buf; false when it does not fit (a cut path could
// name another file, so it is never used).
template <size_t N>
[[nodiscard]] bool JoinPath(char (&buf)[N], const char *a, const char *b)
{
    return Formatted(snprintf(buf, N, "%s/%s", a, b), N);
}

// Copies src into dst, cut to the array and terminated (the engine's
// process-wide state and version records are fixed arrays).
template <size_t N>
void CopyCut(char (&dst)[N], const char *src)
{
    snprintf(dst, N, "%s", src);
}

// "<program> <word> <word>...", each word quoted for the shell; false when a
// word or the whole line does not fit.
template <size_t N>
[[nodiscard]] bool ShellCommandLine(char (&cmd)[N], const char *program,
                                    std::initializer_list<const char *> words)
{
    int n = snprintf(cmd, N, "%s", program);
    if (!Formatted(n, N))
        return false;
    size_t used = static_cast<size_t>(n);
    for (const char *w : words) {
        ShellWord<N> word(w);
        if (!word)
            return false;
        n = snprintf(cmd + used, N - used, " %s", word.c_str());
        if (!Formatted(n, N - used))
            return false;
        used += static_cast<size_t>(n);
    }
    return true;
}

// The outcome of a wait status as one number: the exit status, 128 + the
// signal that ended the command (never a success), or -1 when it could not
// be run or waited for. Only 0 is success.
inline int CommandStatus(int waitStatus)
{
    if (waitStatus == -1)
        return -1;
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Runs cmd through the system shell; its outcome as CommandStatus gives it.
inline int ShellStatus(const char *cmd)
{
    return CommandStatus(system(cmd));
}

inline bool PathExists(const char *path)
{
    return access(path, F_OK) == 0;
}

// The decimal number at the start of text (after blanks, with an optional
// sign; what follows is ignored), held to the range of int; 0 when there is
// none. For numbers read from key=value files.
inline int DecimalToInt(const char *text)
{
    long long v = strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// Present as a directory entry: a link counts, wherever it points (it is
// never followed). errno tells why when it is not.
inline bool EntryExists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// "<dir>/.<name>.moving": the name under which an entry put back across
// file systems is copied beside its target before it takes the target's
// name. false when it does not fit.
template <size_t N>
[[nodiscard]] bool MovingPath(char (&buf)[N], const char *dir, const char *name)
{
    return Formatted(snprintf(buf, N, "%s/.%s.moving", dir, name), N);
}

// Removes an entry without following it: a directory with its tree by
// "/bin/rm -rf --", anything else (a link included) by unlink. true when it
// is gone or was not there; false (errno tells why where a call failed)
// when it stays.
[[nodiscard]] inline bool RemoveEntry(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return unlink(path) == 0 || errno == ENOENT;
    // A removal that outlived a killed run must end before the next one
    // judges what it removes.
    updt::RunLockToChildren handed;
    int rc = VLIBCProcExec("/bin/rm", "-rf", "--", path, nullptr);
    if (lstat(path, &st) != 0 && errno == ENOENT)
        return true;
    errno = rc == 0 ? EEXIST : EIO;
    return false;
}

// Moves an entry (a file or a tree) to `to` so that it never shows there
// in part: a rename when both lie on one file system. Across file systems
// it is copied ("/bin/cp -a --") under the name MovingPath gives beside
// `to` (a leftover of that name is removed first, never followed), the
// copy is made durable and renamed to `to`, and only then is `from`
// removed. false (errno tells why) when `to` was not made: `from` stays as
// it was and no copy is left. A source that cannot be removed after the
// copy is logged; the entry is then whole at both places.
[[nodiscard]] inline bool MoveWhole(const char *from, const char *to)
{
    if (rename(from, to) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    const char *slash = strrchr(to, '/');
    char dir[4096], tmp[4096];
    if (!slash || slash[1] == '\0') {
        errno = EINVAL;
        return false;
    }
    // The target's directory ("/" for a target right under the root).
    int dirLen = static_cast<int>(slash - to);
    bool fits = dirLen > 0 ? Formatted(snprintf(dir, sizeof(dir), "%.*s", dirLen, to), sizeof(dir))
                           : Formatted(snprintf(dir, sizeof(dir), "/"), sizeof(dir));
    if (!fits || !MovingPath(tmp, dirLen > 0 ? dir : "", slash + 1)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (!RemoveEntry(tmp))
        return false;
    UniqueFd dirFd(RetryEintr([&] { return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dirFd)
        return false;
    // A copy that outlived a killed run must end before the next one judges
    // what it writes.
    updt::RunLockToChildren handed;
    if (VLIBCProcExec("/bin/cp", "-a", "--", from, tmp) != 0) {
        (void)RemoveEntry(tmp);
        errno = EIO;
        return false;
    }
    // The copy's data reach the disk before it takes the name.
    if (syncfs(dirFd.get()) != 0 || rename(tmp, to) != 0) {
        int err = errno;
        (void)RemoveEntry(tmp);
        errno = err;
        return false;
    }
    if (fsync(dirFd.get()) != 0)
        VLOG(LOG_ERR, "Failed to sync %s [%m]", dir);
    if (!RemoveEntry(from))
        VLOG(LOG_ERR, "Failed to remove %s [%m]", from);
    return true;
}

// What a directory entry is, by the type bits of its mode, for messages.
inline const char *EntryKind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "a regular file";
    case S_IFDIR:
        return "a directory";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    default:
        return "of an unknown type";
    }
}

enum class PatchEntry {
    kAbsent, // no such entry: the patch does not carry it
    kUsable, // of the kind wanted, the patch's own
    kBroken, // anything else (logged): the patch is broken
};

// The patch comes from outside. A file of it that a step reads, copies,
// decompresses, moves or runs must be a regular file of the patch itself (a
// directory where one is wanted): judged by lstat, so that a link is never
// followed out of the patch and a FIFO or device is never opened (it could
// hold the run, and the boot lock, for ever). Anything else is logged,
// naming the file and what it is, and the caller fails its step as for an
// unusable file (or skips the file where its failures are only logged).
// This form hands back what lstat saw, for a caller that needs the size or
// mode of a usable entry: it is not examined twice.
[[nodiscard]] inline PatchEntry JudgePatchEntry(const char *path, struct stat &st,
                                                mode_t wanted = S_IFREG)
{
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT)
            return PatchEntry::kAbsent;
        VLOG(LOG_ERR, "broken patch: %s cannot be examined [%m]", path);
        return PatchEntry::kBroken;
    }
    if ((st.st_mode & S_IFMT) == (wanted & S_IFMT))
        return PatchEntry::kUsable;
    VLOG(LOG_ERR, "broken patch: %s is %s, not %s", path, EntryKind(st.st_mode),
         EntryKind(wanted));
    return PatchEntry::kBroken;
}

[[nodiscard]] inline PatchEntry JudgePatchEntry(const char *path, mode_t wanted = S_IFREG)
{
    struct stat st;
    return JudgePatchEntry(path, st, wanted);
}

// Whether the mount table shows dev (exactly) as what is mounted on point;
// a failed query counts as not mounted.
inline bool MountedOn(const char *point, const char *dev)
{
    FS_INFO *info = nullptr;
    (void)FSInfoGet(point, &info); // a failed query hands out no record
    bool mounted = info && strcmp(info->device, dev) == 0;
    FSInfoFree(info);
    return mounted;
}

// Writes all n bytes to fd; false (errno set, EIO when a write took
// nothing) when a write fails.
[[nodiscard]] inline bool WriteAll(int fd, const char *buf, size_t n)
{
    while (n > 0) {
        errno = 0;
        ssize_t w = RetryEintr([&] { return write(fd, buf, n); });
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        buf += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads from fd until n bytes are in buf or the end is reached; the count
// (below n only at the end), or -1 (errno set) when a read fails.
[[nodiscard]] inline ssize_t ReadFull(int fd, char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        errno = 0;
        ssize_t r = RetryEintr([&] { return read(fd, buf + got, n - got); });
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Runs cmd through the system shell and writes what it prints to fd (the
// engine's own "cmd >> file", without the shell opening the file). The
// command's outcome as CommandStatus gives it; -1 also when its output could
// not be read or written whole.
inline int ShellOutputTo(const char *cmd, int fd)
{
    FILE *out = VLIBCProcPopen("/bin/sh", "re", "-c", cmd, nullptr);
    if (!out)
        return -1;
    bool written = true;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), out)) > 0) {
        if (!WriteAll(fd, chunk, n)) {
            written = false;
            break;
        }
    }
    bool readOk = !ferror(out);
    // Closing our end first ends a command that still writes.
    int status = CommandStatus(VLIBCProcPclose(out));
    if (status != 0)
        return status;
    return written && readOk ? 0 : -1;
}

// Makes path afresh for writing (a fixed path in /tmp written as root):
// what is there is removed, and the new file is created with O_EXCL and
// O_NOFOLLOW, so a link that someone placed there is never written through.
// On failure *failedStep is "remove" or "create" and errno tells why.
[[nodiscard]] inline UniqueFd CreateFresh(const char *path, int extraFlags,
                                          const char **failedStep, mode_t mode = 0644)
{
    if (unlink(path) != 0 && errno != ENOENT) {
        *failedStep = "remove";
        return UniqueFd();
    }
    UniqueFd fd(RetryEintr([&] {
        return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extraFlags,
                    mode);
    }));
    if (!fd)
        *failedStep = "create";
    return fd;
}

} // namespace vx
