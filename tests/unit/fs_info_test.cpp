/*
 * Exercises the mount-table readers and the directory walker. FSInfoGet and FSInfoGetAll build
 * FS_INFO records (device, space, inodes, access, type) for requested mount points, VEXOFSPathEnum
 * appends filtered mount points to a string list, VEXOFSGetFSAvailSize reports free space, and
 * VEXOFSMkdirP creates directory paths. Most tests need root and work inside CheckInPrivateMounts.
 * They mount small tmpfs instances with exact size and inode limits and, where a chosen table is
 * needed, bind-mount a written file over /proc/self/mounts while statfs still reaches the real
 * mounts. The caller owns the returned records: each one is released with FSInfoFree and each slot
 * array with free, and the log tests match captured syslog lines against regular expressions.
 */
#include "log_checks.h"
#include "testsupport.h"
#include "vexo/fs.h"
#include "vexo/volume.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using testsupport::ListItems;
using testsupport::CheckInPrivateMounts;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Wraps mount(2) in a fatal assertion, which returns from the enclosing function or lambda on
// failure. The target goes through std::string so that both C strings and std::string work, and
// the message carries strerror(errno).
#define ASSERT_MOUNT(source, target, type, flags, options)                                   \
    ASSERT_EQ(mount((source), std::string(target).c_str(), (type), (flags), (options)), 0)  \
        << "mount " << (target) << ": " << strerror(errno)

// A tmpfs mount with no flags; the source string is the device name that later records report.
#define ASSERT_TMPFS(source, target, options) ASSERT_MOUNT(source, target, "tmpfs", 0, options)

// Makes /proc/mounts of the calling process read the file at path; later
// writes to that file change the table seen.
#define ASSERT_MOUNT_TABLE(path, text)                                                     \
    do {                                                                                   \
        WriteFile((path), (text));                                                         \
        ASSERT_MOUNT(std::string(path).c_str(), "/proc/self/mounts", nullptr, MS_BIND,     \
                     nullptr);                                                             \
    } while (0)

// The mode is still reduced by the process's umask; a failure ends the test with the path and the
// errno text.
void MakeDir(const std::string &path, mode_t mode = 0755)
{
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

// A request list of the given paths.
STR_LIST *MakeList(const std::vector<std::string> &items)
{
    STR_LIST *list = VLIBCListAlloc(512);
    // The list is passed by address, so the call can store a different list pointer.
    for (const auto &s : items)
        EXPECT_GE(VLIBCListAppend(&list, s.c_str()), 0);
    return list;
}

// rc starts at -9, a value that no check expects, so a result that was never stored shows up; rec
// holds a copy of the returned record, and present tells whether a record came back.
struct Info {
    int rc = -9;
    FS_INFO rec{};
    bool present = false;
};

Info Get(const std::string &path)
{
    Info r;
    // Because out starts non-NULL, a case with present false shows that the call stored NULL
    // itself. Get reads out only when rc is not negative, since a failing call leaves it untouched
    // (see the unreadable-table test).
    FS_INFO *out = reinterpret_cast<FS_INFO *>(&r); // any non-NULL value
    r.rc = FSInfoGet(path.c_str(), &out);
    if (r.rc >= 0 && out) {
        r.present = true;
        // Copy the record before FSInfoFree releases it, so the checks read the copy.
        r.rec = *out;
        FSInfoFree(out);
    }
    return r;
}

// ---- file-system facts of real mounts -----------------------------------

TEST(FSInfoGet, TmpfsSpaceInodesDeviceAndAccess)
{
    // The tmpfs size and nr_inodes limits make every figure exact; the mount made with MS_RDONLY
    // is the one expected to report FS_MOUNT_RO.
    REQUIRE_ROOT();
    TempDir dir;
    CheckInPrivateMounts([&] {
        std::string rw = dir / "rw", ro = dir / "ro";
        MakeDir(rw);
        MakeDir(ro);
        ASSERT_TMPFS("vx-rw", rw, "size=1m,nr_inodes=64");
        ASSERT_MOUNT("vx-ro", ro, "tmpfs", MS_RDONLY, "size=512k,nr_inodes=32");

        Info a = Get(rw);
        ASSERT_EQ(a.rc, 1);
        ASSERT_TRUE(a.present);
        EXPECT_STREQ(a.rec.path, rw.c_str());
        EXPECT_STREQ(a.rec.device, "vx-rw");
        EXPECT_EQ(a.rec.total_bytes, 1 * kMiB);
        EXPECT_EQ(a.rec.avail_bytes, 1 * kMiB);
        EXPECT_EQ(a.rec.total_inodes, 64u);
        EXPECT_EQ(a.rec.free_inodes, 63u); // the root directory
        EXPECT_EQ(a.rec.access, FS_MOUNT_RW);
        EXPECT_EQ(a.rec.fs_type, FS_TYPE_EXT3); // tmpfs

        // Space and inodes are read anew on each call.
        WriteFile(rw + "/data", std::string(256 * 1024, 'x'));
        // After a 256 KiB file and a new directory, free space drops by exactly the file's size
        // and free inodes by two: 63 - 2 = 61.
        MakeDir(rw + "/sub");
        Info b = Get(rw);
        ASSERT_TRUE(b.present);
        EXPECT_EQ(b.rec.avail_bytes, 1 * kMiB - 256 * 1024);
        EXPECT_EQ(b.rec.total_bytes, 1 * kMiB);
        EXPECT_EQ(b.rec.free_inodes, 61u);

        Info c = Get(ro);
        ASSERT_TRUE(c.present);
        EXPECT_EQ(c.rec.access, FS_MOUNT_RO);
        EXPECT_EQ(c.rec.total_bytes, 512u * 1024);
        EXPECT_EQ(c.rec.total_inodes, 32u);
    });
}

// A record matches only an entry whose mount point equals the path as given, so "m/" and "m/sub"
// find nothing. The proc mount has an entry, but its magic is unknown. Each of these cases gives
// rc 0 and no record.
TEST(FSInfoGet, PathsThatGiveNoRecord)
{
    REQUIRE_ROOT();
    TempDir dir;
    CheckInPrivateMounts([&] {
        std::string m = dir / "m", p = dir / "p";
        MakeDir(m);
        MakeDir(p);
        ASSERT_TMPFS("vx-m", m, "size=1m");
        MakeDir(m + "/sub");
        ASSERT_MOUNT("proc", p, "proc", 0, nullptr);

        struct Case {
            const char *name;
            std::string path;
        } cases[] = {
            {"trailing slash does not match the mount point", m + "/"},
            {"directory inside a mount", m + "/sub"},
            {"plain directory", dir.path()},
            {"missing path", dir / "missing"},
            {"file system of unknown magic (proc)", p},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            Info r = Get(c.path);
            EXPECT_EQ(r.rc, 0);
            EXPECT_FALSE(r.present);
        }
        // The mount itself still gives a record, so the empty results above come from the paths.
        EXPECT_TRUE(Get(m).present);
    });
}

// Two tmpfs mounts on one directory give two matching entries: rc counts both, and the record of
// the later, top entry replaces the first.
TEST(FSInfoGet, DirectoryMountedTwiceGivesTheLaterEntry)
{
    REQUIRE_ROOT();
    TempDir dir;
    CheckInPrivateMounts([&] {
        std::string m = dir / "m";
        MakeDir(m);
        ASSERT_TMPFS("vx-first", m, "size=1m");
        ASSERT_TMPFS("vx-second", m, "size=2m");
        Info r = Get(m);
        EXPECT_EQ(r.rc, 2); // counted per entry
        ASSERT_TRUE(r.present);
        EXPECT_STREQ(r.rec.device, "vx-second");
        EXPECT_EQ(r.rec.total_bytes, 2 * kMiB);
    });
}

// The table order is vx-1 (m1), vx-2, vx-3, vx-1b (m1). For the request {m1, m3, m1}, vx-1 fills
// slot 0 and vx-2 matches nothing. vx-3 searches from slot 0 and fills slot 1, and vx-1b searches
// from slot 1 and fills slot 2, so the count is 3. For {m3, none, m1, m2}, vx-1 reaches slot 2 and
// vx-2 slot 3. vx-3 then wraps to slot 0, and vx-1b wraps to slot 2 and replaces vx-1, so the
// count is 4.
TEST(FSInfoGetAll, OneSlotPerRequestInRequestOrder)
{
    REQUIRE_ROOT();
    TempDir dir;
    CheckInPrivateMounts([&] {
        std::string m1 = dir / "m1", m2 = dir / "m2", m3 = dir / "m3";
        for (const auto &m : {m1, m2, m3})
            MakeDir(m);
        ASSERT_TMPFS("vx-1", m1, "size=1m");
        ASSERT_TMPFS("vx-2", m2, "size=2m");
        ASSERT_TMPFS("vx-3", m3, "size=3m");
        ASSERT_TMPFS("vx-1b", m1, "size=1m"); // m1 again, after m2 and m3

        struct Case {
            const char *name;
            std::vector<std::string> request;
            std::vector<const char *> devices; // nullptr: empty slot
            int count; // one per record built, replaced ones included
        } cases[] = {
            {"empty request", {}, {}, 0},
            // m1's second entry replaces the record of its slot.
            {"mount-table order", {m1, m2, m3}, {"vx-1b", "vx-2", "vx-3"}, 4},
            // The search for an entry starts at the slot of the last match,
            // so m1's second entry lands in the later of its two slots.
            {"a path requested twice", {m1, m3, m1}, {"vx-1", "vx-3", "vx-1b"}, 3},
            {"the search wraps around",
             {m3, dir / "none", m1, m2},
             {"vx-3", nullptr, "vx-1b", "vx-2"},
             4},
            {"nothing mounted", {dir / "a", dir / "b"}, {nullptr, nullptr}, 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            STR_LIST *list = MakeList(c.request);
            FS_INFO **slots = nullptr;
            EXPECT_EQ(FSInfoGetAll(list, &slots), c.count);
            // The slot array comes back even for an empty request or when no path matched; it is
            // NULL on failure, as the unreadable-table case shows.
            ASSERT_NE(slots, nullptr);
            for (size_t i = 0; i < c.devices.size(); ++i) {
                if (!c.devices[i]) {
                    EXPECT_EQ(slots[i], nullptr) << i;
                    continue;
                }
                ASSERT_NE(slots[i], nullptr) << i;
                EXPECT_STREQ(slots[i]->device, c.devices[i]);
                EXPECT_EQ(slots[i]->path, c.request[i]);
                // Each record is freed on its own with FSInfoFree and the array with free; empty
                // slots need nothing.
                FSInfoFree(slots[i]);
            }
            free(slots);
            VLIBCListFree(list);
        }
    });
}

TEST(FSInfoGet, MountPointLongerThanTheRecordIsCutInTheRecordOnly)
{
    REQUIRE_ROOT();
    TempDir dir;
    CheckInPrivateMounts([&] {
        std::string m = dir.path();
        // Each step adds 61 characters and creates one level, since mkdir makes no parents; the
        // loop stops once the path passes 300 characters.
        while (m.size() <= 300) {
            m += "/" + std::string(60, 'd');
            MakeDir(m);
        }
        ASSERT_TMPFS("vx-long", m, "size=1m");
        Info r = Get(m);
        ASSERT_EQ(r.rc, 1);
        ASSERT_TRUE(r.present);
        // The stored path keeps only its first 255 characters, while rc 1 shows that the full path
        // still matched its entry.
        EXPECT_EQ(std::string(r.rec.path), m.substr(0, 255));
        // The figures are those of the mount point itself.
        EXPECT_EQ(r.rec.total_bytes, 1 * kMiB);
        EXPECT_STREQ(r.rec.device, "vx-long");
    });
}

// ---- a crafted mount table -------------------------------------------------

TEST(FSInfoGet, EntriesOfACraftedMountTable)
{
    // Every case rewrites the same table file and queries d. The entry's type name decides the
    // type for ext4, the listed fuse names and ntfs; any other name, "ext4x" included, or a
    // missing type falls back to the magic of d, a tmpfs reported as FS_TYPE_EXT3. Access is
    // read-only for "ro" or "corrupt". An aufs entry is neither counted nor recorded, and a later
    // matching entry replaces the record.
    REQUIRE_ROOT();
    TempDir dir;
    CheckInPrivateMounts([&] {
        // The entries name d; its real file system (tmpfs) gives the magic.
        const std::string d = dir / "d";
        // d is a real tmpfs, and every crafted entry borrows its magic and statfs figures.
        MakeDir(d);
        ASSERT_TMPFS("vx-real", d, "size=1m");
        const std::string table = dir / "mounts";
        // The table starts empty; the bind mount shows each later WriteFile of this file through
        // /proc/self/mounts.
        ASSERT_MOUNT_TABLE(table, "");
        const std::string longDevice(300, 's');
        // A line longer than the reader's buffer: its tail, which reads like
        // an entry of d, must not be taken for one.
        std::string longLine = "big /elsewhere tmpfs rw,";
        // The padding brings the line to 4095 characters before " tail d tmpfs ro" begins. If that
        // tail were taken as an entry, the case would give rc 2 and a read-only record.
        longLine += std::string(4095 - longLine.size(), 'x');
        longLine += " tail " + d + " tmpfs ro 0 0\n";

        struct Case {
            const char *name;
            std::string table;
            int rc;
            const char *device; // nullptr: no record
            int access;
            int type;
        } cases[] = {
            {"tmpfs by magic", "src " + d + " tmpfs rw,relatime 0 0\n", 1, "src", FS_MOUNT_RW,
             FS_TYPE_EXT3},
            {"ext4 by its mount type", "src " + d + " ext4 rw,errors=remount-ro 0 0\n", 1, "src",
             FS_MOUNT_RW, FS_TYPE_EXT4},
            {"ext3 by magic", "src " + d + " ext3 rw 0 0\n", 1, "src", FS_MOUNT_RW,
             FS_TYPE_EXT3},
            {"corrupt makes it read-only", "src " + d + " ext4 rw,corrupt 0 0\n", 1, "src",
             FS_MOUNT_RO, FS_TYPE_EXT4},
            {"ro", "src " + d + " ext4 ro,relatime 0 0\n", 1, "src", FS_MOUNT_RO, FS_TYPE_EXT4},
            {"glusterfs", "src " + d + " fuse.glusterfs rw 0 0\n", 1, "src", FS_MOUNT_RW,
             FS_TYPE_GLUSTERFS},
            {"gvfs", "src " + d + " fuse.gvfsd-fuse rw 0 0\n", 1, "src", FS_MOUNT_RW,
             FS_TYPE_GVFS},
            {"kespvfs", "src " + d + " fuse.vexokespvfs rw 0 0\n", 1, "src", FS_MOUNT_RW,
             FS_TYPE_KESPVFS},
            {"fuseblk.ntfs", "src " + d + " fuseblk.ntfs rw 0 0\n", 1, "src", FS_MOUNT_RW,
             FS_TYPE_NTFS},
            {"fuse.ntfs", "src " + d + " fuse.ntfs rw 0 0\n", 1, "src", FS_MOUNT_RW,
             FS_TYPE_NTFS},
            {"other fuse by magic", "src " + d + " fuse rw 0 0\n", 1, "src", FS_MOUNT_RW,
             FS_TYPE_EXT3},
            {"prefix of a type name does not count", "src " + d + " ext4x rw 0 0\n", 1, "src",
             FS_MOUNT_RW, FS_TYPE_EXT3},
            {"entry without type and options", "src " + d + "\n", 1, "src", FS_MOUNT_RW,
             FS_TYPE_EXT3},
            {"aufs entry alone", "src " + d + " aufs rw 0 0\n", 0, nullptr, 0, 0},
            {"aufs entry stacked over another",
             "first " + d + " tmpfs rw 0 0\nsecond " + d + " aufs ro 0 0\n", 1, "first",
             FS_MOUNT_RW, FS_TYPE_EXT3},
            {"two entries: the later one",
             "first " + d + " tmpfs rw 0 0\nsecond " + d + " ext4 ro 0 0\n", 2, "second",
             FS_MOUNT_RO, FS_TYPE_EXT4},
            {"long device cut", longDevice + " " + d + " tmpfs rw 0 0\n", 1,
             "cut", FS_MOUNT_RW, FS_TYPE_EXT3},
            {"line longer than the buffer", "real " + d + " tmpfs rw 0 0\n" + longLine, 1, "real",
             FS_MOUNT_RW, FS_TYPE_EXT3},
            {"other mount points only", "src /elsewhere tmpfs rw 0 0\n", 0, nullptr, 0, 0},
        };
        // Open descriptors are counted before and after all cases, so a table file left open by
        // any case, the long line included, shows up.
        const int fds = testsupport::CountOpenFds();
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            WriteFile(table, c.table);
            Info r = Get(d);
            EXPECT_EQ(r.rc, c.rc);
            if (!c.device) {
                EXPECT_FALSE(r.present);
                continue;
            }
            ASSERT_TRUE(r.present);
            // "cut" marks the case whose device must equal the first 255 of the 300 characters.
            if (std::string(c.device) == "cut")
                EXPECT_EQ(std::string(r.rec.device), longDevice.substr(0, 255));
            else
                EXPECT_STREQ(r.rec.device, c.device);
            EXPECT_EQ(r.rec.access, c.access);
            EXPECT_EQ(r.rec.fs_type, c.type);
            // statfs reads the real tmpfs at d, so the total stays 1 MiB whatever the entry says.
            EXPECT_EQ(r.rec.total_bytes, 1 * kMiB);
        }
        EXPECT_EQ(testsupport::CountOpenFds(), fds);
    });
}

TEST(FSInfoGetAll, StatfsFailureEmptiesOnlyItsSlot)
{
    // gone has a table entry but no directory, so statfs fails for it. Slot 0 stays empty and only
    // d's record counts. The error record stays ERR_NONE, although the failure is logged, as the
    // log-line test shows.
    REQUIRE_ROOT();
    TempDir dir;
    CheckInPrivateMounts([&] {
        const std::string d = dir / "d", gone = dir / "gone";
        MakeDir(d);
        ASSERT_TMPFS("vx-real", d, "size=1m");
        ASSERT_MOUNT_TABLE(dir / "mounts", "x " + gone + " tmpfs rw 0 0\ny " + d +
                                               " tmpfs rw 0 0\n");
        STR_LIST *list = MakeList({gone, d});
        FS_INFO **slots = nullptr;
        // Clear the record so that the ERR_NONE check below can only reflect this call.
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        EXPECT_EQ(FSInfoGetAll(list, &slots), 1);
        ASSERT_NE(slots, nullptr);
        EXPECT_EQ(slots[0], nullptr);
        ASSERT_NE(slots[1], nullptr);
        EXPECT_STREQ(slots[1]->device, "y");
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_NONE);
        FSInfoFree(slots[1]);
        free(slots);
        VLIBCListFree(list);
    });
}

TEST(FSInfoGet, RecordDroppedByALaterEntryGivesNoResult)
{
    REQUIRE_ROOT();
    TempDir dir;
    CheckInPrivateMounts([&] {
        // The first entry decides its type by name; the second, by the magic
        // of what is really mounted there (proc, unknown), drops the record.
        const std::string p = dir / "p";
        MakeDir(p);
        ASSERT_MOUNT("proc", p, "proc", 0, nullptr);
        ASSERT_MOUNT_TABLE(dir / "mounts", "a " + p + " ext4 rw 0 0\nb " + p + " proc rw 0 0\n");

        STR_LIST *list = MakeList({p});
        FS_INFO **slots = nullptr;
        EXPECT_EQ(FSInfoGetAll(list, &slots), 1); // counted, then dropped
        ASSERT_NE(slots, nullptr);
        EXPECT_EQ(slots[0], nullptr);
        free(slots);
        VLIBCListFree(list);

        // FSInfoGet gives 0 and no record for the same table, not the 1 that FSInfoGetAll counted.
        Info r = Get(p);
        EXPECT_EQ(r.rc, 0);
        EXPECT_FALSE(r.present);
    });
}

TEST(FSMountTable, UnreadableTableFailsEveryReader)
{
    REQUIRE_ROOT();
    CheckInPrivateMounts([&] {
        // No /proc/mounts under a bare /proc.
        ASSERT_MOUNT("none", "/proc", "tmpfs", 0, "size=64k");

        // With /proc covered, every reader returns -1. FSInfoGetAll also stores NULL in slots,
        // FSInfoGet leaves out as it was, and VEXOFSPathEnum leaves the list with only its earlier
        // item.
        STR_LIST *list = MakeList({"/"});
        // slots starts non-NULL, so the check below shows that the failure stored NULL.
        FS_INFO **slots = reinterpret_cast<FS_INFO **>(&list);
        EXPECT_EQ(FSInfoGetAll(list, &slots), -1);
        EXPECT_EQ(slots, nullptr);

        FS_INFO *sentinel = reinterpret_cast<FS_INFO *>(&list);
        FS_INFO *out = sentinel;
        EXPECT_EQ(FSInfoGet("/", &out), -1);
        EXPECT_EQ(out, sentinel);

        FS_PATH_FILTER any = {nullptr, 0};
        EXPECT_EQ(VEXOFSPathEnum(&any, &list), -1);
        EXPECT_EQ(ListItems(list), std::vector<std::string>{"/"});
        VLIBCListFree(list);

        // Detach the covering tmpfs to bring /proc back.
        ASSERT_EQ(umount2("/proc", MNT_DETACH), 0);
    });
}

// ---- mount-point enumeration ----------------------------------------------

TEST(FSPathEnum, FiltersACraftedTable)
{
    // The prefix is compared as plain text, case-sensitive: "/volume" takes
    // "/volumeUSB1/usbshare1-1" and "/volume" itself but not "/vol" or "/Volume5". Access comes
    // from the option words. "/volume4", with neither rw nor ro, passes only with access 0.
    // "/volume2", with rw,corrupt, counts as read-write here, unlike in FSInfoGet. Both access
    // bits together accept either. A null filter lists the same as an empty one.
    REQUIRE_ROOT();
    TempDir dir;
    CheckInPrivateMounts([&] {
        ASSERT_MOUNT_TABLE(dir / "mounts",
                           "a /volume1 ext4 rw,relatime,errors=remount-ro 0 0\n"
                           "b /volumeUSB1/usbshare1-1 vfat ro,relatime 0 0\n"
                           "c /volume tmpfs rw 0 0\n"
                           "d /vol tmpfs rw 0 0\n"
                           "e /volume2 ext4 rw,corrupt 0 0\n"
                           "f /volume3 aufs rw 0 0\n"
                           "g /tmp tmpfs ro 0 0\n"
                           "h /volume4 btrfs noatime 0 0\n"
                           "i /Volume5 ext4 rw 0 0\n");
        // Every entry except the aufs one, in table order.
        const std::vector<std::string> all = {
            "/volume1", "/volumeUSB1/usbshare1-1", "/volume", "/vol", "/volume2",
            "/tmp",     "/volume4",                "/Volume5"};
        struct Case {
            const char *name;
            bool noFilter;
            FS_PATH_FILTER filter;
            std::vector<std::string> expected;
        } cases[] = {
            {"no filter", true, {}, all},
            {"empty filter", false, {nullptr, 0}, all},
            {"prefix, read-write",
             false,
             {"/volume", FS_MOUNT_RW},
             {"/volume1", "/volume", "/volume2"}},
            {"prefix, read-only", false, {"/volume", FS_MOUNT_RO}, {"/volumeUSB1/usbshare1-1"}},
            {"prefix, both",
             false,
             {"/volume", FS_MOUNT_RO | FS_MOUNT_RW},
             {"/volume1", "/volumeUSB1/usbshare1-1", "/volume", "/volume2"}},
            {"prefix, any access",
             false,
             {"/volume", 0},
             {"/volume1", "/volumeUSB1/usbshare1-1", "/volume", "/volume2", "/volume4"}},
            {"read-only anywhere",
             false,
             {nullptr, FS_MOUNT_RO},
             {"/volumeUSB1/usbshare1-1", "/tmp"}},
            {"nothing passes", false, {"/srv", 0}, {}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // The list starts with "kept" to show that entries are appended after what the caller
            // already had.
            STR_LIST *list = MakeList({"kept"});
            // noFilter passes a null filter pointer rather than a zeroed filter.
            EXPECT_EQ(VEXOFSPathEnum(c.noFilter ? nullptr : &c.filter, &list), 0);
            std::vector<std::string> expected = {"kept"};
            expected.insert(expected.end(), c.expected.begin(), c.expected.end());
            EXPECT_EQ(ListItems(list), expected);
            VLIBCListFree(list);
        }
    });
}

TEST(FSPathEnum, GrowsTheCallersList)
{
    REQUIRE_ROOT();
    TempDir dir;
    CheckInPrivateMounts([&] {
        std::string table;
        std::vector<std::string> expected;
        // 300 entries of 49 or more characters each ("/volume0/" plus 40 'm') make VEXOFSPathEnum
        // hand back a different list through &list, still in table order.
        for (int i = 0; i < 300; ++i) {
            std::string m = "/volume" + std::to_string(i) + "/" + std::string(40, 'm');
            table += "dev " + m + " ext4 rw 0 0\n";
            expected.push_back(m);
        }
        ASSERT_MOUNT_TABLE(dir / "mounts", table);
        STR_LIST *list = VLIBCListAlloc(512);
        // Keep the first pointer to show that the list was replaced.
        STR_LIST *before = list;
        FS_PATH_FILTER filter = {"/volume", FS_MOUNT_RW};
        EXPECT_EQ(VEXOFSPathEnum(&filter, &list), 0);
        EXPECT_NE(list, before);
        EXPECT_EQ(ListItems(list), expected);
        VLIBCListFree(list);
    });
}

TEST(FSPathEnum, ReadWriteMountsUnderAPrefix)
{
    REQUIRE_ROOT();
    TempDir dir;
    CheckInPrivateMounts([&] {
        // Real mounts with no crafted table: the prefix dir/vol takes vol1 to vol3 but not other,
        // and read-only follows the MS_RDONLY mount.
        const std::string prefix = dir / "vol";
        for (const char *m : {"vol1", "vol2", "vol3", "other"})
            MakeDir(dir / m);
        ASSERT_TMPFS("vx-1", dir / "vol1", "size=1m");
        ASSERT_MOUNT("vx-2", dir / "vol2", "tmpfs", MS_RDONLY, "size=1m");
        ASSERT_TMPFS("vx-3", dir / "vol3", "size=1m");
        ASSERT_TMPFS("vx-o", dir / "other", "size=1m");

        STR_LIST *list = VLIBCListAlloc(512);
        FS_PATH_FILTER rw = {prefix.c_str(), FS_MOUNT_RW};
        EXPECT_EQ(VEXOFSPathEnum(&rw, &list), 0);
        EXPECT_EQ(ListItems(list), (std::vector<std::string>{dir / "vol1", dir / "vol3"}));
        VLIBCListFree(list);

        list = VLIBCListAlloc(512);
        FS_PATH_FILTER ro = {prefix.c_str(), FS_MOUNT_RO};
        EXPECT_EQ(VEXOFSPathEnum(&ro, &list), 0);
        EXPECT_EQ(ListItems(list), std::vector<std::string>{dir / "vol2"});
        VLIBCListFree(list);
    });
}

// ---- free space ------------------------------------------------------------

TEST(FSGetFSAvailSize, BytesLeftOnTheFileSystemOfAPath)
{
    // The free space is that of the file system holding the path. A subdirectory or a regular file
    // on the tmpfs gives the same figure, down by exactly the 100 KiB written.
    REQUIRE_ROOT();
    TempDir dir;
    CheckInPrivateMounts([&] {
        const std::string m = dir / "m";
        MakeDir(m);
        ASSERT_TMPFS("vx", m, "size=1m");
        EXPECT_EQ(VEXOFSGetFSAvailSize(m.c_str()), 1 * kMiB);
        WriteFile(m + "/data", std::string(100 * 1024, 'x'));
        MakeDir(m + "/sub");
        EXPECT_EQ(VEXOFSGetFSAvailSize(m.c_str()), 1 * kMiB - 100 * 1024);
        EXPECT_EQ(VEXOFSGetFSAvailSize((m + "/sub").c_str()), 1 * kMiB - 100 * 1024);
        EXPECT_EQ(VEXOFSGetFSAvailSize((m + "/data").c_str()), 1 * kMiB - 100 * 1024);
    });
}

// ---- arguments, descriptors, log lines ---------------------------------

TEST(FSArguments, BadArgumentsFailWithoutTouchingTheRecord)
{
    // Bad arguments fail without setting the error record, which stays ERR_NONE to the end;
    // VEXOFSGetFSAvailSize reports failure as 0.
    STR_LIST *list = MakeList({"/"});
    FS_INFO **slots = reinterpret_cast<FS_INFO **>(&list);
    VLIBCErrorSet(ERR_NONE, nullptr, 0);

    // A null list still stores NULL in slots.
    EXPECT_EQ(FSInfoGetAll(nullptr, &slots), -1);
    EXPECT_EQ(slots, nullptr);
    EXPECT_EQ(FSInfoGetAll(list, nullptr), -1);

    FS_INFO *sentinel = reinterpret_cast<FS_INFO *>(&list);
    FS_INFO *out = sentinel;
    EXPECT_EQ(FSInfoGet(nullptr, &out), -1);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(FSInfoGet("/", nullptr), -1);

    FS_PATH_FILTER any = {nullptr, 0};
    STR_LIST *none = nullptr;
    EXPECT_EQ(VEXOFSPathEnum(&any, nullptr), -1);
    // A pointer to a NULL list fails just like a null pointer.
    EXPECT_EQ(VEXOFSPathEnum(&any, &none), -1);

    EXPECT_EQ(VEXOFSGetFSAvailSize(nullptr), 0u);
    EXPECT_EQ(VEXOFSGetFSAvailSize("/no/such/path"), 0u);
    // FSInfoFree accepts NULL.
    FSInfoFree(nullptr);

    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_NONE);
    VLIBCListFree(list);
}

TEST(FSMountTable, NoDescriptorIsLeft)
{
    TempDir dir;
    // Close any syslog socket first, so the baseline count does not include it.
    closelog();
    const int fds = testsupport::CountOpenFds();
    // Three rounds, so a descriptor leaked on every call would make the count grow.
    for (int i = 0; i < 3; ++i) {
        FS_INFO *out = nullptr;
        EXPECT_GE(FSInfoGet("/", &out), 0);
        FSInfoFree(out);
        STR_LIST *list = VLIBCListAlloc(512);
        EXPECT_EQ(VEXOFSPathEnum(nullptr, &list), 0);
        VLIBCListFree(list);
        EXPECT_EQ(VEXOFSMkdirP((dir / "a/b").c_str(), nullptr, 0, -1, -1, 0755), 0);
        // The second call walks directories that already exist, with a trailing slash and mode -1.
        EXPECT_EQ(VEXOFSMkdirP((dir / "a/b/c/").c_str(), nullptr, 0, -1, -1, -1), 0);
    }
    closelog(); // the log socket, when a message was written
    EXPECT_EQ(testsupport::CountOpenFds(), fds);
}

TEST(FSLogLines, MessagesOfTheFailures)
{
    REQUIRE_ROOT();
    TempDir dir;
    CheckInPrivateMounts([&] {
        const std::string d = dir / "d", p = dir / "p";
        MakeDir(d);
        MakeDir(p);
        ASSERT_TMPFS("vx", d, "size=1m");
        ASSERT_MOUNT("proc", p, "proc", 0, nullptr);
        testsupport::LogCatcher log;
        ASSERT_TRUE(log.StartOnFreshDev());
        FS_INFO *out = nullptr;
        FS_INFO **slots = nullptr;
        STR_LIST *list = nullptr;
        // Captured lines begin with the syslog priority number and a space, such as "3 " for
        // LOG_ERR.
        const std::string err = std::to_string(LOG_ERR) + " ";
        const std::string dbg = std::to_string(LOG_DEBUG) + " ";

        struct Case {
            const char *name;
            std::function<void()> action;
            std::vector<std::string> patterns; // regular expressions, whole lines
        } cases[] = {
            {"avail size without path", [] { (void)VEXOFSGetFSAvailSize(nullptr); },
             {err + R"(fs_get_fs_avail_size\.cpp\([0-9]+\)bad parameter)"}},
            {"avail size of a missing path", [] { (void)VEXOFSGetFSAvailSize("/no/such"); }, {}},
            {"mkdir without path",
             [] { (void)VEXOFSMkdirP(nullptr, nullptr, 0, -1, -1, -1); },
             {err + R"(fs_mkdir_p\.cpp:[0-9]+ Invaild Argument \(\(\(void \*\)0\) != szPath\)=\[0\]\n)"}},
            {"mkdir of an empty path", [] { (void)VEXOFSMkdirP("", nullptr, 0, -1, -1, -1); },
             {err + R"(fs_mkdir_p\.cpp:[0-9]+ Invaild Argument \(0 != \*szPath\)=\[0\]\n)"}},
            {"get all without list", [&] { (void)FSInfoGetAll(nullptr, &slots); },
             {err + R"(fs_info_get\.cpp:[0-9]+ null input found in FSInfoGetAll\(\))"}},
            {"get without path", [&] { (void)FSInfoGet(nullptr, &out); },
             {err + R"(fs_info_get\.cpp:[0-9]+ bad parameter)"}},
            {"enumeration without list", [&] { (void)VEXOFSPathEnum(nullptr, &list); },
             {dbg + R"(fs_path_enum\.cpp:[0-9]+ bad parameter)"}},
            {"unknown magic is silent",
             [&] {
                 // The unknown magic of proc gives rc 0 without a log line.
                 EXPECT_EQ(FSInfoGet(p.c_str(), &out), 0);
             },
             {}},
            {"a found mount is silent",
             [&] {
                 EXPECT_EQ(FSInfoGet(d.c_str(), &out), 1);
                 FSInfoFree(out);
             },
             {}},
            {"unsupported volume path",
             [] {
                 VOL_PATH_INFO info;
                 EXPECT_EQ(VEXOVolumePathParse("/tmp", &info), 0);
             },
             {dbg + R"(volume_path_parse\.cpp:[0-9]+ NOT supported volume path: /tmp)"}},
            {"statfs failure",
             [&] {
                 // Bind a one-line table that names a missing path, then remove the bind so the
                 // real table is seen again.
                 ASSERT_MOUNT_TABLE(dir / "mounts", "x " + d + "/gone tmpfs rw 0 0\n");
                 EXPECT_EQ(FSInfoGet((d + "/gone").c_str(), &out), 0);
                 ASSERT_EQ(umount2("/proc/self/mounts", 0), 0);
             },
             {err + R"(fs_info_get\.cpp:[0-9]+ Failed to statfs )" + d + "/gone"}},
            {"mount table cannot be opened",
             [&] {
                 // Cover /proc so the table cannot be opened. FSInfoGet logs the open failure and
                 // a NULL slot-array line, and VEXOFSPathEnum logs one line at debug priority.
                 ASSERT_MOUNT("none", "/proc", "tmpfs", 0, "size=64k");
                 EXPECT_EQ(FSInfoGet(d.c_str(), &out), -1);
                 list = VLIBCListAlloc(512);
                 EXPECT_EQ(VEXOFSPathEnum(nullptr, &list), -1);
                 VLIBCListFree(list);
                 list = nullptr;
                 ASSERT_EQ(umount2("/proc", MNT_DETACH), 0);
             },
             {err + R"(fs_info_get\.cpp:[0-9]+ Failed to open /proc/mounts, errno=No such file or directory)",
              err + R"(fs_info_get\.cpp:[0-9]+ FSInfoGetAll\(\): rgpFSInfo is NULL)",
              dbg + R"(fs_path_enum\.cpp:[0-9]+ Failed to open /proc/mounts, errno=No such file or directory)"}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            c.action();
            // The lines captured during this case must match its patterns as whole lines; an empty
            // list marks a case that logs nothing.
            testsupport::ExpectLinesMatch(log.Take(), c.patterns);
        }
    });
}

// ---- directory creation ----------------------------------------------------

enum class Kind { Dir, File, Missing };

Kind KindOf(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a symlink counts as File whatever it points to, and a
    // dangling one is not Missing.
    if (lstat(path.c_str(), &st) != 0)
        return Kind::Missing;
    return S_ISDIR(st.st_mode) ? Kind::Dir : Kind::File;
}

TEST(FSMkdirP, Walks)
{
    const std::string longName(300, 'n');
    // VEXOFSMkdirP(path, &end, replace, uid, gid, mode) creates each missing component and leaves
    // end at the unprocessed rest of the path. On success end is at the terminating NUL, except
    // that a trailing slash stops the walk with "/" left. On failure end points at the slash after
    // the failing component: "x/f/y" fails at f with ENOTDIR and leaves "/y". With replace 1, a
    // file or a link to a file that is in the way is removed (the link, not its target). Links to
    // directories are followed.
    struct Case {
        const char *name;
        std::function<void(const std::string &)> setup;
        std::string path; // under a fresh directory
        int replace;
        int rc;
        int err;  // errno after a failure
        int code; // error record after a failure
        std::string rest; // the text at *end
        std::vector<std::pair<std::string, Kind>> after;
    } cases[] = {
        {"all missing", nullptr, "a/b/c", 0, 0, 0, 0, "",
         {{"a", Kind::Dir}, {"a/b", Kind::Dir}, {"a/b/c", Kind::Dir}}},
        {"trailing slash ends the walk", nullptr, "a/b/", 0, 0, 0, 0, "/",
         {{"a/b", Kind::Dir}}},
        {"double slash", nullptr, "a//b", 0, 0, 0, 0, "", {{"a/b", Kind::Dir}}},
        {"existing components",
         [](const std::string &d) { MakeDir(d + "/x"); MakeDir(d + "/x/y"); }, "x/y/z", 0, 0, 0,
         0, "", {{"x/y/z", Kind::Dir}}},
        {"everything exists", [](const std::string &d) { MakeDir(d + "/x"); }, "x", 0, 0, 0, 0,
         "", {{"x", Kind::Dir}}},
        {"last component is a file",
         [](const std::string &d) { WriteFile(d + "/f", "data"); }, "f", 0, -1, EEXIST,
         ERR_FILE_EXISTS, "", {{"f", Kind::File}}},
        {"last component is a file, trailing slash",
         [](const std::string &d) { WriteFile(d + "/f", "data"); }, "f/", 0, -1, EEXIST,
         ERR_FILE_EXISTS, "/", {{"f", Kind::File}}},
        {"intermediate component is a file",
         [](const std::string &d) {
             MakeDir(d + "/x");
             WriteFile(d + "/x/f", "data");
         },
         "x/f/y", 0, -1, ENOTDIR, ERR_NOT_DIRECTORY, "/y", {{"x/f", Kind::File}}},
        {"intermediate file replaced",
         [](const std::string &d) {
             MakeDir(d + "/x");
             WriteFile(d + "/x/f", "data");
         },
         "x/f/y", 1, 0, 0, 0, "", {{"x/f", Kind::Dir}, {"x/f/y", Kind::Dir}}},
        {"last file replaced", [](const std::string &d) { WriteFile(d + "/f", "data"); }, "f",
         1, 0, 0, 0, "", {{"f", Kind::Dir}}},
        {"link to a directory is followed",
         [](const std::string &d) {
             MakeDir(d + "/target");
             ASSERT_EQ(symlink("target", (d + "/l").c_str()), 0);
         },
         "l/y", 0, 0, 0, 0, "", {{"l", Kind::File}, {"target/y", Kind::Dir}}},
        {"link to a file: the link is replaced, not its target",
         [](const std::string &d) {
             WriteFile(d + "/file", "data");
             ASSERT_EQ(symlink("file", (d + "/s").c_str()), 0);
         },
         "s/y", 1, 0, 0, 0, "", {{"s/y", Kind::Dir}, {"file", Kind::File}}},
        {"dangling link in the way",
         [](const std::string &d) { ASSERT_EQ(symlink("nowhere", (d + "/s").c_str()), 0); },
         "s/y", 0, -1, ENOENT, ERR_MKDIR_FAILED, "/y", {{"nowhere", Kind::Missing}}},
        {"name too long", nullptr, "a/" + longName + "/b", 0, -1, ENAMETOOLONG,
         ERR_MKDIR_FAILED, "/b", {{"a", Kind::Dir}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.setup) {
            ASSERT_NO_FATAL_FAILURE(c.setup(dir.path()));
        }
        const std::string path = dir / c.path;
        // The call takes a writable char* and end points into it, so the path is copied into a
        // NUL-terminated buffer; the checks below keep end inside that buffer.
        std::vector<char> buf(path.begin(), path.end());
        buf.push_back('\0');
        char *end = nullptr;
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        // errno and the record are cleared so that a failure's values come from this call.
        errno = 0;
        int rc = VEXOFSMkdirP(buf.data(), &end, c.replace, -1, -1, 0755);
        int err = errno;
        EXPECT_EQ(rc, c.rc);
        // errno and the error code are checked only for failing cases.
        if (c.rc != 0) {
            EXPECT_EQ(err, c.err) << strerror(err);
            EXPECT_EQ(VLIBCErrorCodeGet(), c.code);
        }
        ASSERT_GE(end, buf.data());
        ASSERT_LT(end, buf.data() + buf.size());
        EXPECT_EQ(std::string(end), c.rest);
        for (const auto &[p, kind] : c.after)
            EXPECT_EQ(KindOf(dir / p), kind) << p;
    }
}

TEST(FSMkdirP, RootAndBadArguments)
{
    // "/" alone succeeds with end one past the slash, under either replace value or mode. Null and
    // empty paths fail as bad parameters and leave end as it was.
    char root[] = "/";
    char *end = nullptr;
    EXPECT_EQ(VEXOFSMkdirP(root, &end, 0, -1, -1, 0755), 0);
    EXPECT_EQ(end, root + 1);
    EXPECT_EQ(VEXOFSMkdirP(root, nullptr, 1, -1, -1, -1), 0);

    char empty[] = "";
    char *untouched = root;
    for (char *path : {static_cast<char *>(nullptr), empty}) {
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        end = untouched;
        EXPECT_EQ(VEXOFSMkdirP(path, &end, 0, -1, -1, 0755), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        EXPECT_EQ(end, untouched);
    }
}

mode_t ModeOf(const std::string &path)
{
    struct stat st {};
    // A failed stat leaves st zeroed, so a missing path reads as mode 0; the mask keeps the
    // permission, setuid, setgid and sticky bits.
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(FSMkdirP, ModeIsAppliedUnderMaskZeroAndTheMaskRestored)
{
    TempDir dir;
    // Under umask 077, group and other bits would be stripped, yet new directories get exactly
    // 0752, while the existing "old" keeps 0700. Mode -1 means 0777 under the current mask: 0777 &
    // ~077 = 0700.
    const mode_t saved = umask(077);
    MakeDir(dir / "old", 0700);

    EXPECT_EQ(VEXOFSMkdirP((dir / "old/a/b").c_str(), nullptr, 0, -1, -1, 0752), 0);
    EXPECT_EQ(ModeOf(dir / "old"), 0700u); // existing: untouched
    EXPECT_EQ(ModeOf(dir / "old/a"), 0752u);
    EXPECT_EQ(ModeOf(dir / "old/a/b"), 0752u);
    // umask returns the previous mask and sets 077 again, so getting 077 back shows that the call
    // restored the mask.
    EXPECT_EQ(umask(077), 077u);

    // Mode -1: 0777 under the process's own mask.
    EXPECT_EQ(VEXOFSMkdirP((dir / "m/n").c_str(), nullptr, 0, -1, -1, -1), 0);
    EXPECT_EQ(ModeOf(dir / "m/n"), 0700u);
    EXPECT_EQ(umask(077), 077u);

    // A failure restores the mask too.
    WriteFile(dir / "f", "x");
    EXPECT_EQ(VEXOFSMkdirP((dir / "f/g").c_str(), nullptr, 0, -1, -1, 0755), -1);
    // Put back the test process's original mask while checking the last restore.
    EXPECT_EQ(umask(saved), 077u);
}

TEST(FSMkdirP, OwnerOfCreatedDirectories)
{
    REQUIRE_ROOT();
    // A uid or gid of -1 leaves that owner as the directory was created, that is, the effective
    // user or group. Only directories made by the call change owner; the existing "old" never
    // does.
    struct Case {
        const char *name;
        uid_t uid;
        gid_t gid;
        uid_t wantUid;
        gid_t wantGid;
    } cases[] = {
        {"both given", 1234, 5678, 1234, 5678},
        {"user only: group is the effective group", 1234, static_cast<gid_t>(-1), 1234,
         getegid()},
        {"group only: user is the effective user", static_cast<uid_t>(-1), 5678, geteuid(),
         5678},
        {"neither: no change", static_cast<uid_t>(-1), static_cast<gid_t>(-1), geteuid(),
         getegid()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        MakeDir(dir / "old");
        ASSERT_EQ(VEXOFSMkdirP((dir / "old/a/b").c_str(), nullptr, 0, c.uid, c.gid, 0755), 0);
        struct stat st {};
        for (const char *p : {"old/a", "old/a/b"}) {
            ASSERT_EQ(stat((dir / p).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.wantUid) << p;
            EXPECT_EQ(st.st_gid, c.wantGid) << p;
        }
        ASSERT_EQ(stat((dir / "old").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_gid, getegid());
    }
}

TEST(FSMkdirP, ReadOnlyFileSystem)
{
    REQUIRE_ROOT();
    TempDir dir;
    CheckInPrivateMounts([&] {
        const std::string r = dir / "r";
        MakeDir(r);
        ASSERT_TMPFS("vx", r, "size=1m");
        WriteFile(r + "/f", "data");
        // Remount read-only after writing f, so f exists but nothing can be removed or created.
        ASSERT_MOUNT(nullptr, r, nullptr, MS_REMOUNT | MS_RDONLY, nullptr);

        // With replace 1, both failures record ERR_MKDIR_FAILED; the file case ends with EEXIST
        // because f could not be removed.
        struct Case {
            const char *name;
            std::string path;
            int err;
        } cases[] = {
            // The file cannot be removed, so the directory cannot be made.
            {"file in the way cannot be replaced", r + "/f", EEXIST},
            {"new directory", r + "/new/sub", EROFS},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            VLIBCErrorSet(ERR_NONE, nullptr, 0);
            errno = 0;
            EXPECT_EQ(VEXOFSMkdirP(c.path.c_str(), nullptr, 1, -1, -1, 0755), -1);
            EXPECT_EQ(errno, c.err) << strerror(errno);
            EXPECT_EQ(VLIBCErrorCodeGet(), ERR_MKDIR_FAILED);
        }
        // The failed replacement left f in place as a regular file.
        EXPECT_EQ(KindOf(r + "/f"), Kind::File);
    });
}

} // namespace
