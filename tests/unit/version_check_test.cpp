// The upgrade-path check and the version-string comparison. The check writes
// fixed paths ("/tmp/update.message", "/var/log/vexoupdate.log"), so those
// cases run in a forked child with test directories bound over "/tmp" and
// "/var/log", its system log lines copied to a file.
#include "testsupport.h"
#include "updater.h"
#include "updater_analyze.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// ---------------------------------------------------------------- version strings

TEST(CompareVersionString, Table)
{
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {
        {"6.0", "6.0.1", -1},
        {"6.0.1", "6.0", 1},
        {"6.1-beta", "6.1", 0},   // tokens 6 and 1-beta (value 1)
        {"6.1-beta", "6.2", -1},
        {"1.rc", "1.beta", 1},
        {"1.beta", "1.alpha", 1},
        {"1.alpha", "1.ALPHA", 0}, // words ignore case
        {"1.RC", "1.0", -1},       // rc -10 against 0
        {"1.rc1", "1.0", 0},       // not a known word: 0
        {"1.0", "1", 1},           // the trailing token counts although it is 0
        {"1", "1.0", -1},
        {"1.", "1", 0},
        {"1", "1.", 0},
        {"1.", "1.", 0},
        {"1..2", "1.0.2", 0},      // an empty token is 0
        {"1.0.", "1.0.5", -1},     // a side ended at a dot goes on with an empty token
        {"1.0.5", "1.0.", 1},
        {"1.0.", "1.0.0", 0},
        {"1.0.", "1.0.0.0", -1},   // the empty token ends that side
        {"10.0", "9.9", 1},
        {"2", "10", -1},
        {"5.2.0", "5.2", 1},
        {"", "1", -1},
        {"1", "", 1},
        {"", "", 0},
        {nullptr, "1", 0},
        {"1", nullptr, 0},
        // Only the first 31 characters count.
        {"1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.12", "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.13", 0},
        {"1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1", "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.2", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "NULL") + " vs " + (c.b ? c.b : "NULL"));
        EXPECT_EQ(UPDTCompareVersionString(c.a, c.b), c.want);
    }
}

// ---------------------------------------------------------------- upgrade path

SYS_VERSION_INFO Sys(int major, int minor, int build, const char *product = "6.2.1",
                     int phase = 1)
{
    SYS_VERSION_INFO s;
    memset(&s, 0, sizeof(s));
    s.majorversion = major;
    s.minorversion = minor;
    s.version = major * 100 + minor % 100;
    s.buildnumber = build;
    s.buildphase = phase;
    snprintf(s.productversion, sizeof(s.productversion), "%s", product);
    snprintf(s.unique, sizeof(s.unique), "qrx_x86_64_vx2000");
    snprintf(s.os_name, sizeof(s.os_name), "QRX");
    return s;
}

PATCH_VERSION_INFO Patch(int major, int build, const char *product = "6.2.2")
{
    PATCH_VERSION_INFO p;
    memset(&p, 0, sizeof(p));
    p.majorversion = major;
    p.minorversion = 2;
    p.version = major * 100 + 2;
    p.buildnumber = build;
    snprintf(p.productversion, sizeof(p.productversion), "%s", product);
    snprintf(p.unique, sizeof(p.unique), "qrx_x86_64_vx2000");
    return p;
}

// A child with its own "/tmp" and "/var/log"; what it leaves there and its
// system log lines are read afterwards.
class World {
public:
    World()
    {
        mkdir((dir_ / "tmp").c_str(), 01777);
        mkdir((dir_ / "log").c_str(), 0755);
    }
    int Run(const std::function<int()> &fn)
    {
        testsupport::ChildLog log(dir_ / "syslog");
        return testsupport::RunWithBinds({{dir_ / "log", "/var/log"}, {dir_ / "tmp", "/tmp"}}, [&] {
            log.Attach();
            return fn();
        });
    }
    std::string Message() const { return ReadFile(dir_ / "tmp/update.message"); }
    std::string UpdateLog() const { return ReadFile(dir_ / "log/vexoupdate.log"); }
    std::string Syslog() const { return ReadFile(dir_ / "syslog"); }
    std::string Tmp(const std::string &name) const { return dir_ / ("tmp/" + name); }

private:
    TempDir dir_;
};

// The result and *err of one check as one number: err * 10 + (result + 1),
// so that both come back through the child's exit status.
int Encode(int result, int err)
{
    return err * 10 + (result + 1);
}

TEST(CheckVersion, Table)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        SYS_VERSION_INFO sys;
        PATCH_VERSION_INFO patch;
        int net, onDisk;
        int want;             // 0, or the error code
        const char *message;  // extramsg written, or nullptr for none
        const char *logLine;  // the update log's line after the tab, or nullptr
        const char *syslog;   // a line that must be among the system log lines
    } cases[] = {
        // Major version 1 on either side: refused before anything else.
        {"system major 1", Sys(1, 0, 1000), Patch(6, 7400), 0, 0, 13, nullptr, nullptr,
         "orgMajorVersion=1, patch version: 6"},
        {"patch major 1", Sys(6, 2, 7321), Patch(1, 7400), 0, 0, 13, nullptr, nullptr,
         "orgMajorVersion=6, patch version: 1"},
        {"major 0 in a network install", Sys(0, 0, 7000), Patch(6, 7400), 1, 1, 13, nullptr,
         nullptr, "orgMajorVersion=0, patch version: 6"},
        // Intermediate versions on the installed system.
        {"2.0", Sys(2, 0, 1000), Patch(6, 7400), 0, 0, 20, "Please upgrade to QRX 2.1 first.",
         nullptr, "orgQRXVersion=200"},
        {"2.1", Sys(2, 1, 1500), Patch(6, 7400), 0, 0, 20, "Please upgrade to QRX 4.3 first.",
         nullptr, "orgQRXVersion=201"},
        {"4.2", Sys(4, 2, 4000), Patch(6, 7400), 0, 0, 20, "Please upgrade to QRX 4.3 first.",
         nullptr, "orgQRXVersion=402"},
        {"4.3", Sys(4, 3, 4100), Patch(6, 7400), 0, 0, 20, "Please upgrade to QRX 5.0 first.",
         nullptr, "orgQRXVersion=403"},
        {"4.99", Sys(4, 99, 4200), Patch(6, 7400), 0, 0, 20, "Please upgrade to QRX 5.0 first.",
         nullptr, "orgQRXVersion=499"},
        {"5.0 build 5564", Sys(5, 0, 5564), Patch(6, 7400), 0, 0, 20,
         "Please upgrade to QRX 5.2-5565 first.", nullptr, "orgQRXVersion=500"},
        {"5.2 build 5565", Sys(5, 2, 5565), Patch(6, 7400), 0, 0, 20,
         "Please upgrade to QRX 6.0-7321 first.", nullptr, "orgQRXVersion=502"},
        {"build 7320", Sys(6, 0, 7320), Patch(6, 7400), 0, 0, 20,
         "Please upgrade to QRX 6.0-7321 first.", nullptr, "orgQRXVersion=600"},
        {"build 7320 on disk, installed system", Sys(6, 0, 7320), Patch(6, 7400), 0, 1, 20,
         "Please upgrade to QRX 6.0-7321 first.", nullptr, "orgQRXVersion=600"},
        // Build order.
        {"build 7321 goes on", Sys(6, 2, 7321), Patch(6, 7400), 0, 0, 0, nullptr,
         "Upgrade from version 6.2.1.7321 to version 6.2.2.7400",
         "orgBuildNumber = 7321, newBuildNumber=7400"},
        {"equal builds, installed", Sys(6, 2, 7400), Patch(6, 7400), 0, 0, 10, nullptr, nullptr,
         "orgBuildNumber = 7400, newBuildNumber=7400"},
        {"older patch, installed", Sys(6, 2, 7400), Patch(6, 7399), 0, 0, 10, nullptr, nullptr,
         "orgBuildNumber = 7400, newBuildNumber=7399"},
        {"equal builds, network install", Sys(6, 2, 7400), Patch(6, 7400), 1, 0, 0, nullptr,
         "Upgrade from version 6.2.1.7400 to version 6.2.2.7400", nullptr},
        {"equal builds, on disk", Sys(6, 2, 7400), Patch(6, 7400), 0, 1, 0, nullptr,
         "Upgrade from version 6.2.1.7400 to version 6.2.2.7400", nullptr},
        {"older patch, network install", Sys(6, 2, 7400), Patch(6, 7399), 1, 1, 10, nullptr,
         nullptr, "orgBuildNumber = 7400, newBuildNumber=7399"},
        {"network install: no intermediate version", Sys(5, 0, 5000, "5.0"), Patch(6, 7400), 1, 1, 0,
         nullptr, "Upgrade from version 5.0.5000 to version 6.2.2.7400", nullptr},
        {"network install, build 7000", Sys(6, 0, 7000), Patch(6, 7000), 1, 0, 0, nullptr,
         "Upgrade from version 6.2.1.7000 to version 6.2.2.7000", nullptr},
        // The version line.
        {"no system product version", Sys(6, 2, 7321, "", 3), Patch(6, 7400), 0, 0, 0, nullptr,
         "Upgrade from version 6.2.3.7321 to version 6.2.2.7400", nullptr},
        {"no patch product version", Sys(6, 2, 7321), Patch(6, 7400, ""), 0, 0, 0, nullptr,
         "Upgrade from version 6.2.1.7321 to version .7400", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        int rc = w.Run([&] {
            int err = 0;
            int r = UPDTCheckVersion(&c.sys, &c.patch, c.net, c.onDisk, &err);
            return Encode(r, err);
        });
        EXPECT_EQ(rc, c.want ? Encode(-1, c.want) : Encode(0, 0));
        EXPECT_EQ(w.Message(), c.message ? "extramsg=\"" + std::string(c.message) + "\"\n" : "");
        std::string log = w.UpdateLog();
        if (c.logLine) {
            std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t)" +
                            std::regex_replace(c.logLine, std::regex(R"([.()])"), R"(\$&)") +
                            "\n");
            EXPECT_TRUE(std::regex_match(log, line)) << log;
        } else {
            EXPECT_EQ(log, "");
        }
        if (c.syslog) {
            EXPECT_NE(w.Syslog().find(std::string(" ") + c.syslog + "\n"), std::string::npos)
                << w.Syslog();
        }
        EXPECT_NE(w.Syslog().find("updater_analyze.cpp:"), std::string::npos) << w.Syslog();
    }
}

TEST(CheckVersion, MessageFileAndArguments)
{
    REQUIRE_ROOT();
    // The sentence replaces an earlier one and keeps the other lines.
    {
        World w;
        WriteFile(w.Tmp("update.message"), "other=\"x\"\nextramsg=\"old\"\n");
        EXPECT_EQ(w.Run([] {
            SYS_VERSION_INFO s = Sys(4, 2, 4000);
            PATCH_VERSION_INFO p = Patch(6, 7400);
            int err = 0;
            int r = UPDTCheckVersion(&s, &p, 0, 0, &err);
            return Encode(r, err);
        }),
                  Encode(-1, 20));
        EXPECT_EQ(w.Message(), "other=\"x\"\nextramsg=\"Please upgrade to QRX 4.3 first.\"\n");
    }
    // A message that cannot be written is logged; the code stays.
    {
        World w;
        mkdir(w.Tmp("update.message").c_str(), 0755);
        EXPECT_EQ(w.Run([] {
            SYS_VERSION_INFO s = Sys(4, 2, 4000);
            PATCH_VERSION_INFO p = Patch(6, 7400);
            int err = 0;
            int r = UPDTCheckVersion(&s, &p, 0, 0, &err);
            return Encode(r, err);
        }),
                  Encode(-1, 20));
        EXPECT_TRUE(std::regex_search(
            w.Syslog(), std::regex(R"(updater_analyze\.cpp:\d+ Failed to VLIBCFileSetKeyValue\[0x[0-9A-F]{4} \S+:\d+\]\n)")))
            << w.Syslog();
    }
    // NULL arguments: -1, *err untouched, nothing written.
    {
        World w;
        EXPECT_EQ(w.Run([] {
            SYS_VERSION_INFO s = Sys(6, 2, 7321);
            PATCH_VERSION_INFO p = Patch(6, 7400);
            int err = 77;
            int bad = 0;
            bad += UPDTCheckVersion(nullptr, &p, 0, 0, &err) != -1;
            bad += UPDTCheckVersion(&s, nullptr, 0, 0, &err) != -1;
            bad += UPDTCheckVersion(&s, &p, 0, 0, nullptr) != -1;
            return bad == 0 && err == 77 ? 0 : 1;
        }),
                  0);
        EXPECT_EQ(w.Message(), "");
        EXPECT_EQ(w.UpdateLog(), "");
        std::string log = w.Syslog();
        EXPECT_TRUE(std::regex_match(log, std::regex(R"((test: updater_analyze\.cpp:\d+ bad parameters\n){3})")))
            << log;
    }
}

} // namespace
