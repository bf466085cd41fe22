#include "testsupport.h"
#include "updater_progress.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <ctime>
#include <limits>
#include <regex>

using testsupport::ReadFile;
using testsupport::RunWithBinds;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {
std::atomic<bool> gLocalTimeUnavailable{false};
} // namespace

// The engine takes the moment of a log line with time(). While the flag is
// set it gets a moment that no local time can express (its year is past
// the range of int), so the conversion to local time fails.
extern "C" time_t time(time_t *t) noexcept
{
    time_t now = std::numeric_limits<time_t>::max();
    if (!gLocalTimeUnavailable) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (t)
        *t = now;
    return now;
}

TEST(WriteLockedFile, OverwritesFromTheFirstByteWithoutTruncating)
{
    TempDir dir;
    std::string path = dir / "progress";
    EXPECT_EQ(UPDTWriteLockedFile(path.c_str(), "C:100:      ", 1), 0);
    EXPECT_EQ(ReadFile(path), "C:100:      ");
    EXPECT_EQ(UPDTWriteLockedFile(path.c_str(), "R:0:      ", 1), 0);
    EXPECT_EQ(ReadFile(path), "R:0:        "); // two blanks left from the old line
}

TEST(WriteLockedFile, BusyLockDropsTheLine)
{
    TempDir dir;
    std::string path = dir / "progress";
    WriteFile(path, "old");
    // flock locks belong to the open file description: a second open
    // in this process conflicts just like another process would.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(UPDTWriteLockedFile(path.c_str(), "new", 0), -2);
    EXPECT_EQ(UPDTWriteLockedFile(path.c_str(), "new", 1), -2);
    EXPECT_EQ(ReadFile(path), "old");
    flock(fd, LOCK_UN);
    close(fd);
    EXPECT_EQ(UPDTWriteLockedFile(path.c_str(), "new", 0), 0);
    EXPECT_EQ(ReadFile(path), "new");
}

TEST(WriteLockedFile, OpenFailures)
{
    TempDir dir;
    EXPECT_EQ(UPDTWriteLockedFile((dir / "no/such/dir").c_str(), "x", 1), -1);
    EXPECT_EQ(UPDTWriteLockedFile(dir.path().c_str(), "x", 1), -1);
    // A planted symbolic link is never written through.
    std::string target = dir / "target";
    WriteFile(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(UPDTWriteLockedFile((dir / "link").c_str(), "x", 1), -1);
    EXPECT_EQ(ReadFile(target), "keep");
}

// A FIFO placed at the path (anyone may make one in /tmp) never holds the
// run up: a line that does not fit its buffer is dropped, and without a
// reader nothing is written.
TEST(WriteLockedFile, FifoNeverBlocks)
{
    TempDir dir;
    std::string path = dir / "progress";
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    int rc = testsupport::RunInChild([&] {
        alarm(10); // a write that blocks ends the child
        // Fill the FIFO's buffer through a descriptor that keeps it open.
        int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return 98;
        std::string chunk(4096, 'x');
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        int full = UPDTWriteLockedFile(path.c_str(), "C:10:      ", 1);
        close(fd);
        // Nobody has it open now.
        int alone = UPDTWriteLockedFile(path.c_str(), "C:10:      ", 0);
        return full == -3 && alone == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST(WriteLockedFile, TextNotWritten)
{
    // The device takes the open and the lock but no byte.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no writable /dev/full";
    EXPECT_EQ(UPDTWriteLockedFile("/dev/full", "C:10:      ", 0), -3);
    EXPECT_EQ(UPDTWriteLockedFile("/dev/full", "C:10:      ", 1), -3);
}

TEST(Progress, LinesOnTheFixedPath)
{
    REQUIRE_ROOT();
    const uid_t other = 65534;
    // Another user's entries at the name: a file holding a longer line, or
    // a directory (empty, or holding a file and a link to the canary).
    auto othersFile = [&](const std::string &path, const std::string &) {
        WriteFile(path, "C:100:      ", 0666);
        ASSERT_EQ(chown(path.c_str(), other, other), 0);
    };
    auto othersDir = [&](const std::string &path, const std::string &) {
        ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
        ASSERT_EQ(chown(path.c_str(), other, other), 0);
    };
    auto othersTree = [&](const std::string &path, const std::string &canary) {
        othersDir(path, canary);
        WriteFile(path + "/f", "theirs");
        ASSERT_EQ(symlink(canary.c_str(), (path + "/link").c_str()), 0);
        ASSERT_EQ(lchown((path + "/f").c_str(), other, other), 0);
        ASSERT_EQ(lchown((path + "/link").c_str(), other, other), 0);
    };
    struct Case {
        char stage;
        int value;
        const char *before; // nullptr: no file
        const char *expected;
        std::function<void(const std::string &path, const std::string &canary)> plant = {};
        const char *aside = nullptr; // what is moved aside holds these names
    } cases[] = {
        {'C', 150, nullptr, "C:100:      "},
        {'A', -21, nullptr, "A:-21:      "},
        {'R', 0, "C:100:      ", "R:0:        "},
        {'P', -2147483647 - 1, nullptr, "P:-2147483648:      "},
        {'S', 100, "", "S:100:      "},
        // The file is made anew, root's: nothing of theirs stays in it.
        {'R', 0, nullptr, "R:0:      ", othersFile},
        {'A', -7, nullptr, "A:-7:      ", othersDir, ""},
        {'R', 0, nullptr, "R:0:      ", othersTree, "f link"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(1, c.stage) + std::to_string(c.value));
        TempDir tmp;
        // The canary as the writer would see it through the link.
        const std::string canary = tmp / "canary";
        WriteFile(canary, "keep");
        std::string path = tmp / "update.progress";
        if (c.before)
            WriteFile(path, c.before);
        if (c.plant)
            c.plant(path, "/tmp/canary");
        int rc = RunWithBinds({{tmp.path(), "/tmp"}},
                              [&] { return UPDTSetProgress(c.stage, c.value) == 0 ? 0 : 1; });
        EXPECT_EQ(rc, 0);
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(ReadFile(path), c.expected);
        }
        EXPECT_EQ(ReadFile(canary), "keep");
        // A directory is moved aside whole; nothing else is kept.
        std::vector<std::string> names = testsupport::DirNames(tmp.path());
        std::vector<std::string> want = {"canary", "update.progress"};
        if (c.aside && names.size() != 3) {
            ADD_FAILURE() << ::testing::PrintToString(names);
        } else if (c.aside) {
            EXPECT_TRUE(std::regex_match(names[2],
                                         std::regex(R"(update\.progress\.aside\.[A-Za-z0-9]{8})")))
                << names[2];
            std::string aside = tmp / names[2];
            EXPECT_EQ(lstat(aside.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, other);
            std::string held;
            for (const auto &n : testsupport::DirNames(aside))
                held += (held.empty() ? "" : " ") + n;
            EXPECT_EQ(held, c.aside);
        } else {
            EXPECT_EQ(names, want);
        }
    }
}

TEST(Message, WritesKeyAndQuotedValueFromTheStart)
{
    REQUIRE_ROOT();
    TempDir tmp;
    WriteFile(tmp / "update.message", "0123456789012345678901234567890\n");
    int rc = RunWithBinds({{tmp.path(), "/tmp"}},
                          [] { return UPDTSetMessage("extramsg", "hello") == 0 ? 0 : 1; });
    EXPECT_EQ(rc, 0);
    const std::string old = "0123456789012345678901234567890\n";
    const std::string line = "extramsg=\"hello\"";
    EXPECT_EQ(ReadFile(tmp / "update.message"), line + old.substr(line.size()));
}

TEST(UpdateLog, TimeStampTabAndMessage)
{
    REQUIRE_ROOT();
    TempDir log;
    int rc = RunWithBinds({{log.path(), "/var/log"}}, [] {
        UPDTWriteLog("Start of the update...");
        UPDTWriteLog(nullptr);
        UPDTWriteLog("");
        UPDTWriteLog("100%d");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::string text = ReadFile(log / "vexoupdate.log");
    std::regex re(
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\tStart of the update\\.\\.\\.\n"
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\t\n"
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\t100%d\n");
    EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST(UpdateLog, WithoutLocalTimeTheLineStartsWithTheTab)
{
    REQUIRE_ROOT();
    TempDir log;
    int rc = RunWithBinds({{log.path(), "/var/log"}}, [] {
        gLocalTimeUnavailable = true;
        time_t never = time(nullptr);
        struct tm tmNever;
        if (localtime_r(&never, &tmNever) != nullptr)
            return 2; // that moment has a local time after all: nothing shown
        UPDTWriteLog("Start of the update...");
        gLocalTimeUnavailable = false;
        UPDTWriteLog("back");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::string text = ReadFile(log / "vexoupdate.log");
    std::regex re("\tStart of the update\\.\\.\\.\n"
                  "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\tback\n");
    EXPECT_TRUE(std::regex_match(text, re)) << text;
}
