// Entries at fixed names in a directory every user can write ("/tmp"):
// whose an entry is, and clearing a name of what another user placed there
// before the process makes its own file at it.
#pragma once

#include "core/internal/formatted.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vx {

// True when the entry (as lstat saw it) belongs to root or to the
// process's effective user. Only such an entry at a fixed name in "/tmp"
// may answer a question of the process: "/tmp" is sticky, so nobody else
// can remove or rename it afterwards, and what was seen stays that
// owner's.
inline bool OwnedByRootOrSelf(const struct stat &st)
{
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

namespace shared_dir_detail {

// Eight characters for a name nobody can guess beforehand (and so not
// occupy): from the kernel's random source, else from the clock.
inline void RandomSuffix(char out[9])
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char raw[8] = {};
    if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
        struct timespec ts {};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        unsigned long long v = static_cast<unsigned long long>(ts.tv_nsec) ^
                               (static_cast<unsigned long long>(ts.tv_sec) << 20) ^
                               (static_cast<unsigned long long>(::getpid()) << 40);
        for (unsigned char &b : raw) {
            b = static_cast<unsigned char>(v);
            v = v * 6364136223846793005ull + 1442695040888963407ull;
        }
    }
    for (int i = 0; i < 8; ++i)
        out[i] = kChars[raw[i] % (sizeof kChars - 1)];
    out[8] = '\0';
}

// Renames the entry at path to "<path>.aside.XXXXXXXX" beside it, never
// replacing anything at that name (a taken name is tried again with
// another). A rename works on the entry itself: a directory moves whole,
// nothing in it is looked at or followed. true when moved, or when the
// entry went meanwhile.
inline bool MoveAside(const char *path)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[9];
        RandomSuffix(suffix);
        char aside[PATH_MAX];
        if (!Formatted(::snprintf(aside, sizeof aside, "%s.aside.%s", path, suffix), sizeof aside))
            return false;
        if (::renameat2(AT_FDCWD, path, AT_FDCWD, aside, RENAME_NOREPLACE) == 0 || errno == ENOENT)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

} // namespace shared_dir_detail

// Clears path of whatever a user other than the process's effective user
// placed there, of any kind, before the process writes its own file at
// that name: a directory is renamed aside whole (removing a tree there
// could be led astray by links planted inside it), anything else (a file,
// a FIFO, a socket, a link) is removed; a link is never followed.
// An entry of the process's own is left as it is. true when nothing of
// another user is at the name any more; false when it could not be cleared
// (or another one kept taking its place).
[[nodiscard]] inline bool ClearOthersEntry(const char *path)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat st {};
        if (::lstat(path, &st) != 0)
            return errno == ENOENT;
        if (st.st_uid == ::geteuid())
            return true;
        if (S_ISDIR(st.st_mode)) {
            if (!shared_dir_detail::MoveAside(path))
                return false;
        } else if (::unlink(path) != 0 && errno != ENOENT && errno != EISDIR) {
            // EISDIR: a directory took its place meanwhile; looked at again.
            return false;
        }
    }
    return false;
}

} // namespace vx
