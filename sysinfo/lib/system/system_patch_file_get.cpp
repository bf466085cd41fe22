// The patch files that the update copies into the system partition.
#include "vexo/system.h"

#include "core/internal/log.h"
#include "core/internal/raii.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace {

// Files of the update directory that the copy leaves out: the large
// archives and the files handled elsewhere. Compared as whole names.
constexpr char PATCH_FILE_SKIP_LIST[][PATCH_FILE_NAME_SIZE] = {
    "hda1.tgz",      "indexdb.txz",  "vexohdpack_img.txz",
    "checksum.vexo", "Halvoran.sig", "RedBoot.msys",
};

bool Skipped(const char *name)
{
    for (const auto &row : PATCH_FILE_SKIP_LIST) {
        if (strcmp(name, row) == 0)
            return true;
    }
    return false;
}

// Only regular files are listed. An entry whose type the file system does
// not report is looked at without following a link.
bool IsRegular(DIR *dir, const struct dirent *entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_REG;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return S_ISREG(st.st_mode);
}

} // namespace

extern "C" int VEXOSystemPatchFileGet(const char *dir, char rgszPathInfo[][PATCH_FILE_NAME_SIZE],
                                      int bytes, int *count)
{
    if (!dir || !rgszPathInfo || !count || bytes <= 0) {
        VLOG(LOG_ERR, "parameter cannot be NULL");
        return -1;
    }

    vx::UniqueDir d(opendir(dir));
    if (!d) {
        VLOG(LOG_ERR, "failed to open %s directory", dir);
        return -5;
    }
    *count = 0;

    const size_t rows = static_cast<size_t>(bytes) / PATCH_FILE_NAME_SIZE;
    while (const struct dirent *entry = readdir(d.get())) {
        if (!IsRegular(d.get(), entry) || Skipped(entry->d_name))
            continue;
        if (static_cast<size_t>(*count) >= rows) {
            VLOG(LOG_ERR, "not enough space for rgszPathInfo[][]");
            return -7;
        }
        // A cut name would name another file.
        size_t len = strlen(entry->d_name);
        if (len >= PATCH_FILE_NAME_SIZE) {
            VLOG(LOG_ERR, "file name too long for rgszPathInfo[][]: %s", entry->d_name);
            return -7;
        }
        memcpy(rgszPathInfo[*count], entry->d_name, len + 1);
        ++*count;
    }
    return 0;
}
