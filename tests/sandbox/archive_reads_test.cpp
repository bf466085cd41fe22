// How often a successful full update reads the bytes of the patch's large
// items, counted with strace over the updater and every child it starts.
// The system archive "hda1.tgz" is read at most twice on either road:
// moved (little room on the volume), by the check of the patch before the
// first change and by the checksum tool for the moved archive's list line;
// decompressed, by that check and by xz. The packages, the index database
// and the hdpack image are read at most once each, for their checksums:
// they are staged by rename. Samples of a few bytes come on top of that,
// well below a tenth of an item at the sizes used here.
#include "appliance.h"
#include "sandbox_checks.h"
#include "strace_reads.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
const std::string kUpdDir = kApplianceUpdateDir;
const std::string kTrace = "/tmp/archive_reads.trace";
const std::string kStrace = "/usr/bin/strace";

// The counted items at the top of the update directory or the volume, by
// the names they have there (moved, staged, or on their way).
const std::map<std::string, std::vector<std::string>> kTopItems = {
    {"hda1.tgz", {"hda1.tgz", "VexoUpgrade.tar.gz"}},
    {"indexdb.txz", {"indexdb.txz", "VexoUpgradeIndexdb.txz"}},
    {"vexohdpack_img.txz", {"vexohdpack_img.txz", "VexoUpgradeVexohdpackImg.txz"}},
};

// The item a path read belongs to, or "" for anything else (the
// decompressed "VexoUpgrade.tar" among them): `sizes` holds the items.
std::string ItemOf(const std::string &path, const std::map<std::string, uint64_t> &sizes)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    const std::string dir = path.substr(0, slash);
    const std::string base = path.substr(slash + 1);
    if (dir == kUpdDir || dir == "/volume1") {
        for (const auto &[item, names] : kTopItems) {
            for (const auto &name : names) {
                if (base.find(name) != std::string::npos)
                    return item;
            }
        }
    }
    if (dir == kUpdDir + "/packages" || dir == "/volume1/VexoUpgradePackages") {
        for (const auto &[item, size] : sizes) {
            if (item.rfind("packages/", 0) == 0 && base.find(item.substr(9)) != std::string::npos)
                return item;
        }
    }
    return "";
}

std::string Fixed3(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

} // namespace

TEST(ArchiveReads, AFullUpdateReadsEachLargeItemAtMostAsOftenAsPromised)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        uint64_t volumeFree; // 0: the sandbox's room, enough to decompress
        bool moved;
    };
    const std::vector<Case> cases = {
        {"moved", 8 * kMiB, true},
        {"decompressed", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        // Large enough that a sample is lost in the count; the random content
        // leaves xz data as large as its input.
        a.BuildCase([](PatchOptions &p) {
            p.hda1Bytes = 384 << 10;
            p.indexdbBytes = 64 << 10;
            p.hdpackImgBytes = 64 << 10;
        });
        if (c.volumeFree)
            a.box.SetFreeBytes("/volume1", c.volumeFree);
        ASSERT_TRUE(a.box.Exists(kStrace))
            << kStrace << " is not in the sandbox (scripts/setup installs it)";

        std::map<std::string, uint64_t> sizes;
        for (const auto &[item, names] : kTopItems)
            sizes[item] = a.patch.files.at(item).size();
        for (const auto &name : a.box.ListDir(kUpdDir + "/packages"))
            sizes["packages/" + name] = a.box.Stat(kUpdDir + "/packages/" + name).st_size;
        ASSERT_EQ(sizes.size(), kTopItems.size() + 2);

        // Started as Appliance::Run starts the program, strace in front.
        // LeakSanitizer cannot work in a traced process: the traced run
        // leaves leaks to the untraced runs of the other tests.
        RunOptions o;
        o.cwd = "/";
        if (const char *asan = getenv("ASAN_OPTIONS"))
            o.env.push_back(std::string("ASAN_OPTIONS=") + asan +
                            ":verify_asan_link_order=0:detect_leaks=0");
        a.box.ClearSyslog();
        a.box.ClearSleeps();
        a.box.ClearInstallFlagWrites();
        auto r = a.box.Run(TracedReadsArgv(kTrace, {a.program}), o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(a.box.Sleeps().empty()) << "the updater ran without the sleep library";

        if (c.moved) {
            EXPECT_TRUE(a.box.TryReadFile("/volume1/VexoUpgrade.tar.gz") ==
                        a.patch.files.at("hda1.tgz"));
            EXPECT_FALSE(a.box.Exists("/volume1/VexoUpgrade.tar"));
        } else {
            EXPECT_TRUE(a.box.Exists("/volume1/VexoUpgrade.tar"));
            EXPECT_FALSE(a.box.Exists("/volume1/VexoUpgrade.tar.gz"));
        }

        auto reads = CountTracedReads(a.box.ReadFile(kTrace), [&](const std::string &path) {
            return ItemOf(path, sizes);
        });
        for (const auto &[item, size] : sizes) {
            const TracedReads &read = reads[item];
            const double whole = static_cast<double>(read.bytes) / static_cast<double>(size);
            ::testing::Test::RecordProperty(std::string(c.name) + ":" + item, Fixed3(whole));
            std::string readers;
            for (const auto &[reader, bytes] : read.byReader)
                readers += "\n    " + std::to_string(bytes) + " bytes by " + reader;
            std::cout << "[ whole reads ] " << c.name << ": " << item << " " << Fixed3(whole)
                      << " (" << read.bytes << " of " << size << " bytes)" << readers << std::endl;
            EXPECT_LT(whole, item == "hda1.tgz" ? 2.1 : 1.1)
                << item << " (" << size << " bytes) read " << read.bytes << " bytes:" << readers;
        }
        // The check of the patch reads the archive whole: a count that does
        // not see it sees nothing.
        EXPECT_GE(reads["hda1.tgz"].bytes, sizes["hda1.tgz"]) << "the trace shows no read of it";
    }
}
