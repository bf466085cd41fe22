// Facts of mount points: device, access, file-system type, space and inodes,
// from the kernel's mount table and statfs.
#include "vexo/fs.h"

#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "sysinfo/internal/mount_table.h"
#include "vlibc/error.h"

#include <sys/vfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" const char FS_TYPE_NAME_TABLE[FS_TYPE_NAME_COUNT][FS_TYPE_NAME_SIZE] = {
    "vfat",    "ext3", "ext4",      "btrfs", "",     "ntfs", "cifs",
    "hfsplus", "iso9660", "udf",    "glusterfs", "ubifs", "gvfs", "",
    "nfs",     "",     "",          "",      "exfat", "ext2", "fuse.vexokespvfs",
};

namespace {

struct MountTypeRow {
    const char *name;
    int type;
};

// Mount types that decide the type by themselves, compared whole.
const MountTypeRow kMountTypes[] = {
    {"ext4", FS_TYPE_EXT4},
    {"fuse.glusterfs", FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", FS_TYPE_GVFS},
    {FS_TYPE_NAME_TABLE[FS_TYPE_KESPVFS], FS_TYPE_KESPVFS},
    {"fuseblk.ntfs", FS_TYPE_NTFS},
    {"fuse.ntfs", FS_TYPE_NTFS},
};

struct MagicRow {
    unsigned long magic;
    int type;
};

// Otherwise the statfs magic decides.
constexpr MagicRow kMagics[] = {
    {0x4D44, FS_TYPE_VFAT},
    {0xEF53, FS_TYPE_EXT3}, // ext2, ext3, and ext4 not mounted as "ext4"
    {0x01021994, FS_TYPE_EXT3}, // tmpfs
    {0x9123683E, FS_TYPE_BTRFS},
    {0x5346544E, FS_TYPE_NTFS},
    {0xFF534D42, FS_TYPE_CIFS},
    {0x482B, FS_TYPE_HFSPLUS},
    {0x9660, FS_TYPE_ISO9660},
    {0x15013346, FS_TYPE_UDF},
    {0x24051905, FS_TYPE_UBIFS},
    {0x61756673, FS_TYPE_AUFS},
    {0x6969, FS_TYPE_NFS},
    {0x2011BAB0, FS_TYPE_EXFAT},
};

// FS_TYPE_* of a mount type, or -1 when the mount type does not decide.
int TypeOfMountType(const char *mountType)
{
    for (const MountTypeRow &row : kMountTypes) {
        if (strcmp(mountType, row.name) == 0)
            return row.type;
    }
    return -1;
}

// FS_TYPE_* of a statfs magic, or -1 for a file system this library does
// not know.
int TypeOfMagic(__fsword_t magic)
{
    for (const MagicRow &row : kMagics) {
        if (static_cast<unsigned long>(magic) == row.magic)
            return row.type;
    }
    return -1;
}

int AccessOf(const char *options)
{
    return strncmp(options, "ro", 2) == 0 || strstr(options, "corrupt") ? FS_MOUNT_RO
                                                                        : FS_MOUNT_RW;
}

// Frees every record of the array and the array.
void FreeSlots(FS_INFO **slots, int n)
{
    for (int i = 0; i < n; ++i)
        free(slots[i]);
    free(slots);
}

// The slot whose requested path equals mountPoint, searched from start
// upward with wrap-around; -1 when there is none.
int FindSlot(const STR_LIST *paths, int n, int start, const char *mountPoint)
{
    for (int k = 0; k < n; ++k) {
        int i = (start + k) % n;
        const char *path = VLIBCListGet(paths, i);
        if (path && strcmp(path, mountPoint) == 0)
            return i;
    }
    return -1;
}

} // namespace

extern "C" int FSInfoGetAll(const STR_LIST *paths, FS_INFO ***rgpFSInfo)
{
    if (!paths || !rgpFSInfo) {
        VLOG(LOG_ERR, "null input found in FSInfoGetAll()");
        if (rgpFSInfo)
            *rgpFSInfo = nullptr;
        return -1;
    }
    *rgpFSInfo = nullptr;

    vx::MountTable table;
    if (!table.open()) {
        VLOG(LOG_ERR, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }

    const int n = paths->count > 0 ? paths->count : 0;
    // One slot at least, so an empty request still gets an array.
    auto **slots = static_cast<FS_INFO **>(calloc(n > 0 ? n : 1, sizeof(FS_INFO *)));
    if (!slots) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        VLOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
        return -1;
    }
    vx::ScopeExit freeAll([&] { FreeSlots(slots, n); });

    int built = 0;
    int start = 0;
    while (const struct mntent *entry = table.next()) {
        int slot = FindSlot(paths, n, start, entry->mnt_dir);
        if (slot < 0)
            continue;
        start = slot;
        // The request list names the mount point in full; the record may
        // hold it cut, so statfs asks by the full name.
        const char *path = VLIBCListGet(paths, slot);

        // A later entry of the same mount point replaces the earlier record,
        // also when it gives none.
        free(slots[slot]);
        slots[slot] = nullptr;

        struct statfs st;
        if (statfs(path, &st) != 0) {
            VLOG(LOG_ERR, "Failed to statfs %s", path);
            continue;
        }
        int byMountType = TypeOfMountType(entry->mnt_type);
        int fsType = byMountType >= 0 ? byMountType : TypeOfMagic(st.f_type);
        if (fsType < 0)
            continue;

        auto *info = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
        if (!info) {
            VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            VLOG(LOG_ERR, "Failed to calloc for %s", path);
            return -1;
        }
        snprintf(info->path, sizeof(info->path), "%s", path);
        snprintf(info->device, sizeof(info->device), "%s", entry->mnt_fsname);
        info->access = AccessOf(entry->mnt_opts);
        const auto blockSize = static_cast<uint64_t>(st.f_bsize);
        info->total_bytes = blockSize * st.f_blocks;
        info->avail_bytes = blockSize * st.f_bavail;
        info->free_inodes = st.f_ffree;
        info->total_inodes = st.f_files;
        info->fs_type = fsType;
        slots[slot] = info;
        // Counted per record built: a mount point with two entries counts twice.
        ++built;
    }

    freeAll.dismiss();
    *rgpFSInfo = slots;
    return built;
}

extern "C" int FSInfoGet(const char *path, FS_INFO **out)
{
    if (!path || !out) {
        VLOG(LOG_ERR, "bad parameter");
        return -1;
    }

    STR_LIST *paths = VLIBCListAlloc(1024);
    vx::ScopeExit freePaths([&] { VLIBCListFree(paths); });
    // Without its one item the request would read as "not a mount point".
    if (!paths || VLIBCListAppend(&paths, path) < 0) {
        VLOG(LOG_ERR, "Failed to build the request list for %s", path);
        return -1;
    }

    FS_INFO **slots = nullptr;
    int result = FSInfoGetAll(paths, &slots);
    if (!slots) {
        VLOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
        return -1;
    }
    *out = slots[0];
    free(slots);
    // An earlier entry may have been counted and its record then dropped
    // with a later entry of the same mount point; a result above 0 must
    // come with a record.
    return *out ? result : 0;
}

extern "C" void FSInfoFree(FS_INFO *info)
{
    free(info);
}
