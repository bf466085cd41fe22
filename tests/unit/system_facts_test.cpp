// Facts of the machine and of the patch: the patch file list, the system
// partition's device, the hardware model name and partition geometry. The
// functions read fixed paths ("/etc.defaults/vexoinfo.conf",
// "/proc/sys/kernel/vexo_hw_version", "/sbin/sfdisk"), so those cases run in
// a forked child whose root is a private overlay; each child is also a fresh
// process for the cached RAID flag.
#include "testsupport.h"
#include "vexo/system.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Runs body in a forked child whose root is a private overlay of the host's
// (the test helpers bound in), with the child's system log lines copied to
// a file that Log() reads. Failures inside are printed by the child; a
// failure or a leak there fails the test here.
class Child {
public:
    // Attach is called before body so that every log line body sends reaches the file. closelog
    // follows body so the child's log connection is closed before its verdict is returned.
    void Run(const std::function<void()> &body)
    {
        // The log file lives in this Child's own temporary directory. The parent reads it through
        // Log() after the child has ended, so each case sees only its own child's lines.
        testsupport::ChildLog log(dir_ / "log");
        // The helpers directory is bound at its own path, so TEST_HELPERS_DIR (for example
        // sfdisk_standin) names the same place inside the overlay as outside it.
        int rc = testsupport::RunWithRootBinds({{TEST_HELPERS_DIR, TEST_HELPERS_DIR}}, [&] {
            log.Attach();
            body();
            closelog();
            return testsupport::ChildVerdict();
        });
        // On failure the child's whole log is printed with the exit code, because the child's own
        // failure text only reached that file.
        EXPECT_EQ(rc, 0) << "child: 1 = failures (see the log), 2 = leak, other = did not run\n"
                         << Log();
    }
    std::string Log() const { return ReadFile(dir_ / "log"); }

private:
    // Each Child has a fresh directory, so one case's log never carries into the next case's
    // check.
    TempDir dir_;
};

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------- patch file list

using Rows = char[][PATCH_FILE_NAME_SIZE];

// A set collapses repeated names, so comparing its size with count finds a name copied twice. Each
// row is read up to its first NUL, so callers check termination before this.
std::set<std::string> Names(const char (*rows)[PATCH_FILE_NAME_SIZE], int count)
{
    std::set<std::string> names;
    for (int i = 0; i < count; ++i)
        names.emplace(rows[i]);
    return names;
}

// The six skipped names are matched exactly and case-sensitively: "HDA1.TGZ" and "hda1.tgz.bak"
// are still listed. A directory, a symlink (even one to a regular file), a symlink to a directory
// and a FIFO are all left out.
TEST(SystemPatchFileGet, ListsOnlyRegularFilesOutsideTheSkipList)
{
    TempDir dir;
    for (const char *name : {"hda1.tgz", "indexdb.txz", "vexohdpack_img.txz", "checksum.vexo",
                             "Halvoran.sig", "RedBoot.msys", "zImage", "rd.gz", "VERSION",
                             "HDA1.TGZ", "hda1.tgz.bak"})
        WriteFile(dir / name, "x");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("zImage", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("sub", (dir / "dirlink").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);

    // 32 rows; the byte count passed below is sizeof(rows), not the row count.
    char rows[32][PATCH_FILE_NAME_SIZE];
    int count = -1;
    int fds = testsupport::CountOpenFds();
    ASSERT_EQ(VEXOSystemPatchFileGet(dir.path().c_str(), rows, sizeof(rows), &count), 0);
    // An unchanged descriptor count shows the directory handle was closed before returning.
    EXPECT_EQ(testsupport::CountOpenFds(), fds);
    EXPECT_EQ(Names(rows, count),
              (std::set<std::string>{"zImage", "rd.gz", "VERSION", "HDA1.TGZ", "hda1.tgz.bak"}));
}

// The cases take a row as 64 bytes: 2048 bytes hold 32 rows, so a 33rd file fails with -7 after 32
// rows are filled. With 63 bytes not even one row fits, giving -7 with count 0. A 64-character
// name needs 65 bytes with its NUL, so it also gives -7 even with 2048 bytes free.
TEST(SystemPatchFileGet, RoomForTheNames)
{
    struct Case {
        const char *name;
        int files;
        size_t nameLength; // 0: short names
        int bytes;
        int want;
        int wantCount;
    } cases[] = {
        {"32 names in 2048 bytes", 32, 0, 2048, 0, 32},
        {"the 33rd name", 33, 0, 2048, -7, 32},
        {"one row exactly", 1, 0, 64, 0, 1},
        {"one byte short of a row", 1, 0, 63, -7, 0},
        {"an empty directory", 0, 0, 64, 0, 0},
        {"63 characters fit a row", 1, 63, 64, 0, 1},
        {"64 characters do not", 1, 64, 2048, -7, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> made;
        for (int i = 0; i < c.files; ++i) {
            std::string name = "f" + std::to_string(i);
            if (c.nameLength)
                name.resize(c.nameLength, 'n');
            WriteFile(dir / name, "");
            made.push_back(name);
        }
        // 40 rows leave room past the largest byte count (2048) to check that nothing beyond
        // c.bytes is written.
        char rows[40][PATCH_FILE_NAME_SIZE];
        // 0x7f marks bytes never written; the loop at the end checks them.
        memset(rows, 0x7f, sizeof(rows));
        int count = -1;
        int fds = testsupport::CountOpenFds();
        EXPECT_EQ(VEXOSystemPatchFileGet(dir.path().c_str(), rows, c.bytes, &count), c.want);
        EXPECT_EQ(testsupport::CountOpenFds(), fds);
        ASSERT_EQ(count, c.wantCount);
        // Every copied name is one of the files, whole and terminated; the
        // rows past the given bytes are untouched.
        for (int i = 0; i < count; ++i) {
            // The NUL must lie inside the row before the row is treated as a C string below.
            ASSERT_NE(memchr(rows[i], '\0', PATCH_FILE_NAME_SIZE), nullptr);
            EXPECT_NE(std::find(made.begin(), made.end(), rows[i]), made.end()) << rows[i];
        }
        EXPECT_EQ(Names(rows, count).size(), static_cast<size_t>(count));
        const auto *bytes = reinterpret_cast<const unsigned char *>(rows);
        // Starting at c.bytes, every remaining byte must still hold the 0x7f fill.
        for (size_t i = static_cast<size_t>(c.bytes); i < sizeof(rows); ++i)
            ASSERT_EQ(bytes[i], 0x7f) << "byte " << i;
    }
}

// Running as root is needed only for the child's log catcher. The count starts at 99 so that
// refused calls can be seen not to write it. The results are -1 for a NULL or non-positive
// argument, -5 for a missing directory and -7 for too little room.
TEST(SystemPatchFileGet, RefusedArgumentsAndMessages)
{
    REQUIRE_ROOT(); // for the log catcher
    TempDir dir;
    WriteFile(dir / "a", "");
    WriteFile(dir / "b", "");
    // 64 characters, one more than a 64-byte row holds with its NUL.
    std::string longName(64, 'L');
    TempDir longDir;
    WriteFile(longDir / longName, "");
    Child child;
    child.Run([&] {
        char rows[2][PATCH_FILE_NAME_SIZE];
        int count = 99;
        EXPECT_EQ(VEXOSystemPatchFileGet(nullptr, rows, sizeof(rows), &count), -1);
        EXPECT_EQ(VEXOSystemPatchFileGet(dir.path().c_str(), nullptr, sizeof(rows), &count), -1);
        EXPECT_EQ(VEXOSystemPatchFileGet(dir.path().c_str(), rows, 0, &count), -1);
        EXPECT_EQ(VEXOSystemPatchFileGet(dir.path().c_str(), rows, -64, &count), -1);
        EXPECT_EQ(VEXOSystemPatchFileGet(dir.path().c_str(), rows, sizeof(rows), nullptr), -1);
        EXPECT_EQ(count, 99);
        EXPECT_EQ(VEXOSystemPatchFileGet("/no/such/dir", rows, sizeof(rows), &count), -5);
        EXPECT_EQ(count, 99);
        // Two files but room for only one row: the first name is copied (count 1), then -7.
        EXPECT_EQ(VEXOSystemPatchFileGet(dir.path().c_str(), rows, 64, &count), -7);
        EXPECT_EQ(count, 1);
        // The overlong name is the only file, so nothing is copied and count becomes 0.
        EXPECT_EQ(VEXOSystemPatchFileGet(longDir.path().c_str(), rows, sizeof(rows), &count), -7);
        EXPECT_EQ(count, 0);
    });
    std::string log = child.Log();
    // Each line carries the source file name followed by a colon.
    EXPECT_TRUE(Contains(log, "system_patch_file_get.cpp:")) << log;
    // Eight calls are made above, and eight lines are expected in the log.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8) << log;
    for (const char *text :
         {" parameter cannot be NULL\n", " failed to open /no/such/dir directory\n",
          " not enough space for rgszPathInfo[][]\n"})
        EXPECT_TRUE(Contains(log, text)) << text << "\n" << log;
    EXPECT_TRUE(Contains(log, " file name too long for rgszPathInfo[][]: " + longName + "\n"))
        << log;
}

// ---------------------------------------------------------------- system device

TEST(DiskSysDevicePathGet, RaidOrFirstDiskPartition)
{
    // The overlay child needs root.
    REQUIRE_ROOT();
    // Cases without RAID use "/dev/sda1". The output is cut like snprintf: size 5 gives "/dev"
    // plus NUL, size 1 gives "", and size 10 exactly fits the 9 characters of "/dev/sda1" with its
    // NUL. A quoted, capitalised "YES" still counts as RAID.
    struct Case {
        const char *name;
        std::optional<std::string> conf; // nullopt: no file
        int size;
        const char *want;
    } cases[] = {
        {"RAID", "supportraid=yes\n", 32, "/dev/md0"},
        {"RAID in capitals", "supportraid=\"YES\"\n", 32, "/dev/md0"},
        {"no RAID", "supportraid=no\n", 32, "/dev/sda1"},
        {"no key", "unique=x\n", 32, "/dev/sda1"},
        {"no file", std::nullopt, 32, "/dev/sda1"},
        {"cut to the size", "supportraid=yes\n", 5, "/dev"},
        {"one byte", "supportraid=yes\n", 1, ""},
        {"exact fit", "supportraid=no\n", 10, "/dev/sda1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Child child;
        child.Run([&] {
            // The conf file is written only in the child's private root; mkdir may fail when the
            // directory already exists, which is harmless.
            if (c.conf) {
                mkdir("/etc.defaults", 0755);
                WriteFile("/etc.defaults/vexoinfo.conf", *c.conf);
            } else {
                // unlink removes a host copy that the overlay would otherwise show.
                unlink("/etc.defaults/vexoinfo.conf");
            }
            // 33 bytes filled with 'z' leave buf[c.size] readable for every case size (at most
            // 32).
            char buf[33];
            memset(buf, 'z', sizeof(buf));
            EXPECT_EQ(VEXODiskSysDevicePathGet(buf, c.size), 0);
            EXPECT_STREQ(buf, c.want);
            EXPECT_EQ(buf[c.size], 'z'); // nothing written past the size
        });
        // Successful calls log nothing.
        EXPECT_EQ(child.Log(), "");
    }
}

// Each Child is a fresh process, so the flag is read here for the first time, by a refused call.
TEST(DiskSysDevicePathGet, RefusedArgumentsStillCacheTheFlag)
{
    REQUIRE_ROOT();
    Child child;
    child.Run([] {
        mkdir("/etc.defaults", 0755);
        WriteFile("/etc.defaults/vexoinfo.conf", "supportraid=yes\n");
        char buf[32] = "untouched";
        EXPECT_EQ(VEXODiskSysDevicePathGet(nullptr, 32), -1);
        EXPECT_EQ(VEXODiskSysDevicePathGet(buf, 0), -1);
        EXPECT_EQ(VEXODiskSysDevicePathGet(buf, -1), -1);
        EXPECT_STREQ(buf, "untouched");
        // The flag was read by the refused call and is kept.
        WriteFile("/etc.defaults/vexoinfo.conf", "supportraid=no\n");
        EXPECT_EQ(VEXODiskSysDevicePathGet(buf, 32), 0);
        EXPECT_STREQ(buf, "/dev/md0");
    });
    std::string log = child.Log();
    // The three refused calls give three lines.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
    EXPECT_TRUE(Contains(log, "disk_sys_device_path_get.cpp:")) << log;
    EXPECT_TRUE(Contains(
        log, " out put szDevPath can not be NULL and path length can't be zero\n"))
        << log;
}

// ---------------------------------------------------------------- hardware version

TEST(HWVersionGet, ModelNameFromTheKernel)
{
    // The first line is read. Its text is cut at the first lowercase "-j", which drops the line
    // end too; without that suffix the line end is kept. The text is cut to size - 1 before the
    // suffix is sought, so "AB-jCD" at size 4 is "AB-" and no suffix is found. An empty file, a
    // one-byte buffer or a missing file all return -1.
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::optional<std::string> file; // nullopt: no file
        size_t size;
        int want;
        std::string text; // the buffer's text afterwards
    } cases[] = {
        {"suffix cut with the line end", "VX2000-j\n", 32, 0, "VX2000"},
        {"suffix with more text", "VX2000-jx2\n", 32, 0, "VX2000"},
        {"first suffix counts", "VX-j1-j2\n", 32, 0, "VX"},
        {"no suffix keeps the line end", "VX2000\n", 32, 0, "VX2000\n"},
        {"no line end", "VX2000", 32, 0, "VX2000"},
        {"first line only", "VX2000\nVX3000-j\n", 32, 0, "VX2000\n"},
        {"-J is not the suffix", "VX2000-J\n", 32, 0, "VX2000-J\n"},
        {"cut to the buffer", "VX2000-j\n", 4, 0, "VX2"},
        {"suffix beyond the cut", "AB-jCD\n", 4, 0, "AB-"},
        {"empty file", "", 32, -1, ""},
        {"a one-byte buffer", "VX2000\n", 1, -1, ""},
        {"no file", std::nullopt, 32, -1, "untouched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Child child;
        child.Run([&] {
            // A tmpfs over /proc/sys/kernel inside the child lets the test write the version file
            // there.
            ASSERT_EQ(mount("vxkernel", "/proc/sys/kernel", "tmpfs", 0, "size=64k"), 0)
                << strerror(errno);
            if (c.file)
                WriteFile("/proc/sys/kernel/vexo_hw_version", *c.file);
            // "untouched" and its NUL fill bytes 0–9; bytes 10 onward get 'z' next.
            char buf[33] = "untouched";
            memset(buf + 10, 'z', sizeof(buf) - 10);
            EXPECT_EQ(VEXOHWVersionGet(buf, c.size), c.want);
            // Only the first c.size bytes are compared, since the function need not terminate
            // beyond what it wrote.
            EXPECT_EQ(std::string(buf, strnlen(buf, c.size ? c.size : 10)), c.text);
            EXPECT_EQ(buf[32], 'z'); // nothing past the size (all sizes are below 32)
            // The descriptor count is taken around a NULL call and a repeat call, so neither path
            // may leave a file open.
            int fds = testsupport::CountOpenFds();
            EXPECT_EQ(VEXOHWVersionGet(nullptr, 32), -1);
            (void)VEXOHWVersionGet(buf, c.size);
            EXPECT_EQ(testsupport::CountOpenFds(), fds);
        });
        // Failures are reported by the result alone, so even the -1 cases must log nothing.
        EXPECT_EQ(child.Log(), ""); // failures are reported by the result alone
    }
}

// ---------------------------------------------------------------- partition geometry

// The partition tool of the child: the stand-in answering from rows
// "<disk> <number> <line>", and a record of its argument lists.
void InstallSfdisk(const std::string &table)
{
    WriteFile("/run/sfdisk.table", table);
    WriteFile("/sbin/sfdisk",
              "#!/bin/sh\n"
              "echo \"$*\" >> /run/sfdisk.calls\n"
              "exec " TEST_HELPERS_DIR "/sfdisk_standin --table /run/sfdisk.table \"$@\"\n",
              0755);
    // Removing the record file means only calls made by the function under test are recorded.
    unlink("/run/sfdisk.calls");
}

// calls starts empty, so a case where the tool never ran compares as "".
std::string SfdiskCalls()
{
    std::string calls;
    testsupport::ReadFile("/run/sfdisk.calls", &calls);
    return calls;
}

// With WNOHANG, waitpid returns a pid only for a child that has exited and is not yet reaped. It
// returns 0 for one still running and -1 when there are none, so true means the function left its
// tool unreaped.
bool HasZombie()
{
    int status;
    return waitpid(-1, &status, WNOHANG) > 0;
}

// The line after the device has an optional "*", then start, end, size and a hexadecimal id. The
// function returns the size and stores the start and id. For example, "/dev/sda1 * 2048 275089
// 273042 83 Linux" gives 273042, start 2048 and id 0x83. A word where a number belongs reads as 0,
// and a negative size is returned as it is. Partition 0, a negative partition or a NULL disk
// returns -1 without running the tool.
TEST(RCPartitionConfigs, ReadsTheFirstLineOfTheTool)
{
    REQUIRE_ROOT();
    const std::string table =
        "/dev/sda 3 /dev/sda3 300 699 400 fd Linux raid autodetect\n"
        "/dev/sda 4 /dev/sda4 300 699 400 fd\n"
        "/dev/sda 1 /dev/sda1   *     2048   275089   273042  83  Linux\n"
        "/dev/sda 2 /dev/sda2\t\t4096\t8191\t4096\t82\tLinux swap\n"
        "/dev/sda 5 /dev/sda5 300 699\n"
        "/dev/sda 6 /dev/sda6 300 699 400\n"
        "/dev/sda 7 /dev/sda7 300 699 400 \n"
        "/dev/sda 8  300 699 400 8e LVM\n"
        "/dev/sda 9 /dev/sda9 start end size 83 Linux\n"
        "/dev/sda 10 /dev/sda10 * \n"
        "/dev/sda 12 /dev/sda12 100 199 -5 83 Linux\n"
        "/dev/sdb 3 /dev/sdb3 7 8 9 a Other\n"
        "/dev/sda 13 \n"
        "/dev/sda 14 /dev/sda14 1 2 3 83 Linux" +
        std::string(300, 'x') + "\n";
    // "/dev/" and the name must fit 63 characters.
    const std::string kLongestDisk = "/dev/sd" + std::string(56, 'a');
    // kLongestDisk is 7 + 56 = 63 characters and is passed to the tool unchanged.
    const std::string kLongestCall = "-l -uS -N3 " + kLongestDisk + "\n";
    // 2 + 57 = 59 characters; with "/dev/" prefixed that is 64, one too many, so the tool is never
    // run.
    const std::string kOverlongDisk = "sd" + std::string(57, 'a');
    struct Case {
        const char *name;
        int partno;
        const char *disk;
        long want;
        unsigned long start, id; // when want is not -1
        const char *call;        // the tool's argument list, or "" when not run
    } cases[] = {
        {"the written line", 3, "/dev/sda", 400, 300, 0xFD, "-l -uS -N3 /dev/sda\n"},
        {"disk without /dev/", 3, "sda", 400, 300, 0xFD, "-l -uS -N3 /dev/sda\n"},
        {"line end right after the id", 4, "sda", -1, 0, 0, "-l -uS -N4 /dev/sda\n"},
        {"bootable flag is not the start", 1, "sda", 273042, 2048, 0x83,
         "-l -uS -N1 /dev/sda\n"},
        {"tabs", 2, "sda", 4096, 4096, 0x82, "-l -uS -N2 /dev/sda\n"},
        {"three fields", 5, "sda", -1, 0, 0, "-l -uS -N5 /dev/sda\n"},
        {"no id", 6, "sda", -1, 0, 0, "-l -uS -N6 /dev/sda\n"},
        {"id missing behind a blank", 7, "sda", -1, 0, 0, "-l -uS -N7 /dev/sda\n"},
        {"empty device field", 8, "sda", 400, 300, 0x8E, "-l -uS -N8 /dev/sda\n"},
        {"words read as 0", 9, "sda", 0, 0, 0x83, "-l -uS -N9 /dev/sda\n"},
        {"a lone flag", 10, "sda", -1, 0, 0, "-l -uS -N10 /dev/sda\n"},
        {"negative size", 12, "sda", -5, 100, 0x83, "-l -uS -N12 /dev/sda\n"},
        {"other disk", 3, "/dev/sdb", 9, 7, 0xA, "-l -uS -N3 /dev/sdb\n"},
        {"blank line", 13, "sda", -1, 0, 0, "-l -uS -N13 /dev/sda\n"},
        {"long line read in part", 14, "sda", 3, 1, 0x83, "-l -uS -N14 /dev/sda\n"},
        {"no such partition", 20, "sda", -1, 0, 0, "-l -uS -N20 /dev/sda\n"},
        {"partition 0", 0, "sda", -1, 0, 0, ""},
        {"negative partition", -3, "sda", -1, 0, 0, ""},
        {"no disk", 3, nullptr, -1, 0, 0, ""},
        {"longest disk name", 3, kLongestDisk.c_str(), -1, 0, 0, kLongestCall.c_str()},
        {"overlong disk name", 3, kOverlongDisk.c_str(), -1, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Child child;
        child.Run([&] {
            InstallSfdisk(table);
            // These values must survive every -1 case untouched.
            unsigned long start = 12345, id = 678;
            int fds = testsupport::CountOpenFds();
            EXPECT_EQ(RCPartitionConfigs(c.partno, c.disk, &start, &id), c.want);
            EXPECT_EQ(testsupport::CountOpenFds(), fds);
            // The tool process must be reaped before the function returns.
            EXPECT_FALSE(HasZombie());
            if (c.want != -1) {
                EXPECT_EQ(start, c.start);
                EXPECT_EQ(id, c.id);
            } else {
                EXPECT_EQ(start, 12345u);
                EXPECT_EQ(id, 678u);
            }
            EXPECT_EQ(SfdiskCalls(), c.call);
        });
        EXPECT_EQ(child.Log(), "");
    }
}

// The tool's exit status is ignored: a tool exiting 3 after a good line still yields 7, start 5
// and id 0x83.
TEST(RCPartitionConfigs, ToolMissingOrSilent)
{
    REQUIRE_ROOT();
    Child child;
    child.Run([] {
        unsigned long start = 1, id = 2;
        unlink("/sbin/sfdisk");
        // With the tool missing, the result is -1.
        EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, &id), -1);
        // A tool that prints nothing and one that fails after its line.
        WriteFile("/sbin/sfdisk", "#!/bin/sh\nexit 0\n", 0755);
        // A tool that prints nothing also gives -1.
        EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, &id), -1);
        WriteFile("/sbin/sfdisk", "#!/bin/sh\necho '/dev/sda1 5 6 7 83 L'\nexit 3\n", 0755);
        EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, &id), 7);
        EXPECT_EQ(start, 5u);
        EXPECT_EQ(id, 0x83u);
        // NULL outputs are refused before the tool runs.
        WriteFile("/sbin/sfdisk", "#!/bin/sh\necho x >> /run/ran\n", 0755);
        EXPECT_EQ(RCPartitionConfigs(1, "sda", nullptr, &id), -1);
        EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, nullptr), -1);
        // /run/ran is absent, so neither NULL-output call started the tool.
        EXPECT_NE(access("/run/ran", F_OK), 0);
        // A tool that writes much more than the line read is still waited for.
        WriteFile("/sbin/sfdisk",
                  "#!/bin/sh\necho '/dev/sda1 5 6 7 83 L'\nyes | head -c 1000000\n", 0755);
        // The tool keeps writing after the line that is read, yet it must still be waited for;
        // HasZombie checks that it was reaped.
        EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, &id), 7);
        EXPECT_FALSE(HasZombie());
    });
    EXPECT_EQ(child.Log(), "");
}

} // namespace
