// Makes a directory path with all its missing parents.
#include "vexo/fs.h"

#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "vlibc/error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

struct Owner {
    bool change = false;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// Records code and leaves errno as err; -1.
int Fail(int code, int err)
{
    VLIBC_ERR_SET(code);
    errno = err;
    return -1;
}

// Makes sure the directory path exists; last tells whether it is the last
// component of the whole path. 0, or -1 with errno and the record set.
[[nodiscard]] int MakeOne(const char *path, bool last, bool replace, mode_t mode,
                          const Owner &owner)
{
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        if (!replace) {
            return last ? Fail(ERR_FILE_EXISTS, EEXIST) : Fail(ERR_NOT_DIRECTORY, ENOTDIR);
        }
        // A failed removal shows in the mkdir below (EEXIST over a
        // non-directory).
        unlink(path);
    }

    if (mkdir(path, mode) == 0) {
        if (owner.change && chown(path, owner.uid, owner.gid) != 0) {
            // The directory stands; its owner is the caller's to check.
        }
        return 0;
    }
    int err = errno;
    if (err == EEXIST) {
        // Made meanwhile by another process: fine when it is a directory.
        if (stat(path, &st) == 0) {
            if (S_ISDIR(st.st_mode))
                return 0;
        } else {
            err = errno;
        }
    }
    return Fail(ERR_MKDIR_FAILED, err);
}

} // namespace

extern "C" int VEXOFSMkdirP(const char *szPath, char **end, int replace, uid_t uid, gid_t gid,
                            mode_t mode)
{
    if (!szPath) {
        VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (!*szPath) {
        VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }

    vx::UniqueMalloc<char> copy(strdup(szPath));
    if (!copy) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }

    // An explicit mode is applied as given, under mask 0 for this call.
    const bool keepMask = mode == static_cast<mode_t>(-1);
    mode_t oldMask = 0;
    if (keepMask)
        mode = 0777;
    else
        oldMask = umask(0);
    vx::ScopeExit restoreMask([&] {
        if (!keepMask)
            umask(oldMask);
    });

    Owner owner;
    if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
        owner.change = true;
        owner.uid = uid != static_cast<uid_t>(-1) ? uid : geteuid();
        owner.gid = gid != static_cast<gid_t>(-1) ? gid : getegid();
    }

    // Cut the copy behind each component in turn; a trailing '/' ends the
    // walk like the end of the path.
    char *p = copy.get();
    size_t pos = p[0] == '/' ? 1 : 0;
    int result = 0;
    for (;;) {
        while (p[pos] != '\0' && p[pos] != '/')
            ++pos;
        const bool last = p[pos] == '\0' || p[pos + 1] == '\0';
        const char separator = p[pos];
        p[pos] = '\0';
        result = MakeOne(p, last, replace != 0, mode, owner);
        p[pos] = separator;
        if (result != 0 || last)
            break;
        ++pos;
    }

    if (end)
        *end = const_cast<char *>(szPath) + pos;
    return result;
}
