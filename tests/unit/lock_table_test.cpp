/*
 * Tests for a per-thread table of lock-file rows, each row holding a path, a bit, a FILE pointer,
 * a count and a state. VLIBCFileLockTableGet builds the calling thread's table on first use and
 * returns the same table after that. VLIBCFileLockTableCloseAll closes the open files; after fork
 * the child's copy is reset, and a thread's end closes its files. Several checks run in a fresh
 * std::thread so they see a table built from nothing. The fixture's TearDown empties the main
 * thread's table so later tests start from clean rows.
 */
#include "child_checks.h"
#include "core/internal/raii.h"
#include "testsupport.h"
#include "vlibc/error.h"
#include "vlibc/lock_table.h"
#include "vlibc/proc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

using testsupport::TempDir;

namespace {

class LockTable : public childchecks::ChildHygiene {
protected:
    // Closes whatever a test left in this thread's table.
    void TearDown() override
    {
        // Only the calling thread's table is reached; tables of threads started by a test end with
        // those threads.
        if (LOCK_TABLE *t = VLIBCFileLockTableGet()) {
            // Every row is cleared, including the end entry at index LOCK_TABLE_FILES.
            for (int i = 0; i < LOCK_TABLE_ROWS; ++i) {
                if (t[i].fp)
                    fclose(t[i].fp);
                t[i].fp = nullptr;
                t[i].count = 0;
                t[i].state = 0;
            }
        }
        ChildHygiene::TearDown();
    }
};

// F_GETFD fails on a descriptor that is not open, so this tells whether fd is still in use.
bool FdOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// The rows come in a fixed order with their paths and bits. The final row, with an empty path and
// bit 0, marks the end of the table.
TEST_F(LockTable, RowsInTheirFixedOrder)
{
    static const struct {
        const char *path;
        unsigned bit;
    } expected[LOCK_TABLE_ROWS] = {
        {"/run/dididez/lock/lock_vexoinfo", 0x800},
        {"/run/dididez/lock/lock_pw", 0x10},
        {"/run/dididez/lock/lock_gr", 0x20},
        {"/run/dididez/lock/lock_rc", 0x80},
        {"/run/dididez/lock/lock_host", 0x100},
        {"/run/dididez/lock/lock_smb", 0x40},
        {"/run/dididez/lock/lock_exports", 0x200},
        {"/run/dididez/lock/lock_nw", 0x400},
        {"/run/dididez/lock/lock_apple", 0x1000},
        {"/run/dididez/lock/lock_snmp", 0x2000},
        {"/run/dididez/lock/lock_win", 0x4000},
        {"/run/dididez/lock/lock_tapebkp", 0x8000},
        {"/run/dididez/lock/lock_connect", 0x10000},
        {"/run/dididez/lock/lock_usbidmap", 0x20000},
        {"/run/dididez/lock/lock_duseruid", 0x40000},
        {"/run/dididez/lock/lock_dusergid", 0x80000},
        {"/run/dididez/lock/lock_fstab", 0x100000},
        {"/run/dididez/lock/lock_hotswap", 0x200000},
        {"/run/dididez/lock/lock_space", 0x400000},
        {"/run/dididez/lock/lock_ttys1", 0x800000},
        {"/run/dididez/lock/lock_srvmgr", 0x1000000},
        {"/run/dididez/lock/lock_vexomount", 0x2000000},
        {"/run/dididez/lock/lock_lunbkptask", 0x4000000},
        {"/run/dididez/lock/lock_lunbkp_env", 0x8000000},
        {"/run/dididez/lock/lock_pkg", 0x10000000},
        {"/run/dididez/lock/lock_ftp_currlog", 0x20000000},
        {"/run/dididez/lock/lock_sshd_refernce", 0x40000000},
        {"/run/dididez/lock/lock_sftp_currlog", 0x80000000},
        {"", 0},
    };
    // A new thread builds its table on first use.
    std::thread([&] {
        LOCK_TABLE *t = VLIBCFileLockTableGet();
        ASSERT_NE(t, nullptr);
        for (int i = 0; i < LOCK_TABLE_ROWS; ++i) {
            SCOPED_TRACE(i);
            EXPECT_STREQ(t[i].path, expected[i].path);
            EXPECT_EQ(t[i].bit, expected[i].bit);
            EXPECT_EQ(t[i].fp, nullptr);
            EXPECT_EQ(t[i].count, 0);
            EXPECT_EQ(t[i].state, 0);
        }
    }).join();
}

// Calls from the same thread return the same pointer, while another thread gets a table of its
// own.
TEST_F(LockTable, OneTablePerThread)
{
    LOCK_TABLE *mine = VLIBCFileLockTableGet();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(VLIBCFileLockTableGet(), mine);
    LOCK_TABLE *theirs = nullptr;
    std::thread([&] { theirs = VLIBCFileLockTableGet(); }).join();
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
}

TEST_F(LockTable, CloseAll)
{
    TempDir dir;
    std::thread([&] {
        // No table yet: one is built, nothing to close.
        ASSERT_EQ(VLIBCFileLockTableCloseAll(), 0);
        LOCK_TABLE *t = VLIBCFileLockTableGet();
        ASSERT_NE(t, nullptr);

        for (int i = 0; i < LOCK_TABLE_ROWS; ++i) {
            // Count and state are set on every row, including the end entry, to show which fields
            // CloseAll resets and where its walk stops.
            t[i].count = 3;
            t[i].state = 5;
        }
        t[2].fp = fopen((dir / "a").c_str(), "we");
        t[27].fp = fopen((dir / "b").c_str(), "we");
        ASSERT_TRUE(t[2].fp && t[27].fp);
        // The descriptor numbers are saved first, because CloseAll sets fp to nullptr.
        int fdA = fileno(t[2].fp), fdB = fileno(t[27].fp);

        EXPECT_EQ(VLIBCFileLockTableCloseAll(), 0);
        EXPECT_FALSE(FdOpen(fdA));
        EXPECT_FALSE(FdOpen(fdB));
        for (int i = 0; i < LOCK_TABLE_FILES; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(t[i].fp, nullptr);
            EXPECT_EQ(t[i].count, 0);
            EXPECT_EQ(t[i].state, 5); // state is not touched
        }
        EXPECT_EQ(t[LOCK_TABLE_FILES].count, 3); // the walk stops at the end entry

        // A close that fails (unwritten data on a full device) makes the
        // result -1, and the walk still closes the rows after it.
        t[1].fp = fopen("/dev/full", "we");
        t[20].fp = fopen((dir / "c").c_str(), "we");
        ASSERT_TRUE(t[1].fp && t[20].fp);
        // The text stays in the stream's buffer, so fclose must flush it to /dev/full, which
        // fails.
        ASSERT_GE(fputs("unflushed", t[1].fp), 0);
        int fdC = fileno(t[20].fp);
        EXPECT_EQ(VLIBCFileLockTableCloseAll(), -1);
        EXPECT_EQ(t[1].fp, nullptr);
        EXPECT_EQ(t[20].fp, nullptr);
        EXPECT_FALSE(FdOpen(fdC));
    }).join();
}

// After fork the child's table is reset and its lock files closed, whatever
// the parent held; the parent's table is unchanged.
TEST_F(LockTable, ForkedChildStartsWithAResetTable)
{
    TempDir dir;
    LOCK_TABLE *t = VLIBCFileLockTableGet();
    ASSERT_NE(t, nullptr);
    t[3].fp = fopen((dir / "a").c_str(), "w"); // inheritable: only the handler closes it
    t[20].fp = fopen((dir / "b").c_str(), "w");
    ASSERT_TRUE(t[3].fp && t[20].fp);
    t[3].count = 2;
    t[3].state = 7;
    t[9].count = 1;
    t[9].state = 4;
    // The numbers are kept so the child can check that these descriptors are closed on its side.
    const int fdA = fileno(t[3].fp), fdB = fileno(t[20].fp);
    FILE *const fpA = t[3].fp;

    struct {
        const char *name;
        pid_t (*forker)();
    } forks[] = {
        {"plain fork", [] { return fork(); }},
        {"VLIBCProcFork", [] { return VLIBCProcFork(); }},
    };
    for (const auto &f : forks) {
        SCOPED_TRACE(f.name);
        // Buffered output is flushed first so it is not held in both processes.
        fflush(nullptr);
        pid_t pid = f.forker();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            LOCK_TABLE *c = VLIBCFileLockTableGet();
            // fork copies the forking thread's memory, so the child must find its table at the
            // parent's address; exit 10 marks a mismatch.
            if (c != t)
                _exit(10);
            for (int i = 0; i < LOCK_TABLE_FILES; ++i) {
                if (c[i].fp || c[i].count || c[i].state)
                    ++bad;
            }
            if (FdOpen(fdA) || FdOpen(fdB))
                bad += 100;
            // The exit status counts rows not reset, plus 100 if either file is still open, capped
            // at 99. Two unreset rows give 2, and any open file gives 99.
            _exit(bad > 99 ? 99 : bad);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The forks left the parent's rows and files as they were.
    EXPECT_EQ(t[3].fp, fpA);
    EXPECT_EQ(t[3].count, 2);
    EXPECT_EQ(t[3].state, 7);
    EXPECT_EQ(t[9].state, 4);
    EXPECT_TRUE(FdOpen(fdA));
    EXPECT_TRUE(FdOpen(fdB));
}

TEST_F(LockTable, ThreadExitClosesAndFrees)
{
    TempDir dir;
    int fd = -1;
    std::thread([&] {
        LOCK_TABLE *t = VLIBCFileLockTableGet();
        ASSERT_NE(t, nullptr);
        t[5].fp = fopen((dir / "a").c_str(), "we");
        ASSERT_NE(t[5].fp, nullptr);
        // The descriptor is read inside the thread and tested after join, once the thread has
        // ended.
        fd = fileno(t[5].fp);
        EXPECT_TRUE(FdOpen(fd));
    }).join();
    ASSERT_GE(fd, 0);
    // Closed by the thread's end; the leak checker reports a table not freed.
    EXPECT_FALSE(FdOpen(fd));
}

// A thread key that could not be created at start is reported by every
// later call; see the helper for the checks.
TEST_F(LockTable, KeyNotCreatedAtStart)
{
    // The key failure must happen at the library's start, which this test process has already
    // passed, so a separate helper program is run.
    const std::string helper = std::string(TEST_HELPERS_DIR) + "/lock_key_exhaust";
    EXPECT_EQ(VLIBCProcExecl(helper.c_str(), 0, nullptr), 0);
}

// The same start logs the missing key once, and each later request for a
// table logs that it cannot be attached.
TEST_F(LockTable, KeyNotCreatedAtStartIsLogged)
{
    REQUIRE_ROOT();
    testsupport::CheckInPrivateMounts([] {
        testsupport::LogCatcher tap;
        ASSERT_TRUE(tap.StartOnFreshDev());
        const std::string helper = std::string(TEST_HELPERS_DIR) + "/lock_key_exhaust";
        ASSERT_EQ(VLIBCProcExecl(helper.c_str(), 0, nullptr), 0);
        // Each expected message carries EAGAIN's text.
        const std::string why = strerror(EAGAIN);
        const std::string where = R"(file_lock_table_get\.cpp:[0-9]+ )";
        std::vector<testsupport::SyslogMessage> got = tap.TakeMessages();
        // Three messages: the key failure at start, then one for each of the two later table
        // requests.
        ASSERT_EQ(got.size(), 3u);
        EXPECT_TRUE(testsupport::MessageMatches(
            got[0], LOG_USER, LOG_ERR, where + R"(Failed to create key \()" + why + R"(\))"))
            << got[0];
        for (size_t i = 1; i < got.size(); ++i) {
            EXPECT_TRUE(testsupport::MessageMatches(
                got[i], LOG_USER, LOG_ERR,
                where + R"(Failed to set thread specific data \()" + why + R"(\))"))
                << got[i];
        }
    });
}

} // namespace
