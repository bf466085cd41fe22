// Configuration flags and marker files. The functions read fixed paths
// ("/etc.defaults/vexoinfo.conf", "/etc/vexoinfo.conf", markers in "/tmp"),
// so every case runs in a forked child whose root is a private overlay with
// test directories bound over those paths; the child is also a fresh
// process for the caches.
#include "testsupport.h"
#include "vlibc/conf.h"
#include "vlibc/error.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using testsupport::DirNames;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

using Names = std::vector<std::string>;

// The appliance's view for one child: test directories over
// "/etc.defaults" and "/tmp", a test file over "/etc/vexoinfo.conf" (or
// none), and the child's system log lines in a file.
class World {
public:
    // The constructor makes the two directories that World::Run binds over "/etc.defaults" and
    // "/tmp". mkdir's mode is cut by the umask, so the chmod that follows is what really sets the
    // sticky, world-writable mode.
    World()
    {
        mkdir(Defaults().c_str(), 0755);
        // A sticky, world-writable directory like a real /tmp, so markers owned by uid 65534 can
        // be planted and a caller running as uid 1000 can still create its own marker there.
        mkdir(Tmp().c_str(), 01777);
        chmod(Tmp().c_str(), 01777); // whatever the umask: every user's
    }

    std::string Defaults() const { return dir_ / "etc.defaults"; }
    std::string DefaultsConf() const { return Defaults() + "/vexoinfo.conf"; }
    // Sits at the top of the temp directory rather than under an etc directory, because only this
    // one file is bound, over "/etc/vexoinfo.conf".
    std::string SysConf() const { return dir_ / "vexoinfo.conf"; }
    std::string Tmp() const { return dir_ / "tmp"; }
    // Reads the file that the ChildLog in Run fills, so it only has content after a Run; each
    // World has its own log.
    std::string Log() const { return ReadFile(dir_ / "log"); }

    // Runs fn in the child; fn's result (0..255), or -1.
    int Run(const std::function<int()> &fn)
    {
        // The pairs are host source and child target. The defaults and tmp directories are always
        // bound, so markers the child writes in "/tmp" show up in Tmp() afterwards.
        std::vector<std::pair<std::string, std::string>> binds = {
            {Defaults(), "/etc.defaults"}, {Tmp(), "/tmp"}};
        // A bind needs an existing source, so the system file is bound only when the case wrote
        // it; cases with no system configuration leave it out.
        if (access(SysConf().c_str(), F_OK) == 0)
            binds.emplace_back(SysConf(), "/etc/vexoinfo.conf");
        // Made in the parent and attached inside the child, so Log() can read the lines after the
        // child has ended.
        testsupport::ChildLog log(dir_ / "log");
        return testsupport::RunWithRootBinds(binds, [&] {
            log.Attach(); // log lines go to stderr too, and stderr to the log file
            return fn();
        });
    }

private:
    // Every path above is derived from this one directory, so each World starts empty and leaves
    // no state for the next case.
    TempDir dir_;
};

// ---------------------------------------------------------------- keys

TEST(ConfKeyIsYes, Values)
{
    // World::Run binds over system paths, so every case here needs root.
    REQUIRE_ROOT();
    // The cases pin down the rule: the value must equal yes in any letter case, after trailing
    // blanks and surrounding quotes are trimmed. "yess" or "yes please" give 0. Only the first
    // line with the key counts, so "no" then "yes" gives 0. A missing file, an absent or
    // commented-out key, or a NULL key all give 0.
    struct Case {
        const char *name;
        std::optional<std::string> conf; // nullopt: no file
        const char *key;
        int want;
    } cases[] = {
        {"yes", "usbvault=yes\n", "usbvault", 1},
        {"capitals", "usbvault=YES\n", "usbvault", 1},
        {"mixed case", "usbvault=yEs\n", "usbvault", 1},
        {"trailing blank trimmed", "usbvault=yes \n", "usbvault", 1},
        {"quoted", "usbvault=\"yes\"\n", "usbvault", 1},
        {"four characters", "usbvault=yess\n", "usbvault", 0},
        {"five characters", "usbvault=yesss\n", "usbvault", 0},
        {"long value starting with yes", "usbvault=yes please\n", "usbvault", 0},
        {"no", "usbvault=no\n", "usbvault", 0},
        {"empty", "usbvault=\n", "usbvault", 0},
        {"absent key", "supportraid=yes\n", "usbvault", 0},
        {"other key", "supportraid=yes\n", "supportraid", 1},
        {"commented out", "#usbvault=yes\n", "usbvault", 0},
        {"first line wins", "usbvault=no\nusbvault=yes\n", "usbvault", 0},
        {"missing file", std::nullopt, "usbvault", 0},
        {"NULL key", "usbvault=yes\n", nullptr, 0},
    };
    // Each case gets a fresh World and a fresh child, so neither a cached answer nor a
    // configuration file passes from one case to the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (c.conf)
            WriteFile(w.DefaultsConf(), *c.conf);
        EXPECT_EQ(w.Run([&] { return VLIBCConfKeyIsYes(c.key); }), c.want);
    }
}

// VLIBCConfIsUsbvault and VLIBCConfSupportRaid keep their first answer for the process, while
// VLIBCConfKeyIsYes reads the file on every call; the return codes 10 to 12 show which step
// differed.
TEST(ConfKeyIsYes, FlagsAskedOncePerProcess)
{
    REQUIRE_ROOT();
    World w;
    WriteFile(w.DefaultsConf(), "usbvault=yes\nsupportraid=no\n");
    int rc = w.Run([] {
        if (VLIBCConfIsUsbvault() != 1 || VLIBCConfSupportRaid() != 0)
            return 10;
        // Written inside the child, this goes through the bind into the World's defaults
        // directory.
        WriteFile("/etc.defaults/vexoinfo.conf", "usbvault=no\nsupportraid=yes\n");
        // The cached answers stay; the plain key test reads again.
        if (VLIBCConfIsUsbvault() != 1 || VLIBCConfSupportRaid() != 0)
            return 11;
        // The fresh read sees the rewritten file: usbvault is now no, so 0, and supportraid is
        // yes, so 1.
        if (VLIBCConfKeyIsYes("usbvault") != 0 || VLIBCConfKeyIsYes("supportraid") != 1)
            return 12;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A first read that found no file is cached as 0 and is not retried when the file appears later.
TEST(ConfKeyIsYes, FailedFirstReadIsKept)
{
    REQUIRE_ROOT();
    World w; // no configuration file
    int rc = w.Run([] {
        if (VLIBCConfIsUsbvault() != 0 || VLIBCConfSupportRaid() != 0)
            return 10;
        WriteFile("/etc.defaults/vexoinfo.conf", "usbvault=yes\nsupportraid=yes\n");
        if (VLIBCConfIsUsbvault() != 0 || VLIBCConfSupportRaid() != 0)
            return 11;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------- dual head

// The lines a child logged, without the "test: " of each.
std::vector<std::string> LoggedLines(const std::string &log)
{
    // Only lines ending in a newline are taken; a last fragment without one is dropped. For
    // example, "test: a\nb\n" gives {"a", "b"}.
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = log.substr(at, nl - at);
        if (line.rfind("test: ", 0) == 0)
            line.erase(0, 6);
        lines.push_back(line);
    }
    return lines;
}

// A name that ClearOthersEntry gave an entry it moved aside, as
// "<name>.aside.*"; other names as they are.
Names WithAsideNames(Names names)
{
    // Built once for all calls. The greedy capture keeps the whole entry name, so
    // ".dualhead.aside.Ab3dE9xZ" becomes ".dualhead.aside.*". Sorting makes the result independent
    // of directory order.
    static const std::regex aside(R"((.*)\.aside\.[A-Za-z0-9]{8})");
    for (auto &n : names)
        n = std::regex_replace(n, aside, "$1.aside.*");
    std::sort(names.begin(), names.end());
    return names;
}

// The cases show the rules. A regular file or directory named ".dualhead" owned by root or the
// caller gives 1, and ".not.dualhead" gives 0, with the positive marker checked first. A link is
// never a marker. A marker owned by any other user is ignored and logged. Without a marker that
// counts, support_dual_head decides and the matching marker is created, owned by the caller. A
// foreign entry under the name to be written is cleared first, and a foreign directory is renamed
// aside whole.
TEST(ConfSupportDualHead, MarkersAndConfiguration)
{
    REQUIRE_ROOT();
    // Selects what is planted in the tmp directory before the call; kBoth plants both regular
    // files.
    enum Setup {
        kNone,
        kDualHead,
        kNotDualHead,
        kBoth,
        kDualHeadDir,
        kNotDualHeadDir,
        kDualHeadTree,   // a directory holding a file and a link to the canary
        kDualHeadLink,   // a link to the canary (a regular file)
    };
    // A uid that is neither root nor the caller uid 1000 of the last three cases, used as the
    // owner of "another user's" markers.
    const uid_t other = 65534;
    const std::string canary = "/etc.defaults/canary";
    // Expected log lines after the source line numbers are replaced by N, which happens below.
    const std::string ignoredDualHead =
        "conf_support_dual_head.cpp:N ignore /tmp/.dualhead of another user (uid 65534)";
    const std::string ignoredNotDualHead =
        "conf_support_dual_head.cpp:N ignore /tmp/.not.dualhead of another user (uid 65534)";
    struct Case {
        const char *name;
        std::optional<std::string> conf;
        Setup markers;
        int want;
        // Names in the tmp directory after the call, sorted, with aside names in the form
        // WithAsideNames gives.
        Names tmpAfter;
        uid_t owner = 0;              // of the planted markers
        uid_t euid = 0;               // the caller's effective user
        const char *written = nullptr; // the marker the call makes, as the caller's
        // An empty list means the call must log nothing at all.
        Names log = {};                // with the line numbers as N
    } cases[] = {
        {"configured yes", "support_dual_head=yes\n", kNone, 1, {".dualhead"}, 0, 0, ".dualhead"},
        {"configured YES", "support_dual_head=YES\n", kNone, 1, {".dualhead"}, 0, 0, ".dualhead"},
        {"configured no", "support_dual_head=no\n", kNone, 0, {".not.dualhead"}, 0, 0,
         ".not.dualhead"},
        {"key absent", "usbvault=yes\n", kNone, 0, {".not.dualhead"}, 0, 0, ".not.dualhead"},
        {"missing configuration", std::nullopt, kNone, 0, {".not.dualhead"}, 0, 0,
         ".not.dualhead",
         {"file_check_key_value.cpp:N VLIBCFileGetKeyValue(support_dual_head) failed [0x0900 "
          "file_get_key_value.cpp:N]"}},
        {"positive marker beats configuration", "support_dual_head=no\n", kDualHead, 1,
         {".dualhead"}},
        {"negative marker beats configuration", "support_dual_head=yes\n", kNotDualHead, 0,
         {".not.dualhead"}},
        {"both markers: positive wins", "support_dual_head=no\n", kBoth, 1,
         {".dualhead", ".not.dualhead"}},
        {"a directory counts as marker", std::nullopt, kDualHeadDir, 1, {".dualhead"}},
        {"a negative directory counts too", "support_dual_head=yes\n", kNotDualHeadDir, 0,
         {".not.dualhead"}},
        // Root's own link is no marker either, wherever it points.
        {"a link is no marker", "support_dual_head=no\n", kDualHeadLink, 0,
         {".dualhead", ".not.dualhead"}, 0, 0, ".not.dualhead"},
        // Markers of another user are ignored: the configuration decides,
        // and its marker is made anew in place of theirs.
        {"another user's positive marker", "support_dual_head=no\n", kDualHead, 0,
         {".dualhead", ".not.dualhead"}, other, 0, ".not.dualhead", {ignoredDualHead}},
        {"another user's negative marker gives way", "support_dual_head=no\n", kNotDualHead, 0,
         {".not.dualhead"}, other, 0, ".not.dualhead", {ignoredNotDualHead}},
        {"another user's markers, both", "support_dual_head=yes\n", kBoth, 1,
         {".dualhead", ".not.dualhead"}, other, 0, ".dualhead",
         {ignoredDualHead, ignoredNotDualHead}},
        {"another user's directory is moved aside whole", "support_dual_head=yes\n",
         kDualHeadTree, 1, {".dualhead", ".dualhead.aside.*"}, other, 0, ".dualhead",
         {ignoredDualHead}},
        {"another user's link", "support_dual_head=no\n", kDualHeadLink, 0,
         {".dualhead", ".not.dualhead"}, other, 0, ".not.dualhead", {ignoredDualHead}},
        // A caller of another user: its own markers count, and root's.
        {"the caller's own marker", "support_dual_head=no\n", kDualHead, 1, {".dualhead"}, 1000,
         1000},
        {"root's marker for another caller", "support_dual_head=yes\n", kNotDualHead, 0,
         {".not.dualhead"}, 0, 1000},
        {"a third user's marker for another caller", "support_dual_head=yes\n", kNotDualHead, 1,
         {".dualhead", ".not.dualhead"}, other, 1000, ".dualhead", {ignoredNotDualHead}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (c.conf)
            WriteFile(w.DefaultsConf(), *c.conf);
        // The canary is the target of every planted link; it must still read "keep" at the end,
        // which proves nothing was written or removed through a link.
        WriteFile(w.Defaults() + "/canary", "keep\n");
        const std::string dualHead = w.Tmp() + "/.dualhead";
        const std::string notDualHead = w.Tmp() + "/.not.dualhead";
        if (c.markers == kDualHead || c.markers == kBoth)
            WriteFile(dualHead, "");
        if (c.markers == kNotDualHead || c.markers == kBoth)
            WriteFile(notDualHead, "");
        if (c.markers == kDualHeadDir || c.markers == kDualHeadTree)
            mkdir(dualHead.c_str(), 0755);
        if (c.markers == kNotDualHeadDir)
            mkdir(notDualHead.c_str(), 0755);
        if (c.markers == kDualHeadTree) {
            WriteFile(dualHead + "/file", "theirs\n");
            // The target is the path as the child sees it, so the link leads to the canary only
            // inside the child.
            ASSERT_EQ(symlink(canary.c_str(), (dualHead + "/link").c_str()), 0);
            // lchown changes the owner of the entries themselves and never follows the link to the
            // canary.
            ASSERT_EQ(lchown((dualHead + "/file").c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(lchown((dualHead + "/link").c_str(), c.owner, c.owner), 0);
        }
        if (c.markers == kDualHeadLink) {
            ASSERT_EQ(symlink(canary.c_str(), dualHead.c_str()), 0);
        }
        // Runs for both names in every case. Where a marker was not planted, lchown fails and its
        // result is ignored; with owner 0 the ownership stays as it is.
        for (const auto &m : {dualHead, notDualHead})
            (void)lchown(m.c_str(), c.owner, c.owner);

        // Copied so the lambda can capture it by value.
        const uid_t euid = c.euid;
        EXPECT_EQ(w.Run([euid] {
            // Only the effective uid changes, so the real and saved uids stay 0 and the switch
            // back to root below can succeed. Exit codes 100 and 101 cannot be mistaken for an
            // answer of 0 or 1.
            if (euid != 0 && setresuid(static_cast<uid_t>(-1), euid, static_cast<uid_t>(-1)) != 0)
                return 100;
            int answer = VLIBCConfSupportDualHead();
            if (euid != 0 && setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0)
                return 101;
            return answer;
        }),
                  c.want);
        EXPECT_EQ(WithAsideNames(DirNames(w.Tmp())), c.tmpAfter);
        Names log = LoggedLines(w.Log());
        // Line numbers become N, so expectations do not change when the library source moves.
        for (auto &line : log)
            line = std::regex_replace(line, std::regex(R"((\w+\.cpp):\d+)"), "$1:N");
        EXPECT_EQ(log, c.log);
        struct stat st {};
        // lstat, not stat, so a link planted under that name would fail S_ISREG. The new marker
        // must be empty and owned by the caller's effective uid.
        if (c.written) {
            EXPECT_EQ(lstat((w.Tmp() + "/" + c.written).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_size, 0);
            EXPECT_EQ(st.st_uid, c.euid);
        }
        // Nothing was written or removed through a link, nor inside what
        // was moved aside.
        EXPECT_EQ(ReadFile(w.Defaults() + "/canary"), "keep\n");
        // The only entry besides the new ".dualhead" must be the renamed directory, with its file
        // and link, their contents and its owner unchanged.
        if (c.markers == kDualHeadTree) {
            Names aside;
            for (const auto &n : DirNames(w.Tmp())) {
                if (n != ".dualhead")
                    aside.push_back(w.Tmp() + "/" + n);
            }
            EXPECT_EQ(aside.size(), 1u);
            for (const auto &dir : aside) {
                EXPECT_EQ(DirNames(dir), (Names{"file", "link"}));
                EXPECT_EQ(ReadFile(dir + "/file"), "theirs\n");
                EXPECT_EQ(lstat(dir.c_str(), &st), 0);
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_uid, c.owner);
            }
        }
    }
}

// With umask 022, a creation mode of 0666 becomes 0666 & ~022 = 0644, which is the mode expected
// here.
TEST(ConfSupportDualHead, CreatedMarkerIsAnEmptyRegularFile)
{
    REQUIRE_ROOT();
    World w;
    WriteFile(w.DefaultsConf(), "support_dual_head=yes\n");
    EXPECT_EQ(w.Run([] {
        umask(022);
        return VLIBCConfSupportDualHead();
    }), 1);
    struct stat st;
    ASSERT_EQ(lstat((w.Tmp() + "/.dualhead").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A later process answers from the marker alone.
    WriteFile(w.DefaultsConf(), "support_dual_head=no\n");
    // A new child is a new process with no cache, yet the ".dualhead" left in the World's tmp
    // directory still answers 1 over the configuration's no.
    EXPECT_EQ(w.Run([] { return VLIBCConfSupportDualHead(); }), 1);
}

// The cached answer keeps "/tmp" untouched as well: after the unlink only the planted
// ".not.dualhead" remains, so ".dualhead" was not made again.
TEST(ConfSupportDualHead, AnswerKeptForTheProcess)
{
    REQUIRE_ROOT();
    World w;
    WriteFile(w.DefaultsConf(), "support_dual_head=yes\n");
    int rc = w.Run([] {
        if (VLIBCConfSupportDualHead() != 1)
            return 10;
        // Markers and configuration change: the cached answer stays and
        // nothing is created again.
        if (unlink("/tmp/.dualhead") != 0)
            return 11;
        WriteFile("/tmp/.not.dualhead", "");
        WriteFile("/etc.defaults/vexoinfo.conf", "support_dual_head=no\n");
        if (VLIBCConfSupportDualHead() != 1)
            return 12;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(DirNames(w.Tmp()), Names{".not.dualhead"});
}

TEST(ConfSupportDualHead, PlantedLinkIsNotFollowed)
{
    REQUIRE_ROOT();
    World w;
    WriteFile(w.DefaultsConf(), "support_dual_head=yes\n");
    // A dangling link pointing at "/tmp/victim" as the child sees it; the link is the only entry
    // in tmp before the call.
    ASSERT_EQ(symlink("/tmp/victim", (w.Tmp() + "/.dualhead").c_str()), 0);
    // The dangling link is no marker; the answer comes from the
    // configuration, and the marker cannot be made through the link.
    EXPECT_EQ(w.Run([] { return VLIBCConfSupportDualHead(); }), 1);
    // Only the link remains, so the victim was not created through it.
    EXPECT_EQ(DirNames(w.Tmp()), Names{".dualhead"});
    EXPECT_NE(w.Log().find(" Failed to touch '/tmp/.dualhead'\n"), std::string::npos) << w.Log();
    EXPECT_NE(w.Log().find("conf_support_dual_head.cpp:"), std::string::npos) << w.Log();
}

// ---------------------------------------------------------------- high availability

TEST(HAIsRunning, MarkersAndConfiguration)
{
    // The cases show the rules. A regular file ".ha.running" gives 1 and ".ha.not.running" gives
    // 0. Directories do not count. Otherwise support_ha=yes in the defaults and runha=yes in any
    // case in "/etc/vexoinfo.conf" are both needed for 1. A 0 from the configuration writes
    // ".ha.not.running"; a 1 writes nothing.
    REQUIRE_ROOT();
    enum Marker { kNone, kRunning, kRunningDir, kNotRunning, kNotRunningDir };
    struct Case {
        const char *name;
        const char *defaults;
        std::optional<std::string> sys; // nullopt: no /etc/vexoinfo.conf
        Marker marker;
        int want;
        Names tmpAfter;
    } cases[] = {
        {"running marker", "support_ha=no\n", "runha=no\n", kRunning, 1, {".ha.running"}},
        {"not-running marker", "support_ha=yes\n", "runha=yes\n", kNotRunning, 0,
         {".ha.not.running"}},
        {"configured to run: no marker written", "support_ha=yes\n", "runha=YES\n", kNone, 1,
         {}},
        {"runha no", "support_ha=yes\n", "runha=no\n", kNone, 0, {".ha.not.running"}},
        {"support_ha no", "support_ha=no\n", "runha=yes\n", kNone, 0, {".ha.not.running"}},
        {"no system configuration", "support_ha=yes\n", std::nullopt, kNone, 0,
         {".ha.not.running"}},
        {"a running directory does not count", "support_ha=no\n", "runha=no\n", kRunningDir, 0,
         {".ha.not.running", ".ha.running"}},
        {"a not-running directory does not count", "support_ha=yes\n", "runha=yes\n",
         kNotRunningDir, 1, {".ha.not.running"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        WriteFile(w.DefaultsConf(), c.defaults);
        if (c.sys)
            WriteFile(w.SysConf(), *c.sys);
        if (c.marker == kRunning)
            WriteFile(w.Tmp() + "/.ha.running", "");
        if (c.marker == kRunningDir)
            mkdir((w.Tmp() + "/.ha.running").c_str(), 0755);
        if (c.marker == kNotRunning)
            WriteFile(w.Tmp() + "/.ha.not.running", "");
        if (c.marker == kNotRunningDir)
            mkdir((w.Tmp() + "/.ha.not.running").c_str(), 0755);
        EXPECT_EQ(w.Run([] { return VLIBCHAIsRunning(); }), c.want);
        EXPECT_EQ(DirNames(w.Tmp()), c.tmpAfter);
    }
}

// No answer is cached for the process here. The 0 persists only through the ".ha.not.running"
// marker that the first call wrote, and once that is unlinked, runha=yes gives 1. Because a
// positive answer writes no marker, tmp ends empty.
TEST(HAIsRunning, NegativeAnswerOutlivesConfigurationChange)
{
    REQUIRE_ROOT();
    World w;
    WriteFile(w.DefaultsConf(), "support_ha=yes\n");
    WriteFile(w.SysConf(), "runha=no\n");
    int rc = w.Run([] {
        if (VLIBCHAIsRunning() != 0)
            return 10;
        WriteFile("/etc/vexoinfo.conf", "runha=yes\n");
        if (VLIBCHAIsRunning() != 0)
            return 11;
        // Once the marker is gone the configuration decides again.
        if (unlink("/tmp/.ha.not.running") != 0)
            return 12;
        if (VLIBCHAIsRunning() != 1)
            return 13;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(DirNames(w.Tmp()).empty());
}

// Active means 1 only when HA is running and "ha_role_active" in tmp is a regular file; a
// directory of that name does not count.
TEST(HAIsActive, NeedsRunningAndRoleMarker)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        bool running;
        int role; // 0 none, 1 regular file, 2 directory
        int want;
    } cases[] = {
        {"running with role", true, 1, 1},
        {"running without role", true, 0, 0},
        {"role marker is a directory", true, 2, 0},
        {"role without running", false, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        WriteFile(w.DefaultsConf(), "support_ha=yes\n");
        // support_ha is yes and no HA marker is planted, so runha alone decides whether HA is
        // running.
        WriteFile(w.SysConf(), c.running ? "runha=yes\n" : "runha=no\n");
        if (c.role == 1)
            WriteFile(w.Tmp() + "/ha_role_active", "");
        if (c.role == 2)
            mkdir((w.Tmp() + "/ha_role_active").c_str(), 0755);
        EXPECT_EQ(w.Run([] { return VLIBCHAIsActive(); }), c.want);
    }
}

// ---------------------------------------------------------------- touch

// Runs fn in a forked child that sends its log lines to the file log (made
// afresh) and is killed after five seconds (a touch that blocks fails the
// test instead of hanging it). fn's result, or -1.
int RunLogged(const std::string &log, const std::function<int()> &fn)
{
    // Removed first, so the log holds only this child's lines and a stale line cannot satisfy a
    // search.
    unlink(log.c_str());
    testsupport::ChildLog childLog(log);
    return testsupport::RunInChild([&] {
        // The alarm's default action ends the child, so a call that blocks gives a failed result
        // rather than a hung run.
        alarm(5);
        childLog.Attach();
        // A connection to the system log is made now, not counted as a
        // leak of what fn calls.
        syslog(LOG_DEBUG, "start");
        return fn();
    });
}

TEST(FileTouch, CreatesMissingFile)
{
    TempDir dir;
    std::string path = dir / "marker";
    // umask is process-wide, so the old mask is put back after the call. 0666 & ~027 gives the
    // 0640 expected below.
    mode_t old = umask(027);
    // An equal count afterwards shows the touch closed every descriptor it opened.
    int fds = testsupport::CountOpenFds();
    EXPECT_EQ(VLIBCFileTouch(path.c_str()), 0);
    EXPECT_EQ(testsupport::CountOpenFds(), fds);
    umask(old);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(FileTouch, ExistingRegularFileUnchanged)
{
    TempDir dir;
    std::string path = dir / "marker";
    WriteFile(path, "contents");
    // A fixed time in the past makes a later update to mtime visible. The utimensat call itself
    // sets ctime to now, so any change the touch makes to metadata or content would move ctime
    // away from the value taken next.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::string link = dir / "link";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);

    // Touching through a link to a regular file counts as existing too, and neither path changes
    // the file.
    for (const std::string &p : {path, link}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(VLIBCFileTouch(p.c_str()), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(st.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(st.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        EXPECT_EQ(st.st_size, before.st_size);
    }
    EXPECT_EQ(ReadFile(path), "contents");
}

TEST(FileTouch, Failures)
{
    TempDir dir;
    std::string dangling = dir / "dangling";
    ASSERT_EQ(symlink((dir / "victim").c_str(), dangling.c_str()), 0);
    std::string subdir = dir / "subdir";
    ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
    std::string linkToDir = dir / "linkdir";
    ASSERT_EQ(symlink(subdir.c_str(), linkToDir.c_str()), 0);
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string socketPath = dir / "sock";
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, socketPath.c_str());
    // Binding the socket creates a socket file at socketPath; the length was checked before strcpy
    // so the path fits sun_path.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    struct Case {
        const char *name;
        std::string path;
        // The expected texts are the C library's strerror strings for the failing errno.
        const char *why; // strerror text in the log line
    } cases[] = {
        {"missing directory", dir / "none/marker", "No such file or directory"},
        {"dangling link", dangling, "Too many levels of symbolic links"},
        {"directory", subdir, "Is a directory"},
        {"link to a directory", linkToDir, "Too many levels of symbolic links"},
        {"FIFO without reader", fifo, "No such device or address"},
        {"socket", socketPath, "No such device or address"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string log = dir / "log";
        int rc = RunLogged(log, [&] {
            int fds = testsupport::CountOpenFds();
            // A sentinel record is set first. The checks after the touch show that a failure on a
            // path leaves it as it was, unlike the NULL case below.
            VLIBCErrorSet(ERR_NOT_FOUND, "sentinel", 7);
            if (VLIBCFileTouch(c.path.c_str()) != -1)
                return 10;
            // Not recorded: the record is what it was.
            if (VLIBCErrorCodeGet() != ERR_NOT_FOUND || VLIBCErrorLineGet() != 7)
                return 11;
            return testsupport::CountOpenFds() == fds ? 0 : 12;
        });
        EXPECT_EQ(rc, 0);
        std::string want = " file exist: " + c.path + ", errno=" + c.why + "\n";
        EXPECT_NE(ReadFile(log).find(want), std::string::npos) << ReadFile(log);
        EXPECT_NE(ReadFile(log).find("file_touch.cpp:"), std::string::npos);
    }
    close(sock);
    // Nothing was created through the links.
    EXPECT_EQ(access((dir / "victim").c_str(), F_OK), -1);
    EXPECT_TRUE(DirNames(subdir).empty());
}

TEST(FileTouch, SpecialFilesThatOpenAreLeftAlone)
{
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // A non-blocking open for reading succeeds without a writer and keeps a reader present during
    // the touch.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(VLIBCFileTouch(fifo.c_str()), 0);
    char c;
    // read returns 0, end of file: the touch wrote nothing and had already closed any write end.
    EXPECT_EQ(read(reader, &c, 1), 0); // nothing written, writer gone
    close(reader);
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // A character device also counts as existing and gives 0.
    EXPECT_EQ(VLIBCFileTouch("/dev/null"), 0);
}

TEST(FileTouch, NullPath)
{
    TempDir dir;
    std::string log = dir / "log";
    int rc = RunLogged(log, [] {
        // Cleared first, so ERR_BAD_PARAMETER afterwards can only come from the touch itself.
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        if (VLIBCFileTouch(nullptr) != -1)
            return 10;
        return VLIBCErrorCodeGet() == ERR_BAD_PARAMETER ? 0 : 11;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(ReadFile(log).find("file_touch.cpp:"), std::string::npos);
    EXPECT_NE(ReadFile(log).find(" Bad parameters\n"), std::string::npos) << ReadFile(log);
}

TEST(FileTouch, FailuresAreErrorLines)
{
    REQUIRE_ROOT();
    TempDir dir;
    const std::string missing = dir / "none/marker";
    // Both failures must reach the system log as LOG_USER messages at LOG_ERR, in call order: the
    // NULL path first, then the missing directory with its errno text.
    testsupport::CheckInPrivateMounts([&] {
        testsupport::LogCatcher tap;
        ASSERT_TRUE(tap.StartOnFreshDev());
        EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
        EXPECT_EQ(VLIBCFileTouch(missing.c_str()), -1);
        std::vector<testsupport::SyslogMessage> got = tap.TakeMessages();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(testsupport::MessageMatches(got[0], LOG_USER, LOG_ERR,
                                                R"(file_touch\.cpp:[0-9]+ Bad parameters)"))
            << got[0];
        EXPECT_TRUE(testsupport::MessageMatches(got[1], LOG_USER, LOG_ERR,
                                                R"(file_touch\.cpp:[0-9]+ file exist: )" + missing +
                                                    ", errno=No such file or directory"))
            << got[1];
    });
}

} // namespace
