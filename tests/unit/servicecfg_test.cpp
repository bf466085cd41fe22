// Service configuration files: paths, the validator's rules, the
// enumeration, one file and the merged view, values and run state, and the
// writer. Functions on fixed paths run in a private appliance (root).
#include "service_world.h"
#include "testsupport.h"
#include "vexo/service.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using svctest::Err;
using svctest::Lines;
using svctest::LogCatcher;
using svctest::Plain;
using svctest::PlainFile;
using svctest::World;
using testsupport::ListItems;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Runs body in a child with private mounts and the log catcher, with the
// same failure and leak checks as World::Run.
void WithLog(const std::function<void(LogCatcher &)> &body)
{
    testsupport::CheckInPrivateMounts([&] { svctest::WithCatcher(body); });
}

} // namespace

// ---------------------------------------------------------------- paths

TEST(ServicecfgConfigPath, TypesNamesAndBuffers)
{
    // One row per call to the path function, with the expected return, buffer and error code.
    struct Case {
        int type;
        const char *name;
        // The size passed to the call, which may be smaller than the real 4095-byte buffer so the
        // bound check can be exercised.
        int size;
        int want;
        const char *path; // the buffer afterwards, where it is looked at
        // The error code after the call; 0 on success shows a successful call leaves the reset
        // code alone.
        int err;
    } cases[] = {
        {SERVICECFG_MAIN, "nfs", 4095, 0, "/usr/vexo/etc/vexoservice.d/nfs.cfg", 0},
        {SERVICECFG_OVERRIDE, "nfs", 4095, 0, "/usr/vexo/etc/vexoservice.override/nfs.cfg", 0},
        {SERVICECFG_RUNTIME, "nfs", 4095, 0, "/run/vexoservice/service/nfs.cfg", 0},
        {SERVICECFG_RUNTIME, ".hidden", 4095, 0, "/run/vexoservice/service/.hidden.cfg", 0},
        {3, "nfs", 4095, -1, "", ERR_BAD_PARAMETER},
        {-1, "nfs", 4095, -1, "", ERR_BAD_PARAMETER},
        // The empty name is the service of the file ".cfg", in each directory.
        {SERVICECFG_MAIN, "", 4095, 0, "/usr/vexo/etc/vexoservice.d/.cfg", 0},
        {SERVICECFG_OVERRIDE, "", 4095, 0, "/usr/vexo/etc/vexoservice.override/.cfg", 0},
        {SERVICECFG_RUNTIME, "", 4095, 0, "/run/vexoservice/service/.cfg", 0},
        {SERVICECFG_MAIN, ".", 4095, -1, "", ERR_BAD_PARAMETER},
        {SERVICECFG_MAIN, "..", 4095, -1, "", ERR_BAD_PARAMETER},
        {SERVICECFG_MAIN, "../vexoservice.override/nfs", 4095, -1, "", ERR_BAD_PARAMETER},
        {SERVICECFG_RUNTIME, "a/b", 4095, -1, "", ERR_BAD_PARAMETER},
        {SERVICECFG_RUNTIME, "/etc/passwd", 4095, -1, "", ERR_BAD_PARAMETER},
        // Exactly fits; one byte less would cut ".cfg" short.
        {SERVICECFG_RUNTIME, "nfs", 33, 0, "/run/vexoservice/service/nfs.cfg", 0},
        {SERVICECFG_RUNTIME, "nfs", 32, -1, "", ERR_BUFFER_TOO_SMALL},
        {SERVICECFG_MAIN, "nfs", 0, -1, "unchanged", ERR_BAD_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type) + " size " +
                     std::to_string(c.size));
        char buf[4095];
        // The buffer starts as "unchanged" so the size-0 row can prove the call writes nothing
        // when it has no room at all.
        strcpy(buf, "unchanged");
        VLIBCErrorSet(ERR_NONE, "", 0);
        EXPECT_EQ(VEXOServicecfgConfigPathGet(c.type, c.name, buf, c.size), c.want);
        // The buffer is checked on success, on size 0 (must stay "unchanged") and on too-small
        // (must be emptied). "/run/vexoservice/service/nfs.cfg" is 32 characters, so size 33 fits
        // it with its terminator and size 32 fails.
        if (c.want == 0 || c.size == 0 || c.err == ERR_BUFFER_TOO_SMALL) {
            EXPECT_STREQ(buf, c.path);
        }
        EXPECT_EQ(VLIBCErrorCodeGet(), c.err);
    }
    char buf[16];
    // A null name or a null buffer is refused even though the size of 16 would not matter.
    EXPECT_EQ(VEXOServicecfgConfigPathGet(0, nullptr, buf, 16), -1);
    EXPECT_EQ(VEXOServicecfgConfigPathGet(0, "nfs", nullptr, 16), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
}

TEST(ServicecfgConfigPath, ArgumentLogLines)
{
    REQUIRE_ROOT();
    WithLog([](LogCatcher &log) {
        char buf[64];
        EXPECT_EQ(VEXOServicecfgConfigPathGet(0, nullptr, buf, 64), -1);
        EXPECT_EQ(VEXOServicecfgConfigPathGet(0, "nfs", nullptr, 64), -1);
        // A negative size fails the (0 < cbPath) check, which logs its own line.
        EXPECT_EQ(VEXOServicecfgConfigPathGet(0, "nfs", buf, -5), -1);
        EXPECT_EQ(VEXOServicecfgConfigPathGet(7, "nfs", buf, 64), -1); // no line
        const std::string f = "servicecfg_config_path_get.cpp";
        // The lines come in call order, one per argument check, each quoting the failed condition
        // with [0]; the bad type adds nothing.
        EXPECT_EQ(log.Take(), (Lines{Err(f, "Invaild Argument (((void *)0) != szServ)=[0]\n"),
                                     Err(f, "Invaild Argument (((void *)0) != szPath)=[0]\n"),
                                     Err(f, "Invaild Argument (0 < cbPath)=[0]\n")}));
    });
}

// ---------------------------------------------------------------- validator

TEST(ServicecfgValidate, EachRuleBrokenOnce)
{
    REQUIRE_ROOT();
    // ok holds just the two required members, auto_start and init_job_map with a non-empty
    // upstart; each failing case adds one broken member to it, so only the named rule fails.
    const std::string ok = "\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":[\"j\"]}";
    struct Case {
        const char *name;
        std::string text;
        // The rule's own log line; it is followed by a second line naming the file.
        const char *line; // the rule's log line; nullptr: valid
    } cases[] = {
        {"smallest valid", "{" + ok + "}", nullptr},
        {"every member right", "{" + ok + R"(,"service_name":"s","user_controllable":"yes",
            "support_one_click_enable":"no","required_resource":{"volume":["v"],"share":["s"],
            "custom":["c"]},"required_vexoservice":["a"],"conflict_vexoservice":["b"],
            "firewall_section_map":[{}],"status_hook":"h","start_hook":"h","stop_hook":"h",
            "restart_hook":"h","reload_hook":"h","display_name":"d","skip_bootup_check":"no",
            "request_service":["r"],"set_start_on_bootup":"x","set_stop_on_bootup":"y",
            "unknown":[],"custom":[],"pause":7})",
         nullptr},
        {"1 service_name a number", "{" + ok + ",\"service_name\":5}",
         "[service_name] json type is not correct"},
        {"2 user_controllable an array", "{" + ok + ",\"user_controllable\":[\"yes\"]}",
         "[user_controllable] json type is not correct"},
        {"3 support_one_click_enable a boolean", "{" + ok + ",\"support_one_click_enable\":true}",
         "[support_one_click_enable] json type is not correct"},
        {"4 auto_start missing", "{\"init_job_map\":{\"upstart\":[\"j\"]}}",
         "required key [auto_start] not exist"},
        {"4 auto_start null", "{\"auto_start\":null,\"init_job_map\":{\"upstart\":[\"j\"]}}",
         "required key [auto_start] not exist"},
        {"4 auto_start a boolean", "{\"auto_start\":true,\"init_job_map\":{\"upstart\":[\"j\"]}}",
         "[auto_start] json type is not correct"},
        {"5 volume empty", "{" + ok + ",\"required_resource\":{\"volume\":[]}}",
         "[volume] json array is empty"},
        {"6 share empty", "{" + ok + ",\"required_resource\":{\"share\":[]}}",
         "[share] json array is empty"},
        {"7 custom a string", "{" + ok + ",\"required_resource\":{\"custom\":\"c\"}}",
         "[custom] json type is not correct"},
        {"required_resource a string", "{" + ok + ",\"required_resource\":\"r\"}",
         "[required_resource] is not a json type object"},
        {"8 init_job_map missing", "{\"auto_start\":\"yes\"}",
         "required key [init_job_map] not exist"},
        {"8 init_job_map an array", "{\"auto_start\":\"yes\",\"init_job_map\":[\"j\"]}",
         "[init_job_map] json type is not correct"},
        {"9 upstart missing", "{\"auto_start\":\"yes\",\"init_job_map\":{\"sysv\":[\"j\"]}}",
         "required key [upstart] not exist"},
        {"9 upstart empty", "{\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":[]}}",
         "[upstart] json array is empty"},
        {"10 sysv a string",
         "{\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":[\"j\"],\"sysv\":\"s\"}}",
         "[sysv] json type is not correct"},
        {"11 required_vexoservice empty", "{" + ok + ",\"required_vexoservice\":[]}",
         "[required_vexoservice] json array is empty"},
        {"12 conflict_vexoservice an object", "{" + ok + ",\"conflict_vexoservice\":{}}",
         "[conflict_vexoservice] json type is not correct"},
        {"13 firewall_section_map empty", "{" + ok + ",\"firewall_section_map\":[]}",
         "[firewall_section_map] json array is empty"},
        {"14 status_hook a number", "{" + ok + ",\"status_hook\":1}",
         "[status_hook] json type is not correct"},
        {"15 start_hook a double", "{" + ok + ",\"start_hook\":1.5}",
         "[start_hook] json type is not correct"},
        {"16 stop_hook an array", "{" + ok + ",\"stop_hook\":[\"x\"]}",
         "[stop_hook] json type is not correct"},
        {"17 restart_hook an object", "{" + ok + ",\"restart_hook\":{}}",
         "[restart_hook] json type is not correct"},
        {"18 reload_hook a boolean", "{" + ok + ",\"reload_hook\":false}",
         "[reload_hook] json type is not correct"},
        {"19 display_name a number", "{" + ok + ",\"display_name\":0}",
         "[display_name] json type is not correct"},
        {"20 skip_bootup_check a boolean", "{" + ok + ",\"skip_bootup_check\":true}",
         "[skip_bootup_check] json type is not correct"},
        {"21 request_service empty", "{" + ok + ",\"request_service\":[]}",
         "[request_service] json array is empty"},
        {"22 set_start_on_bootup an array", "{" + ok + ",\"set_start_on_bootup\":[]}",
         "[set_start_on_bootup] json type is not correct"},
        {"23 set_stop_on_bootup a number", "{" + ok + ",\"set_stop_on_bootup\":2}",
         "[set_stop_on_bootup] json type is not correct"},
        {"top level an array", "[" + std::string("{") + ok + "}]",
         "[(null)] is not a json type object"},
        // A value that ends with the file, without a line end, is whole.
        {"top level a number without a line end", "7", "[(null)] is not a json type object"},
        {"top level a boolean without a line end", "true", "[(null)] is not a json type object"},
        {"the first failing rule ends the walk",
         "{\"service_name\":1,\"init_job_map\":{\"upstart\":[]}}",
         "[service_name] json type is not correct"},
    };
    // One file in one directory is rewritten for every case, so each check sees only that case's
    // text.
    TempDir dir;
    WithLog([&](LogCatcher &log) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string path = dir / "s.cfg";
            WriteFile(path, c.text);
            // Reset per case so a valid case can show the code stays ERR_NONE.
            VLIBCErrorSet(ERR_NONE, "", 0);
            EXPECT_EQ(VEXOServicecfgValidate(path.c_str()), c.line ? -1 : 0);
            if (c.line) {
                EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_FORMAT);
                const std::string f = "servicecfg_validate.cpp";
                // Each failure logs the rule's reason first and then the file-level line with the
                // full path, and sets ERR_BAD_FORMAT.
                EXPECT_EQ(log.Take(),
                          (Lines{Err(f, c.line), Err(f, "[" + path + "] CheckFromat failed")}));
            } else {
                EXPECT_EQ(VLIBCErrorCodeGet(), ERR_NONE);
                EXPECT_EQ(log.Take(), Lines{});
            }
        }
    });
}

TEST(ServicecfgValidate, FilesThatCannotBeChecked)
{
    REQUIRE_ROOT();
    TempDir dir;
    WithLog([&](LogCatcher &log) {
        const std::string f = "servicecfg_validate.cpp";
        struct Case {
            const char *name;
            std::string path;
            // The error code differs by cause: a missing file, a system failure on the way, or
            // content that cannot be read as JSON.
            int err;
            Lines lines;
        } cases[] = {
            {"missing file", dir / "none.cfg", ERR_FILE_NOT_FOUND, {}},
            {"a file in the way", dir / "plain/x.cfg", ERR_SYSTEM, {}},
            {"not JSON", dir / "bad.cfg", ERR_BAD_FORMAT,
             {Err(f, "[" + dir / "bad.cfg" + "] is not a json format file.")}},
            {"empty file", dir / "empty.cfg", ERR_BAD_FORMAT,
             {Err(f, "[" + dir / "empty.cfg" + "] is not a json format file.")}},
            {"a pipe is not waited on", dir / "fifo.cfg", ERR_BAD_FORMAT,
             {Err(f, "[" + dir / "fifo.cfg" + "] is not a json format file.")}},
            {"larger than a configuration file can be", dir / "big.cfg", ERR_BAD_FORMAT,
             {Err(f, "[" + dir / "big.cfg" + "] is not a json format file.")}},
        };
        // A valid definition after blanks, one byte over the bound of 1 MiB.
        const std::string definition = svctest::Definition();
        // Blanks pad the file to one byte past 1 MiB: a definition of N bytes gets 1048577 - N
        // blanks, so the valid JSON at its end is refused for size alone.
        WriteFile(dir / "big.cfg", std::string(1024 * 1024 + 1 - definition.size(), ' ') +
                                       definition);
        // "plain" is a regular file, so "plain/x.cfg" fails on the way with a system error rather
        // than as a missing file.
        WriteFile(dir / "plain", "x");
        WriteFile(dir / "bad.cfg", "{\"auto_start\":");
        WriteFile(dir / "empty.cfg", "");
        // A FIFO with no writer: the call must return a format error instead of blocking on it.
        ASSERT_EQ(mkfifo((dir / "fifo.cfg").c_str(), 0644), 0);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(VEXOServicecfgValidate(c.path.c_str()), -1);
            EXPECT_EQ(VLIBCErrorCodeGet(), c.err);
            EXPECT_EQ(log.Take(), c.lines);
        }
        // A null path is refused with one log line of its own.
        EXPECT_EQ(VEXOServicecfgValidate(nullptr), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        EXPECT_EQ(log.Take(), Lines{Err(f, "Bad Parameters.")});

        // At the bound the file is read.
        WriteFile(dir / "big.cfg",
                  std::string(1024 * 1024 - definition.size(), ' ') + definition);
        EXPECT_EQ(VEXOServicecfgValidate((dir / "big.cfg").c_str()), 0);
        EXPECT_EQ(log.Take(), Lines{});
    });
}

// ---------------------------------------------------------------- enumeration

TEST(ServicecfgEnum, ValidListedInvalidMovedAside)
{
    REQUIRE_ROOT();
    World w;
    WriteFile(w.Main("a"), svctest::Definition());
    // b is valid and also marked as a package; it is listed like a.
    WriteFile(w.Main("b"), svctest::Definition(",\"is_package\":\"yes\""));
    // c breaks the upstart rule and d lacks init_job_map: both fail validation and are moved into
    // the error directory.
    WriteFile(w.Main("c"), "{\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":[]}}");
    WriteFile(w.Main("d"), "{\"auto_start\":\"yes\"}");
    // Files not ending in .cfg are ignored, and so is the directory sub.cfg: neither is listed nor
    // moved.
    WriteFile(w.MainDir() + "/x.conf", "not json");
    mkdir((w.MainDir() + "/sub.cfg").c_str(), 0755);
    w.Run([&](LogCatcher &log) {
        // The listing order is the directory's.
        Lines order;
        // The expected order is taken from the raw directory listing, filtered to the two valid
        // names, since the enumeration keeps the directory's order.
        for (const std::string &n : svctest::DirNamesInOrder("/usr/vexo/etc/vexoservice.d")) {
            if (n == "a.cfg" || n == "b.cfg")
                order.push_back(n.substr(0, 1));
        }
        STR_LIST *names = VLIBCListAlloc(512);
        ASSERT_NE(names, nullptr);
        // The names come back without the .cfg suffix.
        EXPECT_EQ(VEXOServiceEnum(&names), 0);
        EXPECT_EQ(ListItems(names), order);
        VLIBCListFree(names);

        const Lines lines = log.Take();
        int mkdirFailures = 0, moves = 0;
        for (const auto &l : lines) {
            // rfind at position 0 is a prefix test: it counts lines that begin with the mkdir
            // failure text.
            mkdirFailures += l.rfind(Err("servicecfg_enum.cpp", "Failed to mkdir ["), 0) == 0;
            moves += l.find("Failed to move") != std::string::npos;
        }
        // The second invalid file finds the directory made by the first.
        EXPECT_EQ(mkdirFailures, 1);
        EXPECT_EQ(moves, 0);
        // errno 17 is EEXIST: the mkdir of the error directory fails because the first move
        // already made it, and the move goes ahead anyway.
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            Err("servicecfg_enum.cpp",
                                "Failed to mkdir [/usr/vexo/etc/vexoservice.d/error] errno=17/"
                                "File exists")),
                  lines.end());
        EXPECT_EQ(svctest::ModeOf("/usr/vexo/etc/vexoservice.d/error"), 0755u);

        // Nothing left to move on a second walk.
        STR_LIST *paths = VLIBCListAlloc(512);
        // The path enumeration lists two files and logs nothing, since the invalid ones were moved
        // on the first walk.
        EXPECT_EQ(VEXOServicecfgEnum(&paths), 0);
        EXPECT_EQ(paths->count, 2);
        VLIBCListFree(paths);
        EXPECT_EQ(log.Take(), Lines{});

        // A null address or a null list is refused with ERR_BAD_PARAMETER.
        EXPECT_EQ(VEXOServicecfgEnum(nullptr), -1);
        STR_LIST *none = nullptr;
        EXPECT_EQ(VEXOServiceEnum(&none), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    });
    // After Run the main directory keeps the ignored entries and holds the error directory with
    // both invalid files.
    EXPECT_EQ(svctest::DirNames(w.MainDir()),
              (Lines{"a.cfg", "b.cfg", "error", "sub.cfg", "x.conf"}));
    EXPECT_EQ(svctest::DirNames(w.MainDir() + "/error"), (Lines{"c.cfg", "d.cfg"}));
}

TEST(ServicecfgEnum, EmptyNameAndMissingDirectory)
{
    REQUIRE_ROOT();
    World w;
    // A definition file named only ".cfg", marked as a package, with a custom array.
    WriteFile(w.MainDir() + "/.cfg", svctest::Definition(",\"is_package\":\"yes\","
                                                         "\"custom\":[\"qrx-upgrade\",\"x\"]"));
    WriteFile(w.OverrideDir() + "/.cfg", "{\"display_name\":\"O\"}");
    w.Run([&](LogCatcher &log) {
        STR_LIST *names = VLIBCListAlloc(512);
        EXPECT_EQ(VEXOServiceEnum(&names), 0);
        // The enumeration yields one item, the empty string.
        EXPECT_EQ(ListItems(names), Lines{""});
        VLIBCListFree(names);

        // The service listed with the empty name is read and written like
        // any other, through the files named ".cfg".
        EXPECT_EQ(VEXOServiceIsPackage(""), 1);
        EXPECT_EQ(VEXOServiceIsEnabled(""), 1);
        // Eight bytes are enough for "O" and its terminator.
        char name[8] = "";
        EXPECT_EQ(VEXOServicecfgStringValueGet("", "display_name", name, sizeof name), 1);
        EXPECT_STREQ(name, "O");
        STR_LIST *custom = VLIBCListAlloc(512);
        EXPECT_EQ(VEXOServicecfgConfigInfoGet("", SERVICECFG_INFO_CUSTOM, &custom), 0);
        EXPECT_EQ(ListItems(custom), (Lines{"qrx-upgrade", "x"}));
        // Dropping the first item leaves just "x" to be written.
        ASSERT_NE(VLIBCListRemove(custom, 0), nullptr);
        EXPECT_EQ(VEXOServicecfgConfigInfoSet("", SERVICECFG_INFO_CUSTOM, custom), 0);
        VLIBCListFree(custom);
        EXPECT_EQ(PlainFile("/run/vexoservice/service/.cfg"), Plain(R"({"custom":["x"]})"));
        EXPECT_EQ(log.Take(), Lines{});

        // Once the definition directory is gone, the enumeration fails and leaves the list empty.
        ASSERT_EQ(rename("/usr/vexo/etc/vexoservice.d", "/usr/vexo/etc/elsewhere"), 0);
        names = VLIBCListAlloc(512);
        EXPECT_EQ(VEXOServiceEnum(&names), -1);
        EXPECT_EQ(names->count, 0);
        VLIBCListFree(names);
    });
    // Nothing but the files named ".cfg" was touched, inside the three
    // directories.
    EXPECT_EQ(svctest::DirNames(w.RuntimeDir()), Lines{".cfg"});
    EXPECT_EQ(svctest::DirNames(w.OverrideDir()), Lines{".cfg"});
    // The runtime side gained nothing beyond its service directory.
    EXPECT_EQ(svctest::DirNames(w.Root() + "/run"), Lines{"service"});
    EXPECT_EQ(svctest::DirNames(w.Root() + "/etc"), (Lines{"elsewhere", "vexoservice.override"}));
}

// ---------------------------------------------------------------- one file, merged view

TEST(ServicecfgMerged, ThreeFiles)
{
    REQUIRE_ROOT();
    World w;
    // The definition carries nested objects so the merge can show it replaces whole members.
    WriteFile(w.Main("s"), R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},
        "required_resource":{"volume":["v1"],"share":["s1"]},"display_name":"S",
        "custom":["c1"],"deep":{"a":1,"b":2}})");
    WriteFile(w.Override("s"), R"({"required_resource":{"volume":["v2"]},"deep":{"c":3},
        "extra":"o"})");
    // The runtime layer is merged last, after the override.
    WriteFile(w.Runtime("s"), R"({"auto_start":"no","extra":"r","custom":["c2"]})");
    const std::string definition = ReadFile(w.Main("s"));
    w.Run([&](LogCatcher &log) {
        // Layers merge main, then override, then runtime; each replaced member is removed and
        // re-added, so it ends up last. init_job_map and display_name stay first, then the
        // override's required_resource and deep, then auto_start, extra (replaced again by
        // runtime) and custom.
        json_object *view = VEXOServicecfgRootObjectGetMerged("s");
        // Replaced members move to the end; nothing merges below the top
        // level, so the definition's "share" and "deep.a" are gone.
        EXPECT_EQ(Plain(view),
                  Plain(R"({"init_job_map":{"upstart":["job"]},"display_name":"S",
                    "required_resource":{"volume":["v2"]},"deep":{"c":3},"auto_start":"no",
                    "extra":"r","custom":["c2"]})"));
        json_object_put(view);

        // A single layer is read as written, with nothing merged in.
        json_object *runtime = VEXOServicecfgRootObjectGet("s", SERVICECFG_RUNTIME);
        EXPECT_EQ(Plain(runtime), Plain(R"({"auto_start":"no","extra":"r","custom":["c2"]})"));
        json_object_put(runtime);

        // Each read builds the view anew.
        WriteFile(svctest::RuntimePath("s"), "{\"display_name\":\"R\"}");
        view = VEXOServicecfgRootObjectGetMerged("s");
        json_object *name = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(view, "display_name", &name));
        EXPECT_STREQ(json_object_get_string(name), "R");
        json_object_put(view);
        EXPECT_EQ(log.Take(), Lines{});
    });
    // Building the view does not write to the definition.
    EXPECT_EQ(ReadFile(w.Main("s")), definition);
}

TEST(ServicecfgMerged, OptionalFilesMissingUnparsableOrNotObjects)
{
    REQUIRE_ROOT();
    World w;
    WriteFile(w.Main("s"), svctest::Definition(",\"display_name\":\"D\""));
    // A number is not an object: this override is ignored, deleted and logged with type 1.
    WriteFile(w.Override("s"), "7\n");
    WriteFile(w.Runtime("s"), "{\"display_name\":\"R\"}");
    WriteFile(w.Main("t"), svctest::Definition());
    // An unparsable override is ignored quietly and kept on disk.
    WriteFile(w.Override("t"), "{\"display_name\":");
    // A runtime array is not an object: ignored, deleted, and logged with type 2.
    WriteFile(w.Runtime("t"), "[\"r\"]");
    WriteFile(w.Main("u"), svctest::Definition());
    // A directory in the runtime file's place counts as an empty layer, with no log line.
    mkdir(w.Runtime("u").c_str(), 0755); // not a regular file: an empty layer
    // A number or a word that the file ends with, without a line end.
    WriteFile(w.Main("v"), svctest::Definition());
    // A bare number or word with no line end still parses as a whole non-object value, so both
    // files are deleted.
    WriteFile(w.Override("v"), "7");
    WriteFile(w.Runtime("v"), "true");
    w.Run([&](LogCatcher &log) {
        const std::string f = "servicecfg_root_object_get.cpp";
        json_object *view = VEXOServicecfgRootObjectGetMerged("s");
        // The bad override adds nothing; the runtime file's display_name R wins over D.
        EXPECT_EQ(Plain(view), Plain(svctest::Definition(",\"display_name\":\"R\"")));
        json_object_put(view);
        EXPECT_EQ(log.Take(),
                  Lines{Err(f, "Incorrect object format on service [s] type [1] config, remove "
                               "file [/usr/vexo/etc/vexoservice.override/s.cfg]")});

        view = VEXOServicecfgRootObjectGetMerged("t");
        EXPECT_EQ(Plain(view), Plain(svctest::Definition()));
        json_object_put(view);
        EXPECT_EQ(log.Take(),
                  Lines{Err(f, "Incorrect object format on service [t] type [2] config, remove "
                               "file [/run/vexoservice/service/t.cfg]")});

        view = VEXOServicecfgRootObjectGetMerged("u");
        EXPECT_EQ(Plain(view), Plain(svctest::Definition()));
        json_object_put(view);

        view = VEXOServicecfgRootObjectGetMerged("v");
        EXPECT_EQ(Plain(view), Plain(svctest::Definition()));
        json_object_put(view);
        EXPECT_EQ(log.Take(),
                  (Lines{Err(f, "Incorrect object format on service [v] type [1] config, remove "
                                "file [/usr/vexo/etc/vexoservice.override/v.cfg]"),
                         Err(f, "Incorrect object format on service [v] type [2] config, remove "
                                "file [/run/vexoservice/service/v.cfg]")}));

        // A missing optional file reads as an empty object, without a log line.
        json_object *empty = VEXOServicecfgRootObjectGet("none", SERVICECFG_OVERRIDE);
        EXPECT_EQ(Plain(empty), "{}");
        json_object_put(empty);
        EXPECT_EQ(log.Take(), Lines{});
    });
    EXPECT_FALSE(svctest::Exists(w.Override("s"))); // deleted
    EXPECT_TRUE(svctest::Exists(w.Runtime("s")));
    EXPECT_TRUE(svctest::Exists(w.Override("t"))); // unparsable: kept
    EXPECT_FALSE(svctest::Exists(w.Runtime("t")));
    EXPECT_FALSE(svctest::Exists(w.Override("v")));
    EXPECT_FALSE(svctest::Exists(w.Runtime("v")));
}

TEST(ServicecfgMerged, DefinitionMissingOrInvalid)
{
    REQUIRE_ROOT();
    World w;
    // Each of these definitions fails in a different way: a broken rule, an array, a bare number,
    // and text that is not JSON.
    WriteFile(w.Main("bad"), "{\"auto_start\":\"yes\"}");
    WriteFile(w.Main("arr"), "[1]");
    WriteFile(w.Main("num"), "7"); // no line end
    WriteFile(w.Main("junk"), "junk");
    // "none" has an override but no definition, so no merged view can be built.
    WriteFile(w.Override("none"), "{\"auto_start\":\"yes\"}");
    // A valid definition just outside the directory is never reached.
    WriteFile(w.Root() + "/etc/escape.cfg", svctest::Definition());
    w.Run([&](LogCatcher &log) {
        const std::string f = "servicecfg_root_object_get.cpp";
        const std::string v = "servicecfg_validate.cpp";
        EXPECT_EQ(VEXOServicecfgRootObjectGetMerged("none"), nullptr);
        EXPECT_EQ(log.Take(), Lines{Err(f, "service config for service [none] is not exist")});

        // A definition that breaks a rule gives the validator's two lines and then the reader's
        // own line.
        EXPECT_EQ(VEXOServicecfgRootObjectGetMerged("bad"), nullptr);
        const std::string bad = svctest::MainPath("bad");
        EXPECT_EQ(log.Take(), (Lines{Err(v, "required key [init_job_map] not exist"),
                                     Err(v, "[" + bad + "] CheckFromat failed"),
                                     Err(f, "Failed to validate service file [" + bad + "]")}));

        // An array or a bare number is refused with one line of the reader's, without the
        // validator's lines.
        EXPECT_EQ(VEXOServicecfgRootObjectGet("arr", SERVICECFG_MAIN), nullptr);
        EXPECT_EQ(log.Take(), Lines{Err(f, "Incorrect object format on service [arr]")});
        EXPECT_EQ(VEXOServicecfgRootObjectGet("num", SERVICECFG_MAIN), nullptr);
        EXPECT_EQ(log.Take(), Lines{Err(f, "Incorrect object format on service [num]")});

        // An unparsable definition is refused, with the validator's reason.
        EXPECT_EQ(VEXOServicecfgRootObjectGet("junk", SERVICECFG_MAIN), nullptr);
        const std::string junk = svctest::MainPath("junk");
        EXPECT_EQ(log.Take(), (Lines{Err(v, "[" + junk + "] is not a json format file."),
                                     Err(f, "Failed to validate service file [" + junk + "]")}));

        // Names with path parts, or that are "." and "..", are refused before any path is built,
        // so the escape file outside the directory is never read.
        for (const char *name : {"../escape", "..", ".", "/", "a/"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(VEXOServicecfgRootObjectGetMerged(name), nullptr);
            EXPECT_EQ(VEXOServicecfgRootObjectGet(name, SERVICECFG_RUNTIME), nullptr);
            EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        }
        log.Take();

        // An unknown type gives a log line but no view.
        EXPECT_EQ(VEXOServicecfgRootObjectGet("x", 5), nullptr);
        EXPECT_EQ(log.Take(), Lines{Err(f, "Fail to get config for service [x]")});
        EXPECT_EQ(VEXOServicecfgRootObjectGet(nullptr, 0), nullptr);
        EXPECT_EQ(VEXOServicecfgRootObjectGetMerged(nullptr), nullptr);
        // Each entry point logs its own null-argument line, from its own source file.
        EXPECT_EQ(log.Take(),
                  (Lines{Err(f, "Invaild Argument (((void *)0) != szServ)=[0]\n"),
                         Err("servicecfg_root_object_get_merged.cpp",
                             "Invaild Argument (((void *)0) != szServ)=[0]\n")}));
    });
    // Reading never moves or deletes a definition.
    EXPECT_EQ(svctest::DirNames(w.MainDir()),
              (Lines{"arr.cfg", "bad.cfg", "junk.cfg", "num.cfg"}));
}

// ---------------------------------------------------------------- merge and arrays

TEST(ServicecfgObjectMerge, OrderReplacementAndSharing)
{
    json_object *dst = json_tokener_parse(R"({"a":1,"b":{"x":1},"c":3})");
    json_object *src = json_tokener_parse(R"({"b":{"y":2},"d":4,"a":null})");
    json_object *shared = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(src, "b", &shared));
    // Each member of src is removed from dst and added anew: c, absent from src, stays first; b, d
    // and a follow in src's order, and a null value is kept as null rather than removing the
    // member.
    VEXOServicecfgObjectMerge(src, dst);
    EXPECT_EQ(Plain(dst), R"({"c":3,"b":{"y":2},"d":4,"a":null})");
    json_object *b = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(dst, "b", &b));
    // dst holds the same object as src, with its own reference counted, so it survives
    // json_object_put(src).
    EXPECT_EQ(b, shared); // by reference, not copied
    json_object_put(src);
    EXPECT_EQ(Plain(dst), R"({"c":3,"b":{"y":2},"d":4,"a":null})"); // still alive

    // Nothing happens unless both are distinct objects.
    json_object *array = json_tokener_parse("[1]");
    // Array in either position, null in either position, and a merge into itself: each leaves both
    // sides as they were.
    VEXOServicecfgObjectMerge(array, dst);
    VEXOServicecfgObjectMerge(dst, array);
    VEXOServicecfgObjectMerge(nullptr, dst);
    VEXOServicecfgObjectMerge(dst, nullptr);
    VEXOServicecfgObjectMerge(dst, dst);
    EXPECT_EQ(Plain(dst), R"({"c":3,"b":{"y":2},"d":4,"a":null})");
    EXPECT_EQ(Plain(array), "[1]");
    json_object_put(array);
    json_object_put(dst);
}

TEST(ServicecfgListGetFromArray, StringsOnceInArrayOrder)
{
    json_object *obj = json_tokener_parse(
        R"({"arr":["x",5,"y",null,{"z":1},"y","","w"],"str":"s","obj":{"arr":["q"]}})");
    STR_LIST *list = VLIBCListAlloc(512);
    // x is put in first to show the array's x is not added again.
    ASSERT_EQ(VLIBCListAppend(&list, "x"), 0);
    // Of x, 5, y, null, an object, y, "", w only strings count; x and the second y are skipped as
    // already present, leaving x, y, "", w. The return is the list's total of 4, not the 3 added.
    EXPECT_EQ(VEXOServicecfgListGetFromArray(obj, "arr", &list), 4);
    EXPECT_EQ(ListItems(list), (Lines{"x", "y", "", "w"}));
    // A missing key, a string, an object, or an array passed as the container all return 0 and
    // leave the list at 4.
    EXPECT_EQ(VEXOServicecfgListGetFromArray(obj, "none", &list), 0);
    EXPECT_EQ(VEXOServicecfgListGetFromArray(obj, "str", &list), 0);
    EXPECT_EQ(VEXOServicecfgListGetFromArray(obj, "obj", &list), 0);
    json_object *array = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(obj, "arr", &array));
    EXPECT_EQ(VEXOServicecfgListGetFromArray(array, "arr", &list), 0);
    EXPECT_EQ(list->count, 4);

    // Many items grow the list's block.
    json_object *many = json_object_new_object();
    json_object *items = json_object_new_array();
    for (int i = 0; i < 300; ++i)
        json_object_array_add(items, json_object_new_string(("item-" + std::to_string(i)).c_str()));
    json_object_object_add(many, "arr", items);
    // 300 more items grow the list to 304, again the total; the last, at index 303, is item-299.
    EXPECT_EQ(VEXOServicecfgListGetFromArray(many, "arr", &list), 304);
    EXPECT_STREQ(VLIBCListGet(list, 303), "item-299");
    json_object_put(many);

    STR_LIST *none = nullptr;
    // A null list, null address, null key or null object are each refused.
    EXPECT_EQ(VEXOServicecfgListGetFromArray(obj, "arr", &none), -1);
    EXPECT_EQ(VEXOServicecfgListGetFromArray(obj, "arr", nullptr), -1);
    EXPECT_EQ(VEXOServicecfgListGetFromArray(obj, nullptr, &list), -1);
    EXPECT_EQ(VEXOServicecfgListGetFromArray(nullptr, "arr", &list), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    VLIBCListFree(list);
    json_object_put(obj);
}

TEST(ServicecfgConfigInfoKeyTable, Rows)
{
    const SERVICECFG_CONFIG_INFO_KEY *t = VEXOServicecfgConfigInfoKeyTableGet();
    ASSERT_EQ(t, SERVICECFG_CONFIG_INFO_TABLE);
    std::string rows;
    // The table ends at a row whose key is 0. Keys are single bits 1 to 256. The last column
    // matches the type numbers in the log lines: custom has type 2, the runtime file, and every
    // other key has type 1, the override file.
    for (; t->key; ++t)
        rows += std::to_string(t->key) + ":" + t->name + ":" + (t->parent ? t->parent : "-") +
                ":" + std::to_string(t->type) + " ";
    EXPECT_EQ(rows, "1:volume:required_resource:1 2:share:required_resource:1 128:custom:-:2 "
                    "4:upstart:init_job_map:1 8:sysv:init_job_map:1 "
                    "16:required_vexoservice:-:1 32:conflict_vexoservice:-:1 "
                    "64:firewall_section_map:-:1 256:request_service:-:1 ");
    // The end row also has null name and parent.
    EXPECT_EQ(t->name, nullptr);
    EXPECT_EQ(t->parent, nullptr);

    int rules = 0;
    for (const SERVICECFG_CHECK_ENTRY *r = SERVICECFG_CHECK_TABLE; r->key; ++r)
        ++rules;
    // The check table holds 23 rules, the numbered cases of the validator test.
    EXPECT_EQ(rules, 23);
}

// ---------------------------------------------------------------- values and run state

TEST(ServicecfgValues, StringsRunStateEnabledAndPackage)
{
    REQUIRE_ROOT();
    World w;
    struct Svc {
        const char *name;
        std::string definition;
        const char *runtime; // nullptr: none
        // -1 means the call fails and leaves state untouched.
        int runState;        // -1: the call fails
        // The code recorded by a failure; ERR_NONE means a failure that records none.
        int runErr;          // the code recorded by a failure (ERR_NONE: nothing)
        int enabled;
        int package;
    } svcs[] = {
        {"plain", svctest::Definition(), nullptr, SERVICE_RUN_ENABLED, 0, 1, 0},
        {"off", svctest::Definition(), "{\"auto_start\":\"no\"}", SERVICE_RUN_DISABLED, 0, 0, 0},
        {"paused", "{\"auto_start\":\"YES\",\"pause\":\"Yes\",\"init_job_map\":{\"upstart\":[\"j\"]}}",
         nullptr, SERVICE_RUN_PAUSED, 0, 1, 0},
        {"word", "{\"auto_start\":\"Pause\",\"init_job_map\":{\"upstart\":[\"j\"]}}", nullptr,
         SERVICE_RUN_PAUSED, 0, 1, 0},
        {"long", "{\"auto_start\":\"pauses\",\"init_job_map\":{\"upstart\":[\"j\"]}}", nullptr,
         SERVICE_RUN_PAUSED, 0, 1, 0},
        {"on", "{\"auto_start\":\"on\",\"init_job_map\":{\"upstart\":[\"j\"]}}", nullptr, -1,
         ERR_BAD_FORMAT, 0, 0},
        {"pausenum", svctest::Definition(",\"pause\":1"), nullptr, -1, ERR_BAD_FORMAT, 0, 0},
        {"nulled", svctest::Definition(), "{\"auto_start\":null}", -1, ERR_NONE, 0, 0},
        {"pkg", svctest::Definition(",\"is_package\":\"yes\""), nullptr, SERVICE_RUN_ENABLED, 0,
         1, 1},
        {"pkgrt", svctest::Definition(",\"is_package\":\"no\""), "{\"is_package\":\"yes\"}",
         SERVICE_RUN_ENABLED, 0, 1, 1},
        {"pkgcase", svctest::Definition(",\"is_package\":\"Yes\""), nullptr, SERVICE_RUN_ENABLED,
         0, 1, 0},
        {"pkgblank", svctest::Definition(",\"is_package\":\"yes \""), nullptr,
         SERVICE_RUN_ENABLED, 0, 1, 0},
        {"pkgbool", svctest::Definition(",\"is_package\":true"), nullptr, SERVICE_RUN_ENABLED, 0,
         1, 0},
        {"invalid", "{\"auto_start\":\"yes\"}", nullptr, -1, ERR_BAD_FORMAT, 0, 0},
    };
    // Only services with a runtime entry get a runtime file.
    for (const auto &s : svcs) {
        WriteFile(w.Main(s.name), s.definition);
        if (s.runtime)
            WriteFile(w.Runtime(s.name), s.runtime);
    }
    w.Run([&](LogCatcher &log) {
        for (const auto &s : svcs) {
            SCOPED_TRACE(s.name);
            VLIBCErrorSet(ERR_NONE, "", 0);
            // 99 is a mark that shows whether the call wrote state.
            int state = 99;
            // auto_start "YES" and pause "Yes" give paused, and so do auto_start values "Pause"
            // and "pauses"; "on", a numeric pause, a null runtime auto_start, and an invalid
            // definition each fail.
            EXPECT_EQ(VEXOServicecfgServiceRunkeyGet(s.name, &state), s.runState < 0 ? -1 : 0);
            EXPECT_EQ(state, s.runState < 0 ? 99 : s.runState);
            EXPECT_EQ(VLIBCErrorCodeGet(), s.runErr);
            // A service reads as enabled exactly where the run key call succeeds with a state
            // other than disabled.
            EXPECT_EQ(VEXOServiceIsEnabled(s.name), s.enabled);
            // Only the exact string "yes" marks a package, and the runtime file's value replaces
            // the definition's: "Yes", "yes " and true all read as not a package.
            EXPECT_EQ(VEXOServiceIsPackage(s.name), s.package);
        }
        // "missing" has no definition at all.
        EXPECT_EQ(VEXOServiceIsEnabled("missing"), 0);
        EXPECT_EQ(VEXOServiceIsPackage("missing"), 0);
        log.Take();

        // Null names give 0 from both checks, each with its own log line and ERR_BAD_PARAMETER.
        EXPECT_EQ(VEXOServiceIsEnabled(nullptr), 0);
        EXPECT_EQ(VEXOServiceIsPackage(nullptr), 0);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        EXPECT_EQ(log.Take(), (Lines{Err("service_is_enabled.cpp",
                                         "Invaild Argument (((void *)0) != szService)=[0]\n"),
                                     Err("service_is_package.cpp",
                                         "Invaild Argument (((void *)0) != szService)=[0]\n")}));
        int state = 0;
        // A null name or a null state pointer fails without a log line.
        EXPECT_EQ(VEXOServicecfgServiceRunkeyGet(nullptr, &state), -1);
        EXPECT_EQ(VEXOServicecfgServiceRunkeyGet("plain", nullptr), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        EXPECT_EQ(log.Take(), Lines{});
    });
}

TEST(ServicecfgValues, StringValueCopies)
{
    REQUIRE_ROOT();
    World w;
    WriteFile(w.Main("s"), svctest::Definition(",\"v\":\"abcdef\",\"n\":3,\"z\":null"));
    w.Run([&](LogCatcher &log) {
        char buf[16];
        strcpy(buf, "keep");
        // A size of 4 copies three characters and the terminator; a cut copy still returns 1.
        EXPECT_EQ(VEXOServicecfgStringValueGet("s", "v", buf, 4), 1);
        EXPECT_STREQ(buf, "abc");
        // A size of 1 has room only for the terminator, so the buffer becomes empty.
        EXPECT_EQ(VEXOServicecfgStringValueGet("s", "v", buf, 1), 1);
        EXPECT_STREQ(buf, "");
        EXPECT_EQ(VEXOServicecfgStringValueGet("s", "v", buf, sizeof(buf)), 1);
        EXPECT_STREQ(buf, "abcdef");
        strcpy(buf, "keep");
        // A missing member and a null value both return 0 and leave the buffer as it was.
        EXPECT_EQ(VEXOServicecfgStringValueGet("s", "absent", buf, sizeof(buf)), 0);
        EXPECT_EQ(VEXOServicecfgStringValueGet("s", "z", buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "keep");
        // A number is not a string: -1 with a format error.
        EXPECT_EQ(VEXOServicecfgStringValueGet("s", "n", buf, sizeof(buf)), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_FORMAT);
        // An object is refused too, and the buffer keeps its text.
        EXPECT_EQ(VEXOServicecfgStringValueGet("s", "init_job_map", buf, sizeof(buf)), -1);
        EXPECT_STREQ(buf, "keep");
        // Sizes of 0 and below are parameter errors.
        for (int size : {0, -1}) {
            EXPECT_EQ(VEXOServicecfgStringValueGet("s", "v", buf, size), -1);
            EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        }
        EXPECT_EQ(VEXOServicecfgStringValueGet(nullptr, "v", buf, 4), -1);
        EXPECT_EQ(VEXOServicecfgStringValueGet("s", nullptr, buf, 4), -1);
        EXPECT_EQ(VEXOServicecfgStringValueGet("s", "v", nullptr, 4), -1);
        // A service with no definition fails.
        EXPECT_EQ(VEXOServicecfgStringValueGet("none", "v", buf, 4), -1);
        log.Take();
    });
}

// ---------------------------------------------------------------- writer

TEST(ServicecfgWriter, PrettyTextModeAndRoundTrip)
{
    TempDir dir;
    // Neither d nor d/e exists yet; the writer makes both.
    const std::string path = dir / "d/e/s.cfg"; // directories made on the way
    const char *text = R"({"b":"x\/y","a":[1,"two",{"c":null}],"e":{},"f":[],"g":true,
                          "h":1.5,"u":"\u00e9"})";
    json_object *obj = json_tokener_parse(text);
    ASSERT_NE(obj, nullptr);
    // A restrictive umask shows the modes 0644 and 0755 are set by the writer, not left to the
    // umask.
    const mode_t old = umask(077);
    // Descriptor counts before and after show the write closes all it opens.
    const int fds = svctest::CountFds();
    EXPECT_EQ(VEXOServicecfgRootObjectSetByPath(path.c_str(), obj), 0);
    EXPECT_EQ(svctest::CountFds(), fds);
    umask(old);

    // json-c's pretty form: two blanks of indentation, one member or item
    // per line, no blank after the colon, no final line end.
    EXPECT_EQ(ReadFile(path), "{\n"
                              "  \"b\":\"x\\/y\",\n"
                              "  \"a\":[\n"
                              "    1,\n"
                              "    \"two\",\n"
                              "    {\n"
                              "      \"c\":null\n"
                              "    }\n"
                              "  ],\n"
                              "  \"e\":{\n"
                              "  },\n"
                              "  \"f\":[\n"
                              "  ],\n"
                              "  \"g\":true,\n"
                              "  \"h\":1.5,\n"
                              "  \"u\":\"\xc3\xa9\"\n"
                              "}");
    // The file parses back equal to the original, and its plain form matches too.
    json_object *back = json_object_from_file(path.c_str());
    EXPECT_TRUE(json_object_equal(back, obj));
    EXPECT_EQ(Plain(back), Plain(obj));
    json_object_put(back);
    EXPECT_EQ(svctest::ModeOf(path), 0644u);
    EXPECT_EQ(svctest::ModeOf(dir / "d"), 0755u);
    EXPECT_EQ(svctest::ModeOf(dir / "d/e"), 0755u);
    EXPECT_EQ(svctest::DirNames(dir / "d/e"), Lines{"s.cfg"});
    json_object_put(obj);
}

TEST(ServicecfgWriter, ReplacesFileAndPlantedLink)
{
    TempDir dir;
    const std::string path = dir / "s.cfg";
    // The old file has mode 0600; afterwards it has 0644, since the writer puts a new file in its
    // place instead of writing into the old one.
    WriteFile(path, "{\"old\":1}", 0600);
    json_object *obj = json_tokener_parse("{\"new\":2}");
    EXPECT_EQ(VEXOServicecfgRootObjectSetByPath(path.c_str(), obj), 0);
    EXPECT_EQ(PlainFile(path), "{\"new\":2}");
    EXPECT_EQ(svctest::ModeOf(path), 0644u);

    // A link planted at the target is replaced, never written through.
    const std::string victim = dir / "victim";
    WriteFile(victim, "keep", 0600);
    const std::string link = dir / "l.cfg";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // The link is replaced by a regular file; the file it pointed to keeps its text and mode.
    EXPECT_EQ(VEXOServicecfgRootObjectSetByPath(link.c_str(), obj), 0);
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_EQ(svctest::ModeOf(victim), 0600u);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(PlainFile(link), "{\"new\":2}");
    // No temporary file stays beside the results.
    EXPECT_EQ(svctest::DirNames(dir.path()), (Lines{"l.cfg", "s.cfg", "victim"}));
    json_object_put(obj);
}

TEST(ServicecfgWriter, FailuresLeaveOldFileAndNoTemporary)
{
    REQUIRE_ROOT();
    TempDir dir;
    WithLog([&](LogCatcher &log) {
        const int fds = svctest::CountFds();
        // The new text is longer than the few bytes the small file system will have free.
        json_object *obj = json_tokener_parse("{\"new\":\"a longer text than the space left\"}");

        // The target is a directory that holds something: the rename fails.
        const std::string busy = dir / "busy.cfg";
        ASSERT_EQ(mkdir(busy.c_str(), 0755), 0);
        WriteFile(busy + "/inside", "x");
        EXPECT_EQ(VEXOServicecfgRootObjectSetByPath(busy.c_str(), obj), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_RENAME_FAILED);
        // The failed rename leaves no temporary file next to busy.cfg.
        EXPECT_EQ(svctest::DirNames(dir.path()), Lines{"busy.cfg"});

        // A full file system: the write fails, the old file stays.
        const std::string small = dir / "small";
        ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
        ASSERT_EQ(mount("vx", small.c_str(), "tmpfs", 0, "size=4k"), 0);
        const std::string target = small + "/s.cfg";
        // 9 bytes of {"old":1} plus 4087 blanks fill the 4 KiB tmpfs, so there is no room to write
        // the temporary file.
        const std::string old = "{\"old\":1}" + std::string(4096 - 9, ' ');
        WriteFile(target, old);
        EXPECT_EQ(VEXOServicecfgRootObjectSetByPath(target.c_str(), obj), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_WRITE_FAILED);
        // The failed write leaves the old file whole and no temporary behind.
        EXPECT_EQ(ReadFile(target), old);
        EXPECT_EQ(svctest::DirNames(small), Lines{"s.cfg"});

        // A read-only directory: no temporary file can be made.
        ASSERT_EQ(mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        EXPECT_EQ(VEXOServicecfgRootObjectSetByPath(target.c_str(), obj), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_OPEN_FAILED);
        EXPECT_EQ(ReadFile(target), old);
        // These three failures set codes but log nothing.
        EXPECT_EQ(log.Take(), Lines{});

        // A file where the directory must be, that cannot be removed.
        EXPECT_EQ(VEXOServicecfgRootObjectSetByPath((target + "/x.cfg").c_str(), obj), -1);
        Lines lines = log.Take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(std::regex_match(
            lines[0], std::regex(std::to_string(LOG_ERR) +
                                 " servicecfg_root_object_set.cpp VEXOFSMkdirP\\(" + target +
                                 "\\) failed\\. \\[0x[0-9A-F]{4} fs_mkdir_p\\.cpp:[0-9]+\\] "
                                 "\\(.+\\)")))
            << lines[0];
        EXPECT_EQ(ReadFile(target), old);

        // Each null argument is refused with its own log line.
        EXPECT_EQ(VEXOServicecfgRootObjectSetByPath(nullptr, obj), -1);
        EXPECT_EQ(VEXOServicecfgRootObjectSetByPath(target.c_str(), nullptr), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        const std::string f = "servicecfg_root_object_set.cpp";
        EXPECT_EQ(log.Take(), (Lines{Err(f, "Invaild Argument (((void *)0) != szPath)=[0]\n"),
                                     Err(f, "Invaild Argument (NULL != pObj)=[0]\n")}));
        // The per-service entry refuses null arguments without logging.
        EXPECT_EQ(VEXOServicecfgRootObjectSet(nullptr, obj, SERVICECFG_RUNTIME), -1);
        EXPECT_EQ(VEXOServicecfgRootObjectSet("s", nullptr, SERVICECFG_RUNTIME), -1);
        EXPECT_EQ(log.Take(), Lines{});

        json_object_put(obj);
        // After all failures the descriptor count is back to where it began.
        EXPECT_EQ(svctest::CountFds(), fds);
        // The tmpfs is unmounted so the directory tree can be removed afterwards.
        umount(small.c_str());
    });
}

TEST(ServicecfgWriter, ServiceFilesOfEachType)
{
    REQUIRE_ROOT();
    World w;
    // Both the override directory and the runtime tree are removed, so each write must recreate
    // its directory, at mode 0755 as checked after Run.
    testsupport::RemoveTree(w.OverrideDir());
    testsupport::RemoveTree(w.Root() + "/run/service");
    w.Run([&](LogCatcher &log) {
        json_object *obj = json_tokener_parse("{\"k\":\"v\"}");
        for (int type : {SERVICECFG_MAIN, SERVICECFG_OVERRIDE, SERVICECFG_RUNTIME})
            EXPECT_EQ(VEXOServicecfgRootObjectSet("s", obj, type), 0);
        // Type 3 is not a file type and is refused.
        EXPECT_EQ(VEXOServicecfgRootObjectSet("s", obj, 3), -1);
        // A name with a path part is refused with a parameter error.
        EXPECT_EQ(VEXOServicecfgRootObjectSet("../s", obj, SERVICECFG_RUNTIME), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        json_object_put(obj);
        log.Take();
    });
    for (const std::string &p : {w.Main("s"), w.Override("s"), w.Runtime("s")}) {
        SCOPED_TRACE(p);
        // Every type gets json-c's pretty form with mode 0644.
        EXPECT_EQ(ReadFile(p), "{\n  \"k\":\"v\"\n}");
        EXPECT_EQ(svctest::ModeOf(p), 0644u);
    }
    EXPECT_EQ(svctest::ModeOf(w.OverrideDir()), 0755u);
    EXPECT_EQ(svctest::ModeOf(w.RuntimeDir()), 0755u);
    // Nothing is written beside the runtime directory under the service's name.
    EXPECT_FALSE(svctest::Exists(w.Root() + "/run/s.cfg"));
}
