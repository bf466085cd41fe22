/*
 * Checks the per-thread error record (code, source file name, line) that VLIBCErrorSet writes and
 * the three getters read, together with VLIBCErrorLogSet, which appends one line of text to a file
 * and records its own failures in that record. The tests pin down four things: a new thread starts
 * with a zeroed record, a successful call leaves the last failure in place, the numeric codes are
 * fixed, and each kind of log failure leaves a known code.
 */
#include "testsupport.h"
#include "vlibc/error.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

using testsupport::ReadFile;
using testsupport::TempDir;

TEST(ErrorRecord, NewThreadStartsZeroedWhateverOthersRecorded)
{
    // The main thread records a failure before the thread starts, so zeroed values read inside the
    // thread show that a new thread does not see this record.
    VLIBCErrorSet(ERR_OPEN_FAILED, "main.cpp", 42);
    // The start values differ from the expected zeros, so a getter that did not run or returned
    // something else fails the checks.
    int code = -1, line = -1;
    const char *file = "x";
    std::thread t([&] {
        code = VLIBCErrorCodeGet();
        file = VLIBCErrorFileGet();
        line = VLIBCErrorLineGet();
        // The thread then records its own failure; the checks after the join show that it stayed
        // in that thread.
        VLIBCErrorSet(ERR_NOT_FOUND, "other.cpp", 7);
    });
    // Join before reading code, file and line, which the lambda wrote through references.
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
    // A null path is a bad parameter; the recorded file name is the library source file that set
    // the record, not this test.
    ASSERT_EQ(VLIBCErrorLogSet(nullptr, "x"), -1);
    // Keep the failure's line to show below that the successful call did not rewrite it.
    int line = VLIBCErrorLineGet();
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorFileGet(), "error_log_set.cpp");
    // A success does not reset the record to ERR_NONE, so only the return value tells a caller
    // that the call worked.
    ASSERT_EQ(VLIBCErrorLogSet((dir / "log").c_str(), "fine"), 0);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCErrorLineGet(), line);
}

// The codes are printed in log lines and read by people and tools: their
// values are fixed.
TEST(ErrorRecord, CodeTable)
{
    struct Case {
        const char *name;
        int code, value;
    } cases[] = {
        {"ERR_NONE", ERR_NONE, 0x0000},
        {"ERR_VALUE_TOO_LONG", ERR_VALUE_TOO_LONG, 0x0100},
        {"ERR_OUT_OF_MEMORY", ERR_OUT_OF_MEMORY, 0x0200},
        {"ERR_FILE_NOT_FOUND", ERR_FILE_NOT_FOUND, 0x0700},
        {"ERR_FILE_EXISTS", ERR_FILE_EXISTS, 0x0800},
        {"ERR_OPEN_FAILED", ERR_OPEN_FAILED, 0x0900},
        {"ERR_READ_FAILED", ERR_READ_FAILED, 0x0A00},
        {"ERR_WRITE_FAILED", ERR_WRITE_FAILED, 0x0B00},
        {"ERR_BAD_PARAMETER", ERR_BAD_PARAMETER, 0x0D00},
        {"ERR_NOT_FOUND", ERR_NOT_FOUND, 0x2000},
        {"ERR_SEEK_FAILED", ERR_SEEK_FAILED, 0x2600},
        {"ERR_STAT_FAILED", ERR_STAT_FAILED, 0x2700},
        {"ERR_RENAME_FAILED", ERR_RENAME_FAILED, 0x2800},
        {"ERR_EXEC_FAILED", ERR_EXEC_FAILED, 0x2A00},
        {"ERR_BAD_NAME", ERR_BAD_NAME, 0x3100},
        {"ERR_OUT_OF_RANGE", ERR_OUT_OF_RANGE, 0x3200},
        {"ERR_CHECKSUM_MISMATCH", ERR_CHECKSUM_MISMATCH, 0x3800},
        {"ERR_MKDIR_FAILED", ERR_MKDIR_FAILED, 0x3C00},
        {"ERR_BAD_FORMAT", ERR_BAD_FORMAT, 0x4000},
        {"ERR_CONVERSION_FAILED", ERR_CONVERSION_FAILED, 0x8000},
        {"ERR_SYSTEM", ERR_SYSTEM, 0x8100},
        {"ERR_VOLUME_INFO", ERR_VOLUME_INFO, 0x8300},
        {"ERR_FORK_FAILED", ERR_FORK_FAILED, 0x9700},
        {"ERR_NOT_DIRECTORY", ERR_NOT_DIRECTORY, 0xA100},
        {"ERR_BUFFER_TOO_SMALL", ERR_BUFFER_TOO_SMALL, 0xBF00},
        {"ERR_WAIT_FAILED", ERR_WAIT_FAILED, 0xE300},
        {"ERR_VOLUME_TABLE", ERR_VOLUME_TABLE, 0xF100},
    };
    // On a mismatch the case name is printed with the two values.
    for (const auto &c : cases)
        EXPECT_EQ(c.code, c.value) << c.name;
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
    // Each case gets its own directory, so the log file is absent before the first call and the
    // call creates it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir / "new.log";
        for (const char *t : c.texts)
            ASSERT_EQ(VLIBCErrorLogSet(path.c_str(), t), 0);
        // Each text is written byte for byte with one newline added: "a\n" becomes "a\n\n", and
        // "%d" is not read as a format.
        EXPECT_EQ(ReadFile(path), c.expected);
    }
}

TEST(ErrorLogSet, Failures)
{
    TempDir dir;
    // A null text fails as a bad parameter even though the path is usable.
    EXPECT_EQ(VLIBCErrorLogSet((dir / "log").c_str(), nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);

    // Missing parent directories are not created, so the open fails.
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
    // Systems without /dev/full skip the test instead of failing it.
    if (stat("/dev/full", &st) != 0)
        GTEST_SKIP() << "no /dev/full";
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"a line larger than the stream buffer fails at its write", std::string(70000, 'x')},
        {"a short line fails at the flush", "x"},
        {"an empty line fails at the flush", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the record so the code checked below can only come from this call.
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        EXPECT_EQ(VLIBCErrorLogSet("/dev/full", c.text.c_str()), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_WRITE_FAILED);
        // Whether the failure shows at the write or at the flush, the same code and the same
        // source file are recorded.
        EXPECT_STREQ(VLIBCErrorFileGet(), "error_log_set.cpp");
    }
}
