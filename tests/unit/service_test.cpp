// Configuration-information arrays of services: read from the merged view,
// rewritten in the one file the key table names. Runs in a private
// appliance (root).
#include "service_world.h"
#include "testsupport.h"
#include "vexo/service.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

#include <gtest/gtest.h>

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
using testsupport::WriteFile;

namespace {

// The items of key for the service, read into a fresh list (or one that
// holds first already); {"(failed)"} when the call fails.
Lines InfoGet(const char *service, int key, const Lines &first = {})
{
    // The list is seeded with first so a test can see that the call appends to what the list
    // already holds, and that an item already present is not added a second time: seeding
    // {"x","a"} and reading custom ["qrx-upgrade","x",3,"x"] ends as x, a, qrx-upgrade.
    STR_LIST *list = VLIBCListAlloc(512);
    for (const auto &s : first)
        VLIBCListAppend(&list, s.c_str());
    // Folding failure into the one-item {"(failed)"} lets each check compare both the return code
    // and the list contents in one expectation; the list is freed on either path.
    Lines out =
        VEXOServicecfgConfigInfoGet(service, key, &list) == 0 ? ListItems(list) : Lines{"(failed)"};
    VLIBCListFree(list);
    return out;
}

// Items are passed through as given, duplicates included, and the setter's return code comes back
// unchanged, so tests can check both what is written and what is refused.
int InfoSet(const char *service, int key, const Lines &items)
{
    STR_LIST *list = VLIBCListAlloc(512);
    for (const auto &s : items)
        VLIBCListAppend(&list, s.c_str());
    // The list is freed right after the call, so the setter has to be done with the list's strings
    // by the time it returns.
    int rc = VEXOServicecfgConfigInfoSet(service, key, list);
    VLIBCListFree(list);
    return rc;
}

} // namespace

// The three layers are the definition, the override and the runtime file; a read goes through the
// view merged from all three, so a later layer's top-level member wins over an earlier one's.
TEST(ServicecfgConfigInfoGet, FromTheMergedView)
{
    REQUIRE_ROOT();
    World w;
    // The custom array holds a duplicate "x" and a number: the reader keeps strings only, each
    // once, in array order, giving qrx-upgrade, x.
    WriteFile(w.Main("s"), svctest::Definition(R"(,"custom":["qrx-upgrade","x",3,"x"],
        "required_resource":{"volume":["v1","v2"],"share":["s1"]},
        "request_service":["r1"],"conflict_vexoservice":["c1"])"));
    // The override's conflict_vexoservice is a string, not an array; reading it gives an empty
    // list with success rather than a failure.
    WriteFile(w.Override("s"), R"({"required_resource":{"volume":["o1"]},"conflict_vexoservice":"c",
        "init_job_map":{"upstart":["u1"],"sysv":["y1"]},"request_service":["r2"]})");
    // The runtime file is the last layer, so its request_service replaces both the definition's r1
    // and the override's r2.
    WriteFile(w.Runtime("s"), R"({"request_service":["r3","r4"]})");
    WriteFile(w.Main("t"), svctest::Definition());
    // Here required_resource is a string, so keys that live under it have no object to be looked
    // up in, while top-level keys of t still read.
    WriteFile(w.Override("t"), R"({"required_resource":"flat"})");
    w.Run([&](LogCatcher &log) {
        EXPECT_EQ(InfoGet("s", SERVICECFG_INFO_CUSTOM), (Lines{"qrx-upgrade", "x"}));
        // "x" is already in the seeded list, so only qrx-upgrade is appended, after the seeded
        // items.
        EXPECT_EQ(InfoGet("s", SERVICECFG_INFO_CUSTOM, {"x", "a"}),
                  (Lines{"x", "a", "qrx-upgrade"}));
        // The override's "required_resource" replaces the definition's whole.
        EXPECT_EQ(InfoGet("s", SERVICECFG_INFO_VOLUME), Lines{"o1"});
        // The override's required_resource has no share member, and the merge does not reach below
        // the top level, so the definition's s1 is lost.
        EXPECT_EQ(InfoGet("s", SERVICECFG_INFO_SHARE), Lines{});
        EXPECT_EQ(InfoGet("s", SERVICECFG_INFO_UPSTART), Lines{"u1"});
        EXPECT_EQ(InfoGet("s", SERVICECFG_INFO_SYSV), Lines{"y1"});
        EXPECT_EQ(InfoGet("s", SERVICECFG_INFO_REQUEST_SERVICE), (Lines{"r3", "r4"}));
        // An empty list, not "(failed)": a member of the wrong type reads as absent.
        EXPECT_EQ(InfoGet("s", SERVICECFG_INFO_CONFLICT_SERVICE), Lines{});
        EXPECT_EQ(InfoGet("s", SERVICECFG_INFO_FIREWALL_SECTION), Lines{});
        // t's definition has no custom member; a missing array is an empty success.
        EXPECT_EQ(InfoGet("t", SERVICECFG_INFO_CUSTOM), Lines{});
        // None of the reads above, including those that found nothing, record an error code.
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_NONE);

        // A parent that is no object.
        EXPECT_EQ(InfoGet("t", SERVICECFG_INFO_VOLUME), Lines{"(failed)"});
        // A parent that exists but is not an object is a format error, and unlike the parameter
        // checks below it writes no log line either.
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_FORMAT);
        EXPECT_EQ(log.Take(), Lines{});

        // Keys 0, 3 (volume and share together), 512, custom with volume, and -1 are each not a
        // single key of the table, so each is refused as a parameter error before any file is
        // read.
        for (int key : {0, 3, 512, SERVICECFG_INFO_CUSTOM | SERVICECFG_INFO_VOLUME, -1}) {
            SCOPED_TRACE(key);
            // The code is reset each pass so the check proves this call set it, not an earlier
            // one.
            VLIBCErrorSet(ERR_NONE, "", 0);
            EXPECT_EQ(InfoGet("s", key), Lines{"(failed)"});
            EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        }
        // Both a null list and a null address for the list are refused with -1.
        STR_LIST *none = nullptr;
        EXPECT_EQ(VEXOServicecfgConfigInfoGet("s", SERVICECFG_INFO_CUSTOM, &none), -1);
        EXPECT_EQ(VEXOServicecfgConfigInfoGet("s", SERVICECFG_INFO_CUSTOM, nullptr), -1);
        EXPECT_EQ(InfoGet(nullptr, SERVICECFG_INFO_CUSTOM), Lines{"(failed)"});
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        // Parameter failures log nothing; only the missing definition below produces lines, which
        // are drained unchecked.
        EXPECT_EQ(log.Take(), Lines{});
        EXPECT_EQ(InfoGet("missing", SERVICECFG_INFO_CUSTOM), Lines{"(failed)"});
        log.Take();
    });
}

// Writing custom touches the runtime file alone; the definition stays byte for byte and no
// override file appears.
TEST(ServicecfgConfigInfoSet, CustomGoesToTheRuntimeFileOnly)
{
    REQUIRE_ROOT();
    World w;
    WriteFile(w.Main("s"), svctest::Definition(",\"custom\":[\"qrx-upgrade\",\"x\"]"));
    WriteFile(w.Main("k"), svctest::Definition(",\"custom\":[\"d\"]"));
    // The runtime file already holds other members, z and an object k, to show they survive the
    // rewrite.
    WriteFile(w.Runtime("k"), R"({"z":1,"custom":["a"],"k":{"n":true}})");
    const std::string definition = ReadFile(w.Main("s"));
    w.Run([&](LogCatcher &log) {
        // The runtime file's custom replaces the definition's array in the merged view, so only
        // "x" is read back.
        EXPECT_EQ(InfoSet("s", SERVICECFG_INFO_CUSTOM, {"x"}), 0);
        EXPECT_EQ(InfoGet("s", SERVICECFG_INFO_CUSTOM), Lines{"x"});

        // Other members keep their values and places; the array goes last.
        EXPECT_EQ(InfoSet("k", SERVICECFG_INFO_CUSTOM, {"b", "c", "b"}), 0);
        EXPECT_EQ(InfoGet("k", SERVICECFG_INFO_CUSTOM), (Lines{"b", "c"}));

        // No list, or an empty one, removes the member.
        EXPECT_EQ(VEXOServicecfgConfigInfoSet("s", SERVICECFG_INFO_CUSTOM, nullptr), 0);
        EXPECT_EQ(InfoGet("s", SERVICECFG_INFO_CUSTOM), (Lines{"qrx-upgrade", "x"}));
        EXPECT_EQ(log.Take(), Lines{});
    });
    // The definition is compared after Run to show no write of custom reached it.
    EXPECT_EQ(ReadFile(w.Main("s")), definition);
    // Removing the last member leaves the runtime file in place, holding an empty object in
    // json-c's pretty form.
    EXPECT_EQ(ReadFile(w.Runtime("s")), "{\n}");
    EXPECT_EQ(svctest::ModeOf(w.Runtime("s")), 0644u);
    // The rewritten custom comes after z and k: the member is removed and added anew, so it goes
    // last.
    EXPECT_EQ(ReadFile(w.Runtime("k")), "{\n"
                                        "  \"z\":1,\n"
                                        "  \"k\":{\n"
                                        "    \"n\":true\n"
                                        "  },\n"
                                        "  \"custom\":[\n"
                                        "    \"b\",\n"
                                        "    \"c\",\n"
                                        "    \"b\"\n"
                                        "  ]\n"
                                        "}");
    // No override file is made for a key whose table row names the runtime file.
    EXPECT_FALSE(svctest::Exists(w.Override("s")));
    // Only the two service files are left in the runtime directory; no temporary file from the
    // writes stays behind.
    EXPECT_EQ(svctest::DirNames(w.RuntimeDir()), (Lines{"k.cfg", "s.cfg"}));
}

// Keys other than custom go into the override file, inside their parent object when the table
// names one.
TEST(ServicecfgConfigInfoSet, OverrideShapes)
{
    REQUIRE_ROOT();
    World w;
    // With the override directory gone, the first write must create both the directory (0755) and
    // the file (0644).
    testsupport::RemoveTree(w.OverrideDir());
    WriteFile(w.Main("s"), svctest::Definition());
    w.Run([&](LogCatcher &log) {
        // No override file nor directory: both are made.
        EXPECT_EQ(InfoSet("s", SERVICECFG_INFO_VOLUME, {"a", "b"}), 0);
        EXPECT_EQ(PlainFile(svctest::OverridePath("s")),
                  Plain(R"({"required_resource":{"volume":["a","b"]}})"));
        EXPECT_EQ(svctest::ModeOf("/usr/vexo/etc/vexoservice.override"), 0755u);
        EXPECT_EQ(svctest::ModeOf(svctest::OverridePath("s")), 0644u);

        // The existing parent keeps its other members x and share in place; volume is replaced and
        // moved to the end of the parent, and the top-level t is untouched.
        WriteFile(svctest::OverridePath("s"),
                  R"({"required_resource":{"volume":["v"],"x":1,"share":["s"]},"t":2})");
        EXPECT_EQ(InfoSet("s", SERVICECFG_INFO_VOLUME, {"w"}), 0);
        EXPECT_EQ(PlainFile(svctest::OverridePath("s")),
                  Plain(R"({"required_resource":{"x":1,"share":["s"],"volume":["w"]},"t":2})"));
        // An empty list removes share from the parent; the parent itself stays because it still
        // holds x and volume.
        EXPECT_EQ(InfoSet("s", SERVICECFG_INFO_SHARE, {}), 0);
        EXPECT_EQ(PlainFile(svctest::OverridePath("s")),
                  Plain(R"({"required_resource":{"x":1,"volume":["w"]},"t":2})"));

        // A parent that is no object is replaced by a new one, placed last.
        WriteFile(svctest::OverridePath("s"), R"({"init_job_map":"flat","t":2})");
        EXPECT_EQ(InfoSet("s", SERVICECFG_INFO_UPSTART, {"u"}), 0);
        EXPECT_EQ(PlainFile(svctest::OverridePath("s")),
                  Plain(R"({"t":2,"init_job_map":{"upstart":["u"]}})"));
        // A null parent is handled like any non-object: replaced by a new object holding sysv.
        WriteFile(svctest::OverridePath("s"), R"({"init_job_map":null})");
        EXPECT_EQ(InfoSet("s", SERVICECFG_INFO_SYSV, {"y"}), 0);
        EXPECT_EQ(PlainFile(svctest::OverridePath("s")),
                  Plain(R"({"init_job_map":{"sysv":["y"]}})"));

        // Top-level arrays.
        WriteFile(svctest::OverridePath("s"), R"({"request_service":["r"],"t":2})");
        // Each top-level array is removed and re-added, so they land after t in call order; the
        // required-service key is stored as required_vexoservice.
        EXPECT_EQ(InfoSet("s", SERVICECFG_INFO_REQUEST_SERVICE, {"q"}), 0);
        EXPECT_EQ(InfoSet("s", SERVICECFG_INFO_REQUIRED_SERVICE, {"a"}), 0);
        EXPECT_EQ(InfoSet("s", SERVICECFG_INFO_CONFLICT_SERVICE, {"c"}), 0);
        EXPECT_EQ(InfoSet("s", SERVICECFG_INFO_FIREWALL_SECTION, {"f"}), 0);
        EXPECT_EQ(PlainFile(svctest::OverridePath("s")),
                  Plain(R"({"t":2,"request_service":["q"],"required_vexoservice":["a"],
                            "conflict_vexoservice":["c"],"firewall_section_map":["f"]})"));
        // None of these keys belong to the runtime file, so it is never created.
        EXPECT_FALSE(svctest::Exists(svctest::RuntimePath("s")));

        // A service needs no definition to be written.
        EXPECT_EQ(InfoSet("ghost", SERVICECFG_INFO_CUSTOM, {"g"}), 0);
        EXPECT_EQ(PlainFile(svctest::RuntimePath("ghost")), Plain(R"({"custom":["g"]})"));
        EXPECT_EQ(log.Take(), Lines{});
    });
}

TEST(ServicecfgConfigInfoSet, Failures)
{
    REQUIRE_ROOT();
    World w;
    WriteFile(w.Main("s"), svctest::Definition());
    // The runtime file holds an array. Setting reads the existing runtime root first; finding no
    // object, it deletes the file (see the "remove file" log line) and then fails the whole set.
    WriteFile(w.Runtime("s"), "[\"not an object\"]");
    // The runtime file's place is taken by a directory that holds something.
    mkdir(w.Runtime("busy").c_str(), 0755);
    WriteFile(w.Runtime("busy") + "/inside", "x");
    w.Run([&](LogCatcher &log) {
        // Descriptors are counted before the failures and compared at the end to show no failing
        // path leaks one.
        const int fds = svctest::CountFds();
        EXPECT_EQ(InfoSet("s", SERVICECFG_INFO_CUSTOM, {"x"}), -1);
        EXPECT_EQ(log.Take(),
                  (Lines{Err("servicecfg_root_object_get.cpp",
                             "Incorrect object format on service [s] type [2] config, remove "
                             "file [/run/vexoservice/service/s.cfg]"),
                         Err("servicecfg_config_info_set.cpp",
                             "Failed to get json object for set service config info")}));
        EXPECT_FALSE(svctest::Exists(svctest::RuntimePath("s")));

        EXPECT_EQ(InfoSet("busy", SERVICECFG_INFO_CUSTOM, {"x"}), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_RENAME_FAILED);
        // The failed rename leaves no temporary file beside busy.cfg.
        EXPECT_EQ(svctest::DirNames("/run/vexoservice/service"), Lines{"busy.cfg"});

        // 0 and 3 are not single keys and 1024 lies past the table's largest key, 256.
        for (int key : {0, 3, 1024}) {
            EXPECT_EQ(InfoSet("s", key, {"x"}), -1);
            EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        }
        EXPECT_EQ(InfoSet(nullptr, SERVICECFG_INFO_CUSTOM, {"x"}), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        // A name with a path part is refused before any path is built.
        EXPECT_EQ(InfoSet("../s", SERVICECFG_INFO_CUSTOM, {"x"}), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        // No failure above created anything else under /run/vexoservice.
        EXPECT_EQ(svctest::DirNames("/run/vexoservice"), Lines{"service"});
        EXPECT_EQ(svctest::CountFds(), fds);
        log.Take();
    });
}
