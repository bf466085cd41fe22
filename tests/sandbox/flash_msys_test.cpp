// The MSys flash variant inside the appliance sandbox: "/dev/mtd0" to
// "/dev/mtd7" are regular files (what "/bin/dd" writes there is what the
// partition would hold), and the tests' driver library answers and records
// the flash driver's requests on "/dev/mtd0".
#include "device_standin.h"
#include "vxioctl.h"
#include "flash_suite.h"
#include "sandbox.h"
#include "testsupport.h"
#include "updater.h"
#include "updater_boot_patch.h"
#include "updater_flash.h"
#include "updater_flash_msys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using testsupport::IoctlCall;
using testsupport::Sandbox;
using testsupport::SandboxOptions;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Tests the MSys flash routines of the updater inside the sandbox: formatting and partitioning
// through requests on "/dev/mtd0", reading the layout back, filling the working table gPatchInfo,
// writing images or dumps with dd, and rolling back. Each test seeds the sandbox files, fills
// gPatchInfo through Rows() inside the sandbox, calls one routine and then checks three traces:
// the recorded driver requests, what each "/dev/mtd<k>" file holds, and the syslog lines. Devices
// start as "flash k" and dumps as "dump k", so the text on each partition shows which source dd
// wrote there. Rows() must run before the routine under test, because those routines read
// gPatchInfo, gPatchInfoCount and gEraseBlockSize.
constexpr const char *kUpd = testsupport::kFlashUpdateDir;
const char kProgress[] = "/tmp/update.progress";
// One erase block in bytes; the logs and dd commands checked below show 16384.
constexpr uint32_t B = MSYS_ERASE_BLOCK;

// Device path of partition k, from "/dev/mtd0" to "/dev/mtd7".
std::string Dev(int k)
{
    return "/dev/mtd" + std::to_string(k);
}

// Partition names in flash order; Dump() and the log lines use them, and row k pairs with name k.
const char *const kNames[MSYS_PARTITIONS] = {"RedBoot", "zImage", "rd.gz",  "vendor",
                                             "conf",    "hda1",   "extra", "FIS Directory"};
// Image file names in the update directory, by the same index as kNames; Image() builds paths from
// them.
const char *const kFiles[MSYS_PARTITIONS] = {"RedBoot.msys", "zImage", "rd.gz", "vender",
                                             "conf.img",     "hda1.img", "extra.img", "fis.img"};

// The layout the tests start from: 967 blocks in 8 partitions.
const uint32_t kSizes[MSYS_PARTITIONS] = {16, 200, 400, 16, 16, 300, 18, 1};

// Builds the on-flash records from kSizes: the partitions lie back to back from 0, and each
// datalen is half its size. The last partition is 1 block, so its datalen is B / 2 = 8192.
std::vector<MTD_PARTITION> Records()
{
    std::vector<testsupport::PartRecord> in;
    uint32_t start = 0;
    for (int k = 0; k < MSYS_PARTITIONS; ++k) {
        in.push_back({kNames[k], start, kSizes[k] * B, kSizes[k] * B / 2});
        start += kSizes[k] * B;
    }
    return testsupport::PartRecords(in);
}

// The working table of the 8 partitions, as the initialisation fills it:
// balances given, everything fits unless a test says otherwise.
void Rows(const std::vector<int32_t> &balance = {}, const std::vector<int> &write = {})
{
    // Zeroing first means no field of an earlier test's rows survives into this one.
    memset(gPatchInfo, 0, sizeof(gPatchInfo));
    auto records = Records();
    for (int k = 0; k < MSYS_PARTITIONS; ++k) {
        PATCHINFO &r = gPatchInfo[k];
        r.name = kNames[k];
        r.file = kFiles[k];
        r.start = records[k].start;
        r.size = records[k].size;
        r.datalen = records[k].datalen;
        // A balance of 1 on every row means each image fits with a block to spare, so by default
        // no repartition is needed.
        r.balance = balance.empty() ? 1 : balance[k];
        r.fneedupdate = write.empty() ? 0 : write[k];
    }
    gPatchInfoCount = MSYS_PARTITIONS;
    gEraseBlockSize = MSYS_ERASE_BLOCK;
}

// Reads the request's bytes as host-order 32-bit words; 4 bytes make one word, and any trailing
// bytes short of a word are dropped.
std::vector<uint32_t> Words(const std::string &bytes)
{
    std::vector<uint32_t> out(bytes.size() / 4);
    memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Fixture for the MSys tests; SetUp rebuilds the sandbox state, and some tests call it again
// between cases.
class MsysTest : public testsupport::FlashSuite<MsysTest> {
protected:
    // Every device and dump holds a short text naming its index, so a test can tell an untouched
    // partition ("flash k") from a restored one ("dump k") or a new image.
    void SetUp() override
    {
        REQUIRE_ROOT();
        testsupport::ClearIoctls(box());
        box().Remove(kUpd);
        box().Mkdir(std::string(kUpd) + "/b@ckup");
        for (int k = 0; k < MSYS_PARTITIONS; ++k) {
            box().Remove(Dev(k));  // also a link to a fixed-size device
            box().WriteFile(Dev(k), "flash " + std::to_string(k));
            box().WriteFile(Dump(k), "dump " + std::to_string(k));
        }
        box().Remove(kProgress);
        box().ClearSyslog();
    }

    // Backup dump of partition k, in the "b@ckup" directory that SetUp recreates.
    static std::string Dump(int k) { return std::string(kUpd) + "/b@ckup/mtd_" + kNames[k]; }
    static std::string Image(int k) { return std::string(kUpd) + "/" + kFiles[k]; }

    // Partition k becomes a block device of `blocks` erase blocks, zero
    // filled: like the real flash, it refuses writes past its end (a link
    // at "/dev/mtd<k>" to a device of its own, as the suite's sandbox takes
    // each device name once).
    void FixedSizeDevice(int k, uint32_t blocks)
    {
        // A counter gives each call a new device name, because the sandbox takes each device name
        // only once, even across cases of one test.
        static int made = 0;
        const std::string name = "mtdfixed" + std::to_string(++made);
        box().AddBlockDevice(name, uint64_t{blocks} * B, "");
        box().Remove(Dev(k));
        box().Symlink("/dev/" + name, Dev(k));
    }
    // What a device holds, read through the shell (it is no regular file).
    std::string DeviceBytes(int k)
    {
        // A failing cat is reported but still returns its output, which is empty then.
        auto r = box().Shell("cat " + Dev(k));
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // What each partition device holds, in order.
    std::vector<std::string> Flash()
    {
        // ReadFile works here only while every "/dev/mtd<k>" is still a regular file; tests that
        // use FixedSizeDevice read that partition with DeviceBytes instead.
        std::vector<std::string> out;
        for (int k = 0; k < MSYS_PARTITIONS; ++k)
            out.push_back(box().ReadFile(Dev(k)));
        return out;
    }
};

// ---- Formatting.

TEST_F(MsysTest, FormatRefusesABadTableWithoutTouchingTheFlash)
{
    // 16+200+400+16+16+300+18+1 = 967 blocks, the whole flash; tooBig asks for one block more.
    const uint32_t eight[8] = {16, 200, 400, 16, 16, 300, 18, 1};  // 967
    const uint32_t tooBig[8] = {16, 200, 400, 16, 16, 300, 18, 2};  // 968
    struct Case {
        const uint32_t *blocks;
        int count;
    } cases[] = {{eight, 7}, {eight, 9}, {nullptr, 8}, {tooBig, 8}};
    // Four bad calls: count 7, count 9, a null table, and 968 blocks. Each must fail before any
    // request reaches the driver.
    for (const auto &c : cases)
        Inside([&] { EXPECT_EQ(UPDTMSysFormat(c.blocks, c.count), -1); });
    EXPECT_THAT(testsupport::IoctlCalls(box()), IsEmpty());
    // One parameter-error line for each of the four cases.
    EXPECT_EQ(Log(), std::vector<std::string>(4, "UPDTMSysFormat(N): parameter error"));
}

TEST_F(MsysTest, FormatThenPartition)
{
    // Sizes differ from kSizes (210 and 390 instead of 200 and 400) but still add up to 967
    // blocks.
    const uint32_t blocks[8] = {16, 210, 390, 16, 16, 300, 18, 1};
    Inside([&] { EXPECT_EQ(UPDTMSysFormat(blocks, 8), 0); });
    auto calls = testsupport::IoctlCalls(box());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, "/dev/mtd0");
    EXPECT_EQ(calls[0].request, MSYS_IOC_FORMAT);
    // The format request carries 967, the sum of the eight block counts.
    EXPECT_EQ(calls[0].value, 967u);
    EXPECT_EQ(calls[1].request, MSYS_IOC_PARTITION);
    // The partition request carries the eight block counts as 32-bit words, in the order given.
    EXPECT_EQ(Words(calls[1].bytes), std::vector<uint32_t>(blocks, blocks + 8));
    EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(MsysTest, FormatFailures)
{
    const uint32_t blocks[8] = {16, 200, 400, 16, 16, 300, 18, 1};
    struct Case {
        std::vector<std::string> answers;
        bool device;
        size_t requests;
        const char *log;
    } cases[] = {
        {{}, false, 0, "UPDTMSysFormat(N): failed to open /dev/mtd0, errno = 2"},
        {{"40044d18 -1 5"}, true, 1, "UPDTMSysFormat(N): failed to format, errno = 5"},
        {{"40084d19 -1 22"}, true, 2, "UPDTMSysFormat(N): failed to partition, errno = 22"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        testsupport::ClearIoctls(box());
        testsupport::SetIoctlAnswers(box(), c.answers);
        // No device file makes the open fail with errno 2 and no request is sent. An empty device
        // file lets the open succeed, so the answer refuses the first or second request.
        if (!c.device)
            box().Remove(Dev(0));
        else
            box().WriteFile(Dev(0), "");
        Inside([&] { EXPECT_EQ(UPDTMSysFormat(blocks, 8), -1); });
        // The request count shows where the sequence stopped: 0 at open, 1 after a refused format,
        // 2 after a refused partition request.
        EXPECT_EQ(testsupport::IoctlCalls(box()).size(), c.requests);
        EXPECT_THAT(Log(), ElementsAre(c.log));
    }
}

// ---- Reading the layout.

TEST_F(MsysTest, PartitionInfoFromTheFlash)
{
    MSYS_PARTITION_INFO info[8];
    for (int k = 0; k < 8; ++k)
        info[k] = {kSizes[k] * B, static_cast<uint32_t>(100 + k)};
    // The answer hands back the info array as hex, so the driver's reply holds these eight
    // entries.
    testsupport::SetIoctlAnswers(box(), {"80084d1a 0 0 " + testsupport::Hex(info, sizeof(info))});
    Inside([] {
        Rows();
        // 21 characters: the 16-byte name field must keep 15 of them and a terminating zero.
        gPatchInfo[0].name = "A-name-longer-than-15";
        MTD_PARTITION parts[8];
        // Filling with 0xEE shows which bytes the call writes: name, start, size and datalen are
        // checked, and the reserved bytes must still be 0xEE.
        memset(parts, 0xEE, sizeof(parts));
        EXPECT_EQ(UPDTMSysGetPartitionInfo(parts), 8);
        // Names come from the gPatchInfo rows, not from the flash; row 0's name is cut to 15
        // characters.
        EXPECT_EQ(std::string(parts[0].name, 16), std::string("A-name-longer-t\0", 16));
        uint32_t start = 0;
        for (int k = 0; k < 8; ++k) {
            if (k > 0) {
                EXPECT_STREQ(parts[k].name, kNames[k]);
            }
            EXPECT_EQ(parts[k].start, start);
            EXPECT_EQ(parts[k].size, kSizes[k] * B);
            EXPECT_EQ(parts[k].datalen, static_cast<uint32_t>(100 + k));
            EXPECT_EQ(parts[k].reserved0, 0xEEEEEEEEu);  // not the family's bytes
            EXPECT_EQ(parts[k].reserved2[0], 0xEE);
            start += kSizes[k] * B;
        }
    });
    auto calls = testsupport::IoctlCalls(box());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, MSYS_IOC_GET_PARTITIONS);
    // 64 bytes are 8 entries of two 32-bit words; the call sends them zeroed.
    EXPECT_EQ(calls[0].bytes, std::string(64, '\0'));  // a zeroed array
}

TEST_F(MsysTest, PartitionInfoFailures)
{
    // The layout request is refused with errno 5.
    testsupport::SetIoctlAnswers(box(), {"80084d1a -1 5"});
    Inside([] {
        Rows();
        MTD_PARTITION parts[8];
        EXPECT_EQ(UPDTMSysGetPartitionInfo(parts), -1);
        // A null output array is a parameter error, and no request is sent for it.
        EXPECT_EQ(UPDTMSysGetPartitionInfo(nullptr), -1);
    });
    // Without "/dev/mtd0" the open fails with errno 2.
    box().Remove(Dev(0));
    Inside([] {
        MTD_PARTITION parts[8];
        EXPECT_EQ(UPDTMSysGetPartitionInfo(parts), -1);
    });
    EXPECT_THAT(Log(),
                ElementsAre("UPDTMSysGetPartitionInfo(N): fail to get partition information, "
                            "errno = 5",
                            "UPDTMSysGetPartitionInfo(N): parameter error",
                            "UPDTMSysGetPartitionInfo(N): fail to open /dev/mtd0, errno = 2"));
}

// ---- The working table.

TEST_F(MsysTest, InitPairsRowsWithRecordsByPosition)
{
    // 250 blocks and 1 byte round up to 251 blocks, for a 200-block partition: balance 200 - 251 =
    // -51, so the row is marked for writing.
    box().WriteFile(Image(1), std::string(250 * B + 1, 'k'));  // 251 blocks in 200
    box().WriteFile(Image(3), "");
    auto records = Records();
    Inside([&] {
        Rows();
        // Init sets the erase block size itself, so it must come back as 16384 from 0.
        gEraseBlockSize = 0;
        // Row 2 is named unlike its record: position counts, not the name.
        gPatchInfo[2].name = "kernel2";
        EXPECT_EQ(UPDTMSysInitPatchInfo(records.data(), 8), 0);
        EXPECT_EQ(gEraseBlockSize, 16384u);
        const PATCHINFO &r1 = gPatchInfo[1];
        EXPECT_EQ(r1.start, records[1].start);
        EXPECT_EQ(r1.datalen, 250 * B + 1);
        // 200 - 251 = -51: the image is 51 blocks larger than its partition.
        EXPECT_EQ(r1.balance, 200 - 251);
        EXPECT_EQ(r1.fneedupdate, 1);
        const PATCHINFO &r2 = gPatchInfo[2];
        EXPECT_EQ(r2.start, records[2].start);
        EXPECT_EQ(r2.datalen, 200 * B);
        EXPECT_EQ(r2.balance, 200);
        EXPECT_EQ(r2.fneedupdate, 0);
        EXPECT_EQ(gPatchInfo[3].datalen, 0);
        // Image 3 is empty: datalen 0, so all 16 blocks are spare, yet the row is still marked for
        // writing because the file exists.
        EXPECT_EQ(gPatchInfo[3].balance, 16);
        EXPECT_EQ(gPatchInfo[3].fneedupdate, 1);
    });
    auto log = Log();
    // One availability line, one PATCHINFO line for each of the 8 rows, and one "not included"
    // line for each of the 6 rows without an image (only images 1 and 3 exist).
    ASSERT_EQ(log.size(), 1u + 8u + 6u);
    EXPECT_EQ(log[0], "Available flash units = 967 blocks, eraseblock = 16384 bytes");
    // start 16 blocks = 0x40000 and datalen 250*16384+1 = 0x3E8001; the size field prints the
    // decimal 3276800 after "0x".
    EXPECT_THAT(log, Contains("PATCHINFO: partition[zImage] file[zImage] start = [0x00040000] "
                              "size[0x3276800] datalen=[0x003E8001] nblock[251] balance[-51] "
                              "fneedupdate[1]"));
    EXPECT_THAT(log, Contains("UPDTMSysInitPatchInfo(N): file [rd.gz] not included in the patch "
                              "package "));
    EXPECT_THAT(log, Contains("PATCHINFO: partition[kernel2] file[rd.gz] start = [0x00360000] "
                              "size[0x6553600] datalen=[0x00320000] nblock[200] balance[200] "
                              "fneedupdate[0]"));
}

TEST_F(MsysTest, InitCountsTheBlocksOfEveryRow)
{
    // Written or not, every row counts: the records' data (half of each
    // partition: 483 blocks and a half block for the last) plus images.
    auto records = Records();
    // 16+200+400+16+16+300+18+1 = 967 blocks when every row fills its
    // partition.
    for (int k = 0; k < 8; ++k)
        records[k].datalen = records[k].size;
    Inside([&] {
        Rows();
        EXPECT_EQ(UPDTMSysInitPatchInfo(records.data(), 8), 0);
    });
    // One more byte in a written row: 968 blocks.
    box().WriteFile(Image(7), std::string(B + 1, 'f'));
    // Image 7 is now B+1 bytes, so it takes 2 blocks instead of 1: the total becomes 968 blocks,
    // one more than the flash has.
    Inside([&] {
        Rows();
        EXPECT_EQ(UPDTMSysInitPatchInfo(records.data(), 8), -1);
    });
    EXPECT_EQ(Log().back(),
              "UPDTMSysInitPatchInfo(N): the binary size exceeds flash size limit(total = 968 "
              "blocks)");
}

TEST_F(MsysTest, OnlyEightRowsAndEightRecords)
{
    auto records = Records();
    Inside([&] {
        Rows();
        int repartitioned = 0;
        // Each call here is refused with a parameter error: null records, 0 or 7 records, a null
        // repartition flag, and a rollback with 7 records.
        EXPECT_EQ(UPDTMSysInitPatchInfo(nullptr, 8), -1);
        EXPECT_EQ(UPDTMSysInitPatchInfo(records.data(), 0), -1);
        EXPECT_EQ(UPDTMSysInitPatchInfo(records.data(), 7), -1);  // row 7 has no record
        EXPECT_EQ(UPDTMSysDoPatch(records.data(), 8, nullptr), -1);
        EXPECT_EQ(UPDTMSysRollBack(records.data(), 7, 0), -1);
        // Rows not filled for this flash (another erase block size): their
        // sizes would reach the driver in the wrong unit.
        gEraseBlockSize = 4096;
        // A negative balance would call for a repartition. With the erase block size not matching
        // MSYS it must be refused, and the flag must stay 0.
        gPatchInfo[1].balance = -1;
        EXPECT_EQ(UPDTMSysDoPatch(records.data(), 8, &repartitioned), -1);
        EXPECT_EQ(repartitioned, 0);
        gEraseBlockSize = MSYS_ERASE_BLOCK;
        // The table must hold exactly 8 rows; with 7 rows, init, patch and rollback are all
        // refused.
        gPatchInfoCount = 7;
        EXPECT_EQ(UPDTMSysInitPatchInfo(records.data(), 8), -1);
        EXPECT_EQ(UPDTMSysDoPatch(records.data(), 8, &repartitioned), -1);
        EXPECT_EQ(UPDTMSysRollBack(records.data(), 8, 1), -1);
    });
    auto log = Log();
    // One line for each of the nine refused calls, with no driver request and no write.
    EXPECT_EQ(log.size(), 9u);
    for (const auto &l : log)
        EXPECT_THAT(l, ::testing::EndsWith("(N): parameter error "));
    EXPECT_THAT(testsupport::IoctlCalls(box()), IsEmpty());
    EXPECT_EQ(box().ReadFile(Dev(1)), "flash 1");
}

// ---- Writing.

TEST_F(MsysTest, WritesOnlyMarkedRowsWhenEverythingFits)
{
    box().WriteFile(Image(1), "new kernel");
    box().WriteFile(Image(3), "new vendor");
    auto records = Records();
    Inside([&] {
        // Only rows 1 and 3 are marked; balances of 1 mean no repartition.
        Rows({}, {0, 1, 0, 1, 0, 0, 0, 0});
        int repartitioned = 0;
        EXPECT_EQ(UPDTMSysDoPatch(records.data(), 8, &repartitioned), 0);
        EXPECT_EQ(repartitioned, 0);
    });
    EXPECT_EQ(Flash(), (std::vector<std::string>{"flash 0", "new kernel", "flash 2", "new vendor",
                                                 "flash 4", "flash 5", "flash 6", "flash 7"}));
    EXPECT_THAT(testsupport::IoctlCalls(box()), IsEmpty());  // never formats
    // The progress file after a patch without repartition reads 80.
    EXPECT_EQ(box().ReadFile(kProgress), "P:80:      ");
    auto log = Log();
    // Six skip lines, then a dd command line and a finish line for each of the two written rows.
    EXPECT_EQ(log.size(), 10u);
    EXPECT_EQ(log[0], "UPDTMSysDoPatch: skip updating [RedBoot]");
    EXPECT_EQ(log[1], "szCmd=[/bin/dd if='/root/upd/zImage' of='/dev/mtd1' bs=16384]");
    EXPECT_EQ(log[2], "UPDTMSysDoPatch: Finish updating [zImage]");
    EXPECT_EQ(log[9], "UPDTMSysDoPatch: skip updating [FIS Directory]");
}

TEST_F(MsysTest, RepartitionedOnEntryWritesEveryRow)
{
    box().WriteFile(Image(2), "new rd");
    auto records = Records();
    Inside([&] {
        Rows();
        // A flag already set on entry means the flash was repartitioned, so every row is
        // rewritten: the image where one exists, else the row's dump.
        int repartitioned = 1;
        EXPECT_EQ(UPDTMSysDoPatch(records.data(), 8, &repartitioned), 0);
    });
    // Only rd.gz has an image; every other partition gets its dump back.
    EXPECT_EQ(Flash(), (std::vector<std::string>{"dump 0", "dump 1", "new rd", "dump 3", "dump 4",
                                                 "dump 5", "dump 6", "dump 7"}));
    EXPECT_THAT(testsupport::IoctlCalls(box()), IsEmpty());
    EXPECT_EQ(box().ReadFile(kProgress), "P:100:      ");
}

TEST_F(MsysTest, RepartitionsWhenAnImageOutgrewItsPartition)
{
    box().WriteFile(Image(1), "new kernel");
    auto records = Records();
    Inside([&] {
        // zImage lacks 10 blocks; hda1 has 50 to spare, rd.gz 20.
        Rows({0, -10, 20, 0, 0, 50, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0});
        int repartitioned = 0;
        EXPECT_EQ(UPDTMSysDoPatch(records.data(), 8, &repartitioned), 0);
        EXPECT_EQ(repartitioned, 1);
        // The 10 blocks come from hda1 (balance 50), not from rd.gz (20): zImage grows to 210,
        // hda1 shrinks to 290, and hda1 starts 10 blocks later.
        EXPECT_EQ(gPatchInfo[1].size, 210 * B);
        EXPECT_EQ(gPatchInfo[5].size, 290 * B);
        EXPECT_EQ(gPatchInfo[5].start, records[5].start + 10 * B);
    });
    auto calls = testsupport::IoctlCalls(box());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].request, MSYS_IOC_FORMAT);
    // Format then partition with the new sizes, which still total 967 blocks.
    EXPECT_EQ(Words(calls[1].bytes), (std::vector<uint32_t>{16, 210, 400, 16, 16, 290, 18, 1}));
    // Every row written: the image where there is one, else the dump.
    EXPECT_EQ(Flash(), (std::vector<std::string>{"dump 0", "new kernel", "dump 2", "dump 3",
                                                 "dump 4", "dump 5", "dump 6", "dump 7"}));
    auto log = Log();
    EXPECT_EQ(log[0], "UPDTMSysDoPatch(N): NEED RE-PARTITION!!");
}

// The partition request fails after the format request wiped the flash:
// the flag says so, and the rollback lays the old sizes out again and writes
// every dump back.
TEST_F(MsysTest, APartitionRequestRefusedAfterTheFormatIsRolledBack)
{
    box().WriteFile(Image(1), "new kernel");
    // Only the partition request is refused; the format before it succeeds, so the flag must
    // already be 1.
    testsupport::SetIoctlAnswers(box(), {"40084d19 -1 5"});
    auto records = Records();
    Inside([&] {
        Rows({0, -10, 20, 0, 0, 50, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0});
        int repartitioned = 0;
        EXPECT_EQ(UPDTMSysDoPatch(records.data(), 8, &repartitioned), -1);
        EXPECT_EQ(repartitioned, 1);
        // The driver takes the old sizes again.
        ASSERT_EQ(unlink(getenv(VXIOCTL_ANSWERS_ENV)), 0);
        EXPECT_EQ(UPDTMSysRollBack(records.data(), 8, repartitioned), 0);
    });
    auto calls = testsupport::IoctlCalls(box());
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].request, MSYS_IOC_FORMAT);
    EXPECT_EQ(calls[1].request, MSYS_IOC_PARTITION);
    EXPECT_EQ(Words(calls[1].bytes), (std::vector<uint32_t>{16, 210, 400, 16, 16, 290, 18, 1}));
    EXPECT_EQ(calls[2].request, MSYS_IOC_FORMAT);
    // The rollback formats the whole 967 blocks again and lays out kSizes, the records' sizes in
    // blocks.
    EXPECT_EQ(calls[2].value, 967u);
    EXPECT_EQ(calls[3].request, MSYS_IOC_PARTITION);
    EXPECT_EQ(Words(calls[3].bytes), std::vector<uint32_t>(std::begin(kSizes), std::end(kSizes)));
    EXPECT_EQ(Flash(), (std::vector<std::string>{"dump 0", "dump 1", "dump 2", "dump 3", "dump 4",
                                                 "dump 5", "dump 6", "dump 7"}));
    auto log = Log();
    // Three lines from the failed patch, then a command line and a finish line for each of the 8
    // dumps.
    ASSERT_EQ(log.size(), 3u + 16u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3),
              (std::vector<std::string>{"UPDTMSysDoPatch(N): NEED RE-PARTITION!!",
                                        "UPDTMSysFormat(N): failed to partition, errno = 5",
                                        "UPDTMSysDoPatch(N): fail to resize"}));
}

// Nothing is written past a partition's end, on stand-ins of the partition's
// size that refuse such writes like the flash.
TEST_F(MsysTest, NothingIsWrittenPastAPartitionsEnd)
{
    // 16 blocks, each of its own byte.
    std::string dump;
    // Each of the 16 blocks holds its own letter, so any truncation shows in the bytes that reach
    // the device.
    for (int b = 0; b < 16; ++b)
        dump += std::string(B, static_cast<char>('a' + b));
    // A device holds zeros until something is written, so these are the expected bytes when
    // nothing was written.
    const std::string zeros13(13 * B, '\0'), zeros16(16 * B, '\0');
    struct Case {
        const char *what;
        std::vector<int32_t> balance;
        std::vector<int> write;
        int repartitioned;     // on entry
        uint32_t rowSize;      // row 4's size on entry in bytes (0: its record's)
        int64_t rowData;       // row 4's data length
        uint32_t deviceBlocks; // the stand-in of partition 4
        std::string image;     // "conf.img"; empty: none
        int result;
        std::string onDevice;
        std::string log;       // a line of the run
    } cases[] = {
        // "conf" gives 3 of its 10 spare blocks to zImage: its whole dump
        // no longer fits, its data does.
        {"a donor's dump", {0, -3, 0, 0, 10, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0}, 0, 0, 6 * B, 13,
         "", 0, dump.substr(0, 13 * B),
         "szCmd=[/bin/dd if='/root/upd/b@ckup/mtd_conf' of='/dev/mtd4' bs=16384 count=13]"},
        {"a dump whose data does not fit", {}, {}, 1, 13 * B, 14 * B, 13, "", -1, zeros13,
         "UPDTMSysDoPatch(N): /root/upd/b@ckup/mtd_conf does not fit partition 4 (229376 bytes, "
         "13 blocks)"},
        {"an image larger than its partition", {}, {0, 0, 0, 0, 1, 0, 0, 0}, 0, 0, 0, 16,
         std::string(16 * B + 1, 'i'), -1, zeros16,
         "UPDTMSysDoPatch(N): /root/upd/conf.img does not fit partition 4 (262145 bytes, 16 "
         "blocks)"},
    };
    auto records = Records();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Resets devices and dumps, which also removes the previous case's link at "/dev/mtd4".
        SetUp();
        box().WriteFile(Image(1), "new kernel");
        box().WriteFile(Dump(4), dump);
        if (!c.image.empty())
            box().WriteFile(Image(4), c.image);
        // Partition 4 becomes a device of deviceBlocks blocks, so dd cannot write past 13 or 16
        // blocks.
        FixedSizeDevice(4, c.deviceBlocks);
        Inside([&] {
            Rows(c.balance, c.write);
            // A rowSize of 0 keeps the size from Rows(); in case 2, 13 blocks stand for a
            // partition already shrunk.
            if (c.rowSize)
                gPatchInfo[4].size = c.rowSize;
            // Row data length decides what must fit: 6 blocks fit in 13 (the dump is written with
            // count=13), 14 blocks do not.
            gPatchInfo[4].datalen = c.rowData;
            int repartitioned = c.repartitioned;
            EXPECT_EQ(UPDTMSysDoPatch(records.data(), 8, &repartitioned), c.result);
        });
        // Compared as whole strings because the device bytes may hold zeros.
        EXPECT_TRUE(DeviceBytes(4) == c.onDevice);
        EXPECT_THAT(Log(), Contains(c.log));
    }
}

TEST_F(MsysTest, RepartitionFailuresChangeNothingOnTheFlash)
{
    auto records = Records();
    struct Case {
        const char *what;
        bool group;
        std::vector<int32_t> balance;
        std::vector<std::string> answers;
        size_t requests;
        std::vector<std::string> log;
    } cases[] = {
        {"group update with an image missing", true, {0, -1, 5, 0, 0, 0, 0, 0}, {}, 0,
         {"UPDTMSysDoPatch(N): NEED RE-PARTITION!!",
          "UPDTMSysDoPatch(N): failed to update. [RedBoot.msys] does not exist"}},
        {"no blocks to spare", false, {0, -1, 0, 5, 0, 0, 0, 0}, {}, 0,
         {"UPDTMSysDoPatch(N): NEED RE-PARTITION!!",
          "ErrUPDTAdjustPartitionSize(N): negative balance", "UPDTMSysDoPatch(N): fail to resize"}},
        {"format refused", false, {0, -1, 5, 0, 0, 0, 0, 0}, {"40044d18 -1 5"}, 1,
         {"UPDTMSysDoPatch(N): NEED RE-PARTITION!!", "UPDTMSysFormat(N): failed to format, errno = 5",
          "UPDTMSysDoPatch(N): fail to resize"}},
    };
    // zImage has an image and is marked in every case, so an untouched "flash 1" shows that
    // nothing was written.
    box().WriteFile(Image(1), "new kernel");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ClearIoctls(box());
        testsupport::SetIoctlAnswers(box(), c.answers);
        Inside([&] {
            Rows(c.balance, {0, 1, 0, 0, 0, 0, 0, 0});
            // In group mode the missing RedBoot.msys image stops the update before any request is
            // sent.
            gGroupUpdate = c.group ? 1 : 0;
            int repartitioned = 0;
            EXPECT_EQ(UPDTMSysDoPatch(records.data(), 8, &repartitioned), -1);
            EXPECT_EQ(repartitioned, 0);
        });
        EXPECT_EQ(testsupport::IoctlCalls(box()).size(), c.requests);
        EXPECT_EQ(Log(), c.log);
        // In every case the repartition fails before writing, so partition 1 keeps its old
        // contents.
        EXPECT_EQ(box().ReadFile(Dev(1)), "flash 1");
    }
}

TEST_F(MsysTest, AFailedWriteStopsTheUpdate)
{
    box().WriteFile(Image(1), "new kernel");
    // Without dump 2, the rewrite of row 2 fails.
    box().Remove(Dump(2));
    auto records = Records();
    Inside([&] {
        Rows();
        // Set on entry so every row is written in order; the missing dump stops the run at row 2.
        int repartitioned = 1;
        EXPECT_EQ(UPDTMSysDoPatch(records.data(), 8, &repartitioned), -1);
    });
    // Rows 0 and 1 are already written; row 2 and the rows after it keep their old contents.
    EXPECT_EQ(Flash(), (std::vector<std::string>{"dump 0", "new kernel", "flash 2", "flash 3",
                                                 "flash 4", "flash 5", "flash 6", "flash 7"}));
    EXPECT_THAT(Log().back(), ::testing::StartsWith("updater_shell.cpp:N UPDTExecute("));
}

// ---- Rolling back.

TEST_F(MsysTest, RollBackWritesEveryDump)
{
    auto records = Records();
    Inside([&] {
        Rows();
        // Flag 0: no repartition happened, so only the dumps are written and no request is sent.
        EXPECT_EQ(UPDTMSysRollBack(records.data(), 8, 0), 0);
    });
    EXPECT_THAT(testsupport::IoctlCalls(box()), IsEmpty());
    EXPECT_EQ(Flash(), (std::vector<std::string>{"dump 0", "dump 1", "dump 2", "dump 3", "dump 4",
                                                 "dump 5", "dump 6", "dump 7"}));
    EXPECT_EQ(box().ReadFile(kProgress), "P:100:      ");
    auto log = Log();
    // A command line and a finish line for each of the 8 dumps.
    ASSERT_EQ(log.size(), 16u);
    EXPECT_EQ(log[0], "UPDTMSysRollBack(N): command=[/bin/dd if='/root/upd/b@ckup/mtd_RedBoot' "
                      "of='/dev/mtd0' bs=16384]");
    EXPECT_EQ(log[1], "UPDTMSysRollBack: Finish updating [RedBoot]");
}

TEST_F(MsysTest, RollBackAfterARepartitionRestoresTheOldSizesFirst)
{
    auto records = Records();
    // 100 bytes short of 18 blocks: the partition request still asks for 18 blocks, rounded up to
    // whole blocks.
    records[6].size = 18 * B - 100;  // taken up to whole blocks
    Inside([&] {
        Rows();
        EXPECT_EQ(UPDTMSysRollBack(records.data(), 8, 1), 0);
    });
    auto calls = testsupport::IoctlCalls(box());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].request, MSYS_IOC_FORMAT);
    // Old layout first: the block counts match kSizes even with row 6's record cut short.
    EXPECT_EQ(Words(calls[1].bytes),
              std::vector<uint32_t>(std::begin(kSizes), std::end(kSizes)));
    EXPECT_EQ(Flash()[7], "dump 7");

    // The old sizes cannot be restored: no dump is written into the new
    // layout.
    SetUp();
    // The partition request is refused, so the old layout is not back and no dump is written.
    testsupport::SetIoctlAnswers(box(), {"40084d19 -1 5"});
    Inside([&] {
        Rows();
        EXPECT_EQ(UPDTMSysRollBack(records.data(), 8, 1), -1);
    });
    // "flash 0" shows that not even the first dump was written after the failed resize.
    EXPECT_EQ(Flash()[0], "flash 0");
    EXPECT_EQ(Log().back(), "UPDTMSysRollBack(N): fail to resize");
}

TEST_F(MsysTest, RollBackGoesOnAfterADumpThatCannotBeWritten)
{
    // One dump is missing: the rollback still writes every other dump but reports failure with -1.
    box().Remove(Dump(2));
    auto records = Records();
    Inside([&] {
        Rows();
        EXPECT_EQ(UPDTMSysRollBack(records.data(), 8, 0), -1);
    });
    // Row 2 keeps its old contents; every other row has its dump, up to the last (the FIS
    // Directory).
    EXPECT_EQ(Flash(), (std::vector<std::string>{"dump 0", "dump 1", "flash 2", "dump 3", "dump 4",
                                                 "dump 5", "dump 6", "dump 7"}));
    EXPECT_THAT(Log(), Contains("UPDTMSysRollBack: Finish updating [FIS Directory]"));
}

} // namespace
