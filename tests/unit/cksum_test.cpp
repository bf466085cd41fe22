#include "cksum_writer.h"
#include "sysinfo/internal/cksum_list.h"
#include "testsupport.h"
#include "vexo/cksum.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using testsupport::CksumToolLine;
using testsupport::MakeCksumEntry;
using testsupport::ReadFile;
using testsupport::RunWithBinds;
using testsupport::TempDir;
using testsupport::WriteCksumList;
using testsupport::WriteFile;

namespace {

const std::string kStandin = std::string(TEST_HELPERS_DIR) + "/cksum_standin";

// What a run reports instead of its code when it left something behind.
constexpr int kLeakedFd = 0xFE00;
constexpr int kLeakedChild = 0xFD00;

std::string CodeName(int code)
{
    switch (code) {
    case 0: return "0";
    case ERR_BAD_PARAMETER: return "ERR_BAD_PARAMETER";
    case ERR_BAD_NAME: return "ERR_BAD_NAME";
    case ERR_OPEN_FAILED: return "ERR_OPEN_FAILED";
    case ERR_READ_FAILED: return "ERR_READ_FAILED";
    case ERR_WRITE_FAILED: return "ERR_WRITE_FAILED";
    case ERR_STAT_FAILED: return "ERR_STAT_FAILED";
    case ERR_SEEK_FAILED: return "ERR_SEEK_FAILED";
    case ERR_SYSTEM: return "ERR_SYSTEM";
    case ERR_OUT_OF_RANGE: return "ERR_OUT_OF_RANGE";
    case ERR_CHECKSUM_MISMATCH: return "ERR_CHECKSUM_MISMATCH";
    case kLeakedFd: return "leaked a descriptor";
    case kLeakedChild: return "left a child";
    default: {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(code));
        return buf;
    }
    }
}

// Runs fn (which returns a checksum code) in a child with its own mount
// namespace, where tool lies over "/usr/bin/cksum" and the extra binds are
// made. The code comes back through the exit status (the codes' low byte is
// 0). A descriptor or child that fn leaves behind is reported instead.
int InNamespace(const std::function<int()> &fn, const std::string &tool = kStandin,
                std::vector<std::pair<std::string, std::string>> binds = {})
{
    binds.insert(binds.begin(), {tool, CKSUM_TOOL_PATH});
    int status = RunWithBinds(binds, [&] {
        int before = testsupport::CountOpenFds();
        int code = fn();
        if (testsupport::CountOpenFds() != before)
            return kLeakedFd >> 8;
        if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD)
            return kLeakedChild >> 8;
        return code >> 8;
    });
    return status < 0 ? -1 : status << 8;
}

int VerifyIn(const std::string &dir, const std::string &tool = kStandin)
{
    return InNamespace([&] { return VEXOCksumVerify(dir.c_str()); }, tool);
}

void MakeNode(const std::string &path, mode_t mode, dev_t dev = 0)
{
    ASSERT_EQ(mknod(path.c_str(), mode | 0600, dev), 0) << path << ": " << strerror(errno);
}

// A directory with one file of every kind the lists meet.
class CksumFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_ROOT();
        WriteFile(dir / "a", "0123456789"); // windows: 0 -> 198, 3 -> 210, 4 -> 214, 6 -> 222
        WriteFile(dir / "b", "ABCDE");      // 0 -> 266, 1 -> 270
        WriteFile(dir / "c1", "A");
        WriteFile(dir / "c2", "AB");
        WriteFile(dir / "c3", "ABC");
        WriteFile(dir / "empty", "");
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
        MakeNode(dir / "chr", S_IFCHR, makedev(1, 3));
        MakeNode(dir / "blk", S_IFBLK, makedev(7, 0));
        ASSERT_EQ(symlink(kLinkTarget, (dir / "link").c_str()), 0);
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    }

    // An entry of a regular file with the tool's line and the given fields.
    std::string Entry(const std::string &name, long offsetField, long sample)
    {
        return CksumToolLine(dir.path(), name) + " " + std::to_string(offsetField) + " " +
               std::to_string(sample) + "\n";
    }

    static constexpr const char *kLinkTarget = "some/where/else"; // 15 characters
    TempDir dir;
};

TEST_F(CksumFiles, SampleOfEveryKindOfFile)
{
    struct Case {
        const char *name;
        long asked;
        int code;
        long offset, value, size;
    } cases[] = {
        {"blk", 3, 0, 117, 2552, 0},
        {"chr", 3, 0, 130, 1814, 0},
        {"fifo", 3, 0, 51, 1824, 0},
        {"empty", 3, 0, 0, 2767, 0},
        {"link", 7, 0, 7, 7, 15},
        {"link", 99, 0, 99, 99, 15},
        {"a", 0, 0, 0, 198, 10},
        {"a", 6, 0, 6, 222, 10},
        {"a", 7, 0, 3, 210, 10},  // four bytes do not fit: four bytes before
        {"a", 8, 0, 4, 214, 10},
        {"a", 10, 0, 6, 222, 10}, // at the size: the last four bytes
        {"a", 11, ERR_READ_FAILED, -5, -5, -5},
        {"b", 0, 0, 0, 266, 5},
        {"b", 3, 0, 1, 270, 5},   // the last four bytes
        {"c1", 0, 0, 0, 65, 1},
        {"c2", 2, 0, 0, 131, 2},
        {"c3", 3, 0, 0, 198, 3},
        {"c2", 5, ERR_READ_FAILED, -5, -5, -5},
        {"sub", 0, ERR_READ_FAILED, -5, -5, -5},
        {"nosuch", 0, ERR_STAT_FAILED, -5, -5, -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.asked));
        long offset = c.asked, value = -5, size = -5;
        EXPECT_EQ(CodeName(VEXOCksumSampleGet((dir / c.name).c_str(), &offset, &value, &size)),
                  CodeName(c.code));
        if (c.code != 0)
            offset = -5; // untouched outputs checked below
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(size, c.size);
    }

    long offset = 0, value = 0, size = 0;
    EXPECT_EQ(VEXOCksumSampleGet(nullptr, &offset, &value, &size), ERR_BAD_PARAMETER);
    EXPECT_EQ(VEXOCksumSampleGet((dir / "a").c_str(), nullptr, &value, &size), ERR_BAD_PARAMETER);
}

TEST_F(CksumFiles, RandomSampleIsAWindowThatReadsTheSameAgain)
{
    for (const char *name : {"a", "b", "c1", "c2", "c3"}) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(lstat((dir / name).c_str(), &st), 0);
        for (int i = 0; i < 200; ++i) {
            long offset = -1, value = 0, size = 0;
            ASSERT_EQ(VEXOCksumSampleGet((dir / name).c_str(), &offset, &value, &size), 0);
            EXPECT_EQ(size, st.st_size);
            ASSERT_GE(offset, 0);
            ASSERT_LE(offset, st.st_size < 4 ? 0 : st.st_size - 4);
            long again = offset, value2 = 0, size2 = 0;
            ASSERT_EQ(VEXOCksumSampleGet((dir / name).c_str(), &again, &value2, &size2), 0);
            EXPECT_EQ(again, offset);
            EXPECT_EQ(value2, value);
        }
    }
    for (int i = 0; i < 100; ++i) {
        long offset = -1, value = 0, size = 0;
        ASSERT_EQ(VEXOCksumSampleGet((dir / "link").c_str(), &offset, &value, &size), 0);
        EXPECT_GE(offset, 0);
        EXPECT_LT(offset, 15);
        EXPECT_EQ(value, offset);
        EXPECT_EQ(size, 15);
    }
}

TEST_F(CksumFiles, SampleOfAnUnreadableFile)
{
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    WriteFile(dir / "secret", "0123456789", 0);
    std::string path = dir / "secret";
    int status = RunWithBinds({}, [&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 1;
        long offset = 2, value = -5, size = -5;
        int rc = VEXOCksumSampleGet(path.c_str(), &offset, &value, &size);
        return rc == ERR_OPEN_FAILED && offset == 2 && value == -5 && size == -5 ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

// The verifier against list texts; every run also checks that it leaves
// no descriptor and no child behind.
TEST_F(CksumFiles, VerifyListTexts)
{
    const std::string a4 = Entry("a", 14, 214); // sample offset 4
    const std::string b1 = Entry("b", 6, 270);  // sample offset 1
    const std::string trailer = "# Vexocksum 15 20 484\n";
    std::string crcA = CksumToolLine(dir.path(), "a");
    crcA = crcA.substr(0, crcA.find(' '));
    const std::string linkEntry = "0 15 link 18 3\n";

    struct Case {
        const char *what;
        std::string list;
        int code;
    } cases[] = {
        {"entries without trailer", a4 + b1, 0},
        {"entries and trailer", a4 + b1 + trailer, 0},
        {"trailer without blank after #, tabs, no line end",
         a4 + b1 + "#Vexocksum\t15\t20  484", 0},
        {"trailer after the first entry ends the list", a4 + "# Vexocksum 10 14 214\n" + "junk\n\n#\n", 0},
        {"trailer with garbage after its fields", a4 + b1 + "# Vexocksum 15 20 484 and more\n", 0},
        {"trailer: wrong size sum", a4 + b1 + "# Vexocksum 16 20 484\n", ERR_CHECKSUM_MISMATCH},
        {"trailer: wrong offset sum", a4 + b1 + "# Vexocksum 15 21 484\n", ERR_CHECKSUM_MISMATCH},
        {"trailer: wrong sample sum", a4 + b1 + "# Vexocksum 15 20 485\n", ERR_CHECKSUM_MISMATCH},
        {"trailer: a field missing", a4 + b1 + "# Vexocksum 15 20\n", ERR_CHECKSUM_MISMATCH},
        {"trailer: keyword alone", a4 + "# Vexocksum\n", ERR_CHECKSUM_MISMATCH},
        {"trailer: other keyword", a4 + "# Vexocksums 10 14 214\n", ERR_CHECKSUM_MISMATCH},
        {"trailer: keyword in lower case", a4 + "# vexocksum 10 14 214\n", ERR_CHECKSUM_MISMATCH},
        {"trailer: # alone", a4 + "#\n", ERR_CHECKSUM_MISMATCH},
        {"only a trailer", "# Vexocksum 0 0 0\n", ERR_CHECKSUM_MISMATCH},
        {"trailer before the first entry", "# Vexocksum 0 0 0\n" + a4, ERR_CHECKSUM_MISMATCH},
        {"empty list", "", ERR_CHECKSUM_MISMATCH},
        {"no line end on the last entry", a4 + b1.substr(0, b1.size() - 1), 0},
        {"an extra empty line", a4 + b1 + "\n", ERR_CHECKSUM_MISMATCH},
        {"an empty line between entries", a4 + "\n" + b1, ERR_CHECKSUM_MISMATCH},
        {"a line of blanks", a4 + " \t \n" + b1, ERR_CHECKSUM_MISMATCH},
        {"a comment line", "# checksums\n" + a4, ERR_CHECKSUM_MISMATCH},
        {"leading blanks and tabs between fields", " \t" + crcA + "\t10  a\t14 214\n", 0},
        {"four fields", "0 0 fifo 51\n", ERR_CHECKSUM_MISMATCH},
        {"four fields and blanks", "0 0 fifo 51  \t\n", ERR_CHECKSUM_MISMATCH},
        // 16 digits: the crc keeps 15, the 16th begins the size field, and
        // the name field becomes "10", which does not exist.
        {"16-digit crc shifts the fields", "1234567890123456 10 a 14 214\n", ERR_STAT_FAILED},
        {"a name with a blank", crcA + " 10 my file 14 214\n", ERR_STAT_FAILED},
        {"missing file", "0 0 nosuch 51 1824\n" + a4, ERR_STAT_FAILED},
        {"a good entry, then a bad one", a4 + "0 0 fifo 51 1825\n", ERR_CHECKSUM_MISMATCH},
        {"wrong crc", "1" + a4, ERR_CHECKSUM_MISMATCH},
        {"size field: same number, other text", crcA + " 010 a 14 214\n", ERR_CHECKSUM_MISMATCH},
        {"size field: wrong", crcA + " 11 a 15 214\n", ERR_CHECKSUM_MISMATCH},
        {"a line longer than the buffer: its rest is a line of its own",
         a4.substr(0, a4.size() - 1) + std::string(600, ' ') + "\n", ERR_CHECKSUM_MISMATCH},
        // Devices and FIFOs: "0 0" and the fixed sample, whatever the offset.
        {"FIFO, character and block device",
         "0 0 fifo 51 1824\n0 0 chr 130 1814\n0 0 blk 117 2552\n# Vexocksum 0 298 6190\n", 0},
        {"devices with any offset field", "0 0 fifo -7 1824\n0 0 chr 0 1814\n0 0 blk 999999 2552\n", 0},
        {"FIFO with a wrong sample", "0 0 fifo 51 1814\n", ERR_CHECKSUM_MISMATCH},
        {"character device with a crc", "1 0 chr 130 1814\n", ERR_CHECKSUM_MISMATCH},
        {"block device with a size", "0 1 blk 117 2552\n", ERR_CHECKSUM_MISMATCH},
        // Symbolic links: "0 <length>", the sample offset as the value.
        {"link", linkEntry + "# Vexocksum 15 18 3\n", 0},
        {"link: wrong value", "0 15 link 18 4\n", ERR_CHECKSUM_MISMATCH},
        {"link: wrong length", "0 16 link 18 3\n", ERR_CHECKSUM_MISMATCH},
        {"link: offset field below its length", "0 15 link 14 3\n", ERR_OUT_OF_RANGE},
        // Empty file: the fixed sample, whatever the offset.
        {"empty file", Entry("empty", 0, 2767) + Entry("empty", -3, 2767), 0},
        {"empty file, wrong sample", Entry("empty", 0, 0), ERR_CHECKSUM_MISMATCH},
        // The sample window.
        {"1 byte", Entry("c1", 1, 65), 0},
        {"2 bytes, offset 2", Entry("c2", 4, 131), 0},
        {"3 bytes, offset 0", Entry("c3", 3, 198), 0},
        {"3 bytes, offset 1", Entry("c3", 4, 198), 0},
        {"2 bytes, offset 5: one byte left", Entry("c2", 7, 0), ERR_READ_FAILED},
        {"5 bytes, offset 3: window at 1", Entry("b", 8, 270), 0},
        {"5 bytes, offset 0", Entry("b", 5, 266), 0},
        {"10 bytes, offset 8: window at 4", Entry("a", 18, 214), 0},
        {"10 bytes, offset 8, bytes from 8 claimed", Entry("a", 18, 56 + 57), ERR_CHECKSUM_MISMATCH},
        {"10 bytes, offset at the size: last four", Entry("a", 20, 222), 0},
        {"10 bytes, offset beyond the size", Entry("a", 21, 222), ERR_READ_FAILED},
        {"offset field one below the size", Entry("a", 9, 222), ERR_OUT_OF_RANGE},
        {"offset field zero", Entry("a", 0, 198), ERR_OUT_OF_RANGE},
        {"offset field not a number", crcA + " 10 a x 198\n", ERR_OUT_OF_RANGE},
        {"a directory", "0 0 sub 4096 0\n", ERR_SYSTEM}, // the tool cannot read it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / CKSUM_LIST_NAME, c.list);
        EXPECT_EQ(CodeName(VerifyIn(dir.path())), CodeName(c.code)) << c.list;
    }
}

TEST_F(CksumFiles, TrailerRequired)
{
    const std::string a4 = Entry("a", 14, 214);
    struct Case {
        std::string list;
        int need;
        int code;
    } cases[] = {
        {a4, 1, ERR_CHECKSUM_MISMATCH},
        {a4.substr(0, a4.size() - 1), 1, ERR_CHECKSUM_MISMATCH},
        {a4 + "# Vexocksum 10 14 214\n", 1, 0},
        {a4 + "# Vexocksum 10 14 215\n", 1, ERR_CHECKSUM_MISMATCH},
        {a4, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        WriteFile(dir / CKSUM_LIST_NAME, c.list);
        std::string d = dir.path();
        EXPECT_EQ(CodeName(InNamespace([&] { return VEXOCksumListVerify(d.c_str(), c.need); })),
                  CodeName(c.code));
    }
}

TEST_F(CksumFiles, DirectoryArgument)
{
    EXPECT_EQ(CodeName(VEXOCksumVerify(nullptr)), CodeName(ERR_BAD_NAME));
    EXPECT_EQ(CodeName(VEXOCksumVerify("")), CodeName(ERR_BAD_NAME));
    EXPECT_EQ(CodeName(VEXOCksumListVerify(nullptr, 0)), CodeName(ERR_BAD_NAME));
    EXPECT_EQ(CodeName(VEXOCksumVerify(dir.path().c_str())), CodeName(ERR_OPEN_FAILED));

    WriteFile(dir / CKSUM_LIST_NAME, Entry("a", 14, 214) + "0 0 fifo 51 1824\n");
    EXPECT_EQ(CodeName(VerifyIn(dir.path() + "/")), "0");

    // A list that cannot be read at all.
    unlink((dir / CKSUM_LIST_NAME).c_str());
    ASSERT_EQ(mkdir((dir / CKSUM_LIST_NAME).c_str(), 0755), 0);
    EXPECT_EQ(CodeName(VerifyIn(dir.path())), CodeName(ERR_READ_FAILED));
}

// A joined path that does not fit its 256 bytes is not cut down to the
// path of another file.
TEST(CksumVerify, PathTooLongForItsBuffer)
{
    REQUIRE_ROOT();
    TempDir base;
    ASSERT_LT(base.path().size(), 150u);
    std::string dir = base / std::string(219 - base.path().size() - 1, 'd');
    ASSERT_EQ(dir.size(), 219u);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);

    // The name that the cut path would reach holds a file with a matching
    // entry, under the long name.
    const std::string longName(40, 'n');
    const std::string cutName = longName.substr(0, 255 - 220);
    WriteFile(dir + "/" + cutName, "0123456789");
    std::string line = CksumToolLine(dir, cutName);
    line = line.substr(0, line.rfind(' ')) + " " + longName + " 10 198\n";
    WriteFile(dir + "/" CKSUM_LIST_NAME, line);
    EXPECT_EQ(CodeName(VerifyIn(dir)), CodeName(ERR_BAD_NAME));

    // The same entry under the name that fits verifies.
    WriteFile(dir + "/" CKSUM_LIST_NAME, MakeCksumEntry(dir, cutName, 0).line);
    EXPECT_EQ(CodeName(VerifyIn(dir)), "0");

    // A directory too long for the list's own path.
    std::string deep = base / std::string(250 - base.path().size() - 1, 'e');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    WriteFile(deep + "/" CKSUM_LIST_NAME, "0 0 x 51 1824\n");
    EXPECT_EQ(CodeName(VEXOCksumVerify(deep.c_str())), CodeName(ERR_BAD_NAME));
}

// A list that stops with a read error after a good entry fails: an error
// is not the end of the list. The list is the far end of a terminal that
// hangs up while the verifier waits for its next line.
TEST(CksumVerify, ReadErrorAfterAnEntryFails)
{
    REQUIRE_ROOT();
    int probe = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (probe < 0)
        GTEST_SKIP() << "no pseudo-terminals";
    close(probe);
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string d = dir.path();
    int status = RunWithBinds({}, [&] {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return 1;
        std::string slave = ptsname(master);
        int s = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios t;
        if (s < 0 || tcgetattr(s, &t) != 0)
            return 1;
        cfmakeraw(&t);
        if (tcsetattr(s, TCSANOW, &t) != 0 || symlink(slave.c_str(), (d + "/" CKSUM_LIST_NAME).c_str()) != 0)
            return 1;
        const char entry[] = "0 0 fifo 51 1824\n";
        if (write(master, entry, sizeof entry - 1) != static_cast<ssize_t>(sizeof entry - 1))
            return 1;

        // Hang up once this thread waits in read() on the list with the entry
        // already taken (seen three times in a row).
        pid_t tid = gettid();
        std::thread hangup([&] {
            char path[64];
            snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
            int seen = 0;
            for (int i = 0; i < 10000 && seen < 3; ++i) {
                long nr = -1;
                unsigned long fd = 0;
                FILE *f = fopen(path, "re");
                if (f) {
                    if (fscanf(f, "%ld %lx", &nr, &fd) != 2)
                        nr = -1;
                    fclose(f);
                }
                if (nr == 0 && static_cast<int>(fd) != s && static_cast<int>(fd) != master) {
                    char link[64], target[256];
                    snprintf(link, sizeof link, "/proc/self/fd/%lu", fd);
                    ssize_t n = readlink(link, target, sizeof target - 1);
                    int pending = -1;
                    // Only once the entry has been taken from the terminal:
                    // under load the first read may be seen in progress.
                    if (n > 0 && std::string(target, static_cast<size_t>(n)) == slave &&
                        ioctl(s, FIONREAD, &pending) == 0 && pending == 0) {
                        ++seen;
                        usleep(1000);
                        continue;
                    }
                }
                seen = 0;
                usleep(1000);
            }
            close(master);
        });
        int code = VEXOCksumVerify(d.c_str());
        hangup.join();
        close(s);
        return code >> 8;
    });
    EXPECT_EQ(CodeName(status < 0 ? -1 : status << 8), CodeName(ERR_READ_FAILED));
}

// The checksum tool: how it is run and what its failures do.
TEST(CksumVerify, ChecksumTool)
{
    REQUIRE_ROOT();
    TempDir dir;
    WriteFile(dir / "a", "0123456789");
    const std::string entry = MakeCksumEntry(dir.path(), "a", 4).line;
    WriteFile(dir / CKSUM_LIST_NAME, entry);
    const std::string toolLine = CksumToolLine(dir.path(), "a");
    TempDir tools;
    auto script = [&](const std::string &name, const std::string &body, unsigned mode = 0755) {
        WriteFile(tools / name, "#!/bin/sh\n" + body, mode);
        return tools / name;
    };

    struct Case {
        const char *what;
        std::string tool;
        int code;
    } cases[] = {
        {"the stand-in", kStandin, 0},
        {"exits with 3", script("exit3", "echo '" + toolLine + "'\nexit 3\n"), ERR_SYSTEM},
        {"killed by a signal", script("killed", "echo '" + toolLine + "'\nkill -9 $$\n"), ERR_SYSTEM},
        {"cannot be run", script("noexec", "echo '" + toolLine + "'\n", 0644), ERR_SYSTEM},
        {"prints nothing", script("silent", "exit 0\n"), ERR_CHECKSUM_MISMATCH},
        {"prints an empty first line", script("emptyline", "echo; echo '" + toolLine + "'\n"),
         ERR_CHECKSUM_MISMATCH},
        {"only the first line counts", script("twolines", "echo 1 10 a; echo '" + toolLine + "'\n"),
         ERR_CHECKSUM_MISMATCH},
        {"much output after the line",
         script("chatty", "echo '" + toolLine + "'\ndd if=/dev/zero bs=65536 count=32 2>/dev/null\n"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CodeName(VerifyIn(dir.path(), c.tool)), CodeName(c.code));
    }

    // Its arguments.
    std::string log = tools / "args";
    std::string d = dir.path();
    EXPECT_EQ(InNamespace([&] {
                  setenv("CKSUM_STANDIN_LOG", log.c_str(), 1);
                  return VEXOCksumVerify(d.c_str());
              }),
              0);
    // The file's path can never be read as an option.
    EXPECT_EQ(ReadFile(log), "-o 3 -- " + d + "/a\n");
}

// Nothing is written to "/tmp/cksum.tmp": a link planted there is left
// alone and its target untouched.
TEST(CksumVerify, WritesNothingInTmp)
{
    REQUIRE_ROOT();
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
    WriteFile(tmp / "d/a", "0123456789");
    WriteFile(tmp / "d/" CKSUM_LIST_NAME, MakeCksumEntry(tmp / "d", "a").line);
    WriteFile(tmp / "victim", "keep");
    ASSERT_EQ(symlink((std::string("/tmp/victim")).c_str(), (tmp / "cksum.tmp").c_str()), 0);
    EXPECT_EQ(InNamespace([] { return VEXOCksumVerify("/tmp/d"); }, kStandin, {{tmp.path(), "/tmp"}}),
              0);
    EXPECT_EQ(ReadFile(tmp / "victim"), "keep");
    struct stat st;
    ASSERT_EQ(lstat((tmp / "cksum.tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// One entry of a list, by its name, and whether a file holds what the
// entry records: the engine's way of telling a patch's file by its bytes,
// wherever the file lies and whatever it is named.
TEST(CksumListEntry, OneNameOfAList)
{
    REQUIRE_ROOT();
    TempDir dir;
    WriteFile(dir / "hda1.tgz", "the archive");
    WriteFile(dir / "other", "another file");
    const testsupport::CksumEntry entry = MakeCksumEntry(dir.path(), "hda1.tgz");
    const std::string other = MakeCksumEntry(dir.path(), "other").line;
    // Entries of other names are passed over; the first entry of the name
    // counts.
    WriteFile(dir / "list", other + "1 2 hda1.tgz.old 3 4\n" + entry.line + "9 9 hda1.tgz 9 9\n" +
                                "# Vexocksum 1 2 3\n");
    WriteFile(dir / "bad copy", "the archivE"); // the same size, another byte
    WriteFile(dir / "short copy", "the archiv");
    ASSERT_EQ(symlink((dir / "hda1.tgz").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "list").c_str(), (dir / "list link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "list fifo").c_str(), 0600), 0);
    ASSERT_EQ(rename((dir / "hda1.tgz").c_str(), (dir / "moved").c_str()), 0);

    CKSUM_ENTRY e;
    ASSERT_TRUE(vx::CksumListEntryOf((dir / "list").c_str(), "hda1.tgz", &e));
    EXPECT_EQ(std::string(e.crc) + " " + e.size + " " + e.name + " " + e.offset + " " + e.sample +
                  "\n",
              entry.line);
    for (const char *absent : {"hda1", "hda1.tgz.ol", "missing"})
        EXPECT_FALSE(vx::CksumListEntryOf((dir / "list").c_str(), absent, &e)) << absent;
    for (const char *list : {"list link", "list fifo", "nothing"})
        EXPECT_FALSE(vx::CksumListEntryOf((dir / list).c_str(), "hda1.tgz", &e)) << list;

    ASSERT_TRUE(vx::CksumListEntryOf((dir / "list").c_str(), "hda1.tgz", &e));
    EXPECT_TRUE(vx::CksumLineMatches(CksumToolLine(dir.path(), "moved").c_str(), e));
    EXPECT_FALSE(vx::CksumLineMatches(CksumToolLine(dir.path(), "bad copy").c_str(), e));
    struct Case {
        const char *file;
        int matches;
    } cases[] = {{"moved", 1},      {"bad copy", 0}, {"short copy", 0},
                 {"link", 0},       {"sub", 0},      {"nothing", 0}};
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    for (const auto &c : cases) {
        const std::string path = dir / c.file;
        EXPECT_EQ(InNamespace([&] { return vx::CksumFileMatches(path.c_str(), e) ? 1 << 8 : 0; }),
                  c.matches << 8)
            << c.file;
    }
}

// The lookup reads a list only as far as the verifier does: an entry after
// the end of the list was never verified and is not found.
TEST(CksumListEntry, NothingAfterTheEndOfTheList)
{
    TempDir dir;
    const std::string entry = "123 11 hda1.tgz 21 456\n";
    const std::string other = "789 12 other 12 34\n";
    struct Case {
        const char *what;
        std::string list;
        bool found;
    } cases[] = {
        {"before the trailer", other + entry + "# Vexocksum 23 33 490\n", true},
        {"after the trailer", other + "# Vexocksum 12 12 34\n" + entry, false},
        {"after a remark", "# checksums\n" + entry, false},
        {"after an empty line", other + "\n" + entry, false},
        {"after a line of four fields", other + "0 0 fifo 51\n" + entry, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "list", c.list);
        CKSUM_ENTRY e;
        const bool found = vx::CksumListEntryOf((dir / "list").c_str(), "hda1.tgz", &e);
        EXPECT_EQ(found, c.found) << c.list;
        if (found && c.found) {
            EXPECT_EQ(std::string(e.crc) + " " + e.size + " " + e.name + " " + e.offset + " " +
                          e.sample + "\n",
                      entry);
        }
    }
}

TEST(CksumTmpCompare, FirstLineOfTheTempFile)
{
    REQUIRE_ROOT();
    TempDir tmp;
    struct Case {
        const char *content; // nullptr: no file
        const char *crc;
        const char *size;
        int code;
    } cases[] = {
        {"123 45 name\n", "123", "45", 0},
        {"123 45", "123", "45", 0},
        {" \t123\t 45\n", "123", "45", 0},
        {"123 45 name\n", "124", "45", ERR_CHECKSUM_MISMATCH},
        {"123 45 name\n", "123", "46", ERR_CHECKSUM_MISMATCH},
        {"123 45 name\n", "12", "45", ERR_CHECKSUM_MISMATCH},
        {"1234567890123456 7 name\n", "123456789012345", "6", 0},
        {"1234567890123456 7 name\n", "1234567890123456", "7", ERR_CHECKSUM_MISMATCH},
        {"123\n45\n", "123", "45", ERR_CHECKSUM_MISMATCH},
        {"\n123 45\n", "123", "45", ERR_CHECKSUM_MISMATCH},
        {"", "123", "45", ERR_CHECKSUM_MISMATCH},
        {"0 0\n", "0", "0", 0},
        {nullptr, "0", "0", ERR_OPEN_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        unlink((tmp / "cksum.tmp").c_str());
        if (c.content)
            WriteFile(tmp / "cksum.tmp", c.content);
        EXPECT_EQ(CodeName(InNamespace([&] { return VEXOCksumTmpCompare(c.crc, c.size); }, kStandin,
                                       {{tmp.path(), "/tmp"}})),
                  CodeName(c.code));
    }
    // A fixed name in "/tmp": what someone placed there instead of a
    // regular file (a link to a file that holds a matching line, a FIFO
    // that nobody writes) is not read.
    WriteFile(tmp / "elsewhere", "123 45 name\n");
    for (const char *what : {"link", "fifo"}) {
        SCOPED_TRACE(what);
        std::string path = tmp / "cksum.tmp";
        unlink(path.c_str());
        if (std::string(what) == "link")
            ASSERT_EQ(symlink("/tmp/elsewhere", path.c_str()), 0);
        else
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        EXPECT_EQ(CodeName(InNamespace([&] { return VEXOCksumTmpCompare("123", "45"); }, kStandin,
                                       {{tmp.path(), "/tmp"}})),
                  CodeName(ERR_OPEN_FAILED));
    }
    EXPECT_EQ(CodeName(VEXOCksumTmpCompare(nullptr, "0")), CodeName(ERR_BAD_PARAMETER));
    EXPECT_EQ(CodeName(VEXOCksumTmpCompare("0", nullptr)), CodeName(ERR_BAD_PARAMETER));
}

// Lists from the test writer, with random sample offsets as the system's
// writers draw them, verify; a changed byte anywhere is found.
TEST(CksumWriter, ListsVerify)
{
    REQUIRE_ROOT();
    TempDir dir;
    std::string big;
    for (int i = 0; i < 100000; ++i)
        big += static_cast<char>((i * 7919) >> 3);
    WriteFile(dir / "zImage", big);
    WriteFile(dir / "rd.gz", "ramdisk");
    WriteFile(dir / "x", "xy");
    const std::vector<std::string> names = {"zImage", "rd.gz", "x"};
    for (int round = 0; round < 10; ++round) {
        auto entries = WriteCksumList(dir.path(), names, round % 2 == 1);
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].size, 100000);
        EXPECT_EQ(CodeName(VerifyIn(dir.path())), "0") << ReadFile(dir / CKSUM_LIST_NAME);
    }
    WriteCksumList(dir.path(), names, true);
    big[54321] ^= 1;
    WriteFile(dir / "zImage", big);
    EXPECT_EQ(CodeName(VerifyIn(dir.path())), CodeName(ERR_CHECKSUM_MISMATCH));
}

// The stand-in itself: the CRC and size of the system's tool, one line per
// file, errors for unreadable files and unknown options.
TEST(CksumStandin, Output)
{
    TempDir dir;
    WriteFile(dir / "check", "123456789");
    WriteFile(dir / "empty", "");
    std::string big;
    for (int i = 0; i < 200000; ++i)
        big += static_cast<char>(i * 31 + (i >> 9));
    WriteFile(dir / "big", big);
    uint32_t crc = 0xFFFFFFFFu; // bitwise, to check the tables
    for (unsigned char ch : big) {
        crc ^= ch;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    crc = ~crc;

    auto run = [&](const std::string &command, int *status) {
        std::string sh = "cd '" + dir.path() + "' && " + command;
        FILE *fp = VLIBCProcPopen("/bin/sh", "r", "-c", sh.c_str(), nullptr);
        std::string out;
        if (!fp)
            return out;
        char buf[512];
        while (fgets(buf, sizeof buf, fp))
            out += buf;
        *status = VLIBCProcPclose(fp);
        return out;
    };
    struct Case {
        std::string args;
        std::string out;
        int status;
    } cases[] = {
        {"-o 3 check empty", "3421780262 9 check\n0 0 empty\n", 0},
        {"-o3 check", "3421780262 9 check\n", 0},
        {"check empty", "930766865 9 check\n4294967295 0 empty\n", 0},
        {"-o 3 big", std::to_string(crc) + " 200000 big\n", 0},
        {"-o 3 check nosuch empty 2>/dev/null", "3421780262 9 check\n0 0 empty\n", 1},
        {"-o 1 check 2>/dev/null", "", 1},
        {"-x check 2>/dev/null", "", 1},
        {"-o 3 < check", "3421780262 9\n", 0},
        {"-o 3 -- check", "3421780262 9 check\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        int status = -1;
        EXPECT_EQ(run(kStandin + " " + c.args, &status), c.out);
        EXPECT_EQ(status, c.status << 8);
    }

    // The default algorithm is the one of this machine's cksum.
    int status = -1;
    std::string mine = run(kStandin + " big check", &status);
    EXPECT_EQ(run("/usr/bin/cksum big check", &status), mine);

    // The test knobs: argument log and forced exit status.
    std::string log = dir / "log";
    EXPECT_EQ(run("CKSUM_STANDIN_LOG=log CKSUM_STANDIN_EXIT=4 " + kStandin + " -o 3 check", &status),
              "3421780262 9 check\n");
    EXPECT_EQ(status, 4 << 8);
    EXPECT_EQ(ReadFile(log), "-o 3 check\n");
}

} // namespace
