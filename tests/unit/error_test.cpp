#include "testsupport.h"
#include "vlibc/error.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

using testsupport::ReadFile;
using testsupport::TempDir;

TEST(ErrorRecord, NewThreadStartsZeroedWhateverOthersRecorded)
{
    VLIBCErrorSet(ERR_OPEN_FAILED, "main.cpp", 42);
    int code = -1, line = -1;
    const char *file = "x";
    std::thread t([&] {
        code = VLIBCErrorCodeGet();
        file = VLIBCErrorFileGet();
        line = VLIBCErrorLineGet();
        VLIBCErrorSet(ERR_NOT_FOUND, "other.cpp", 7);
    });
    t.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(line, 0);
    // The other thread's failure did not reach this thread's record.
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_OPEN_FAILED);
    EXPECT_STREQ(VLIBCErrorFileGet(), "main.cpp");
    EXPECT_EQ(VLIBCErrorLineGet(), 42);
}

TEST(ErrorRecord, SuccessLeavesTheLastFailureReadable)
{
    TempDir dir;
    ASSERT_EQ(VLIBCErrorLogSet(nullptr, "x"), -1);
    int line = VLIBCErrorLineGet();
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorFileGet(), "error_log_set.cpp");
    ASSERT_EQ(VLIBCErrorLogSet((dir / "log").c_str(), "fine"), 0);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCErrorLineGet(), line);
}

TEST(ErrorLogSet, AppendsTextAndLineEnd)
{
    struct Case {
        const char *name;
        std::vector<const char *> texts;
        std::string expected;
    } cases[] = {
        {"empty text is a lone newline", {""}, "\n"},
        {"text ending in newline gives an empty line", {"a\n"}, "a\n\n"},
        {"percent d is written as is", {"100%d done"}, "100%d done\n"},
        {"lines are appended", {"one", "two"}, "one\ntwo\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir / "new.log";
        for (const char *t : c.texts)
            ASSERT_EQ(VLIBCErrorLogSet(path.c_str(), t), 0);
        EXPECT_EQ(ReadFile(path), c.expected);
    }
}

TEST(ErrorLogSet, Failures)
{
    TempDir dir;
    EXPECT_EQ(VLIBCErrorLogSet((dir / "log").c_str(), nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);

    EXPECT_EQ(VLIBCErrorLogSet((dir / "missing/dir/log").c_str(), "x"), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_OPEN_FAILED);

    // A directory cannot be opened for appending.
    EXPECT_EQ(VLIBCErrorLogSet(dir.path().c_str(), "x"), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_OPEN_FAILED);
}

TEST(ErrorLogSet, FullDeviceIsAWriteFailure)
{
    // /dev/full accepts the open and fails every write that reaches it.
    struct stat st;
    if (stat("/dev/full", &st) != 0)
        GTEST_SKIP() << "no /dev/full";
    std::string big(70000, 'x'); // larger than the stream buffer
    EXPECT_EQ(VLIBCErrorLogSet("/dev/full", big.c_str()), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_WRITE_FAILED);
}
