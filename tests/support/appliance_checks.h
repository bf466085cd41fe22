// Expectations on what a full update left in the appliance (appliance.h),
// shared by the end-to-end tests of the update.
#pragma once

#include "appliance.h"
#include "vexo/cksum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace testsupport {

using Files = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

inline const std::string kCongratulations =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
// The road's lines at the start of a flash step without a boot-loader script.
inline const Lines kFlashStart = {
    "==== Start flash update ====", "This is X86 platform", "The VexoBoot partitions exist.",
    "VEXORedBootUpdCheckAndApply(N): Skip bootloader update, no uboot_do_upd.sh exists"};
inline const std::string kFlashFinish = "==== Finish flash update ====";
inline const std::string kMigrated =
    "successfully backup image for System Migration in path (/tmpRoot/.vexo/patch).";
inline const std::string kPostFinish = "==== Finish updater post-action ====";
// The progress lines of a flash step with one installation pass.
inline const Lines kFlashProgress = {"A:10", "P:0",  "P:10", "P:30", "P:40",
                                     "P:60", "P:70", "P:80", "P:100"};

inline std::string Failed(int code)
{
    return "Failed to accomplish the update! (errno = " + std::to_string(code) + ")";
}

inline Lines Concat(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline int Count(const Lines &lines, const std::string &what)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), what));
}

// Expected lines: literal text, or a regular expression after '~'.
inline void ExpectLines(const Lines &actual, const Lines &expected)
{
    ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
    for (size_t i = 0; i < actual.size(); ++i) {
        const std::string &e = expected[i];
        if (!e.empty() && e[0] == '~') {
            EXPECT_TRUE(std::regex_match(actual[i], std::regex(e.substr(1))))
                << actual[i] << "\n  !~ " << e.substr(1);
        } else {
            EXPECT_EQ(actual[i], e);
        }
    }
}

// Compares two sets of files by name, showing names and sizes rather than
// binary contents when they differ.
inline void ExpectFiles(const Files &actual, const Files &expected)
{
    auto names = [](const Files &f) {
        Lines n;
        for (const auto &[name, content] : f)
            n.push_back(name + " (" + std::to_string(content.size()) + " bytes)");
        return n;
    };
    ASSERT_EQ(names(actual), names(expected));
    for (const auto &[name, content] : expected)
        EXPECT_TRUE(actual.at(name) == content) << name << " differs";
}

inline Files DirFiles(Sandbox &box, const std::string &dir)
{
    Files files;
    for (const auto &name : box.ListDir(dir))
        files[name] = box.ReadFile(dir + "/" + name);
    return files;
}

// The boot files of a boot backup directory, without the record that marks
// it complete (checked to be there).
inline Files BackupDirFiles(Sandbox &box, const std::string &dir)
{
    Files files = DirFiles(box, dir);
    EXPECT_EQ(files.erase(".complete"), 1u) << dir << " is not complete";
    return files;
}

// Whether the boot partition's files verify against its own checksum list,
// as the system's verifier reads it (mounted read-only aside): 0 they do, 1
// they do not, 2 or 3 the partition cannot be looked at.
inline int BootPartVerifyResult(Sandbox &box)
{
    return box.RunFunction([] {
        const char dir[] = "/tmp/bootverify";
        if (mkdir(dir, 0755) != 0 && errno != EEXIST)
            return 2;
        if (mount("/dev/vexoboot2", dir, "ext2", MS_RDONLY, nullptr) != 0)
            return 3;
        int verified = VEXOCksumVerify(dir);
        umount(dir);
        return verified == 0 ? 0 : 1;
    });
}

// The boot partition's files verify against its own checksum list.
inline void ExpectBootPartVerifies(Sandbox &box)
{
    EXPECT_EQ(BootPartVerifyResult(box), 0)
        << "the boot partition does not verify against its own list (1), or "
           "cannot be looked at (2, 3)";
}

// Nothing is held after the run: neither mount point is in use and every
// take of the boot lock was followed by its release.
inline void ExpectReleased(Sandbox &box)
{
    auto mounts = box.Shell("cat /proc/mounts").out;
    EXPECT_THAT(mounts, ::testing::Not(::testing::HasSubstr(" /tmp/bootmnt ")));
    EXPECT_THAT(mounts, ::testing::Not(::testing::HasSubstr(" /tmpRoot ")));
    EXPECT_TRUE(std::regex_match(box.InstallFlagWrites(), std::regex("(10)*")))
        << box.InstallFlagWrites();
}

// The decompression shares (the lines between "C:0" and the "C:70" before
// "C:100") taken out of the progress lines; checked to be shares that never
// fall, from 0 to 70. Their number goes to *shares when given.
inline Lines WithoutShares(const Lines &progress, int *shares = nullptr)
{
    auto first = std::find(progress.begin(), progress.end(), "C:0");
    auto done = std::find(first, progress.end(), "C:100");
    if (first == progress.end() || done == progress.end() || done - first < 2 ||
        *(done - 1) != "C:70")
        return progress;
    int last = 0;
    for (auto it = first + 1; it != done - 1; ++it) {
        EXPECT_EQ(it->rfind("C:", 0), 0u) << *it;
        int v = std::stoi(it->substr(2));
        EXPECT_GE(v, last);
        EXPECT_LE(v, 70);
        last = v;
    }
    if (shares)
        *shares = static_cast<int>(done - first) - 2;
    Lines out(progress.begin(), first + 1);
    out.insert(out.end(), done - 1, progress.end());
    return out;
}

} // namespace testsupport
