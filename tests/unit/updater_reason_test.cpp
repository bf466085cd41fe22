// The upgrade-reason reset of the failure end: on installed build 7135 the
// reason "qrx-upgrade" leaves the package services' "custom" lists, written
// into their runtime files only. Runs in a private appliance (root).
#include "service_world.h"
#include "testsupport.h"
#include "updater_reason.h"
#include "vexo/service.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

using svctest::Err;
using svctest::Lines;
using svctest::LogCatcher;
using svctest::Plain;
using svctest::PlainFile;
using svctest::World;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr const char kFile[] = "updater_reason.cpp";

// Every file under the appliance's service directories with its content.
std::map<std::string, std::string> Snapshot(const World &w)
{
    std::map<std::string, std::string> files;
    for (const std::string &dir : {w.MainDir(), w.OverrideDir(), w.RuntimeDir()}) {
        for (const std::string &name : svctest::DirNames(dir))
            files[dir + "/" + name] = ReadFile(dir + "/" + name);
    }
    return files;
}

Lines CustomOf(const char *service)
{
    STR_LIST *list = VLIBCListAlloc(512);
    Lines out;
    if (VEXOServicecfgConfigInfoGet(service, SERVICECFG_INFO_CUSTOM, &list) == 0)
        out = testsupport::ListItems(list);
    else
        out.emplace_back("(failed)");
    VLIBCListFree(list);
    return out;
}

// The services of the tests: package services with the reason and more,
// with the reason alone, with it in the runtime file; others that keep
// theirs.
void MakeServices(const World &w)
{
    const std::string pkg = ",\"is_package\":\"yes\"";
    WriteFile(w.Main("pkgmore"), svctest::Definition(pkg + ",\"custom\":[\"qrx-upgrade\",\"x\"]"));
    WriteFile(w.Main("pkgonly"), svctest::Definition(pkg + ",\"custom\":[\"qrx-upgrade\"]"));
    WriteFile(w.Main("pkgrt"), svctest::Definition(pkg + ",\"custom\":[\"d\"]"));
    WriteFile(w.Runtime("pkgrt"), R"({"z":1,"custom":["y","qrx-upgrade"]})");
    WriteFile(w.Main("pkgnone"), svctest::Definition(pkg + ",\"custom\":[\"x\"]"));
    WriteFile(w.Main("plain"), svctest::Definition(",\"custom\":[\"qrx-upgrade\",\"x\"]"));
    WriteFile(w.Main("pkgcase"),
              svctest::Definition(",\"is_package\":\"Yes\",\"custom\":[\"qrx-upgrade\"]"));
    // In the override, the package mark counts too.
    WriteFile(w.Main("pkgovr"), svctest::Definition(",\"custom\":[\"qrx-upgrade\",\"o\"]"));
    WriteFile(w.Override("pkgovr"), R"({"is_package":"yes"})");
}

} // namespace

TEST(UpgradeReasonReset, Build7135)
{
    REQUIRE_ROOT();
    World w;
    MakeServices(w);
    WriteFile(w.Version(), "majorversion=\"6\"\nbuildnumber=\"7135\"\n");
    auto before = Snapshot(w);
    w.Run([&](LogCatcher &log) {
        const int fds = svctest::CountFds();
        UPDTResetUpgradeReason();
        EXPECT_EQ(svctest::CountFds(), fds);
        EXPECT_EQ(log.Take(), Lines{Err(kFile, "Start reset reason for v.7135 ")});

        EXPECT_EQ(CustomOf("pkgmore"), Lines{"x"});
        // The runtime file lost "custom": the definition's list shows again.
        EXPECT_EQ(CustomOf("pkgonly"), Lines{"qrx-upgrade"});
        EXPECT_EQ(CustomOf("pkgrt"), Lines{"y"});
        EXPECT_EQ(CustomOf("pkgovr"), Lines{"o"});
        EXPECT_EQ(CustomOf("plain"), (Lines{"qrx-upgrade", "x"}));
        log.Take();
    });
    auto after = Snapshot(w);
    EXPECT_EQ(PlainFile(w.Runtime("pkgmore")), Plain(R"({"custom":["x"]})"));
    EXPECT_EQ(ReadFile(w.Runtime("pkgonly")), "{\n}");
    EXPECT_EQ(PlainFile(w.Runtime("pkgrt")), Plain(R"({"z":1,"custom":["y"]})"));
    EXPECT_EQ(PlainFile(w.Runtime("pkgovr")), Plain(R"({"custom":["o"]})"));
    // Only these four runtime files changed or appeared.
    for (const char *s : {"pkgmore", "pkgonly", "pkgrt", "pkgovr"}) {
        before.erase(w.Runtime(s));
        after.erase(w.Runtime(s));
    }
    EXPECT_EQ(after, before);
}

TEST(UpgradeReasonReset, OtherBuildsTouchNothing)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::optional<std::string> version; // nullopt: no file
        Lines lines;
    } cases[] = {
        {"build 7136", "buildnumber=7136\n", {Err(kFile, "No need to reset reason for v.7136 ")}},
        {"no build number", "majorversion=6\n", {Err(kFile, "No need to reset reason for v. ")}},
        {"empty build number", "buildnumber=\n", {Err(kFile, "No need to reset reason for v. ")}},
        {"leading zero", "buildnumber=07135\n",
         {Err(kFile, "No need to reset reason for v.07135 ")}},
        {"longer", "buildnumber=71350\n", {Err(kFile, "No need to reset reason for v.71350 ")}},
        {"value too long", "buildnumber=7135713571357135\n", {}},
        {"no version file", std::nullopt, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        MakeServices(w);
        if (c.version)
            WriteFile(w.Version(), *c.version);
        const auto before = Snapshot(w);
        w.Run([&](LogCatcher &log) {
            UPDTResetUpgradeReason();
            Lines lines = log.Take();
            if (!c.lines.empty()) {
                EXPECT_EQ(lines, c.lines);
            } else {
                // The read failed: "[0x%04X %s:%d]" from the error record.
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_TRUE(std::regex_match(
                    lines[0], std::regex(std::to_string(LOG_ERR) + " " + kFile +
                                         " Failed to get build number \\[0x(0900|0100) "
                                         "file_get_key_value\\.cpp:[0-9]+\\]")))
                    << lines[0];
            }
        });
        EXPECT_EQ(Snapshot(w), before);
    }
}

TEST(UpgradeReasonReset, FailuresAreLoggedAndSkipped)
{
    REQUIRE_ROOT();
    World w;
    MakeServices(w);
    WriteFile(w.Version(), "buildnumber=7135\n");
    // "pkgbusy": its runtime file cannot be replaced.
    WriteFile(w.Main("pkgbusy"),
              svctest::Definition(",\"is_package\":\"yes\",\"custom\":[\"qrx-upgrade\",\"b\"]"));
    mkdir(w.Runtime("pkgbusy").c_str(), 0755);
    WriteFile(w.Runtime("pkgbusy") + "/inside", "x");
    // "pkgflat": its "custom" cannot be read.
    WriteFile(w.Main("pkgflat"), svctest::Definition(",\"is_package\":\"yes\""));
    WriteFile(w.Runtime("pkgflat"), R"({"custom":"qrx-upgrade"})");
    // "broken": an invalid definition, moved aside by the walk.
    WriteFile(w.Main("broken"), "{\"is_package\":\"yes\"}");
    w.Run([&](LogCatcher &log) {
        UPDTResetUpgradeReason();
        Lines lines = log.Take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), Err(kFile, "Start reset reason for v.7135 "));
        Lines mine;
        for (const auto &l : lines) {
            if (l.find(std::string(" ") + kFile + " ") != std::string::npos)
                mine.push_back(std::regex_replace(l, std::regex(":[0-9]+\\]$"), ":N]"));
        }
        std::sort(mine.begin() + 1, mine.end());
        EXPECT_EQ(mine, (Lines{Err(kFile, "Start reset reason for v.7135 "),
                               Err(kFile, "Failed to reset pkgbusy [0x2800 "
                                          "servicecfg_root_object_set.cpp:N]")}));
        // The others were reset all the same. A "custom" that is no array
        // reads as none, so "pkgflat" is left alone.
        EXPECT_EQ(CustomOf("pkgmore"), Lines{"x"});
        EXPECT_EQ(CustomOf("pkgrt"), Lines{"y"});
        EXPECT_EQ(CustomOf("pkgflat"), Lines{});
        log.Take();
    });
    EXPECT_EQ(svctest::DirNames(w.MainDir() + "/error"), Lines{"broken.cfg"});
    EXPECT_EQ(svctest::DirNames(w.Runtime("pkgbusy")), Lines{"inside"});
    EXPECT_EQ(ReadFile(w.Runtime("pkgflat")), R"({"custom":"qrx-upgrade"})");
}
