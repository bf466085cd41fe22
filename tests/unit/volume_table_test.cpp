// The volume table and the volume records built from it. The functions read
// fixed paths ("/run/vexostorage/volumetab", "/volume1", the gluster
// configuration), so every case runs in a forked child chrooted in a private
// overlay of the root file system, where it writes the table and mounts
// tmpfs and loop-backed volumes at the volume paths. Checks run in the
// child; a failure or a leak there fails the test here. The child's log
// lines go to its stderr, which is a file it reads back.
#include "testsupport.h"
#include "vexo/fs.h"
#include "vexo/volume.h"
#include "vexo/volume_info.h"
#include "vlibc/error.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Tmpfs sizes are given as "1m", "2m" and so on; expected byte counts are written as multiples of
// this.
constexpr uint64_t kMiB = 1024 * 1024;
// The table the enumerations read; tests rewrite it, remove it, or put a directory or a link in
// its place.
constexpr const char kTable[] = "/run/vexostorage/volumetab";
// Written by GlusterRole, and removed to model a host without the package configuration.
constexpr const char kGlusterConf[] = "/var/packages/DedozozizIrod/etc/vexogluster.conf";
// Recorded before a call to see whether the call recorded anything.
constexpr int kSentinel = ERR_SYSTEM;

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------- the child

// Runs body chrooted in a private overlay of the root file system. The
// child's log lines (and anything else on its stderr) are printed here
// when the child fails.
void InRoot(const std::function<void()> &body)
{
    // The log file's directory is made by this process before the child starts, so the file can be
    // read here after the child ends.
    TempDir dir;
    const std::string logPath = dir / "log";
    // Made before the child runs, so both sides refer to the same log file.
    testsupport::ChildLog log(logPath);
    // rc is the child's result; any nonzero value fails the test and prints the child's stderr,
    // read back from logPath.
    int rc = testsupport::RunWithRootBinds({}, [&] {
        // Called in the child, so that from here on the lines the code under test logs land in the
        // log file.
        log.Attach();
        // A machine that has not joined a gluster cluster, unless the body
        // says otherwise.
        WriteFile("/etc/vexoinfo.conf", "join_qrx_cms=no\n");
        // body runs after the non-joined default is written, so a GlusterRole call inside it
        // overwrites that file.
        body();
        // Expectation failures in the child exist only in its own process; this verdict is how
        // they reach rc.
        return testsupport::ChildVerdict();
    });
    EXPECT_EQ(rc, 0) << testsupport::kChildVerdictNote << "\n"
                     << "child's stderr:\n"
                     << testsupport::ReadFile(logPath);
}

// What the child logged since the last call; then forgets it.
std::string TakeLog()
{
    // Callers drop earlier lines with (void)TakeLog() before the call whose lines they count.
    return testsupport::ChildLog::Take();
}

int Count(const std::string &text, const std::string &what)
{
    // Callers wrap a message as " message\n", so it matches a whole message after the log line's
    // prefix and not part of a longer one.
    return testsupport::CountOccurrences(text, what);
}

// Makes path and its missing parents.
void MakeDirs(const std::string &path)
{
    // i runs up to path.size() so the last component is made even without a trailing slash, and it
    // starts at 1 so the leading "/" is never tried as an empty prefix. For example,
    // "/run/vexostorage" makes "/run", then "/run/vexostorage".
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            // EEXIST is accepted so that parents already present are passed over.
            ASSERT_TRUE(mkdir(part.c_str(), 0755) == 0 || errno == EEXIST)
                << part << ": " << strerror(errno);
        }
    }
}

void WriteTable(const std::string &text)
{
    // The directory may be missing in the private root.
    MakeDirs("/run/vexostorage");
    WriteFile(kTable, text);
}

// A tmpfs of the given size at path (made when missing).
void MountTmpfs(const std::string &path, const std::string &size, unsigned long flags = 0)
{
    MakeDirs(path);
    std::string opts = "size=" + size;
    // flags go straight to mount, so MS_RDONLY gives a read-only volume for the writable checks.
    ASSERT_EQ(mount("vx-tmpfs", path.c_str(), "tmpfs", flags, opts.c_str()), 0)
        << path << ": " << strerror(errno);
}

// ---------------------------------------------------------------- lists

std::string Describe(const VOL_TAB *r)
{
    // Joins device path, mount point, status, task, location and container with "|". A row of
    // normal, none, loc-internal and cnr-internal reads "|1|1|1|2" after the two paths.
    return std::string(r->dev_path) + "|" + r->mount_point + "|" + std::to_string(r->status) +
           "|" + std::to_string(r->task) + "|" + std::to_string(r->location) + "|" +
           std::to_string(r->container);
}

Strings Rows(const VOL_TAB *list)
{
    Strings out;
    // Head first, following next until null.
    for (; list; list = list->next)
        out.push_back(Describe(list));
    return out;
}

// Mount point, number, type, container, file-system type, mounted,
// writable, sizes and device path of a record.
std::string Describe(const VOL_INFO *v)
{
    return std::string(v->mount_point) + " n=" + std::to_string(v->number) +
           " t=" + std::to_string(v->type) + " c=" + std::to_string(v->container) +
           " fs=" + std::to_string(v->fs_type) + " m=" + std::to_string(v->mounted) +
           " w=" + std::to_string(v->writable) + " avail=" + std::to_string(v->avail_bytes) +
           " total=" + std::to_string(v->total_bytes) + " dev=" + v->dev_path;
}

Strings Infos(const VOL_INFO *list)
{
    Strings out;
    for (; list; list = list->next)
        out.push_back(Describe(list));
    return out;
}

// Used where only the order and membership of records matter.
Strings MountPoints(const VOL_INFO *list)
{
    Strings out;
    for (; list; list = list->next)
        out.emplace_back(list->mount_point);
    return out;
}

// The record text of a mounted tmpfs volume that nothing was written to.
std::string Tmpfs(const std::string &mp, int number, int type, int container, uint64_t bytes,
                  bool writable, const std::string &dev)
{
    // With nothing written, available space equals total space. The records these strings are
    // compared with report a tmpfs mount as FS_TYPE_EXT3.
    std::string b = std::to_string(bytes);
    return mp + " n=" + std::to_string(number) + " t=" + std::to_string(type) +
           " c=" + std::to_string(container) + " fs=" + std::to_string(FS_TYPE_EXT3) +
           " m=1 w=" + (writable ? "1" : "0") + " avail=" + b + " total=" + b + " dev=" + dev;
}

std::string Unmounted(const std::string &mp, int number, int type, int container,
                      const std::string &dev)
{
    // The record of an unmounted volume has file-system type -1, is neither mounted nor writable,
    // and has zero sizes.
    return mp + " n=" + std::to_string(number) + " t=" + std::to_string(type) +
           " c=" + std::to_string(container) + " fs=-1 m=0 w=0 avail=0 total=0 dev=" + dev;
}

// Carries no task: MakeRows sets every row's task to VOL_TASK_NONE.
struct RowSpec {
    std::string dev, mountPoint;
    int status, location, container;
};

// A VOL_TAB list holding the rows in the given order (the first is the head).
VOL_TAB *MakeRows(const std::vector<RowSpec> &specs)
{
    VOL_TAB *head = nullptr;
    // Walks the specs from the last one and pushes each onto the head, so the first spec ends up
    // as the head.
    for (auto it = specs.rbegin(); it != specs.rend(); ++it) {
        // Zeroed, so next and every field not set below start at 0.
        auto *row = static_cast<VOL_TAB *>(calloc(1, sizeof(VOL_TAB)));
        // snprintf with "%s" cuts a text that does not fit and keeps the field terminated.
        snprintf(row->dev_path, sizeof row->dev_path, "%s", it->dev.c_str());
        snprintf(row->mount_point, sizeof row->mount_point, "%s", it->mountPoint.c_str());
        row->status = it->status;
        row->task = VOL_TASK_NONE;
        row->location = it->location;
        row->container = it->container;
        row->next = head;
        head = row;
    }
    return head;
}

int KeepAll(const VOL_TAB *, void *)
{
    return VOL_TAB_FILTER_KEEP;
}

// Enumerates the table keeping every row.
int EnumAll(VOL_TAB **out)
{
    // KeepAll ignores the user pointer, so it is null.
    VOL_TAB_FILTER all = {KeepAll, nullptr};
    return VEXOVolumeTableEnum(out, &all);
}

// One table line: the six words and a line end.
std::string Line(const std::string &dev, const std::string &mp, const std::string &loc,
                 const std::string &cnr = "cnr-internal", const std::string &status = "normal")
{
    // Line("/dev/a", "/volume1", "loc-internal") gives "/dev/a /volume1 normal none loc-internal
    // cnr-internal\n"; the task word is always "none".
    return dev + " " + mp + " " + status + " none " + loc + " " + cnr + "\n";
}

// ---------------------------------------------------------------- the parser

TEST(VolumeTableEnum, RowsOfTheTable)
{
    // InRoot chroots and the tests mount file systems, which need root.
    REQUIRE_ROOT();
    const std::string good = Line("/dev/vg1/volume_1", "/volume1", "loc-internal");
    // What the parser makes of normal, none, loc-internal and cnr-internal: status 1, task 1,
    // location 1, container 2.
    const std::string goodRow = "/dev/vg1/volume_1|/volume1|1|1|1|2";
    // "/dev/" plus 122 letters is 127 characters, the longest device path kept; dev128 is refused.
    const std::string dev127 = "/dev/" + std::string(122, 'd');
    const std::string dev128 = dev127 + "d";
    // "/volume1/" has 9 characters, so 118 more make 127.
    const std::string mp127 = "/volume1/" + std::string(118, 'm');
    const std::string mp128 = mp127 + "m";
    // A device path longer than the reader's 1023-byte pieces: the second
    // piece holds the rest of it and then five more words.
    const std::string longDev = "/dev/" + std::string(1100, 'x');
    // longDev has 1105 characters, so its line spans two pieces.
    const std::string longLine = Line(longDev, "/volume1", "loc-internal");
    // Padded with blanks to 1022 characters and the line end: the longest
    // line read whole; one more blank and it is cut.
    std::string padded = good.substr(0, good.size() - 1);
    // The good row without its line end, padded with blanks to 1022 characters and then "\n", is
    // 1023 bytes: one full piece of the reader, read as a row.
    padded += std::string(1022 - padded.size(), ' ') + "\n";
    // overPadded is 1024 bytes. Its first 1023-byte piece lacks the line end and is refused even
    // though it holds six words. The lone "\n" that follows is logged as a line of its own.
    std::string overPadded = padded.substr(0, padded.size() - 1) + " \n";
    // One word short: logged and skipped without recording an error.
    const std::string fiveWords = "/dev/a /volume1 normal none loc-internal\n";
    // One word over: logged and skipped, like fiveWords.
    const std::string sevenWords = "/dev/a /volume1 normal none loc-internal cnr-internal x\n";
    // An unknown location word, unlike the other bad lines, records ERR_VOLUME_TABLE, yet the
    // enumeration still returns 0 and reads on.
    const std::string badLoc = Line("/dev/a", "/volume1", "loc-sata");

    // Unknown status and task words are not refused: "Crashed Building" reads as status 1 and task
    // 1. A container word other than the known lowercase ones, such as "CNR-CROSS" or one ending
    // in "\r", gives 8, while cnr-cross gives 1 and cnr-eunit gives 4.
    struct Case {
        const char *name;
        std::string table;
        Strings rows;   // head first
        int err;        // the error record afterwards
        Strings logged; // each logged once
    } cases[] = {
        {"one row", good, {goodRow}, kSentinel, {}},
        {"crashed and building",
         "/dev/a /volume2 crashed building loc-eunit cnr-eunit\n",
         {"/dev/a|/volume2|2|2|2|4"},
         kSentinel,
         {}},
        {"status and task words compare with case",
         "/dev/a /volume2 Crashed Building loc-usb CNR-CROSS\n",
         {"/dev/a|/volume2|1|1|4|8"},
         kSentinel,
         {}},
        {"esata and cross container",
         Line("/dev/sdq1", "/volumeSATA1/satashare1-1", "loc-esata", "cnr-cross"),
         {"/dev/sdq1|/volumeSATA1/satashare1-1|1|1|8|1"},
         kSentinel,
         {}},
        {"other container word",
         Line("/dev/a", "/volume1", "loc-internal", "cnr-elsewhere"),
         {"/dev/a|/volume1|1|1|1|8"},
         kSentinel,
         {}},
        {"a carriage return stays on the container word",
         "/dev/a /volume1 normal none loc-internal cnr-internal\r\n",
         {"/dev/a|/volume1|1|1|1|8"},
         kSentinel,
         {}},
        {"runs of blanks and tabs",
         "\t /dev/a \t\t/volume1  normal\tnone loc-internal   cnr-internal \n",
         {"/dev/a|/volume1|1|1|1|2"},
         kSentinel,
         {}},
        {"last line without a line end",
         "/dev/a /volume1 normal none loc-internal cnr-internal",
         {"/dev/a|/volume1|1|1|1|2"},
         kSentinel,
         {}},
        {"no comment syntax: six words are a row",
         Line("#/dev/a", "/volume1", "loc-internal"),
         {"#/dev/a|/volume1|1|1|1|2"},
         kSentinel,
         {}},
        {"a commented line of seven words",
         "# " + good,
         {},
         kSentinel,
         {"Wrong volume table row format [# " + good + "]"}},
        {"five words", fiveWords, {}, kSentinel, {"Wrong volume table row format [" + fiveWords + "]"}},
        {"seven words", sevenWords, {}, kSentinel,
         {"Wrong volume table row format [" + sevenWords + "]"}},
        {"empty and blank lines", "\n  \t \n", {}, kSentinel,
         {"Wrong volume table row format [\n]", "Wrong volume table row format [  \t \n]"}},
        {"unknown location word",
         badLoc,
         {},
         ERR_VOLUME_TABLE,
         {"Invalid location [loc-sata] in volumetab column",
          "Fail to parse volume table column from [" + badLoc + "]"}},
        {"location words compare with case",
         Line("/dev/a", "/volume1", "LOC-INTERNAL"),
         {},
         ERR_VOLUME_TABLE,
         {"Invalid location [LOC-INTERNAL] in volumetab column"}},
        {"rows come last line first; bad lines are skipped",
         Line("/dev/a", "/volume1", "loc-internal") + fiveWords +
             Line("/dev/b", "/volume2", "loc-eunit") + badLoc +
             Line("/dev/c", "/volumeUSB1/usbshare1-1", "loc-usb"),
         {"/dev/c|/volumeUSB1/usbshare1-1|1|1|4|2", "/dev/b|/volume2|1|1|2|2",
          "/dev/a|/volume1|1|1|1|2"},
         ERR_VOLUME_TABLE,
         {"Wrong volume table row format [" + fiveWords + "]",
          "Invalid location [loc-sata] in volumetab column"}},
        {"device path of 127 characters",
         Line(dev127, "/volume1", "loc-internal"),
         {dev127 + "|/volume1|1|1|1|2"},
         kSentinel,
         {}},
        {"device path of 128 characters",
         Line(dev128, "/volume1", "loc-internal"),
         {},
         ERR_VOLUME_TABLE,
         {"Too long [" + dev128 + "] in volumetab column",
          "Fail to parse volume table column from [" + Line(dev128, "/volume1", "loc-internal") +
              "]"}},
        {"mount point of 127 characters",
         Line("/dev/a", mp127, "loc-internal"),
         {"/dev/a|" + mp127 + "|1|1|1|2"},
         kSentinel,
         {}},
        {"mount point of 128 characters",
         Line("/dev/a", mp128, "loc-internal") + good,
         {goodRow},
         ERR_VOLUME_TABLE,
         {"Too long [" + mp128 + "] in volumetab column"}},
        {"line longer than 1023 bytes whose tail reads like a row",
         longLine + good,
         {goodRow},
         kSentinel,
         {"Wrong volume table row format [" + longLine.substr(0, 1023) + "]",
          "Wrong volume table row format [" + longLine.substr(1023) + "]"}},
        {"line of 1022 characters", padded, {goodRow}, kSentinel, {}},
        {"line of 1023 characters", overPadded + good, {goodRow}, kSentinel,
         {"Wrong volume table row format [" + overPadded.substr(0, 1023) + "]",
          "Wrong volume table row format [\n]"}},
        {"empty table", "", {}, kSentinel, {}},
    };

    InRoot([&] {
        // Counted inside the child, so descriptors left open by the enumeration show as a
        // difference at the end.
        const int fds = testsupport::CountOpenFds();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // Each case replaces the whole table.
            WriteTable(c.table);
            (void)TakeLog();
            // A case expecting kSentinel afterwards expects the call to record nothing.
            VLIBCErrorSet(kSentinel, nullptr, 0);
            VOL_TAB sentinel{};
            // out starts at a local row, so the check below can tell whether the call stored a
            // list pointer.
            VOL_TAB *out = &sentinel;
            // Every case returns 0, including those with bad lines.
            ASSERT_EQ(EnumAll(&out), 0);
            // Stored also when nothing was kept.
            EXPECT_NE(out, &sentinel);
            EXPECT_EQ(Rows(out), c.rows);
            EXPECT_EQ(VLIBCErrorCodeGet(), c.err);
            VEXOVolTabListFree(out);

            std::string log = TakeLog();
            for (const std::string &line : c.logged)
                EXPECT_EQ(Count(log, " " + line + "\n"), 1) << line << "\nlog:\n" << log;
            // With no listed messages the log must be empty; cases with listed messages do not
            // check for others.
            if (c.logged.empty()) {
                EXPECT_EQ(log, "");
            }
        }
        // Every case has run by now, so any leaked descriptor from any of them shows here.
        EXPECT_EQ(testsupport::CountOpenFds(), fds);
    });
}

TEST(VolumeTableEnum, TableMissingOrUnreadable)
{
    REQUIRE_ROOT();
    InRoot([&] {
        const int fds = testsupport::CountOpenFds();
        VOL_TAB sentinel{};
        VOL_TAB *out = &sentinel;

        // No table, or no regular file there: success, *out untouched.
        unlink(kTable);
        // A missing table returns 0 but, unlike an empty table, stores nothing in *out.
        VLIBCErrorSet(kSentinel, nullptr, 0);
        EXPECT_EQ(EnumAll(&out), 0);
        EXPECT_EQ(out, &sentinel);
        // MakeDirs turns kTable itself into a directory, which is also treated as no table.
        MakeDirs(kTable);
        EXPECT_EQ(EnumAll(&out), 0);
        EXPECT_EQ(out, &sentinel);
        // Neither case records an error.
        EXPECT_EQ(VLIBCErrorCodeGet(), kSentinel);
        EXPECT_EQ(TakeLog(), "");
        ASSERT_EQ(rmdir(kTable), 0);

        // A regular file that cannot be read: failure, *out untouched.
        ASSERT_EQ(symlink("/proc/self/clear_refs", kTable), 0);
        EXPECT_EQ(EnumAll(&out), -1);
        EXPECT_EQ(out, &sentinel);
        // The failed open returns -1 and logs the table path once.
        EXPECT_EQ(Count(TakeLog(), " Fail to open [/run/vexostorage/volumetab]\n"), 1);

        // A link to a readable table is followed.
        WriteFile("/run/vexostorage/real", Line("/dev/a", "/volume1", "loc-internal"));
        ASSERT_EQ(unlink(kTable), 0);
        // The relative target is resolved against /run/vexostorage, where the real table was
        // written.
        ASSERT_EQ(symlink("real", kTable), 0);
        EXPECT_EQ(EnumAll(&out), 0);
        EXPECT_EQ(Rows(out), Strings{"/dev/a|/volume1|1|1|1|2"});
        VEXOVolTabListFree(out);
        EXPECT_EQ(testsupport::CountOpenFds(), fds);
    });
}

// A filter that answers by mount point (KEEP when not listed) and records
// the mount points it was asked about.
struct Scripted {
    // Maps mount points to the verdict Fn returns; unlisted ones are kept.
    std::map<std::string, int> verdicts;
    // Every mount point Fn was asked about, in call order.
    Strings asked;
    // Static, so it fits the filter's plain function pointer; user carries the Scripted object.
    static int Fn(const VOL_TAB *row, void *user)
    {
        auto *self = static_cast<Scripted *>(user);
        self->asked.emplace_back(row->mount_point);
        auto it = self->verdicts.find(row->mount_point);
        return it == self->verdicts.end() ? VOL_TAB_FILTER_KEEP : it->second;
    }
};

// The filter sees the rows in file order, /volume1 first, and the kept list comes back last line
// first. STOP keeps the row it answers and asks no more, so "/volume2" heads a list of two. ABORT
// returns -1 with *out untouched, even when rows were kept before it. Any other value, such as 7
// or -1, keeps the row.
TEST(VolumeTableEnum, FilterVerdicts)
{
    REQUIRE_ROOT();
    const Strings all = {"/volume1", "/volume2", "/volume3", "/volume4"};
    struct Case {
        const char *name;
        std::map<std::string, int> verdicts;
        int rc;
        Strings kept;  // head first
        Strings asked; // in order
    } cases[] = {
        {"keep all", {}, 0, {"/volume4", "/volume3", "/volume2", "/volume1"}, all},
        {"skip one",
         {{"/volume2", VOL_TAB_FILTER_SKIP}},
         0,
         {"/volume4", "/volume3", "/volume1"},
         all},
        {"stop keeps the row and ends",
         {{"/volume2", VOL_TAB_FILTER_STOP}},
         0,
         {"/volume2", "/volume1"},
         {"/volume1", "/volume2"}},
        {"abort drops everything",
         {{"/volume3", VOL_TAB_FILTER_ABORT}},
         -1,
         {"untouched"},
         {"/volume1", "/volume2", "/volume3"}},
        {"abort at the first row", {{"/volume1", VOL_TAB_FILTER_ABORT}}, -1, {"untouched"},
         {"/volume1"}},
        {"unknown verdicts keep",
         {{"/volume1", 7}, {"/volume2", -1}},
         0,
         {"/volume4", "/volume3", "/volume2", "/volume1"},
         all},
    };
    InRoot([&] {
        std::string table;
        // Lines in the order of all, so /volume1 is the first line.
        for (const std::string &mp : all)
            table += Line("/dev/x", mp, "loc-internal");
        WriteTable(table);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // A fresh script per case, so asked starts empty.
            Scripted script{c.verdicts, {}};
            VOL_TAB_FILTER filter = {Scripted::Fn, &script};
            VOL_TAB sentinel{};
            // An untouched out then reads as the single mount point "untouched".
            snprintf(sentinel.mount_point, sizeof sentinel.mount_point, "untouched");
            VOL_TAB *out = &sentinel;
            EXPECT_EQ(VEXOVolumeTableEnum(&out, &filter), c.rc);
            Strings kept;
            for (const VOL_TAB *r = out; r; r = r->next)
                kept.emplace_back(r->mount_point);
            EXPECT_EQ(kept, c.kept);
            EXPECT_EQ(script.asked, c.asked);
            // The sentinel is a local, so only a list the call made is freed.
            if (out != &sentinel)
                VEXOVolTabListFree(out);
        }
        // The leak check of the child covers the aborted lists.
    });
}

// VEXOVolTabLocationFilter reads the mask through the user pointer and keeps a row whose location
// bit is set in it. With loc-internal 1, loc-eunit 2, loc-usb 4 and loc-esata 8, a mask of 15
// keeps all four rows and 0x70 keeps none. A null mask keeps nothing, while the enumeration still
// returns 0.
TEST(VolumeTableEnum, LocationFilter)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        bool noMask;
        int mask;
        Strings kept; // head first
    } cases[] = {
        {"internal", false, VOL_LOC_INTERNAL, {"/volume1"}},
        {"internal and expansion unit", false, VOL_LOC_INTERNAL | VOL_LOC_EUNIT,
         {"/volume2", "/volume1"}},
        {"external", false, VOL_LOC_USB | VOL_LOC_ESATA,
         {"/volumeSATA1/satashare1-1", "/volumeUSB1/usbshare1-1"}},
        {"usb", false, VOL_LOC_USB, {"/volumeUSB1/usbshare1-1"}},
        {"all", false, 15,
         {"/volumeSATA1/satashare1-1", "/volumeUSB1/usbshare1-1", "/volume2", "/volume1"}},
        {"mask 0", false, 0, {}},
        {"bits outside the locations", false, 0x70, {}},
        {"no mask", true, 0, {}},
    };
    InRoot([&] {
        // Four rows, one per location, in that file order.
        WriteTable(Line("/dev/a", "/volume1", "loc-internal") +
                   Line("/dev/b", "/volume2", "loc-eunit") +
                   Line("/dev/c", "/volumeUSB1/usbshare1-1", "loc-usb") +
                   Line("/dev/d", "/volumeSATA1/satashare1-1", "loc-esata"));
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            int mask = c.mask;
            // noMask passes no mask pointer at all.
            VOL_TAB_FILTER filter = {VEXOVolTabLocationFilter, c.noMask ? nullptr : &mask};
            VOL_TAB *out = nullptr;
            ASSERT_EQ(VEXOVolumeTableEnum(&out, &filter), 0);
            Strings kept;
            for (const VOL_TAB *r = out; r; r = r->next)
                kept.emplace_back(r->mount_point);
            EXPECT_EQ(kept, c.kept);
            VEXOVolTabListFree(out);
        }
        int mask = 15;
        // A null row aborts the enumeration, whatever the mask.
        EXPECT_EQ(VEXOVolTabLocationFilter(nullptr, &mask), VOL_TAB_FILTER_ABORT);
    });
}

TEST(VolumeTableEnum, BadArguments)
{
    REQUIRE_ROOT();
    InRoot([&] {
        WriteTable(Line("/dev/a", "/volume1", "loc-internal"));
        VOL_TAB *out = nullptr;
        // A filter without a function is refused like a missing filter.
        VOL_TAB_FILTER noFn = {nullptr, nullptr};
        VOL_TAB_FILTER all = {KeepAll, nullptr};
        (void)TakeLog();
        struct Case {
            const char *name;
            VOL_TAB **out;
            const VOL_TAB_FILTER *filter;
        } cases[] = {
            {"no out", nullptr, &all},
            {"no filter", &out, nullptr},
            {"filter without function", &out, &noFn},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            VLIBCErrorSet(kSentinel, nullptr, 0);
            EXPECT_EQ(VEXOVolumeTableEnum(c.out, c.filter), -1);
            EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
            // A refused call never writes out.
            EXPECT_EQ(out, nullptr);
            // Each refusal logs "Bad parameters" once.
            EXPECT_EQ(Count(TakeLog(), " Bad parameters\n"), 1);
        }
        // Both free functions accept a null list.
        VEXOVolTabListFree(nullptr);
        VEXOVolInfoListFree(nullptr);
    });
}

TEST(VolumeTableEnum, ParserLinesAreDebugOthersError)
{
    REQUIRE_ROOT();
    InRoot([&] {
        // Drops debug lines: the parser's messages about bad lines are at debug level, so none of
        // them reach the log.
        setlogmask(LOG_UPTO(LOG_INFO));
        // A five-word line, an unknown location, a 205-character device path and one good row;
        // only "/dev/b|/data" survives.
        WriteTable("five words only here\n" + Line("/dev/a", "/volume1", "loc-sata") +
                   Line("/dev/" + std::string(200, 'd'), "/volume1", "loc-internal") +
                   Line("/dev/b", "/data", "loc-internal"));
        VOL_TAB *out = nullptr;
        EXPECT_EQ(EnumAll(&out), 0);
        EXPECT_EQ(Rows(out), Strings{"/dev/b|/data|1|1|1|2"});
        VEXOVolTabListFree(out);
        // The three bad lines logged nothing at this mask.
        EXPECT_EQ(TakeLog(), "");
        // The bad-parameter message is above debug level, so it still appears.
        EXPECT_EQ(EnumAll(nullptr), -1);
        EXPECT_EQ(Count(TakeLog(), " Bad parameters\n"), 1);
        // The conversion's and the enumeration's lines are errors.
        EXPECT_EQ(VEXOVolumeMountVolInfoEnum(0, 0), nullptr);
        std::string log = TakeLog();
        EXPECT_EQ(Count(log, " Failed to parse volume path: /data\n"), 1) << log;
        EXPECT_EQ(Count(log, " Fail to get vol info list by vol tab list\n"), 1) << log;
        // "NOT supported volume path" of the path parser is debug.
        EXPECT_EQ(Count(log, "NOT supported"), 0) << log;
    });
}

// ---------------------------------------------------------------- sort

TEST(VolInfoListSortByNum, OrderAndRelinking)
{
    struct Case {
        const char *name;
        // The numbers given to the input nodes, in link order.
        std::vector<int> numbers;
        std::vector<int> order; // indexes of the input nodes, head first
    } cases[] = {
        {"one node", {5}, {0}},
        {"sorted", {1, 2, 3}, {0, 1, 2}},
        {"reversed", {3, 2, 1}, {2, 1, 0}},
        {"mixed", {3, 1, 2}, {1, 2, 0}},
        // P, Q (both 2) and R (1): the exchange carries P past Q.
        {"not stable", {2, 2, 1}, {2, 1, 0}},
        {"equal numbers stay", {4, 4, 4}, {0, 1, 2}},
        {"signed compare", {0, -1, 7, -5}, {3, 1, 0, 2}},
        {"neighbours exchanged", {2, 1, 4, 3}, {1, 0, 3, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only number and next are set; the vector value-initialises the rest to zero.
        std::vector<VOL_INFO> nodes(c.numbers.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].number = c.numbers[i];
            nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        }
        std::vector<int> got;
        // The result is the new head. Pointer subtraction gives each node's input index, showing
        // the nodes are relinked rather than copied.
        for (VOL_INFO *v = VEXOVolInfoListSortByNum(&nodes[0]); v; v = v->next) {
            // More steps than nodes can only mean a cycle.
            ASSERT_LT(got.size(), nodes.size()) << "the list loops";
            got.push_back(static_cast<int>(v - nodes.data()));
        }
        EXPECT_EQ(got, c.order);
    }
    // A null list sorts to null.
    EXPECT_EQ(VEXOVolInfoListSortByNum(nullptr), nullptr);
}

TEST(VolInfoListSortByNum, RandomListsComeBackSortedWithTheSameNodes)
{
    // A fixed seed keeps the 300 rounds the same on every run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        // Lists of 1 to 12 nodes with numbers from -3 to 3, so equal numbers are common.
        std::vector<VOL_INFO> nodes(1 + rng() % 12);
        for (size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].number = static_cast<int>(rng() % 7) - 3;
            nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        }
        std::vector<VOL_INFO *> seen;
        for (VOL_INFO *v = VEXOVolInfoListSortByNum(&nodes[0]); v; v = v->next) {
            ASSERT_LT(seen.size(), nodes.size()) << "the list loops";
            if (!seen.empty()) {
                // Numbers must not fall along the list.
                ASSERT_LE(seen.back()->number, v->number) << "round " << round;
            }
            seen.push_back(v);
        }
        ASSERT_EQ(seen.size(), nodes.size());
        // Sorting the visited addresses and matching them to the vector shows every node came back
        // exactly once.
        std::sort(seen.begin(), seen.end());
        for (size_t i = 0; i < nodes.size(); ++i)
            ASSERT_EQ(seen[i], &nodes[i]);
    }
}

// ---------------------------------------------------------------- records from rows

TEST(VolInfoListGetByVolTab, RecordsOfMountedAndUnmountedVolumes)
{
    REQUIRE_ROOT();
    InRoot([&] {
        // /volume1 is writable and /volume2 is read-only; /volume3 is a plain directory; a USB
        // share and an X volume are mounted too.
        MountTmpfs("/volume1", "1m");
        MountTmpfs("/volume2", "2m", MS_RDONLY);
        MakeDirs("/volume3"); // not mounted
        MountTmpfs("/volumeUSB1/usbshare1-1", "3m");
        MountTmpfs("/volumeX2", "1m");
        // Taken after the mounts, so only descriptors the conversion leaves open would change it.
        const int fds = testsupport::CountOpenFds();

        // "/dev/mapper/" plus 40 letters is 52 characters, of which the record keeps the first 31.
        const std::string longDev = "/dev/mapper/" + std::string(40, 'v');
        // Records come out in the reverse of the row list: rows usb, v3, v2, v1 give /volume1,
        // /volume2, /volume3 and then the USB share. Number and type come from the mount point,
        // container and device from the row, and space and writability from the mount. A crashed
        // row is not writable.
        struct Case {
            const char *name;
            std::vector<RowSpec> rows;
            // Nonzero makes the conversion take only the head row.
            int firstOnly;
            Strings infos; // head first
        } cases[] = {
            {"file order from rows in reverse",
             {{"/dev/usb", "/volumeUSB1/usbshare1-1", VOL_STATUS_NORMAL, VOL_LOC_USB,
               VOL_CNR_OTHER},
              {"/dev/v3", "/volume3", VOL_STATUS_NORMAL, VOL_LOC_INTERNAL, VOL_CNR_INTERNAL},
              {"/dev/v2", "/volume2", VOL_STATUS_NORMAL, VOL_LOC_INTERNAL, VOL_CNR_INTERNAL},
              {"/dev/v1", "/volume1", VOL_STATUS_NORMAL, VOL_LOC_EUNIT, VOL_CNR_EUNIT}},
             0,
             {Tmpfs("/volume1", 1, VOL_TYPE_NORMAL, VOL_CNR_EUNIT, 1 * kMiB, true, "/dev/v1"),
              Tmpfs("/volume2", 2, VOL_TYPE_NORMAL, VOL_CNR_INTERNAL, 2 * kMiB, false,
                    "/dev/v2"),
              Unmounted("/volume3", 3, VOL_TYPE_NORMAL, VOL_CNR_INTERNAL, "/dev/v3"),
              Tmpfs("/volumeUSB1/usbshare1-1", 1, VOL_TYPE_USB, VOL_CNR_OTHER, 3 * kMiB, true,
                    "/dev/usb")}},
            {"crashed and mounted read-write is not writable",
             {{"/dev/v1", "/volume1", VOL_STATUS_CRASHED, VOL_LOC_INTERNAL, VOL_CNR_INTERNAL}},
             0,
             {Tmpfs("/volume1", 1, VOL_TYPE_NORMAL, VOL_CNR_INTERNAL, 1 * kMiB, false,
                    "/dev/v1")}},
            {"first only takes the head row",
             {{"/dev/v2", "/volume2", VOL_STATUS_NORMAL, VOL_LOC_INTERNAL, VOL_CNR_INTERNAL},
              {"/dev/v1", "/volume1", VOL_STATUS_NORMAL, VOL_LOC_INTERNAL, VOL_CNR_INTERNAL}},
             1,
             {Tmpfs("/volume2", 2, VOL_TYPE_NORMAL, VOL_CNR_INTERNAL, 2 * kMiB, false,
                    "/dev/v2")}},
            {"second head, device path cut to 31 characters",
             {{longDev, "/volumeX2", VOL_STATUS_NORMAL, VOL_LOC_INTERNAL, VOL_CNR_CROSS}},
             0,
             {Tmpfs("/volumeX2", 2, VOL_TYPE_X, VOL_CNR_CROSS, 1 * kMiB, true,
                    longDev.substr(0, 31))}},
            {"no rows", {}, 0, {}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            VOL_TAB *rows = MakeRows(c.rows);
            VOL_INFO *out = nullptr;
            // Returns 0 in every case, with no rows too.
            EXPECT_EQ(VEXOVolInfoListGetByVolTab(&out, rows, c.firstOnly, 0), 0);
            EXPECT_EQ(Infos(out), c.infos);
            VEXOVolInfoListFree(out);
            VEXOVolTabListFree(rows);
        }
        // None of the cases logs anything.
        EXPECT_EQ(TakeLog(), "");
        EXPECT_EQ(testsupport::CountOpenFds(), fds);
    });
}

TEST(VolInfoListGetByVolTab, AppendsOrLeavesTheListAsItWas)
{
    REQUIRE_ROOT();
    InRoot([&] {
        MountTmpfs("/volume1", "1m");
        VOL_TAB *good = MakeRows(
            {{"/dev/v2", "/volume2", VOL_STATUS_NORMAL, VOL_LOC_INTERNAL, VOL_CNR_INTERNAL},
             {"/dev/v1", "/volume1", VOL_STATUS_NORMAL, VOL_LOC_INTERNAL, VOL_CNR_INTERNAL}});

        // Appended at the tail of what the list holds, call after call.
        VOL_INFO *list = static_cast<VOL_INFO *>(calloc(1, sizeof(VOL_INFO)));
        // "held" names the record already in the list.
        snprintf(list->mount_point, sizeof list->mount_point, "held");
        // Records go after the tail. The full call adds /volume1 and /volume2; the first-only call
        // adds /volume2 again from the head row, giving the four mount points below.
        ASSERT_EQ(VEXOVolInfoListGetByVolTab(&list, good, 0, 0), 0);
        ASSERT_EQ(VEXOVolInfoListGetByVolTab(&list, good, 1, 0), 0);
        EXPECT_EQ(MountPoints(list), (Strings{"held", "/volume1", "/volume2", "/volume2"}));
        // Later failed calls must leave exactly this.
        const Strings before = Infos(list);

        // A failed call adds nothing and frees what it made.
        const std::string tooLong = "/volume1/" + std::string(23, 'm');
        // tooLong is "/volume1/" plus 23 letters, 32 characters; a record's mount point holds at
        // most 31, as the check with tooLong.substr(0, 31) shows.
        struct Case {
            const char *name;
            std::string mountPoint;
            std::string logged;
        } cases[] = {
            {"not a volume path", "/data", "Failed to parse volume path: /data"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            (void)TakeLog();
            // Rows before and after the bad one have been or would be made.
            VOL_TAB *rows = MakeRows(
                {{"/dev/v1", "/volume1", VOL_STATUS_NORMAL, VOL_LOC_INTERNAL, VOL_CNR_INTERNAL},
                 {"/dev/x", c.mountPoint, VOL_STATUS_NORMAL, VOL_LOC_USB, VOL_CNR_OTHER},
                 {"/dev/v2", "/volume2", VOL_STATUS_NORMAL, VOL_LOC_INTERNAL,
                  VOL_CNR_INTERNAL}});
            // The bad row sits between two good ones. The call returns -1 and leaves the list as
            // before, so records already made for the good rows are not attached.
            EXPECT_EQ(VEXOVolInfoListGetByVolTab(&list, rows, 0, 0), -1);
            EXPECT_EQ(Infos(list), before);
            EXPECT_EQ(Count(TakeLog(), " " + c.logged + "\n"), 1);
            VEXOVolTabListFree(rows);
        }

        // A mount point that does not fit the record leaves out that row
        // alone, with a log line; it is neither cut nor counted by
        // first-only, and records nothing.
        struct SkipCase {
            const char *name;
            int firstOnly;
            Strings mountPoints; // of this call's records
        } skipCases[] = {
            {"the other rows are kept", 0, {"/volume2", "/volume1"}},
            {"first only takes the next row", 1, {"/volume1"}},
        };
        for (const SkipCase &c : skipCases) {
            SCOPED_TRACE(c.name);
            (void)TakeLog();
            // tooLong is the head row. Records come out reversed, so the full call gives /volume2
            // then /volume1, and first-only passes over the head and takes /volume1.
            VOL_TAB *rows = MakeRows(
                {{"/dev/x", tooLong, VOL_STATUS_NORMAL, VOL_LOC_INTERNAL, VOL_CNR_INTERNAL},
                 {"/dev/v1", "/volume1", VOL_STATUS_NORMAL, VOL_LOC_INTERNAL, VOL_CNR_INTERNAL},
                 {"/dev/v2", "/volume2", VOL_STATUS_NORMAL, VOL_LOC_INTERNAL,
                  VOL_CNR_INTERNAL}});
            VOL_INFO *made = nullptr;
            VLIBCErrorSet(kSentinel, nullptr, 0);
            EXPECT_EQ(VEXOVolInfoListGetByVolTab(&made, rows, c.firstOnly, 0), 0);
            EXPECT_EQ(MountPoints(made), c.mountPoints);
            // Skipping the row records no error.
            EXPECT_EQ(VLIBCErrorCodeGet(), kSentinel);
            const std::string log = TakeLog();
            EXPECT_EQ(Count(log, " Volume path too long, row left out: " + tooLong + "\n"), 1)
                << log;
            // The skip message is the only line logged.
            EXPECT_EQ(Count(log, "\n"), 1) << log;
            VEXOVolInfoListFree(made);
            VEXOVolTabListFree(rows);
        }
        // One character less fits.
        VOL_TAB *fits = MakeRows(
            {{"/dev/x", tooLong.substr(0, 31), VOL_STATUS_NORMAL, VOL_LOC_USB, VOL_CNR_OTHER}});
        // 31 characters fit the record.
        VOL_INFO *one = nullptr;
        EXPECT_EQ(VEXOVolInfoListGetByVolTab(&one, fits, 0, 0), 0);
        EXPECT_EQ(MountPoints(one), Strings{tooLong.substr(0, 31)});
        VEXOVolInfoListFree(one);
        VEXOVolTabListFree(fits);

        // No out.
        (void)TakeLog();
        VLIBCErrorSet(kSentinel, nullptr, 0);
        // A null out returns -1 with ERR_BAD_PARAMETER and one log line.
        EXPECT_EQ(VEXOVolInfoListGetByVolTab(nullptr, good, 0, 0), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        EXPECT_EQ(Count(TakeLog(), " Bad parameters\n"), 1);

        // list still begins with the calloc'd "held" record; the whole chain goes to
        // VEXOVolInfoListFree.
        VEXOVolInfoListFree(list);
        VEXOVolTabListFree(good);
    });
}

// ---------------------------------------------------------------- enumerations

TEST(VolumeMountVolInfoEnum, InternalVolumesByNumber)
{
    REQUIRE_ROOT();
    InRoot([&] {
        MountTmpfs("/volume1", "1m");
        MountTmpfs("/volume2", "2m");
        MountTmpfs("/volume3", "3m");
        MountTmpfs("/volumeUSB1/usbshare1-1", "1m");
        // The table lists /volume3, a USB share, /volume1 on an expansion unit and /volume2, in
        // that order.
        WriteTable(Line("/dev/v3", "/volume3", "loc-internal") +
                   Line("/dev/usb", "/volumeUSB1/usbshare1-1", "loc-usb", "cnr-other") +
                   Line("/dev/v1", "/volume1", "loc-eunit", "cnr-eunit") +
                   Line("/dev/v2", "/volume2", "loc-internal"));

        VLIBCErrorSet(kSentinel, nullptr, 0);
        // With mask 0, internal and expansion-unit rows are taken and sorted by number; the USB
        // row is left out.
        VOL_INFO *list = VEXOVolumeMountVolInfoEnum(0, 0);
        EXPECT_EQ(Infos(list),
                  (Strings{Tmpfs("/volume1", 1, VOL_TYPE_NORMAL, VOL_CNR_EUNIT, 1 * kMiB, true,
                                 "/dev/v1"),
                           Tmpfs("/volume2", 2, VOL_TYPE_NORMAL, VOL_CNR_INTERNAL, 2 * kMiB,
                                 true, "/dev/v2"),
                           Tmpfs("/volume3", 3, VOL_TYPE_NORMAL, VOL_CNR_INTERNAL, 3 * kMiB,
                                 true, "/dev/v3")}));
        // A successful call records ERR_NONE, replacing the sentinel.
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_NONE);
        VEXOVolInfoListFree(list);

        // First only: the last qualifying line of the table.
        list = VEXOVolumeMountVolInfoEnum(1, 0);
        // The row list runs last line first, so its head is /volume2, the last internal line, and
        // first-only takes it.
        EXPECT_EQ(MountPoints(list), Strings{"/volume2"});
        VEXOVolInfoListFree(list);

        // Space is read anew on each call.
        WriteFile("/volume2/data", std::string(512 * 1024, 'x'));
        list = VEXOVolumeMountVolInfoEnum(1, 0);
        ASSERT_NE(list, nullptr);
        // 512 KiB written to the 2 MiB tmpfs leaves 1.5 MiB available.
        EXPECT_EQ(list->avail_bytes, 2 * kMiB - 512 * 1024);
        EXPECT_EQ(list->total_bytes, 2 * kMiB);
        VEXOVolInfoListFree(list);

        // P (number 2), Q (number 2) and R (number 1) in file order.
        WriteTable(Line("/dev/p", "/volume02", "loc-internal") +
                   Line("/dev/q", "/volume2", "loc-internal") +
                   Line("/dev/r", "/volume1", "loc-internal"));
        // Records come in file order P, Q, R with numbers 2, 2 and 1 ("/volume02" reads as 2).
        // This is the same input as the "not stable" sort case, which yields R, Q, P.
        list = VEXOVolumeMountVolInfoEnum(0, 0);
        Strings devs;
        for (const VOL_INFO *v = list; v; v = v->next)
            devs.emplace_back(v->dev_path);
        EXPECT_EQ(devs, (Strings{"/dev/r", "/dev/q", "/dev/p"}));
        VEXOVolInfoListFree(list);
        EXPECT_EQ(TakeLog(), "");
    });
}

TEST(VolumeMountVolAllEnum, LocationMasks)
{
    REQUIRE_ROOT();
    InRoot([&] {
        MountTmpfs("/volume1", "1m");
        MountTmpfs("/volume2", "2m");
        MountTmpfs("/volumeUSB1/usbshare1-1", "1m");
        MountTmpfs("/volumeUSB2/usbshare1-1", "1m", MS_RDONLY);
        MountTmpfs("/volumeSATA1/satashare1-1", "1m");
        // File order: /volume2, u2, /volume1, s1, u1.
        WriteTable(Line("/dev/v2", "/volume2", "loc-internal") +
                   Line("/dev/u2", "/volumeUSB2/usbshare1-1", "loc-usb", "cnr-other") +
                   Line("/dev/v1", "/volume1", "loc-eunit", "cnr-eunit") +
                   Line("/dev/s1", "/volumeSATA1/satashare1-1", "loc-esata", "cnr-other") +
                   Line("/dev/u1", "/volumeUSB1/usbshare1-1", "loc-usb", "cnr-other"));
        const std::string u1 = "/volumeUSB1/usbshare1-1", u2 = "/volumeUSB2/usbshare1-1",
                          s1 = "/volumeSATA1/satashare1-1";
        // Internal and expansion-unit volumes come first, by number, then the external ones in
        // file order. With first-only, each part takes its last table line, /volume1 and u1. A
        // mask of 0 acts as internal; internal or expansion unit each bring both; 0x30 holds no
        // location bit.
        struct Case {
            const char *name;
            int firstOnly, mask;
            Strings mountPoints;
        } cases[] = {
            {"mask 0 means internal, which brings expansion units too", 0, 0,
             {"/volume1", "/volume2"}},
            {"expansion unit brings internal too", 0, VOL_LOC_EUNIT, {"/volume1", "/volume2"}},
            {"internal and usb: internal by number, then usb in file order", 0,
             VOL_LOC_INTERNAL | VOL_LOC_USB, {"/volume1", "/volume2", u2, u1}},
            {"usb only", 0, VOL_LOC_USB, {u2, u1}},
            {"esata only", 0, VOL_LOC_ESATA, {s1}},
            {"all", 0, 15, {"/volume1", "/volume2", u2, s1, u1}},
            {"first only: one of each part", 1, 15, {"/volume1", u1}},
            {"first only, usb", 1, VOL_LOC_USB, {u1}},
            {"no location bit", 0, 0x30, {}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            VOL_INFO *list = VEXOVolumeMountVolAllEnum(c.firstOnly, c.mask, 0);
            EXPECT_EQ(MountPoints(list), c.mountPoints);
            VEXOVolInfoListFree(list);
        }
        VOL_INFO *list = VEXOVolumeMountVolAllEnum(0, VOL_LOC_USB, 0);
        // u2 is mounted read-only, so its record is not writable; the numbers 2 and 1 come from
        // "/volumeUSB2" and "/volumeUSB1".
        EXPECT_EQ(Infos(list),
                  (Strings{Tmpfs(u2, 2, VOL_TYPE_USB, VOL_CNR_OTHER, 1 * kMiB, false, "/dev/u2"),
                           Tmpfs(u1, 1, VOL_TYPE_USB, VOL_CNR_OTHER, 1 * kMiB, true,
                                 "/dev/u1")}));
        VEXOVolInfoListFree(list);
        EXPECT_EQ(TakeLog(), "");
    });
}

TEST(VolumeMountVolAllEnum, FailuresKeepWhatWasBuilt)
{
    REQUIRE_ROOT();
    InRoot([&] {
        MountTmpfs("/volume1", "1m");
        MountTmpfs("/volumeUSB1/usbshare1-1", "1m");
        const std::string u1 = "/volumeUSB1/usbshare1-1";
        // Taken after the mounts, so only descriptors the enumerations leave open would change it.
        const int fds = testsupport::CountOpenFds();

        // No table: no volumes, no failure.
        unlink(kTable);
        VLIBCErrorSet(kSentinel, nullptr, 0);
        EXPECT_EQ(VEXOVolumeMountVolInfoEnum(0, 0), nullptr);
        // Even with no table, the call replaces the sentinel with ERR_NONE.
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_NONE);
        // The combined enumeration finds nothing either.
        EXPECT_EQ(VEXOVolumeMountVolAllEnum(0, 15, 0), nullptr);
        EXPECT_EQ(TakeLog(), "");

        // An internal row that is not a volume path: the internal part
        // fails, the external part is still built.
        WriteTable(Line("/dev/v1", "/volume1", "loc-internal") +
                   Line("/dev/d", "/data", "loc-internal") +
                   Line("/dev/u1", u1, "loc-usb", "cnr-other"));
        VLIBCErrorSet(kSentinel, nullptr, 0);
        // One bad internal row fails the internal enumeration as a whole: it returns null, records
        // ERR_VOLUME_INFO and logs two lines.
        EXPECT_EQ(VEXOVolumeMountVolInfoEnum(0, 0), nullptr);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_VOLUME_INFO);
        std::string log = TakeLog();
        EXPECT_EQ(Count(log, " Failed to parse volume path: /data\n"), 1) << log;
        EXPECT_EQ(Count(log, " Fail to get vol info list by vol tab list\n"), 1) << log;
        // The combined enumeration drops the failed internal part and keeps the external part.
        VOL_INFO *list = VEXOVolumeMountVolAllEnum(0, 15, 0);
        EXPECT_EQ(MountPoints(list), Strings{u1});
        VEXOVolInfoListFree(list);
        (void)TakeLog();

        // A row whose mount point does not fit a record: that row alone is
        // left out, the enumeration succeeds with the other volumes.
        const std::string tooLong = "/volume2/" + std::string(30, 'm');
        // The middle row's mount point is "/volume2/" plus 30 letters, 39 characters, beyond the
        // 31 a record holds.
        WriteTable(Line("/dev/v1", "/volume1", "loc-internal") +
                   Line("/dev/v2", tooLong, "loc-internal") +
                   Line("/dev/u1", u1, "loc-usb", "cnr-other"));
        VLIBCErrorSet(kSentinel, nullptr, 0);
        list = VEXOVolumeMountVolInfoEnum(0, 0);
        EXPECT_EQ(MountPoints(list), Strings{"/volume1"});
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_NONE);
        VEXOVolInfoListFree(list);
        list = VEXOVolumeMountVolAllEnum(0, 15, 0);
        EXPECT_EQ(MountPoints(list), (Strings{"/volume1", u1}));
        VEXOVolInfoListFree(list);
        log = TakeLog();
        // Once per call: both enumerations leave the row out and log it, and nothing else is
        // logged.
        EXPECT_EQ(Count(log, " Volume path too long, row left out: " + tooLong + "\n"), 2)
            << log;
        EXPECT_EQ(Count(log, "\n"), 2) << log;

        // An external row that is not a volume path: the internal part
        // comes back.
        WriteTable(Line("/dev/v1", "/volume1", "loc-internal") +
                   Line("/dev/u", "/mnt/usb", "loc-usb", "cnr-other") +
                   Line("/dev/u1", u1, "loc-usb", "cnr-other"));
        // The failed external part is dropped with two log lines, and /volume1 still comes back.
        list = VEXOVolumeMountVolAllEnum(0, 15, 0);
        EXPECT_EQ(MountPoints(list), Strings{"/volume1"});
        VEXOVolInfoListFree(list);
        log = TakeLog();
        EXPECT_EQ(Count(log, " Fail to get vol info list by vol tab list\n"), 1) << log;
        EXPECT_EQ(Count(log, " Fail to enum external volume\n"), 1) << log;

        // An unreadable table fails both parts.
        ASSERT_EQ(unlink(kTable), 0);
        // The same unopenable file as in TableMissingOrUnreadable.
        ASSERT_EQ(symlink("/proc/self/clear_refs", kTable), 0);
        VLIBCErrorSet(kSentinel, nullptr, 0);
        EXPECT_EQ(VEXOVolumeMountVolInfoEnum(0, 0), nullptr);
        // The internal enumeration records ERR_VOLUME_TABLE and logs both the open failure and its
        // own message.
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_VOLUME_TABLE);
        log = TakeLog();
        EXPECT_EQ(Count(log, " Fail to open [/run/vexostorage/volumetab]\n"), 1) << log;
        EXPECT_EQ(Count(log, " Fail to enum volume table\n"), 1) << log;
        EXPECT_EQ(VEXOVolumeMountVolAllEnum(0, 15, 0), nullptr);
        log = TakeLog();
        // The combined enumeration reads the table once per part, so the table message appears
        // twice and the external one once.
        EXPECT_EQ(Count(log, " Fail to enum volume table\n"), 2) << log;
        EXPECT_EQ(Count(log, " Fail to enum external volume\n"), 1) << log;
        EXPECT_EQ(testsupport::CountOpenFds(), fds);
    });
}

// Attaches image to a free loop device that detaches itself when its last
// user (the mount) goes; returns the device's descriptor, to be closed once
// the device is mounted.
int AttachLoop(const std::string &image, bool readOnly, std::string *dev)
{
    // /dev/loop-control hands out the numbers of free loop devices.
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int file = open(image.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    int result = -1;
    // LOOP_CTL_GET_FREE may name a device that another process configures first, so up to 50
    // attempts are made.
    for (int tries = 0; ctl >= 0 && file >= 0 && tries < 50 && result < 0; ++tries) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0)
            break;
        *dev = "/dev/loop" + std::to_string(n);
        int fd = open(dev->c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct loop_config cfg;
        memset(&cfg, 0, sizeof cfg);
        // The device takes the backing file by descriptor; closing file afterwards leaves the
        // device attached.
        cfg.fd = static_cast<__u32>(file);
        // LO_FLAGS_AUTOCLEAR detaches the device once the mount and every open descriptor are
        // gone.
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
            result = fd;
        } else {
            close(fd); // taken by someone else meanwhile: try the next one
        }
    }
    // result is the configured device's descriptor, or -1; dev keeps the last name tried either
    // way.
    if (file >= 0)
        close(file);
    if (ctl >= 0)
        close(ctl);
    return result;
}

// An ext4 file system of 16 MiB on a loop device, mounted at path.
void MountExt4(const std::string &image, const std::string &path, bool readOnly)
{
    // O_EXCL: the image must not exist yet.
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extending with ftruncate gives a zero-filled 16 MiB image for mkfs.
    ASSERT_EQ(ftruncate(fd, 16 * kMiB), 0);
    close(fd);
    std::string cmd = "mkfs.ext4 -q -F " + image + " >/dev/null 2>&1";
    // mkfs.ext4 must be reachable from inside the chroot; its output is discarded.
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    std::string dev;
    int loop = AttachLoop(image, readOnly, &dev);
    ASSERT_GE(loop, 0) << "no loop device: " << strerror(errno);
    MakeDirs(path);
    int rc = mount(dev.c_str(), path.c_str(), "ext4", readOnly ? MS_RDONLY : 0, nullptr);
    // errno is saved before close can change it.
    int err = errno;
    // The mount keeps the device in use, so closing the descriptor now does not trigger the
    // auto-clear.
    close(loop);
    ASSERT_EQ(rc, 0) << path << ": " << strerror(err);
}

TEST(VolumeMountVolInfoEnum, LoopBackedAndReadOnlyVolumes)
{
    REQUIRE_ROOT();
    InRoot([&] {
        MakeDirs("/run/vxtest");
        // 80 MiB of tmpfs holds the two 16 MiB images.
        MountTmpfs("/run/vxtest", "80m");
        MountExt4("/run/vxtest/v1.img", "/volume1", false);
        MountExt4("/run/vxtest/v2.img", "/volume2", true);
        MountTmpfs("/volume3", "1m", MS_RDONLY);
        MountTmpfs("/volume4", "1m");
        // 1 MiB of data goes on /volume1 only.
        WriteFile("/volume1/data", std::string(1024 * 1024, 'x'));
        // Five rows: two ext4 volumes (the second read-only), a read-only tmpfs, a crashed
        // writable tmpfs, and /volume5, which is not mounted.
        WriteTable(Line("/dev/md2", "/volume1", "loc-internal") +
                   Line("/dev/md3", "/volume2", "loc-internal") +
                   Line("/dev/md4", "/volume3", "loc-internal") +
                   Line("/dev/md5", "/volume4", "loc-internal", "cnr-internal", "crashed") +
                   Line("/dev/md6", "/volume5", "loc-internal"));

        // Sorted by number, so v[0] to v[4] are /volume1 to /volume5.
        VOL_INFO *list = VEXOVolumeMountVolInfoEnum(0, 0);
        std::vector<const VOL_INFO *> v;
        for (const VOL_INFO *p = list; p; p = p->next)
            v.push_back(p);
        ASSERT_EQ(v.size(), 5u) << ::testing::PrintToString(Infos(list));
        // The ext4 volumes: their type, and the space statfs gives.
        for (int i : {0, 1}) {
            SCOPED_TRACE(v[i]->mount_point);
            struct statfs st;
            ASSERT_EQ(statfs(v[i]->mount_point, &st), 0);
            EXPECT_EQ(v[i]->fs_type, FS_TYPE_EXT4);
            EXPECT_EQ(v[i]->mounted, 1);
            // Sizes are block counts times f_bsize: total from f_blocks and available from
            // f_bavail.
            EXPECT_EQ(v[i]->total_bytes, static_cast<uint64_t>(st.f_blocks) * st.f_bsize);
            EXPECT_EQ(v[i]->avail_bytes, static_cast<uint64_t>(st.f_bavail) * st.f_bsize);
            // ext4's own structures take part of the 16 MiB, so only a lower bound is checked.
            EXPECT_GT(v[i]->total_bytes, 12 * kMiB);
        }
        EXPECT_EQ(v[0]->writable, 1);
        EXPECT_EQ(v[1]->writable, 0); // read-only mount
        // The images are the same size, so the 1 MiB written to /volume1 shows as at least that
        // much less space.
        EXPECT_LE(v[0]->avail_bytes + 1 * kMiB, v[1]->avail_bytes); // the data written
        EXPECT_EQ(Describe(v[2]), Tmpfs("/volume3", 3, VOL_TYPE_NORMAL, VOL_CNR_INTERNAL,
                                        1 * kMiB, false, "/dev/md4"));
        // Crashed status makes a read-write mount not writable.
        EXPECT_EQ(Describe(v[3]), Tmpfs("/volume4", 4, VOL_TYPE_NORMAL, VOL_CNR_INTERNAL,
                                        1 * kMiB, false, "/dev/md5"));
        EXPECT_EQ(Describe(v[4]), Unmounted("/volume5", 5, VOL_TYPE_NORMAL, VOL_CNR_INTERNAL,
                                            "/dev/md6"));
        VEXOVolInfoListFree(list);
    });
}

// ---------------------------------------------------------------- gluster bricks

// Makes the host a joined gluster storage node (or gives it the role text).
void GlusterRole(const std::string &role)
{
    MakeDirs("/var/packages/DedozozizIrod/etc");
    // A role line followed by a gluster_id line.
    WriteFile(kGlusterConf, "role=" + role + "\ngluster_id=node-1\n");
    // Overrides the "no" that InRoot writes.
    WriteFile("/etc/vexoinfo.conf", "join_qrx_cms=yes\n");
}

// Answers the dual-head question of this process (asked once per process).
void DualHead(bool yes)
{
    MakeDirs("/tmp");
    // Both markers go first, so exactly one is present afterwards.
    unlink("/tmp/.dualhead");
    unlink("/tmp/.not.dualhead");
    WriteFile(yes ? "/tmp/.dualhead" : "/tmp/.not.dualhead", "");
}

// A volume is in use when its root holds an entry whose name has "@brick": a directory, a regular
// file or a link to a directory, but not a dangling link or an entry deeper down. A path inside a
// volume is judged by that volume's root, so "/volume1/share/dir" answers 1, while a missing root,
// "/volume9", answers -1.
TEST(VolumeIsUsedByGlusterfs, BrickEntriesOnAStorageNode)
{
    REQUIRE_ROOT();
    InRoot([&] {
        GlusterRole("1");
        DualHead(false);
        MountTmpfs("/volume1", "1m");
        MakeDirs("/volume1/vol1@brick");
        MakeDirs("/volume1/share/dir");
        MountTmpfs("/volume2", "1m");
        WriteFile("/volume2/x@brick.img", "");
        MountTmpfs("/volume3", "1m");
        MakeDirs("/volume3/bricks");
        MakeDirs("/volume3/share/a@brick"); // not in the root
        MakeDirs("/volumeX1/g@brick");
        MakeDirs("/volumeUSB1/usbshare1-1/u@brick");
        MakeDirs("/volumeGluster1/g@brick");
        // link@brick points at a directory, and dead@brick points at nothing.
        ASSERT_EQ(symlink("/volume1/vol1@brick", "/volume3/link@brick"), 0);
        ASSERT_EQ(symlink("/nowhere", "/volume3/dead@brick"), 0);
        struct Case {
            const char *path;
            int want;
        } cases[] = {
            {"/volume1", 1},
            {"/volume1/share/dir", 1},
            {"/volume2", 1},  // a regular file counts
            {"/volume3", 1},  // a link to a directory counts
            {"/volume9", -1}, // the root cannot be listed
            {"/volumeX1", 0}, // not a dual-head system
            {"/volumeUSB1/usbshare1-1/x", 0},
            {"/volumeGluster1", 0},
            {"/data", -1},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(VEXOVolumeIsUsedByGlusterfs(c.path), c.want);
        }
        ASSERT_EQ(unlink("/volume3/link@brick"), 0);
        EXPECT_EQ(VEXOVolumeIsUsedByGlusterfs("/volume3"), 0); // dangling link does not
        (void)TakeLog();
        // A null path answers -1 and logs once.
        EXPECT_EQ(VEXOVolumeIsUsedByGlusterfs(nullptr), -1);
        EXPECT_EQ(Count(TakeLog(), " Bad Parameter.\n"), 1);
    });
    // A second child, since the dual-head answer is taken once per process; with it, an X volume
    // is looked at like the others.
    InRoot([&] {
        GlusterRole("1");
        DualHead(true);
        MakeDirs("/volumeX1/g@brick");
        MakeDirs("/volumeX2/plain");
        EXPECT_EQ(VEXOVolumeIsUsedByGlusterfs("/volumeX1"), 1);
        EXPECT_EQ(VEXOVolumeIsUsedByGlusterfs("/volumeX2"), 0);
    });
}

// Only a host whose role text marks it as a storage node looks at volumes; another role or a
// missing configuration answers 0 for any path.
TEST(VolumeIsUsedByGlusterfs, OnlyStorageNodesLook)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        const char *role; // nullptr: no package configuration
        int want;
        // Whether each call logs the storage-node failure.
        bool logged;
    } cases[] = {
        {"no gluster package", nullptr, 0, false},
        {"another role", "2", 0, false},
        {"role unreadable", "00000001", -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InRoot([&] {
            if (c.role)
                GlusterRole(c.role);
            else
                unlink(kGlusterConf);
            // A brick directory that would answer 1 on a storage node.
            MakeDirs("/volume1/vol1@brick");
            (void)TakeLog();
            EXPECT_EQ(VEXOVolumeIsUsedByGlusterfs("/volume1"), c.want);
            // Not even the path is looked at.
            EXPECT_EQ(VEXOVolumeIsUsedByGlusterfs("/data"), c.want);
            // This role text logs once per call, twice in all.
            EXPECT_EQ(Count(TakeLog(), " Failed to check storage node of glusterservice.\n"),
                      c.logged ? 2 : 0);
        });
    }
}

// Bit 0 of the third argument admits volumes that hold a brick; the values 2 and 3 show that only
// this bit is read. Only internal rows are tested, so "/volume3", a USB row with a brick, stays.
TEST(VolumeMountVolInfoEnum, GlusterVolumesLeftOutUnlessAsked)
{
    REQUIRE_ROOT();
    InRoot([&] {
        GlusterRole("1");
        DualHead(false);
        MountTmpfs("/volume1", "1m");
        MakeDirs("/volume1/vol1@brick");
        MountTmpfs("/volume2", "1m");
        MountTmpfs("/volume3", "1m");
        MakeDirs("/volume3/x@brick");
        // A usb row is not asked about, even where a brick lies.
        WriteTable(Line("/dev/v2", "/volume2", "loc-internal") +
                   Line("/dev/v3", "/volume3", "loc-usb") +
                   Line("/dev/v1", "/volume1", "loc-internal"));
        // With first-only, the left-out /volume1 (the last line) is not counted, so /volume2 is
        // taken.
        struct Case {
            const char *name;
            int firstOnly, withGluster, mask;
            Strings mountPoints;
        } cases[] = {
            {"left out", 0, 0, VOL_LOC_INTERNAL, {"/volume2"}},
            {"asked for", 0, 1, VOL_LOC_INTERNAL, {"/volume1", "/volume2"}},
            {"only bit 0 counts", 0, 2, VOL_LOC_INTERNAL, {"/volume2"}},
            {"bit 0 among others", 0, 3, VOL_LOC_INTERNAL, {"/volume1", "/volume2"}},
            // The last line is left out and not counted.
            {"first only passes over it", 1, 0, VOL_LOC_INTERNAL, {"/volume2"}},
            {"first only with it", 1, 1, VOL_LOC_INTERNAL, {"/volume1"}},
            {"usb rows are not tested", 0, 0, VOL_LOC_USB, {"/volume3"}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            VOL_INFO *list = VEXOVolumeMountVolAllEnum(c.firstOnly, c.mask, c.withGluster);
            EXPECT_EQ(MountPoints(list), c.mountPoints);
            VEXOVolInfoListFree(list);
        }

        // An error of the brick test keeps the volume.
        GlusterRole("00000001");
        // The brick test answers -1 under this role text, and an error keeps the volume.
        VOL_INFO *list = VEXOVolumeMountVolInfoEnum(0, 0);
        EXPECT_EQ(MountPoints(list), (Strings{"/volume1", "/volume2"}));
        VEXOVolInfoListFree(list);
        GlusterRole("1");
        ASSERT_EQ(rmdir("/volume1/vol1@brick"), 0);
        ASSERT_EQ(umount("/volume1"), 0);
        // With /volume1 gone, the brick test fails again, so /volume1 stays as an unmounted
        // record.
        ASSERT_EQ(rmdir("/volume1"), 0); // the brick test fails: no root to list
        list = VEXOVolumeMountVolInfoEnum(0, 0);
        EXPECT_EQ(Infos(list),
                  (Strings{Unmounted("/volume1", 1, VOL_TYPE_NORMAL, VOL_CNR_INTERNAL, "/dev/v1"),
                           Tmpfs("/volume2", 2, VOL_TYPE_NORMAL, VOL_CNR_INTERNAL, 1 * kMiB, true,
                                 "/dev/v2")}));
        VEXOVolInfoListFree(list);
    });
}

} // namespace
