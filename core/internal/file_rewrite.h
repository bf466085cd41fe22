// Replacing a file through a temporary file and a rename, shared by the
// functions that rewrite key=value files. The old file is read through
// in(), the new content written to out(); Commit() makes it durable, gives
// it the old file's owner, group and mode and renames it over the old
// name. Until then the old file is never touched, and on every failure (or
// when the object goes away uncommitted) the temporary file is removed.
// Failures are not recorded here: failure() gives the code, which the
// calling function records as its own, so the record names its module.
#pragma once

#include "core/internal/formatted.h"
#include "core/internal/raii.h"
#include "core/internal/shared_dir.h"
#include "vlibc/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vx {

// Opens path for reading when it is a regular file of one name, without
// following a symbolic link and without opening anything else that is
// placed there (a FIFO, a device): an invalid descriptor otherwise, errno
// ENOENT when nothing is there, ELOOP for a link, EINVAL for anything else.
// The descriptor is blocking again when handed out.
[[nodiscard]] inline UniqueFd OpenRegularNoFollow(const char *path)
{
    struct stat seen {};
    if (::lstat(path, &seen) != 0)
        return UniqueFd();
    if (S_ISLNK(seen.st_mode)) {
        errno = ELOOP;
        return UniqueFd();
    }
    if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1) {
        errno = EINVAL;
        return UniqueFd();
    }
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return UniqueFd();
    // Whatever took the place of the entry seen above is not read.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != seen.st_dev ||
        st.st_ino != seen.st_ino) {
        errno = EINVAL;
        return UniqueFd();
    }
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl != -1)
        (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

class FileRewrite {
public:
    enum class Opened { kOk, kMissing, kFailed };

    FileRewrite() = default;
    FileRewrite(const FileRewrite &) = delete;
    FileRewrite &operator=(const FileRewrite &) = delete;

    // Opens path for reading and creates "<path>.XXXXXX" beside it (same
    // directory, so the rename stays within one file system). kMissing when
    // path does not exist (nothing created); kFailed otherwise, with the
    // code in failure(). Only a regular file is rewritten: a directory, a
    // device or a FIFO is refused (a FIFO without blocking).
    [[nodiscard]] Opened Open(const char *path)
    {
        path_ = path;
        UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) {
            if (errno == ENOENT)
                return Opened::kMissing;
            return OpenFailed(ERR_OPEN_FAILED);
        }
        if (::fstat(fd.get(), &st_) != 0)
            return OpenFailed(ERR_STAT_FAILED);
        if (!S_ISREG(st_.st_mode))
            return OpenFailed(ERR_OPEN_FAILED);
        int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl != -1)
            (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
        in_.reset(::fdopen(fd.get(), "r"));
        if (!in_)
            return OpenFailed(ERR_OPEN_FAILED);
        fd.release();

        return MakeTemp();
    }

    // The form for files at fixed names in a directory every user can
    // write ("/tmp"): path is never opened through a symbolic link, and
    // nothing but a regular file of one name that is the process's own
    // (its effective user's) is opened or read. Whatever another user
    // placed at the name, of any kind, is cleared first (ClearOthersEntry:
    // a directory is renamed aside whole, anything else removed), so it
    // neither steers what is written nor keeps the file from being written.
    // A link, a FIFO, a device or a socket of the process's own (or a
    // regular file with more than one name, which could be another file's
    // second name) counts as absent: in() is NULL, and the rename of
    // Commit() replaces the entry itself, never what it points to. A
    // directory of the process's own, or one that could not be moved
    // aside, is refused (ERR_OPEN_FAILED). The new file keeps the old one's
    // owner, group and mode when there was one to read; otherwise it is the
    // process's, with mode 0644.
    [[nodiscard]] Opened OpenNoFollow(const char *path)
    {
        path_ = path;
        // What stays of another user's here (it could not be cleared, or
        // came back) is never read, and a directory is refused below.
        (void)ClearOthersEntry(path);
        bool keepOwner = false;
        struct stat seen {};
        if (::lstat(path, &seen) != 0 && errno != ENOENT)
            return OpenFailed(ERR_STAT_FAILED);
        if (S_ISDIR(seen.st_mode))
            return OpenFailed(ERR_OPEN_FAILED);
        UniqueFd fd = OpenRegularNoFollow(path);
        if (fd) {
            if (::fstat(fd.get(), &st_) != 0)
                return OpenFailed(ERR_STAT_FAILED);
            if (st_.st_uid == ::geteuid()) {
                in_.reset(::fdopen(fd.get(), "r"));
                if (!in_)
                    return OpenFailed(ERR_OPEN_FAILED);
                fd.release();
                keepOwner = true;
            }
        } else if (errno != ENOENT && errno != ELOOP && errno != EINVAL) {
            return OpenFailed(ERR_OPEN_FAILED);
        }
        if (!keepOwner) {
            st_ = {};
            st_.st_uid = ::geteuid();
            st_.st_gid = ::getegid();
            st_.st_mode = S_IFREG | 0644;
        }
        return MakeTemp();
    }

    FILE *in() const { return in_.get(); }
    FILE *out() const { return out_.get(); }

    // Flush, sync, owner and group, mode (07777: set-user-ID, set-group-ID
    // and sticky bits stay), close, rename. The owner goes first because a
    // change of owner clears the set-ID bits. false with the code in
    // failure().
    [[nodiscard]] bool Commit()
    {
        FILE *out = out_.get();
        int fd = ::fileno(out);
        if (::fflush(out) != 0 || ::fsync(fd) != 0 || ::fchown(fd, st_.st_uid, st_.st_gid) != 0 ||
            ::fchmod(fd, st_.st_mode & 07777) != 0)
            return CommitFailed(ERR_WRITE_FAILED);
        if (::fclose(out_.release()) != 0)
            return CommitFailed(ERR_WRITE_FAILED);
        if (::rename(tmp_, path_) != 0)
            return CommitFailed(ERR_RENAME_FAILED);
        temp_.commit();
        return true;
    }

    // The code of the last failed Open or Commit, for the caller to record.
    int failure() const { return failure_; }

private:
    // "<path>.XXXXXX" beside path, created with O_EXCL (mode 0600 until
    // Commit gives it its own).
    [[nodiscard]] Opened MakeTemp()
    {
        if (!Formatted(snprintf(tmp_, sizeof tmp_, "%s.XXXXXX", path_), sizeof tmp_))
            return OpenFailed(ERR_OPEN_FAILED);
        UniqueFd tfd(::mkostemp(tmp_, O_CLOEXEC));
        if (!tfd)
            return OpenFailed(ERR_OPEN_FAILED);
        temp_.arm(tmp_);
        out_.reset(::fdopen(tfd.get(), "w"));
        if (!out_)
            return OpenFailed(ERR_OPEN_FAILED);
        tfd.release();
        return Opened::kOk;
    }

    Opened OpenFailed(int code)
    {
        failure_ = code;
        return Opened::kFailed;
    }
    bool CommitFailed(int code)
    {
        failure_ = code;
        return false;
    }

    int failure_ = ERR_NONE;
    const char *path_ = nullptr;
    struct stat st_ {};
    char tmp_[4096] = {};
    // Declared before the streams: the temporary file is removed after its
    // stream was closed.
    TempPath temp_;
    UniqueFile in_;
    UniqueFile out_;
};

// Reads the next line into *line (grown as needed): its length, or -1 at
// the end of the file or on failure. After -1, ReadFailed tells which.
[[nodiscard]] inline ssize_t ReadLine(char **line, size_t *cap, FILE *fp)
{
    errno = 0;
    return ::getline(line, cap, fp);
}

// After ReadLine gave -1: 0 at a clean end of file, else the code to
// record (out of memory for a line too long to hold, or readErr).
[[nodiscard]] inline int ReadFailed(FILE *fp, int readErr)
{
    if (::feof(fp) && !::ferror(fp))
        return 0;
    return errno == ENOMEM ? ERR_OUT_OF_MEMORY : readErr;
}

// Writes n bytes; false on a failed or short write.
[[nodiscard]] inline bool WriteAll(FILE *fp, const char *p, size_t n)
{
    return n == 0 || ::fwrite(p, 1, n, fp) == n;
}

} // namespace vx
