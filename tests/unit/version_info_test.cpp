// Version records of the installed system and of a patch, read from
// VERSION files under a temporary root. With root privileges the log lines
// are checked too (a private /dev with a log catcher).
#include "log_checks.h"
#include "testsupport.h"
#include "updater.h"
#include "updater_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

using testsupport::EscapeRegex;
using testsupport::ExpectLinesMatch;
using testsupport::LogCatcher;

// Every expected log pattern starts with this prefix, the numeric LOG_ERR priority and a space, so
// a match also proves the line was logged at error level.
const std::string kErr = std::to_string(LOG_ERR) + " ";

// Runs cases with log checks when this process may make a private /dev
// (in a forked child with its own mounts), without them otherwise. run gets
// the catcher or nullptr.
void WithLog(const std::function<void(LogCatcher *)> &run)
{
    // Without root no private /dev can be made, so every case still checks its return code, *err
    // and record, but run gets nullptr and all log patterns are skipped.
    if (!testsupport::IsRoot()) {
        run(nullptr);
        return;
    }
    // The catcher must start on the fresh /dev before any case runs; if it cannot, ASSERT_TRUE
    // stops the child before run is called.
    testsupport::CheckInPrivateMounts([&] {
        LogCatcher log;
        ASSERT_TRUE(log.StartOnFreshDev());
        run(&log);
    });
}

// The base VERSION text that every SysCase variant is built from with Replace. Its values are
// quoted, and its version works out as major 4 times 100 plus minor 2, which is 402.
const char kSysVersion[] = "majorversion=\"4\"\nminorversion=\"2\"\nbuildphase=\"GM\"\n"
                           "productversion=\"4.2.1\"\nbuildnumber=\"7321\"\nsmallfixnumber=\"3\"\n";
// The base vexoinfo.conf text; unique and os_name are the keys the cases remove or lengthen.
const char kSysConf[] = "unique=\"vexo_x86_64_qr4\"\nos_name=\"QRX\"\nsupport_emmc_boot=\"no\"\n";

// One file layout, with the expected return code and error. err is compared only when rc is
// nonzero, since on success *err must keep its -7 sentinel.
struct SysCase {
    const char *name;
    std::string version; // "/etc.defaults/VERSION"; "-" for none
    std::string conf;    // "/etc.defaults/vexoinfo.conf"; "-" for none
    int rc;
    int err;
    // Each entry is a regex fragment, not a literal; its placeholders are replaced by escaped
    // paths before matching, so brackets in the fragments are pre-escaped.
    std::vector<std::string> lines; // with {V}, {C} and {R} for the paths
    std::function<void(const SYS_VERSION_INFO &)> check;
};

// Searches from the start on each pass, so every occurrence is replaced; "a{V}b{V}" with "x" gives
// "axbx".
std::string Subst(std::string s, const std::string &key, const std::string &value)
{
    for (size_t at; (at = s.find(key)) != std::string::npos;)
        s.replace(at, key.size(), value);
    return s;
}

// Replaces the first line holding `line`, from the key to its newline inclusive, with `with`; an
// empty `with` deletes the line. A key that is not found fails the test through EXPECT_NE.
std::string Replace(std::string text, const std::string &line, const std::string &with)
{
    size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    // Every line of the base texts ends in '\n', so `end` is found and the key's whole line,
    // newline included, goes.
    size_t end = text.find('\n', at);
    return text.replace(at, end + 1 - at, with);
}

} // namespace

TEST(SysInfo, VersionFiles)
{
    // Copies held as std::string so that Replace can derive each variant from them.
    const std::string V = kSysVersion, C = kSysConf;
    std::vector<SysCase> cases = {
        {"a whole record", V, C, 0, 0, {},
         [](const SYS_VERSION_INFO &i) {
             EXPECT_EQ(i.majorversion, 4);
             EXPECT_EQ(i.minorversion, 2);
             // version is major times 100 plus minor: 4 times 100 plus 2 is 402.
             EXPECT_EQ(i.version, 402);
             EXPECT_EQ(i.buildnumber, 7321); // the quoted value, without quotes
             // "GM" has no leading digits, so the phase reads as 0; "17beta" in a later case gives
             // 17.
             EXPECT_EQ(i.buildphase, 0);     // letters only
             EXPECT_STREQ(i.productversion, "4.2.1");
             EXPECT_STREQ(i.unique, "vexo_x86_64_qr4");
             EXPECT_STREQ(i.os_name, "QRX");
         }},
        {"1.0 is version 100", Replace(Replace(V, "majorversion", "majorversion=1\n"),
                                       "minorversion", "minorversion=0\n"),
         C, 0, 0, {}, [](const SYS_VERSION_INFO &i) { EXPECT_EQ(i.version, 100); }},
        {"0.99 is version 99, refused",
         Replace(Replace(V, "majorversion", "majorversion=0\n"), "minorversion",
                 "minorversion=99\n"),
         C, -1, UPDT_ERR_SYS_VERSION,
         {"bad buildnumber or version of system in \\[{R}\\]: 7321, 0, 99"},
         [](const SYS_VERSION_INFO &i) { EXPECT_EQ(i.version, 99); }},
        {"minor 123 counts 23", Replace(V, "minorversion", "minorversion=123\n"), C, 0, 0, {},
         [](const SYS_VERSION_INFO &i) { EXPECT_EQ(i.version, 423); }},
        {"minor -5 subtracts", Replace(V, "minorversion", "minorversion=-5\n"), C, 0, 0, {},
         [](const SYS_VERSION_INFO &i) { EXPECT_EQ(i.version, 395); }},
        {"build number 0", Replace(V, "buildnumber", "buildnumber=0\n"), C, -1,
         UPDT_ERR_SYS_VERSION, {"bad buildnumber or version of system in \\[{R}\\]: 0, 4, 2"},
         nullptr},
        {"build number without digits", Replace(V, "buildnumber", "buildnumber=x12\n"), C, -1,
         UPDT_ERR_SYS_VERSION, {"bad buildnumber or version of system in \\[{R}\\]: x12, 4, 2"},
         nullptr},
        {"build number of 9 characters", Replace(V, "buildnumber", "buildnumber=123456789\n"),
         C, -1, UPDT_ERR_SYS_VERSION, {"fail to read buildnumber in {V}"}, nullptr},
        {"build number of 8 characters", Replace(V, "buildnumber", "buildnumber=12345678\n"), C,
         0, 0, {}, [](const SYS_VERSION_INFO &i) { EXPECT_EQ(i.buildnumber, 12345678); }},
        {"digits then letters", Replace(V, "buildphase", "buildphase=17beta\n"), C, 0, 0, {},
         [](const SYS_VERSION_INFO &i) { EXPECT_EQ(i.buildphase, 17); }},
        {"no major version", Replace(V, "majorversion", ""), C, -1, UPDT_ERR_SYS_VERSION,
         {"fail to read major version in {V}"}, nullptr},
        {"major version of 5 characters", Replace(V, "majorversion", "majorversion=10000\n"), C,
         -1, UPDT_ERR_SYS_VERSION, {"fail to read major version in {V}"}, nullptr},
        {"no minor version", Replace(V, "minorversion", ""), C, -1, UPDT_ERR_SYS_VERSION,
         {"fail to read minor version in {V}"}, nullptr},
        {"no build phase", Replace(V, "buildphase", ""), C, -1, UPDT_ERR_SYS_VERSION,
         {"fail to read buildphase in {V}"}, nullptr},
        {"no build number", Replace(V, "buildnumber", ""), C, -1, UPDT_ERR_SYS_VERSION,
         {"fail to read buildnumber in {V}"}, nullptr},
        {"no VERSION file", "-", C, -1, UPDT_ERR_SYS_VERSION,
         {"fail to read major version in {V}"}, nullptr},
        {"no product version: silent and empty", Replace(V, "productversion", ""), C, 0, 0, {},
         [](const SYS_VERSION_INFO &i) { EXPECT_STREQ(i.productversion, ""); }},
        {"product version too long: logged and empty",
         Replace(V, "productversion", "productversion=" + std::string(33, '9') + "\n"), C, 0, 0,
         {"fail to read porduct version in {V}"},
         [](const SYS_VERSION_INFO &i) { EXPECT_STREQ(i.productversion, ""); }},
        {"product version of 32 characters",
         Replace(V, "productversion", "productversion=" + std::string(32, '9') + "\n"), C, 0, 0,
         {}, [](const SYS_VERSION_INFO &i) {
             // All 32 characters come back, so 32 is the longest product version kept; 33 is
             // logged and left empty.
             EXPECT_EQ(std::string(i.productversion), std::string(32, '9'));
         }},
        {"no unique", V, Replace(C, "unique", ""), -1, UPDT_ERR_SYS_UNIQUE,
         {"fail to read company in {C}"}, nullptr},
        {"no vexoinfo.conf", V, "-", -1, UPDT_ERR_SYS_UNIQUE, {"fail to read company in {C}"},
         nullptr},
        {"no os_name", V, Replace(C, "os_name", ""), 0, 0, {},
         [](const SYS_VERSION_INFO &i) { EXPECT_STREQ(i.os_name, "QRX"); }},
        {"os_name too long", V, Replace(C, "os_name", "os_name=ABCDEFGHI\n"), 0, 0, {},
         [](const SYS_VERSION_INFO &i) { EXPECT_STREQ(i.os_name, "QRX"); }},
        {"another os_name", V, Replace(C, "os_name", "os_name=VXOS\n"), 0, 0, {},
         [](const SYS_VERSION_INFO &i) { EXPECT_STREQ(i.os_name, "VXOS"); }},
        {"unique of 128 characters", V,
         Replace(C, "unique", "unique=" + std::string(128, 'u') + "\n"), 0, 0, {},
         [](const SYS_VERSION_INFO &i) { EXPECT_EQ(std::string(i.unique), std::string(128, 'u')); }},
        {"unique of 129 characters", V,
         Replace(C, "unique", "unique=" + std::string(129, 'u') + "\n"), -1, UPDT_ERR_SYS_UNIQUE,
         {"fail to read company in {C}"}, nullptr},
    };

    // Each case gets a new TempDir, so no file from one case leaks into the next.
    WithLog([&](LogCatcher *log) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            TempDir dir;
            // The root is given with a trailing slash: the joined paths hold
            // three slashes, as they do for the root "/".
            const std::string root = dir.path() + "/";
            // etc.defaults must exist even when neither file is written, so "-" cases test a
            // missing file and not a missing directory.
            ASSERT_EQ(mkdir((dir / "etc.defaults").c_str(), 0755), 0);
            if (c.version != "-")
                WriteFile(dir / "etc.defaults/VERSION", c.version);
            if (c.conf != "-")
                WriteFile(dir / "etc.defaults/vexoinfo.conf", c.conf);
            SYS_VERSION_INFO info{};
            // -7 is the sentinel that lets the next check prove a successful read leaves *err
            // untouched.
            int err = -7;
            EXPECT_EQ(UPDTGetSysInfo(root.c_str(), &info, &err), c.rc);
            EXPECT_EQ(err, c.rc == 0 ? -7 : c.err);
            // The check also runs for failing cases: in "0.99" it shows that version was computed
            // as 99 before the record was refused.
            if (c.check)
                c.check(info);
            // {V} becomes root plus "//etc.defaults/VERSION". Because root already ends in "/",
            // the expected path holds three slashes; {R} is the root with its trailing slash.
            if (log) {
                std::vector<std::string> patterns;
                for (const auto &l : c.lines) {
                    std::string p = Subst(l, "{V}", EscapeRegex(root + "//etc.defaults/VERSION"));
                    p = Subst(p, "{C}", EscapeRegex(root + "//etc.defaults/vexoinfo.conf"));
                    p = Subst(p, "{R}", EscapeRegex(root));
                    patterns.push_back(kErr + R"(updater_util\.cpp:\d+ )" + p);
                }
                ExpectLinesMatch(log->Take(), patterns);
            }
        }

        // Bad arguments leave *err alone.
        SYS_VERSION_INFO info{};
        int err = -7;
        EXPECT_EQ(UPDTGetSysInfo(nullptr, &info, &err), -1);
        EXPECT_EQ(UPDTGetSysInfo("/", nullptr, &err), -1);
        EXPECT_EQ(UPDTGetSysInfo("/", &info, nullptr), -1);
        EXPECT_EQ(err, -7);
        // A root whose paths do not fit is never read through a cut path.
        std::string longRoot = "/" + std::string(100, 'r');
        EXPECT_EQ(UPDTGetSysInfo(longRoot.c_str(), &info, &err), -1);
        EXPECT_EQ(err, UPDT_ERR_SYS_UNIQUE);
        if (log) {
            const std::string bad = kErr + R"(updater_util\.cpp:\d+ bad parameters)";
            ExpectLinesMatch(log->Take(),
                             {bad, bad, bad,
                              kErr + R"(updater_util\.cpp:\d+ fail to read company in )" +
                                  EscapeRegex(longRoot + "/") + ".*"});
        }
    });
}

namespace {

// The base patch VERSION. extractsize exceeds the 32-bit range, and since its line comes before
// packageextractsize, Replace with the key "extractsize" hits the plain extractsize line.
const char kPatchVersion[] =
    "unique=\"vexo_x86_64_qr4\"\nmajorversion=\"4\"\nminorversion=\"3\"\nbuildphase=\"GM\"\n"
    "productversion=\"4.3.0\"\nbuildnumber=\"7450\"\nextractsize=5000000000\n"
    "packageextractsize=\"204800\"\nindexdbextractsize=1024\nvexohdpackimgextractsize=0\n";

// make builds whatever VERSION entry the case needs inside its own directory: a file, directory,
// FIFO, link, or nothing.
struct PatchCase {
    const char *name;
    std::function<void(const std::string &dir)> make; // makes dir/VERSION
    int rc;
    int err;
    std::vector<std::string> lines; // {P}: the path of VERSION
    std::function<void(const PATCH_VERSION_INFO &)> check;
};

// chmod runs after writing so that mode sets the bits exactly. With 0244 the file is refused even
// when the test runs as root, who could still open it, so the refusal rests on the owner-read bit
// itself.
std::function<void(const std::string &)> File(const std::string &text, unsigned mode = 0644)
{
    return [text, mode](const std::string &dir) {
        WriteFile(dir + "/VERSION", text);
        ASSERT_EQ(chmod((dir + "/VERSION").c_str(), mode), 0);
    };
}

} // namespace

TEST(PatchInfo, VersionFiles)
{
    const std::string P = kPatchVersion;
    std::vector<PatchCase> cases = {
        {"a whole record", File(P), 0, 0, {},
         [](const PATCH_VERSION_INFO &i) {
             EXPECT_STREQ(i.unique, "vexo_x86_64_qr4");
             EXPECT_STREQ(i.productversion, "4.3.0");
             EXPECT_EQ(i.majorversion, 4);
             EXPECT_EQ(i.minorversion, 3);
             // "GM" again reads as phase 0, as for the system record.
             EXPECT_EQ(i.buildphase, 0);
             EXPECT_EQ(i.buildnumber, 7450);
             // 4 times 100 plus minor 3 gives 403.
             EXPECT_EQ(i.version, 403);
             // 5000000000 is above 4294967296, so comparing with a long long literal shows the
             // size is not cut to 32 bits.
             EXPECT_EQ(i.extractsize, 5000000000LL);
             EXPECT_EQ(i.packageextractsize, 204800);
             EXPECT_EQ(i.indexdbextractsize, 1024);
             EXPECT_EQ(i.vexohdpackimgextractsize, 0);
         }},
        {"owner may only read", File(P, 0400), 0, 0, {}, nullptr},
        {"missing", [](const std::string &) {}, -1, UPDT_ERR_PATCH_VERSION, {"the file \\[{P}\\]"},
         nullptr},
        {"empty", File(""), -1, UPDT_ERR_PATCH_VERSION, {"the file \\[{P}\\]"}, nullptr},
        {"a directory",
         [](const std::string &dir) { ASSERT_EQ(mkdir((dir + "/VERSION").c_str(), 0755), 0); },
         -1, UPDT_ERR_PATCH_VERSION,
         {"broken patch: {P} is a directory, not a regular file", "the file \\[{P}\\]"},
         nullptr},
        // Never opened: reading it would never end.
        {"a FIFO",
         [](const std::string &dir) { ASSERT_EQ(mkfifo((dir + "/VERSION").c_str(), 0644), 0); },
         -1, UPDT_ERR_PATCH_VERSION,
         {"broken patch: {P} is a FIFO, not a regular file", "the file \\[{P}\\]"}, nullptr},
        {"no owner-read bit", File(P, 0244), -1, UPDT_ERR_PATCH_VERSION, {"the file \\[{P}\\]"},
         nullptr},
        // A link is never followed out of the patch, wherever it leads.
        {"a link to a good file",
         [P](const std::string &dir) {
             // The link is relative and points at a valid file in the same directory, yet it is
             // still refused with the "symbolic link" line.
             WriteFile(dir + "/real", P);
             ASSERT_EQ(symlink("real", (dir + "/VERSION").c_str()), 0);
         },
         -1, UPDT_ERR_PATCH_VERSION,
         {"broken patch: {P} is a symbolic link, not a regular file", "the file \\[{P}\\]"},
         nullptr},
        {"a link to a directory",
         [](const std::string &dir) {
             // A link to a directory is reported as a link, not as a directory, so the entry is
             // judged by its own type before its target.
             ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
             ASSERT_EQ(symlink("sub", (dir + "/VERSION").c_str()), 0);
         },
         -1, UPDT_ERR_PATCH_VERSION,
         {"broken patch: {P} is a symbolic link, not a regular file", "the file \\[{P}\\]"},
         nullptr},
        {"no unique: no log line", File(Replace(P, "unique", "")), -1, UPDT_ERR_PATCH_UNIQUE, {},
         nullptr},
        {"no major version", File(Replace(P, "majorversion", "")), -1, UPDT_ERR_PATCH_VERSION,
         {"Fail to read new major version"}, nullptr},
        {"no minor version", File(Replace(P, "minorversion", "")), -1, UPDT_ERR_PATCH_VERSION,
         {"Fail to read new minor version"}, nullptr},
        {"no build phase", File(Replace(P, "buildphase", "")), -1, UPDT_ERR_PATCH_VERSION,
         {"Fail to read new build phase"}, nullptr},
        {"product version too long: logged, read on",
         File(Replace(P, "productversion", "productversion=" + std::string(33, 'p') + "\n")), 0,
         0, {"Fail to read new product version"},
         [](const PATCH_VERSION_INFO &i) {
             // The overlong product version is logged and left empty, but reading goes on: the
             // build number after it is still 7450.
             EXPECT_STREQ(i.productversion, "");
             EXPECT_EQ(i.buildnumber, 7450);
         }},
        {"no product version: silent", File(Replace(P, "productversion", "")), 0, 0, {},
         [](const PATCH_VERSION_INFO &i) { EXPECT_STREQ(i.productversion, ""); }},
        {"build number of 9 characters",
         File(Replace(P, "buildnumber", "buildnumber=123456789\n")), -1, UPDT_ERR_PATCH_VERSION,
         {"Fail to read new build number"}, nullptr},
        {"no extract size", File(Replace(P, "extractsize", "")), -1, UPDT_ERR_PATCH_VERSION,
         {"Fail to get patch size"}, nullptr},
        {"no package size", File(Replace(P, "packageextractsize", "")), -1,
         UPDT_ERR_PATCH_VERSION, {"Fail to get package size"}, nullptr},
        {"no indexdb size", File(Replace(P, "indexdbextractsize", "")), -1,
         UPDT_ERR_PATCH_VERSION, {"Fail to get indexdb size"}, nullptr},
        {"no hdpack size", File(Replace(P, "vexohdpackimgextractsize", "")), -1,
         UPDT_ERR_PATCH_VERSION, {"Fail to get vexohdpack size"}, nullptr},
        {"version 99", File(Replace(Replace(P, "majorversion", "majorversion=0\n"),
                                    "minorversion", "minorversion=99\n")),
         -1, UPDT_ERR_PATCH_VERSION,
         {"bad buildnumber or version of patch in \\[{P}\\]: 7450, 0, 99"},
         [](const PATCH_VERSION_INFO &i) { EXPECT_EQ(i.version, 99); }},
        {"build number 0", File(Replace(P, "buildnumber", "buildnumber=0\n")), -1,
         UPDT_ERR_PATCH_VERSION, {"bad buildnumber or version of patch in \\[{P}\\]: 0, 4, 3"},
         nullptr},
    };

    WithLog([&](LogCatcher *log) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            TempDir dir;
            // make receives the fresh directory's path, and UPDTGetPatchInfo reads VERSION from
            // that same directory.
            c.make(dir.path());
            PATCH_VERSION_INFO info{};
            int err = -7;
            EXPECT_EQ(UPDTGetPatchInfo(dir.path().c_str(), &info, &err), c.rc);
            // As for the system record, *err stays at -7 unless the call fails.
            EXPECT_EQ(err, c.rc == 0 ? -7 : c.err);
            if (c.check)
                c.check(info);
            if (log) {
                std::vector<std::string> patterns;
                // The judgement of a patch file is the engine's shared one.
                for (const auto &l : c.lines)
                    patterns.push_back(kErr +
                                       (l.rfind("broken patch:", 0) == 0
                                            ? R"(engine_util\.h:\d+ )"
                                            : R"(updater_util\.cpp:\d+ )") +
                                       Subst(l, "{P}", EscapeRegex(dir / "VERSION")));
                ExpectLinesMatch(log->Take(), patterns);
            }
        }

        PATCH_VERSION_INFO info{};
        int err = -7;
        EXPECT_EQ(UPDTGetPatchInfo(nullptr, &info, &err), -1);
        EXPECT_EQ(UPDTGetPatchInfo("/", nullptr, &err), -1);
        EXPECT_EQ(UPDTGetPatchInfo("/", &info, nullptr), -1);
        EXPECT_EQ(err, -7);
        // A directory of 511 characters. The pattern requires only "the file [" followed by "/"
        // and d's, leaving the rest of the logged path open.
        std::string longDir = "/" + std::string(510, 'd');
        EXPECT_EQ(UPDTGetPatchInfo(longDir.c_str(), &info, &err), -1);
        EXPECT_EQ(err, UPDT_ERR_PATCH_VERSION);
        if (log) {
            const std::string bad = kErr + R"(updater_util\.cpp:\d+ bad parameters)";
            ExpectLinesMatch(log->Take(),
                             {bad, bad, bad, kErr + R"(updater_util\.cpp:\d+ the file \[/d+/?.*)"});
        }
    });
}
