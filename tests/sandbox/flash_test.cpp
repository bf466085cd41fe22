// The MTD flash update family inside the appliance sandbox. The MTD devices
// are regular files under the sandbox's /dev (the tests' driver library
// answers the geometry request on them), the checksum tool is the tests'
// stand-in, and the update directory is a directory of the test.
#include "device_standin.h"
#include "flash_suite.h"
#include "patch_builder.h"
#include "sandbox.h"
#include "testsupport.h"
#include "updater.h"
#include "updater_boot_patch.h"
#include "updater_flash.h"
#include "vexo/hardware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using testsupport::PartRecords;
using testsupport::PatchContent;
using testsupport::Sandbox;
using testsupport::SandboxOptions;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Update directory of the tests; the family takes relative image names such as "img" or "zImage"
// against it, which is why each test writes its images under this path and passes only the bare
// name.
constexpr const char *kUpd = testsupport::kFlashUpdateDir;
// Progress file the family writes as "P:<percent>:" followed by padding; tests read it back whole
// and SetUp removes it so its absence can be checked.
const char kProgress[] = "/tmp/update.progress";
// Erase block of these tests, 16384 bytes; it matches the "bs=16384" of the dump commands and the
// "eraseblock = 0x00004000" log line, and Show prints starts and sizes in units of it.
constexpr uint32_t kBlock = 0x4000;

// A row of the working table, as the tests write and compare them.
struct Row {
    // Partition name that rows are looked up by, case-insensitively.
    const char *name;
    // Image file name under the update directory.
    const char *file;
    // Byte offset of the partition on the flash.
    uint32_t start;
    // Bytes of data, 64-bit like the table's own field.
    int64_t datalen;
    // Size of the partition in bytes.
    uint32_t size;
    // balance is blocks to spare (negative when the data needs more blocks than the partition has,
    // e.g. 20 blocks for 22 needed gives -2), resize the blocks gained or given by rebalancing,
    // fneedupdate 1 when the partition must be written.
    int32_t balance, resize, fneedupdate;
};

// Loads rows into the global working table and sets its count; the vector must not be longer than
// gPatchInfo.
void SetRows(const std::vector<Row> &rows)
{
    // Zeroes the whole table first so rows left from an earlier case become null-named rows, which
    // Show prints as "-".
    memset(gPatchInfo, 0, sizeof(gPatchInfo));
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        // The ninth member is always set to 0 here.
        gPatchInfo[i] = {r.name, r.file, r.start, r.datalen, r.size,
                         r.balance, r.resize, r.fneedupdate, 0};
    }
    // Functions that take the table and a count get the count passed separately; this keeps the
    // global count in step for those that read it.
    gPatchInfoCount = static_cast<int>(rows.size());
}

// Renders a row as one line so a mismatch shows every field at once; start and size are divided by
// kBlock with integer division, so 7 * kBlock prints as "start=7b" and any partial block is
// dropped.
std::string Show(const PATCHINFO &r)
{
    std::ostringstream s;
    // The file name is not printed, so rows that differ only in file compare equal.
    s << (r.name ? r.name : "-") << " start=" << r.start / kBlock << "b size=" << r.size / kBlock
      << "b datalen=" << r.datalen << " balance=" << r.balance << " resize=" << r.resize
      << " write=" << r.fneedupdate;
    return s.str();
}

// Formats an expected Row through the same PATCHINFO path as the actual rows, so both sides of a
// comparison use one format.
std::string Show(const Row &r)
{
    PATCHINFO p = {r.name, r.file, r.start, r.datalen, r.size, r.balance, r.resize,
                   r.fneedupdate, 0};
    return Show(p);
}

// Fixture for the family: box() is the sandbox, Inside runs a lambda in it, and Log gives the
// syslog messages checked after each run.
class FlashTest : public testsupport::FlashSuite<FlashTest> {
protected:
    // The checksum tool is installed only for root, since SetUp skips every test otherwise.
    static void SetUpTestSuite()
    {
        FlashSuite::SetUpTestSuite();
        if (testsupport::IsRoot())
            testsupport::InstallCksumTool(box());
    }

    void SetUp() override
    {
        // Skips the test when not running as root; InitTest checks IsSkipped afterwards before
        // touching the sandbox.
        REQUIRE_ROOT();
        // Drops ioctl answers and recorded calls of earlier tests, so IoctlCalls sees only this
        // test's requests.
        testsupport::ClearIoctls(box());
        // Removes every /dev entry starting with "mtd", so a device exists only if the test writes
        // it; CopyFailures and BackupFailures rely on /dev/mtd1 and /dev/mtd5 being absent.
        for (const auto &name : box().ListDir("/dev"))
            if (name.rfind("mtd", 0) == 0)
                box().Remove("/dev/" + name);
        // A fresh, empty update directory for each test.
        box().Remove(kUpd);
        box().Mkdir(kUpd);
        // Tests check both the content and the absence of the progress file, so it must not
        // survive from an earlier test.
        box().Remove(kProgress);
        // The boot loader tests check this scratch path is gone afterwards, so a leftover would
        // make them pass wrongly.
        box().Remove(UPDT_FLASH_IMGBUFF);
        box().ClearSyslog();
    }

    // The geometry answer of the "FIS Directory" device.
    void EraseSize(uint32_t bytes)
    {
        // Only erasesize is set; every other geometry field is zero.
        struct mtd_info_user info;
        memset(&info, 0, sizeof(info));
        info.erasesize = bytes;
        // The two numbers before the hex are the request's return value and errno, here a success;
        // the Failures test answers "-1 25" and gets "errno = 25" logged.
        testsupport::SetIoctlAnswers(box(),
                                     {"80204d01 0 0 " + testsupport::Hex(&info, sizeof(info))});
    }
};

// ---- Names.

TEST(FlashNamesTest, ReservedPartitions)
{
    // Expected result of UPDTIsReservedPartition for each name.
    struct Case {
        const char *name;
        int expected;
    } cases[] = {
        {"vendor", 1},       {"VENDOR", 1},  {"RedBoot Config", 1}, {"redboot config", 1},
        {"FIS Directory", 1}, {"RedBoot", 0}, {"RedBoot.msys", 0},   {"vendor2", 0},
        {"", 0},             {nullptr, 0},
    };
    // Reserved names match whatever their case but only whole: "vendor2" and "RedBoot.msys" are
    // not reserved, "RedBoot" itself is not, and empty or null names give 0.
    for (const auto &c : cases)
        EXPECT_EQ(UPDTIsReservedPartition(c.name), c.expected) << (c.name ? c.name : "NULL");
}

// Device lookups ignore case and return the first match; null names are refused with "parameter
// error" instead of being looked up.
TEST_F(FlashTest, DeviceAndIndexLookups)
{
    Inside([] {
        // The table starts empty inside each run; the unknown name is logged as passed, giving the
        // first log line.
        EXPECT_EQ(SzUPDTGetDeviceByName("zImage"), nullptr);  // the table is empty
        gMtdDeviceTable[0] = {"zImage", "/dev/mtd1"};
        gMtdDeviceTable[1] = {"FIS Directory", "/dev/mtd7"};
        gMtdDeviceTable[2] = {"fis directory", "/dev/mtd9"};
        EXPECT_STREQ(SzUPDTGetDeviceByName("ZIMAGE"), "/dev/mtd1");
        // Rows 1 and 2 both match; the earlier one wins.
        EXPECT_STREQ(SzUPDTGetDeviceByName("fis DIRECTORY"), "/dev/mtd7");  // the first
        EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);

        // A name that fills its field has no NUL: the next field is not
        // part of it.
        auto parts = PartRecords({{"RedBoot", 0, 1, 0},
                            {"ABCDEFGHIJKLMNOP", 0x41414141, 1, 0},
                            {"redboot", 0, 1, 0}});
        // Index lookups ignore case too, and row 0 is found before the identical name in row 2.
        EXPECT_EQ(GetIdxByName("redBOOT", parts.data(), 3), 0);
        // The name that fills its 16-character field is still found without a terminator.
        EXPECT_EQ(GetIdxByName("abcdefghijklmnop", parts.data(), 3), 1);
        // A name with four more characters is not found, so the comparison stops at the field's
        // end instead of running into the next field.
        EXPECT_EQ(GetIdxByName("ABCDEFGHIJKLMNOPAAAA", parts.data(), 3), -1);
        // A count of 0 searches nothing and logs the name as unknown rather than as a parameter
        // error.
        EXPECT_EQ(GetIdxByName("RedBoot", parts.data(), 0), -1);
        EXPECT_EQ(GetIdxByName(nullptr, parts.data(), 3), -1);
        EXPECT_EQ(GetIdxByName("RedBoot", nullptr, 3), -1);
    });
    // Only the failing lookups log, in call order; the successful ones add nothing.
    EXPECT_THAT(Log(), ElementsAre("SzUPDTGetDeviceByName(N): unknown partition name [zImage]",
                                   "SzUPDTGetDeviceByName(N): parameter error",
                                   "GetIdxByName(N): unknown partition name [ABCDEFGHIJKLMNOPAAAA]",
                                   "GetIdxByName(N): unknown partition name [RedBoot]",
                                   "GetIdxByName(N): parameter error",
                                   "GetIdxByName(N): parameter error"));
}

// ---- Rebalancing.

TEST_F(FlashTest, RebalancingTakesBlocksFromTheRowWithMostToSpare)
{
    // Each case gives the input rows, the count passed, the expected result and the rows
    // afterwards, sizes in blocks of B.
    const uint32_t B = kBlock;
    struct Case {
        const char *what;
        std::vector<Row> in;
        int count;
        int result;
        std::vector<Row> out;
    } cases[] = {
        {"equal spares: the lower row gives first",
         {{"a", "a", 0, 0, 4 * B, -3, 0, 1},
          {"b", "b", 4 * B, 0, 4 * B, 2, 0, 0},
          {"c", "c", 8 * B, 0, 4 * B, 2, 0, 0}},
         3, 0,
         {{"a", "a", 0, 0, 7 * B, 0, 3, 1},
          {"b", "b", 7 * B, 0, 2 * B, 0, -2, 1},
          {"c", "c", 9 * B, 0, 3 * B, 1, -1, 1}}},
        {"the row with most to spare gives while it has most",
         {{"a", "a", 0, 0, 4 * B, -3, 0, 1},
          {"b", "b", 4 * B, 0, 4 * B, 1, 0, 0},
          {"c", "c", 8 * B, 0, 8 * B, 5, 0, 0}},
         3, 0,
         {{"a", "a", 0, 0, 7 * B, 0, 3, 1},
          {"b", "b", 7 * B, 0, 4 * B, 1, 0, 1},  // moved, same size
          {"c", "c", 11 * B, 0, 5 * B, 2, -3, 1}}},
        {"receiver and donor cancel out: the rows after are left alone",
         {{"a", "a", 0, 0, 2 * B, 1, 0, 0},
          {"b", "b", 2 * B, 0, 2 * B, -1, 0, 1},
          {"c", "c", 4 * B, 0, 2 * B, 0, 0, 0},
          {"d", "d", 6 * B, 0, 2 * B, 0, 0, 0}},
         4, 0,
         {{"a", "a", 0, 0, 1 * B, 0, -1, 1},
          {"b", "b", 1 * B, 0, 3 * B, 0, 1, 1},
          {"c", "c", 4 * B, 0, 2 * B, 0, 0, 0},
          {"d", "d", 6 * B, 0, 2 * B, 0, 0, 0}}},
        {"reserved rows keep start and size",
         {{"a", "a", 0, 0, 2 * B, -1, 0, 1},
          {"vendor", "vender", 2 * B, 0, 2 * B, 5, 0, 0},
          {"b", "b", 4 * B, 0, 4 * B, 2, 0, 0},
          {"FIS Directory", "fis", 8 * B, 0, 1 * B, 0, 0, 0}},
         4, 0,
         {{"a", "a", 0, 0, 3 * B, 0, 1, 1},
          {"vendor", "vender", 2 * B, 0, 2 * B, 5, 0, 0},
          {"b", "b", 5 * B, 0, 3 * B, 1, -1, 1},
          {"FIS Directory", "fis", 8 * B, 0, 1 * B, 0, 0, 0}}},
        {"no row past the count is touched",
         {{"a", "a", 0, 0, 2 * B, -1, 0, 1},
          {"b", "b", 2 * B, 0, 2 * B, 1, 0, 0},
          {"c", "c", 4 * B, 0, 2 * B, 0, 0, 0}},
         1, -1,  // b is past the count: nobody can give
         {{"a", "a", 0, 0, 2 * B, -1, 0, 1},
          {"b", "b", 2 * B, 0, 2 * B, 1, 0, 0},
          {"c", "c", 4 * B, 0, 2 * B, 0, 0, 0}}},
        {"only reserved rows and the boot loader have blocks to spare",
         {{"a", "a", 0, 0, 2 * B, -1, 0, 1},
          {"RedBoot Config", "cfg", 2 * B, 0, 2 * B, 3, 0, 0},
          {"REDBOOT.MSYS", "RedBoot.msys", 4 * B, 0, 4 * B, 3, 0, 0},
          {"b", "b", 8 * B, 0, 1 * B, 0, 0, 0}},
         4, -1,
         {{"a", "a", 0, 0, 2 * B, -1, 0, 1},
          {"RedBoot Config", "cfg", 2 * B, 0, 2 * B, 3, 0, 0},
          {"REDBOOT.MSYS", "RedBoot.msys", 4 * B, 0, 4 * B, 3, 0, 0},
          {"b", "b", 8 * B, 0, 1 * B, 0, 0, 0}}},
    };
    // Every case runs in its own Inside, so the global table starts fresh each time.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Inside([&] {
            // Balances are in blocks; the block size turns them into byte sizes and starts.
            gEraseBlockSize = kBlock;
            SetRows(c.in);
            // In the first case a lacks 3 and b, c spare 2 each; taken one at a time from the row
            // with most, lower on ties: b, then c, then b, so b gives 2 and c 1, a grows to 7
            // blocks, b moves to 7 and c to 9, and every moved row gets written.
            EXPECT_EQ(ErrUPDTAdjustPartitionSize(gPatchInfo, c.count), c.result);
            // Compared as strings so a failure shows the whole row; only the rows listed in out
            // are checked.
            for (size_t i = 0; i < c.out.size(); ++i)
                EXPECT_EQ(Show(gPatchInfo[i]), Show(c.out[i])) << "row " << i;
        });
        // A failing rebalance logs "negative balance" once; a successful one logs nothing.
        if (c.result < 0)
            EXPECT_THAT(Log(), ElementsAre("ErrUPDTAdjustPartitionSize(N): negative balance"));
        else
            EXPECT_THAT(Log(), IsEmpty());
    }
}

TEST_F(FlashTest, RebalancingTakesMoreBlocksThanAnyRowCanGiveInOneRun)
{
    // 1000 blocks lacking, spread over rows: the same result as moving them
    // one by one (each time from the row with the most, the lower on ties).
    Inside([] {
        gEraseBlockSize = kBlock;
        // Sizes and starts are 0 here; only balances and resizes are checked.
        SetRows({{"a", "a", 0, 0, 0, -1000, 0, 1},
                 {"b", "b", 0, 0, 0, 700, 0, 0},
                 {"c", "c", 0, 0, 0, 400, 0, 0},
                 {"d", "d", 0, 0, 0, 300, 0, 0}});
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(gPatchInfo, 4), 0);
        // One by one: b gives 300 (down to c's 400); b and c alternate down
        // to d's 300 (200 more); the last 500 go round b, c, d from b:
        // 167, 167, 166.
        EXPECT_EQ(gPatchInfo[0].balance, 0);
        EXPECT_EQ(gPatchInfo[1].balance, 300 - 167);
        EXPECT_EQ(gPatchInfo[2].balance, 300 - 167);
        EXPECT_EQ(gPatchInfo[3].balance, 300 - 166);
        // a's own resize is not checked: a reaches balance 0 and the three donors' resizes sum to
        // the 1000 blocks it lacked.
        EXPECT_EQ(gPatchInfo[1].resize + gPatchInfo[2].resize + gPatchInfo[3].resize, -1000);
    });
}

// ---- Copying and comparing.

TEST_F(FlashTest, CopyRefusesMissingArgumentsSilently)
{
    box().WriteFile("/dev/mtd1", "x");
    box().WriteFile(std::string(kUpd) + "/img", "y");
    Inside([] {
        // Arguments are image name, device, length and chunk size; a null name or device, or a
        // zero length or chunk, returns -1 before anything is opened or logged.
        EXPECT_EQ(UPDTCopyFile(nullptr, "/dev/mtd1", 1, 16), -1);
        EXPECT_EQ(UPDTCopyFile("img", nullptr, 1, 16), -1);
        EXPECT_EQ(UPDTCopyFile("img", "/dev/mtd1", 0, 16), -1);
        EXPECT_EQ(UPDTCopyFile("img", "/dev/mtd1", 1, 0), -1);
        EXPECT_EQ(UPDTVerifyFile(nullptr, "/dev/mtd1", 1, 16), -1);
        EXPECT_EQ(UPDTVerifyFile("img", "/dev/mtd1", 1, 0), -1);
    });
    EXPECT_THAT(Log(), IsEmpty());
    // The refused calls left the device untouched.
    EXPECT_EQ(box().ReadFile("/dev/mtd1"), "x");
}

TEST_F(FlashTest, CopyWritesIntoTheDeviceWithProgress)
{
    // 3017 bytes: three whole 1000-byte chunks and a last one of 17.
    const std::string image = PatchContent("zImage", 3 * 1000 + 17);
    const std::string flash(10000, '\xff');
    box().WriteFile(std::string(kUpd) + "/zImage", image);
    box().WriteFile("/dev/mtd1", flash);
    Inside([&] {
        // Copy and verify both add their bytes to gProcessedBytes, so the total is twice the image
        // size.
        gTotalBytes = 2 * image.size();
        EXPECT_EQ(UPDTCopyFile("zImage", "/dev/mtd1", static_cast<long>(image.size()), 1000), 0);
        EXPECT_EQ(gProcessedBytes, image.size());
        EXPECT_EQ(UPDTVerifyFile("zImage", "/dev/mtd1", static_cast<long>(image.size()), 1000),
                  0);
        EXPECT_EQ(gProcessedBytes, 2 * image.size());
    });
    // Never truncated: what follows the image stays.
    EXPECT_EQ(box().ReadFile("/dev/mtd1"), image + flash.substr(image.size()));
    // 60 + 6034 * 40 / 6034 = 100 after both passes; verify reports progress as well as copy.
    EXPECT_EQ(box().ReadFile(kProgress), "P:100:      ");
    EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(FlashTest, ProgressIsMeasuredAgainstTheTotal)
{
    box().WriteFile(std::string(kUpd) + "/img", std::string(1000, 'a'));
    box().WriteFile("/dev/mtd1", std::string(1000, 'b'));
    Inside([] {
        gTotalBytes = 4000;
        // 1000 bytes in chunks of 300: three full chunks and one of 100.
        EXPECT_EQ(UPDTCopyFile("img", "/dev/mtd1", 1000, 300), 0);
    });
    EXPECT_EQ(box().ReadFile(kProgress), "P:70:      ");  // 60 + 1000 * 40 / 4000

    // Without a total no progress is reported (and nothing divides by 0).
    box().Remove(kProgress);
    Inside([] { EXPECT_EQ(UPDTCopyFile("img", "/dev/mtd1", 1000, 300), 0); });
    EXPECT_FALSE(box().Exists(kProgress));
}

TEST_F(FlashTest, ShortSourceIsCopiedWholeAndOnlyLogged)
{
    // A 3-byte image where 10 bytes are asked for.
    box().WriteFile(std::string(kUpd) + "/img", "abc");
    box().WriteFile("/dev/mtd1", "0123456789");
    Inside([] {
        // A short source is not an error: the 3 bytes are written, 0 is returned and the shortfall
        // is logged with errno 0.
        EXPECT_EQ(UPDTCopyFile("img", "/dev/mtd1", 10, 2), 0);
        EXPECT_EQ(UPDTVerifyFile("img", "/dev/mtd1", 10, 2), 0);
        // Longer than expected: copied whole all the same.
        EXPECT_EQ(UPDTCopyFile("img", "/dev/mtd1", 2, 2), 0);
    });
    // Only the first 3 bytes changed; the device is never truncated.
    EXPECT_EQ(box().ReadFile("/dev/mtd1"), "abc3456789");
    EXPECT_THAT(
        Log(),
        ElementsAre(
            "updater_flash.cpp:N(UPDTCopyFile) read file [img] only 3 bytes, 10 bytes needed: "
            "(0) Success.",
            "updater_flash.cpp:N(UPDTVerifyFile) read file [img] only 3 bytes, 10 bytes needed: "
            "(0) Success.",
            "updater_flash.cpp:N(UPDTCopyFile) read file [img] only 3 bytes, 2 bytes needed: "
            "(0) Success."));
}

TEST_F(FlashTest, CopyFailures)
{
    box().WriteFile(std::string(kUpd) + "/img", "abcdef");
    // Writes to /dev/full fail with ENOSPC, giving the third log line.
    box().Symlink("/dev/full", "/dev/mtd2");
    Inside([] {
        EXPECT_EQ(UPDTCopyFile("missing", "/dev/mtd1", 6, 4), -1);
        // The device is opened without being created, so /dev/mtd1 must still be absent
        // afterwards.
        EXPECT_EQ(UPDTCopyFile("img", "/dev/mtd1", 6, 4), -1);  // no device: not created
        EXPECT_EQ(UPDTCopyFile("img", "/dev/mtd2", 6, 4), -1);
    });
    EXPECT_FALSE(box().Exists("/dev/mtd1"));
    EXPECT_THAT(Log(),
                ElementsAre("updater_flash.cpp:N(UPDTCopyFile) open [missing] error: (2) No such "
                            "file or directory.",
                            "updater_flash.cpp:N(UPDTCopyFile) open [/dev/mtd1] error: (2) No "
                            "such file or directory.",
                            "updater_flash.cpp:N(UPDTCopyFile) write file [/dev/mtd2] error: (28) "
                            "No space left on device."));
}

TEST_F(FlashTest, VerifyReportsTheChunkThatDiffers)
{
    // 1536 bytes: three 512-byte chunks.
    const std::string image = PatchContent("rd.gz", 3 * 512);
    std::string flash = image + std::string(4096, '\xff');
    box().WriteFile(std::string(kUpd) + "/rd.gz", image);
    box().WriteFile("/dev/mtd2", flash);
    // Byte 612 lies in the chunk starting at 512; the log reports the chunk's offset, not the
    // byte's.
    flash[512 + 100] ^= 1;  // in the second chunk
    box().WriteFile("/dev/mtd3", flash);
    // The device ends 488 bytes into the second chunk; the short read fails with errno 0 instead
    // of being compared.
    box().WriteFile("/dev/mtd4", image.substr(0, 1000));
    Inside([&] {
        // A larger device: only the image's length is compared.
        EXPECT_EQ(UPDTVerifyFile("rd.gz", "/dev/mtd2", 1536, 512), 0);
        EXPECT_EQ(UPDTVerifyFile("rd.gz", "/dev/mtd3", 1536, 512), -1);
        EXPECT_EQ(UPDTVerifyFile("rd.gz", "/dev/mtd4", 1536, 512), -1);  // shorter device
        EXPECT_EQ(UPDTVerifyFile("rd.gz", "/dev/mtd9", 1536, 512), -1);
    });
    EXPECT_THAT(Log(), ElementsAre("updater_flash.cpp:N(UPDTVerifyFile) compare file [rd.gz] vs "
                                   "[/dev/mtd3] error at offset 0x512",
                                   "updater_flash.cpp:N(UPDTVerifyFile) read file [/dev/mtd4] "
                                   "error: (0) Success.",
                                   "updater_flash.cpp:N(UPDTVerifyFile) open [/dev/mtd9] error: "
                                   "(2) No such file or directory."));
}

// ---- Checksums.

TEST_F(FlashTest, ChecksumWordsOfTheTool)
{
    // A name with a space, a quote and a command substitution; the test checks nothing in it runs,
    // as /tmp/pwned must not appear.
    const std::string odd = std::string(kUpd) + "/a b'c$(touch /tmp/pwned)";
    box().WriteFile(odd, "hello");
    box().WriteFile(std::string(kUpd) + "/plain", "hello");
    std::string expected;
    Inside([&] {
        // Each output receives one word of the tool's output.
        char crc[UPDT_CKSUM_WORD_SIZE], size[UPDT_CKSUM_WORD_SIZE];
        ASSERT_EQ(UPDTGetFileChecksum("plain", crc, size), 0);
        // "hello" is 5 bytes.
        EXPECT_STREQ(size, "5");
        char crc2[UPDT_CKSUM_WORD_SIZE], size2[UPDT_CKSUM_WORD_SIZE];
        ASSERT_EQ(UPDTGetFileChecksum(odd.c_str(), crc2, size2), 0);
        // Same content as "plain", so the same checksum: the odd name reached the tool as one
        // name.
        EXPECT_STREQ(crc2, crc);
        EXPECT_STREQ(size2, "5");
    });
    EXPECT_FALSE(box().Exists("/tmp/pwned"));
    EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(FlashTest, ChecksumFailures)
{
    // Saved so each case can put back the real tool after installing its script.
    const std::string tool = box().ReadFile("/usr/bin/cksum");
    struct Case {
        const char *what;
        // A null script keeps the current tool and asks for a file that does not exist.
        const char *script;  // nullptr: the stand-in on a missing file
        const char *log;
    } cases[] = {
        {"missing file", nullptr, "updater_flash.cpp:N Fail to get checksum, err="},
        {"one word", "echo 123\n", "updater_flash.cpp:N Fail to get file size, err="},
        {"a word too long", "echo 1234567890123456 5 x\n",
         "updater_flash.cpp:N Fail to get checksum, err="},
        {"failed tool", "echo 1 5 x\nexit 1\n", "Fail to get checksum of plain"},
        {"killed tool", "echo 1 5 x\nkill -9 $$\n", "Fail to get checksum of plain"},
    };
    box().WriteFile(std::string(kUpd) + "/plain", "hello");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.script)
            box().InstallTool("/usr/bin/cksum", c.script);
        Inside([&] {
            // Both outputs start as "keep" to show a failure leaves them unchanged.
            char crc[UPDT_CKSUM_WORD_SIZE] = "keep", size[UPDT_CKSUM_WORD_SIZE] = "keep";
            EXPECT_EQ(UPDTGetFileChecksum(c.script ? "plain" : "missing", crc, size), -1);
            EXPECT_STREQ(crc, "keep");
            EXPECT_STREQ(size, "keep");
        });
        auto log = Log();
        ASSERT_FALSE(log.empty());
        // Only the start of the last log line is compared, as the rest carries the error detail.
        EXPECT_EQ(log.back().substr(0, strlen(c.log)), c.log);
        box().WriteFile("/usr/bin/cksum", tool, 0755);
    }
}

// ---- Dumps.

TEST_F(FlashTest, BackupDumpsEveryPartition)
{
    // Updater directory with a quote and a command substitution, to check the shell commands quote
    // it.
    const std::string hostile = "/root/u'p$(touch /tmp/pwned)d";
    // A stale entry inside the backup directory must be gone afterwards: the directory is removed
    // and made again.
    box().Mkdir(hostile + "/b@ckup/stale");
    box().WriteFile("/dev/mtd0", "redboot");
    box().WriteFile("/dev/mtd1", PatchContent("k", 40000));
    box().WriteFile("/dev/mtd7", "fis");
    auto parts = PartRecords({{"RedBoot", 0, 1, 0}, {"zImage", 0, 1, 0}, {"FIS Directory", 0, 1, 0}});
    Inside([&] {
        // Dumps go to gUpdaterDir/b@ckup; BackupFailures sets nothing and its dump lands under the
        // update directory.
        snprintf(gUpdaterDir, sizeof(gUpdaterDir), "%s", hostile.c_str());
        // The device table's "redboot" is found case-insensitively; the dump is named after the
        // record's "RedBoot".
        gMtdDeviceTable[0] = {"redboot", "/dev/mtd0"};
        gMtdDeviceTable[1] = {"zImage", "/dev/mtd1"};
        gMtdDeviceTable[2] = {"FIS Directory", "/dev/mtd7"};
        EXPECT_EQ(UPDTBackupOldPartition(parts.data(), 3), 0);
    });
    EXPECT_EQ(box().ListDir(hostile + "/b@ckup"),
              (std::vector<std::string>{"mtd_FIS Directory", "mtd_RedBoot", "mtd_zImage"}));
    EXPECT_EQ(box().ReadFile(hostile + "/b@ckup/mtd_RedBoot"), "redboot");
    EXPECT_EQ(box().ReadFile(hostile + "/b@ckup/mtd_zImage"), PatchContent("k", 40000));
    EXPECT_EQ(box().ReadFile(hostile + "/b@ckup/mtd_FIS Directory"), "fis");
    // Dumping reports progress 40.
    EXPECT_EQ(box().ReadFile(kProgress), "P:40:      ");
    EXPECT_FALSE(box().Exists("/tmp/pwned"));
    // The path as the commands quote it: inside single quotes, each quote becomes '\'' and $( )
    // stays literal.
    const std::string q = "'/root/u'\\''p$(touch /tmp/pwned)d/b@ckup";
    // One command removes and remakes the backup directory, then one dd per partition in record
    // order, each with the erase block as block size.
    EXPECT_THAT(Log(),
                ElementsAre("szCmd=[/bin/rm -rf -- " + q + "'; /bin/mkdir -p -- " + q + "']",
                            "UPDTBackupOldPartition(N): command=[/bin/dd if='/dev/mtd0' of=" + q +
                                "/mtd_RedBoot' bs=16384]",
                            "UPDTBackupOldPartition(N): command=[/bin/dd if='/dev/mtd1' of=" + q +
                                "/mtd_zImage' bs=16384]",
                            "UPDTBackupOldPartition(N): command=[/bin/dd if='/dev/mtd7' of=" + q +
                                "/mtd_FIS Directory' bs=16384]"));
}

TEST_F(FlashTest, BackupFailures)
{
    box().WriteFile("/dev/mtd0", "redboot");
    auto parts = PartRecords({{"RedBoot", 0, 1, 0}, {"zImage", 0, 1, 0}});
    Inside([&] {
        // A null record list and a zero count are both refused, giving the two "parameter error"
        // lines.
        EXPECT_EQ(UPDTBackupOldPartition(nullptr, 2), -1);
        EXPECT_EQ(UPDTBackupOldPartition(parts.data(), 0), -1);
        gMtdDeviceTable[0] = {"RedBoot", "/dev/mtd0"};
        // zImage has no device: the dumps before it stay.
        EXPECT_EQ(UPDTBackupOldPartition(parts.data(), 2), -1);
    });
    EXPECT_EQ(box().ReadFile(std::string(kUpd) + "/b@ckup/mtd_RedBoot"), "redboot");
    auto log = Log();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0], "UPDTBackupOldPartition(N): parameter error ");
    EXPECT_EQ(log[1], "UPDTBackupOldPartition(N): parameter error ");
    EXPECT_EQ(log[4], "SzUPDTGetDeviceByName(N): unknown partition name [zImage]");
    EXPECT_EQ(log[5], "UPDTBackupOldPartition(N): fail to get device path");

    // A device that cannot be read.
    Inside([&] {
        // /dev/mtd5 does not exist here, so dd fails inside UPDTExecute.
        gMtdDeviceTable[0] = {"RedBoot", "/dev/mtd5"};
        EXPECT_EQ(UPDTBackupOldPartition(parts.data(), 1), -1);
    });
    log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_THAT(log[2], ::testing::StartsWith("updater_shell.cpp:N UPDTExecute("));
    // The directory is removed and remade before dumping, so the RedBoot dump of the earlier run
    // is gone too.
    EXPECT_FALSE(box().Exists(std::string(kUpd) + "/b@ckup/mtd_RedBoot"));
}

// ---- The partition table of an update.

// The flash of these tests: RedBoot at 0, FIS Directory last, 64 blocks.
std::vector<MTD_PARTITION> Flash()
{
    // Records are name, offset, size and data length; 4 + 20 + 30 + 1 + 8 + 1 = 64 blocks.
    const uint32_t B = kBlock;
    return PartRecords({{"RedBoot", 0, 4 * B, 3 * B},
                  {"zImage", 4 * B, 20 * B, 15 * B},
                  {"rd.gz", 24 * B, 30 * B, 20 * B + 1},
                  {"RedBoot Config", 54 * B, 1 * B, 100},
                  {"vendor", 55 * B, 8 * B, 0},
                  {"FIS Directory", 63 * B, 1 * B, 512}});
}

// Adds an empty /dev/mtd5 answering the geometry request with an erase block of kBlock.
class InitTest : public FlashTest {
protected:
    void SetUp() override
    {
        FlashTest::SetUp();
        // The base SetUp may have skipped the test; the sandbox is left untouched then.
        if (IsSkipped())
            return;
        box().WriteFile("/dev/mtd5", "");
        EraseSize(kBlock);
    }

    // Runs fn inside with the "FIS Directory" device in the table.
    void Init(const std::function<void()> &fn)
    {
        Inside([&] {
            // UPDTInitPatchInfo looks up this device to ask for the geometry; without it, it fails
            // as the Failures test shows.
            gMtdDeviceTable[0] = {"FIS Directory", "/dev/mtd5"};
            fn();
        });
    }
};

TEST_F(InitTest, RowsFromImagesAndFromTheFlash)
{
    const uint32_t B = kBlock;
    // 21 blocks and one byte: 22 blocks needed.
    box().WriteFile(std::string(kUpd) + "/zImage", std::string(21 * B + 1, 'k'));
    box().WriteFile(std::string(kUpd) + "/vender", "");
    auto parts = Flash();
    Init([&] {
        // Rows are looked up by name, case-insensitively ("RD.GZ"); resize and fneedupdate given
        // here are replaced.
        SetRows({{"zImage", "zImage", 0, 0, 0, 0, 7, 0},
                 {"RD.GZ", "rd.gz", 0, 0, 0, 0, 7, 1},
                 {"vendor", "vender", 0, 0, 0, 0, 0, 0}});
        EXPECT_EQ(UPDTInitPatchInfo(parts.data(), 6), 0);
        EXPECT_EQ(gEraseBlockSize, kBlock);
        // One byte past 21 blocks needs 22: 2 more than the partition has.
        EXPECT_EQ(Show(gPatchInfo[0]),
                  Show(Row{"zImage", "", 4 * B, 21 * B + 1, 20 * B, -2, 0, 1}));
        // No image: the flash's content stays (20 blocks and a byte: 21).
        EXPECT_EQ(Show(gPatchInfo[1]),
                  Show(Row{"RD.GZ", "", 24 * B, 20 * B + 1, 30 * B, 9, 0, 0}));
        // An empty image needs no block.
        EXPECT_EQ(Show(gPatchInfo[2]), Show(Row{"vendor", "", 55 * B, 0, 8 * B, 8, 0, 1}));
    });
    // The flash size comes from the records, 64 blocks or 0x100000 bytes, and the erase block from
    // the geometry answer.
    EXPECT_THAT(
        Log(),
        ElementsAre("flashsize = 0x00100000, eraseblock = 0x00004000",
                    "PATCHINFO: part[zImage] file[zImage] start = [0x00010000] size[0x327680] "
                    "datalen=[0x00054001] nblock[22] balance[-2] fneedupdate[1]",
                    "UPDTInitPatchInfo(N): file [rd.gz] not included in the patch package ",
                    "PATCHINFO: part[RD.GZ] file[rd.gz] start = [0x00060000] size[0x491520] "
                    "datalen=[0x00050001] nblock[0] balance[9] fneedupdate[0]",
                    "PATCHINFO: part[vendor] file[vender] start = [0x000DC000] size[0x131072] "
                    "datalen=[0x00000000] nblock[0] balance[8] fneedupdate[1]"));
    // What the family reads from the geometry request.
    auto calls = testsupport::IoctlCalls(box());
    // Exactly one geometry request, on the FIS Directory device.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/dev/mtd5");
}

TEST_F(InitTest, ImagesLargerThanTheFlashFail)
{
    const uint32_t B = kBlock;
    // 64 blocks of flash: 40 + 25 blocks of images.
    box().WriteFile(std::string(kUpd) + "/zImage", std::string(40 * B, 'k'));
    // 24 blocks and one byte need 25 blocks.
    box().WriteFile(std::string(kUpd) + "/rd.gz", std::string(24 * B + 1, 'r'));
    auto parts = Flash();
    Init([&] {
        SetRows({{"zImage", "zImage", 0, 0, 0, 0, 0, 0}, {"rd.gz", "rd.gz", 0, 0, 0, 0, 0, 0}});
        EXPECT_EQ(UPDTInitPatchInfo(parts.data(), 6), -1);
    });
    // The total counts only the rows' images, 40 + 25 = 65 blocks, against 64 of flash.
    EXPECT_EQ(Log().back(),
              "UPDTInitPatchInfo(N): the binary size exceeds flash size limit(total = 65)");

    // 64 blocks exactly fit.
    box().WriteFile(std::string(kUpd) + "/rd.gz", std::string(24 * B, 'r'));
    Init([&] {
        SetRows({{"zImage", "zImage", 0, 0, 0, 0, 0, 0}, {"rd.gz", "rd.gz", 0, 0, 0, 0, 0, 0}});
        // 40 + 24 = 64 blocks equals the flash and is accepted.
        EXPECT_EQ(UPDTInitPatchInfo(parts.data(), 6), 0);
    });
}

TEST_F(InitTest, Failures)
{
    auto parts = Flash();
    auto noFis = PartRecords({{"RedBoot", 0, 4 * kBlock, 0}, {"zImage", 4 * kBlock, kBlock, 0}});
    auto fisFirst = PartRecords({{"FIS Directory", 0, kBlock, 0}, {"RedBoot", 0, 4 * kBlock, 0}});
    Inside([&] {
        EXPECT_EQ(UPDTInitPatchInfo(nullptr, 6), -1);
        EXPECT_EQ(UPDTInitPatchInfo(parts.data(), 0), -1);
        // The device table is empty, so the FIS Directory lookup fails before any geometry is
        // read.
        EXPECT_EQ(UPDTInitPatchInfo(parts.data(), 6), -1);  // no device table
    });
    EXPECT_THAT(Log(),
                ElementsAre("UPDTInitPatchInfo(N): parameter error ",
                            "UPDTInitPatchInfo(N): parameter error ",
                            "SzUPDTGetDeviceByName(N): unknown partition name [FIS Directory]",
                            "UPDTInitPatchInfo(N): fail to get device info"));

    Init([&] {
        SetRows({{"kernel", "zImage", 0, 0, 0, 0, 0, 0}});
        // Without a FIS Directory record the flash size is 0.
        EXPECT_EQ(UPDTInitPatchInfo(noFis.data(), 2), -1);
        // A FIS Directory at offset 0 also gives a flash size of 0, so its place matters, not only
        // its presence.
        EXPECT_EQ(UPDTInitPatchInfo(fisFirst.data(), 2), -1);
        // Rows are matched by partition name, not file name, so "kernel" fails although the file
        // "zImage" is a partition's name.
        EXPECT_EQ(UPDTInitPatchInfo(parts.data(), 6), -1);  // no partition "kernel"
    });
    EXPECT_THAT(Log(), ElementsAre("UPDTInitPatchInfo(N): ulAddrMtd7 = 0, ulAddrMtd0 = 0, "
                                   "ulSizeMtd7 = 0",
                                   "UPDTInitPatchInfo(N): flashsize == 0",
                                   "UPDTInitPatchInfo(N): ulAddrMtd7 = 0, ulAddrMtd0 = 0, "
                                   "ulSizeMtd7 = 4000",
                                   "UPDTInitPatchInfo(N): flashsize == 0",
                                   "flashsize = 0x00100000, eraseblock = 0x00004000",
                                   "GetIdxByName(N): unknown partition name [kernel]",
                                   "UPDTInitPatchInfo(N): get idx of partition 0 [kernel] fail"));

    // No erase block size; no geometry at all.
    EraseSize(0);
    // A geometry answer with erase size 0 is refused.
    Init([&] { EXPECT_EQ(UPDTInitPatchInfo(parts.data(), 6), -1); });
    // The request itself fails with errno 25; init fails before any row is read.
    testsupport::SetIoctlAnswers(box(), {"80204d01 -1 25"});
    Init([&] { EXPECT_EQ(UPDTInitPatchInfo(parts.data(), 6), -1); });
    EXPECT_THAT(Log(), ElementsAre("UPDTInitPatchInfo(N): gEraseBlockSize == 0",
                                   "VEXOMTDGetDeviceInfo(N): fail to get mtd size, errno = 25",
                                   "UPDTInitPatchInfo(N): fail to get device info"));
}

// The boot loader image is written only when it differs from the flash as
// the flash holds it: filled with 0xFF to the partition's size.
TEST_F(InitTest, BootLoaderImageIsComparedWithTheFlash)
{
    const uint32_t B = kBlock;
    const std::string loader = PatchContent("RedBoot.msys", 3 * B - 100);
    // The loader padded with 0xFF to the partition's 4 blocks, as the flash holds it.
    const std::string onFlash = loader + std::string(4 * B - loader.size(), '\xff');
    box().WriteFile(std::string(kUpd) + "/RedBoot.msys", loader);
    box().WriteFile("/dev/mtd0", onFlash);
    // A link planted at the scratch path is never followed.
    box().WriteFile("/root/victim", "precious");
    // A symlink planted at the scratch path, to show the comparison never writes through it.
    box().Symlink("/root/victim", UPDT_FLASH_IMGBUFF);
    auto parts = Flash();
    Init([&] {
        SetRows({{"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0}});
        EXPECT_EQ(UPDTInitPatchInfo(parts.data(), 6), 0);
        // The padded image matches the flash, so the partition is skipped.
        EXPECT_EQ(gPatchInfo[0].fneedupdate, 0);
        // A skipped partition keeps the data length of the flash's record, 3 blocks, not the
        // image's.
        EXPECT_EQ(gPatchInfo[0].datalen, 3 * B);  // the flash's record
    });
    // The link target is unchanged and the scratch path removed afterwards.
    EXPECT_EQ(box().ReadFile("/root/victim"), "precious");
    EXPECT_FALSE(box().Exists(UPDT_FLASH_IMGBUFF));
    auto log = Log();
    EXPECT_THAT(log, Contains("updater_flash.cpp:N Skipping RedBoot.msys due to the checksum "
                              "matches the given MTD or one of white list checksums"));

    // One byte different on the flash: written.
    std::string changed = onFlash;
    // One byte flipped inside the loader's part of the flash.
    changed[5] ^= 1;
    box().WriteFile("/dev/mtd0", changed);
    Init([&] {
        SetRows({{"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0}});
        EXPECT_EQ(UPDTInitPatchInfo(parts.data(), 6), 0);
        EXPECT_EQ(gPatchInfo[0].fneedupdate, 1);
        // A written partition takes the image's own length.
        EXPECT_EQ(gPatchInfo[0].datalen, static_cast<int64_t>(loader.size()));
    });
    EXPECT_THAT(Log(), Not(Contains(::testing::HasSubstr("Skipping"))));
    EXPECT_FALSE(box().Exists(UPDT_FLASH_IMGBUFF));
}

TEST_F(InitTest, BootLoaderCopyOrChecksumFailures)
{
    const std::string loader = PatchContent("RedBoot.msys", 1000);
    box().WriteFile(std::string(kUpd) + "/RedBoot.msys", loader);
    box().WriteFile("/dev/mtd0", loader + std::string(4 * kBlock - 1000, '\xff'));
    auto parts = Flash();

    // The copy fails: the image is written.
    const std::string cp = box().ReadFile("/bin/cp");
    // cp is replaced by a script exiting with 4, so the image cannot be copied for padding.
    box().InstallTool("/bin/cp", "exit 4\n");
    Init([&] {
        SetRows({{"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0}});
        EXPECT_EQ(UPDTInitPatchInfo(parts.data(), 6), 0);
        // A failed copy does not fail init; the image is written as though it differed.
        EXPECT_EQ(gPatchInfo[0].fneedupdate, 1);
    });
    // The real cp is restored before the next run.
    box().WriteFile("/bin/cp", cp, 0755);
    EXPECT_THAT(Log(), Contains("updater_flash.cpp:N fail to copy Image (RedBoot.msys) to a temp "
                                "file. WEXITSTATUS()=4"));
    EXPECT_FALSE(box().Exists(UPDT_FLASH_IMGBUFF));

    // The flash cannot be read: whether it matches is unknown, and nothing
    // goes on.
    box().Remove("/dev/mtd0");
    Init([&] {
        SetRows({{"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0}});
        EXPECT_EQ(UPDTInitPatchInfo(parts.data(), 6), -1);
    });
    EXPECT_THAT(Log(), Contains("UPDTInitPatchInfo(N): fail to compare RedBoot.msys with the "
                                "flash"));
    // The scratch path is removed on this failure too.
    EXPECT_FALSE(box().Exists(UPDT_FLASH_IMGBUFF));
}

} // namespace
