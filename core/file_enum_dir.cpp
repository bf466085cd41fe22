// Directory listing into a string list.
#include "core/internal/dir_entry.h"
#include "core/internal/raii.h"
#include "vlibc/error.h"
#include "vlibc/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vx {

mode_t DirEntryKind(int dirfd, const char *name, unsigned char d_type)
{
    struct stat st;
    switch (d_type) {
    case DT_LNK:
        break;
    case DT_UNKNOWN:
        // Some file systems do not tell the type in the entry.
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return 0;
        if (!S_ISLNK(st.st_mode))
            return st.st_mode & S_IFMT;
        break;
    default:
        return DTTOIF(d_type);
    }
    if (fstatat(dirfd, name, &st, 0) != 0)
        return 0;
    return st.st_mode & S_IFMT;
}

} // namespace vx

extern "C" int VLIBCFileEnumDir(const char *dir, const char *pattern, STR_LIST **plist, int flags)
{
    if (!plist || !*plist || flags < 0 || !dir) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    vx::UniqueDir d(opendir(dir));
    if (!d) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    if (!(flags & (FILE_ENUM_DIRS | FILE_ENUM_FILES)))
        flags |= FILE_ENUM_DIRS | FILE_ENUM_FILES;

    // Entries are judged relative to the open directory, so no joined path
    // has to fit a buffer and the directory cannot be swapped under us.
    const int fd = dirfd(d.get());
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d.get());
        if (!e) {
            // A listing cut short by a read error is not a listing.
            if (errno != 0) {
                VLIBC_ERR_SET(ERR_READ_FAILED);
                return -1;
            }
            break;
        }
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        mode_t kind = vx::DirEntryKind(fd, name, e->d_type);
        bool wanted = ((flags & FILE_ENUM_DIRS) && kind == S_IFDIR) ||
                      ((flags & FILE_ENUM_FILES) && kind == S_IFREG);
        if (!wanted)
            continue;
        if (pattern && VLIBCFileLineMatch(name, pattern, flags) != 1)
            continue;
        // A name that cannot be added fails the listing rather than going
        // missing from a list that looks complete.
        if (VLIBCListAppend(plist, name) < 0)
            return -1;
    }
    return (*plist)->count;
}
