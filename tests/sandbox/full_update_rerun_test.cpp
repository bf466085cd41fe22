// A failed full update never stops the next one, and never costs the only
// copy of what the appliance needs: the first run fails (or is killed) on an
// obstacle, the same command is run again with the obstacle removed, and
// the rerun completes the update, or, when it fails too, puts back the boot
// files the appliance last booted. Also: a mount point planted or left in
// "/tmp/bootmnt" does not stop an update.
#include "appliance_checks.h"
#include "sandbox_checks.h"
#include "testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace testsupport;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
const std::string kUpdDir = kApplianceUpdateDir;
const std::string kBackup = "/volume1/vexob@ckup";
const std::string kArchive = "/volume1/VexoUpgrade.tar.gz";
const std::string kArchiveList = "/volume1/checksum.vexo";

const std::string kHideBootPartition = "mv /dev/vexoboot2 /dev/vexoboot2.away\n";

void RestoreBootPartition(Sandbox &box)
{
    box.Shell("if [ -e /dev/vexoboot2.away ]; then mv /dev/vexoboot2.away /dev/vexoboot2; fi");
}

// The checksum tool gives a wrong answer for the installed kernel: every
// verification of the boot partition fails.
void FailVerification(Sandbox &box)
{
    WrapTool(box, "/usr/bin/cksum",
             "if [ \"$4\" = /tmp/bootmnt/zImage ]; then echo '1 1 zImage'; exit 0; fi\n");
}

// Kills the updater (SIGKILL, as the kernel or an operator would) when it
// would move the patch's index database, once the archive and the packages
// are staged: a stand-in run before "/bin/mv", which then moves nothing.
const std::string kKillUpdaterAtIndexdb =
    "case \"$*\" in *indexdb.txz*)\n"
    "  p=$PPID\n"
    "  while [ \"$p\" -gt 1 ]; do\n"
    "    if [ \"$(cat /proc/$p/comm)\" = updater ]; then kill -9 $p; exit 1; fi\n"
    "    p=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status)\n"
    "  done;;\n"
    "esac\n";

// Little room on the volume: the system archive is moved, not decompressed.
void LittleRoom(Appliance &a)
{
    a.box.SetFreeBytes("/volume1", 8 * kMiB);
}

// The patch's archive, moved onto the volume with its checksum line.
void ExpectArchiveMoved(Appliance &a)
{
    EXPECT_FALSE(a.box.Exists(kUpdDir + "/hda1.tgz"));
    EXPECT_TRUE(a.box.TryReadFile(kArchive) == a.patch.files.at("hda1.tgz"));
    EXPECT_THAT(a.box.TryReadFile(kArchiveList).value_or(""),
                ::testing::MatchesRegex(
                    "[0-9]+ [0-9]+ VexoUpgrade\\.tar\\.gz -?[0-9]+ -?[0-9]+\n"));
}

// The archive is back in the update directory, and nothing of it is staged.
void ExpectArchiveBack(Appliance &a)
{
    EXPECT_TRUE(a.box.TryReadFile(kUpdDir + "/hda1.tgz") == a.patch.files.at("hda1.tgz"))
        << "the only copy of the system archive is gone";
    EXPECT_FALSE(a.box.Exists(kArchive));
    EXPECT_FALSE(a.box.Exists(kArchiveList)) << "a checksum list of a failed run";
}

} // namespace

TEST(FullUpdateRerun, AfterAFailedOrKilledRun)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::function<void(PatchOptions &)> patch;    // may be empty
        std::function<void(Appliance &)> obstacle;    // before the first run
        std::vector<std::string> args;
        int firstStatus;                              // 137: killed
        Lines firstLines;                             // in the first run's road log
        std::function<void(Appliance &)> afterFirst;  // checks; may be empty
        std::function<void(Appliance &)> removed;     // the obstacle removed
        int rerunStatus;
        Lines rerunLines;                             // in the rerun's road log
        std::function<void(Appliance &)> afterRerun;  // checks
        const char *build = nullptr;                  // installed build, when not the default
    };
    const std::vector<Case> cases = {
        // The checksum line of a moved archive cannot be written: the
        // archive goes back to the update directory, and the rerun stages it.
        {"moved archive, list cannot be written", {},
         [](Appliance &a) {
             LittleRoom(a);
             a.box.Mkdir(kArchiveList);
         },
         {}, 26,
         {"Failed to open file /volume1/checksum.vexo",
          "put /volume1/VexoUpgrade.tar.gz back as /volume1/upd@te/hda1.tgz"},
         [](Appliance &a) {
             EXPECT_TRUE(a.box.TryReadFile(kUpdDir + "/hda1.tgz") == a.patch.files.at("hda1.tgz"));
             EXPECT_FALSE(a.box.Exists(kArchive));
         },
         [](Appliance &a) { a.box.Remove(kArchiveList); }, 0,
         {"Move hda1.tgz to VexoUpgrade.tar.gz"},
         ExpectArchiveMoved},
        // The line cannot be written for lack of room: the empty list goes.
        {"moved archive, volume full when the line is written", {},
         [](Appliance &a) {
             LittleRoom(a);
             WrapTool(a.box, "/usr/bin/cksum",
                      "case \"$4\" in VexoUpgrade*)\n"
                      "  for bs in 64k 4k 1; do\n"
                      "    dd if=/dev/zero of=/volume1/filler.$bs bs=$bs >/dev/null 2>&1\n"
                      "    sync\n"
                      "  done;;\n"
                      "esac\n");
         },
         {}, 26, {"writing unequal bytes to file"}, ExpectArchiveBack,
         [](Appliance &a) {
             for (const char *bs : {"64k", "4k", "1"})
                 a.box.Remove("/volume1/filler." + std::string(bs));
             WrapTool(a.box, "/usr/bin/cksum", "");
         },
         0, {"Move hda1.tgz to VexoUpgrade.tar.gz"}, ExpectArchiveMoved},
        // Killed between the move and the line: the rerun finds the archive
        // moved without its line, puts it back and stages it.
        {"killed after the archive was moved", {},
         [](Appliance &a) {
             LittleRoom(a);
             WrapTool(a.box, "/usr/bin/cksum",
                      "case \"$4\" in VexoUpgrade*) kill -9 $PPID; exit 1;; esac\n");
         },
         {}, 137, {"Move hda1.tgz to VexoUpgrade.tar.gz"},
         [](Appliance &a) {
             EXPECT_TRUE(a.box.Exists(kArchive));
             EXPECT_FALSE(a.box.Exists(kUpdDir + "/hda1.tgz"));
         },
         [](Appliance &a) { WrapTool(a.box, "/usr/bin/cksum", ""); }, 0,
         {"put /volume1/VexoUpgrade.tar.gz back as /volume1/upd@te/hda1.tgz",
          "Move hda1.tgz to VexoUpgrade.tar.gz"},
         ExpectArchiveMoved},
        // Killed after the archive and the packages were staged (moved out
        // of the update directory): the rerun fails its verification, and
        // its rollback must not remove the only copies of them. They go back
        // to the update directory, and the next run stages them again.
        {"killed after staging, the rerun fails its verification", {},
         [](Appliance &a) {
             LittleRoom(a);
             WrapTool(a.box, "/bin/mv", kKillUpdaterAtIndexdb);
         },
         {}, 137, {"Move hda1.tgz to VexoUpgrade.tar.gz"},
         [](Appliance &a) {
             EXPECT_FALSE(a.box.Exists(kUpdDir + "/hda1.tgz"));
             EXPECT_FALSE(a.box.Exists(kUpdDir + "/packages"));
             EXPECT_TRUE(a.box.Exists(kUpdDir + "/indexdb.txz"));
         },
         [](Appliance &a) {
             WrapTool(a.box, "/bin/mv", "");
             FailVerification(a.box);
         },
         21, {"failed to verify images, retry 4"},
         [](Appliance &a) {
             Lines log = TakeSyslogOf(a.box, "updater_shell.cpp");
             for (const char *line :
                  {"put /volume1/VexoUpgrade.tar.gz back as /volume1/upd@te/hda1.tgz",
                   "put /volume1/VexoUpgradePackages back as /volume1/upd@te/packages"})
                 EXPECT_THAT(log, Contains(line));
             ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
             EXPECT_TRUE(a.box.TryReadFile(kUpdDir + "/hda1.tgz") == a.patch.files.at("hda1.tgz"))
                 << "the only copy of the system archive is gone";
             EXPECT_EQ(a.box.ListDir(kUpdDir + "/packages").size(), 2u)
                 << "the only copy of the packages is gone";
             EXPECT_TRUE(a.box.TryReadFile(kUpdDir + "/indexdb.txz") ==
                         a.patch.files.at("indexdb.txz"));
             EXPECT_FALSE(a.box.Exists(kArchive));
             // The next run stages them all again.
             WrapTool(a.box, "/usr/bin/cksum", "");
             auto r = a.Run();
             EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(RoadLog(a.box));
             ExpectArchiveMoved(a);
             EXPECT_EQ(a.box.ListDir("/volume1/VexoUpgradePackages").size(), 2u);
             EXPECT_TRUE(a.box.TryReadFile("/volume1/VexoUpgradeIndexdb.txz") ==
                         a.patch.files.at("indexdb.txz"));
         }},
        // The remount for the verification fails after the install: the
        // rollback keeps the backup it cannot put back, and a rerun that
        // fails too restores from it.
        {"remount fails after the install, the rerun fails its verification", {},
         [](Appliance &a) { WrapTool(a.box, "/bin/sync", kHideBootPartition); }, {}, 21,
         {"fail to unlock boot partition", "fail to rollback flash (mount)"},
         [](Appliance &a) {
             RestoreBootPartition(a.box);
             ExpectFiles(BackupDirFiles(a.box, kBackup), a.oldBoot);
             EXPECT_TRUE(a.box.BootPartFile("zImage") == a.patch.files.at("zImage"));
         },
         [](Appliance &a) {
             WrapTool(a.box, "/bin/sync", "");
             FailVerification(a.box);
         },
         21, {"failed to verify images, retry 4"},
         [](Appliance &a) {
             ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
             EXPECT_FALSE(a.box.Exists(kBackup));
         }},
        // The same, and the rerun completes.
        {"remount fails after the install, the rerun completes", {},
         [](Appliance &a) { WrapTool(a.box, "/bin/sync", kHideBootPartition); }, {}, 21,
         {"fail to unlock boot partition", "fail to rollback flash (mount)"},
         [](Appliance &a) { RestoreBootPartition(a.box); },
         [](Appliance &a) { WrapTool(a.box, "/bin/sync", ""); }, 0, {},
         [](Appliance &a) {
             ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
             EXPECT_FALSE(a.box.Exists(kBackup));
         }},
        // The restore of a failed run fails and keeps the backup: the rerun,
        // failing again, restores from it.
        {"restore fails, the rerun fails again", {},
         [](Appliance &a) {
             a.box.InstallTool("/usr/bin/xz", "exit 1\n");
             WrapTool(a.box, "/bin/cp",
                      "for f; do case \"$f\" in /volume1/vexob@ckup/*) exit 1;; esac; done\n");
         },
         {"-x"}, 26,
         {"fail to rollback flash (restore)", "keep /volume1/vexob@ckup for another restore"},
         [](Appliance &a) {
             ExpectFiles(BackupDirFiles(a.box, kBackup), a.oldBoot);
             EXPECT_TRUE(a.box.BootPartFile("zImage") == a.patch.files.at("zImage"));
         },
         [](Appliance &a) { WrapTool(a.box, "/bin/cp", ""); }, 26,
         {"Fail to move/extract hda1 and packages!!"},
         [](Appliance &a) {
             ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
             EXPECT_FALSE(a.box.Exists(kBackup));
         }},
        // A failed database dump of an old build is logged as failed (the
        // update succeeds); once the dump works, nothing is.
        {"database dump fails", [](PatchOptions &p) { p.extraFiles = {{"noflashupdate", ""}}; },
         [](Appliance &a) {
             a.box.Mkdir("/volume1/@database/pgsql");
             a.box.Mkdir("/var/services");
             a.box.Symlink("/volume1/@database/pgsql", "/var/services/pgsql");
             a.box.InstallTool("/usr/vexo/etc.defaults/rc.sysv/S20pgsql.sh", "exit 0\n");
             a.box.InstallTool("/usr/bin/pg_dumpall", "exit 1\n");
         },
         {"-g"}, 0, {"Failed to dump pgsql database.", kCongratulations}, {},
         [](Appliance &a) { a.box.InstallTool("/usr/bin/pg_dumpall", "exit 0\n"); }, 0, {},
         [](Appliance &a) {
             EXPECT_THAT(RoadLog(a.box), Not(Contains(HasSubstr("dump"))));
             // Started and stopped again by each run.
             EXPECT_EQ(a.box.ToolCalls("/usr/vexo/etc.defaults/rc.sysv/S20pgsql.sh").size(), 4u);
         },
         "5000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        if (c.build)
            o.version["buildnumber"] = c.build;
        Appliance a(kUpdaterProgram, o);
        a.BuildCase(c.patch, c.obstacle);
        auto first = a.Run(c.args);
        EXPECT_EQ(first.status, c.firstStatus) << first.err;
        Lines road = RoadLog(a.box);
        for (const auto &line : c.firstLines)
            EXPECT_THAT(road, Contains(line)) << ::testing::PrintToString(road);
        if (c.afterFirst)
            c.afterFirst(a);
        // Nothing a failed run leaves stops the next one.
        c.removed(a);
        auto again = a.Run(c.args);
        road = RoadLog(a.box);
        EXPECT_EQ(again.status, c.rerunStatus) << again.err << ::testing::PrintToString(road);
        for (const auto &line : c.rerunLines)
            EXPECT_THAT(road, Contains(line)) << ::testing::PrintToString(road);
        if (c.rerunStatus == 0) {
            EXPECT_EQ(road.back(), kCongratulations);
        }
        c.afterRerun(a);
        ExpectReleased(a.box);
    }
}

// The mount point of the boot partitions, left mounted by a killed run or
// planted by anyone as a link, FIFO or file, does not stop an update: the
// holder of the boot lock detaches or removes it (never following a link).
TEST(FullUpdateRerun, MountPointLeftOrPlanted)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        const char *script; // run inside before the update
        const char *line;   // the boot lock's line for it
    } cases[] = {
        {"boot partition left mounted", "mkdir /tmp/bootmnt && mount /dev/vexoboot2 /tmp/bootmnt",
         "detached a stale mount on /tmp/bootmnt"},
        {"factory partition left mounted",
         "mkdir /tmp/bootmnt && mount /dev/vexoboot1 /tmp/bootmnt",
         "detached a stale mount on /tmp/bootmnt"},
        {"a link", "mkdir /tmp/victim && ln -s /tmp/victim /tmp/bootmnt",
         "removed /tmp/bootmnt: not a directory"},
        {"a FIFO", "mkfifo /tmp/bootmnt", "removed /tmp/bootmnt: not a directory"},
        {"a file", "echo x > /tmp/bootmnt", "removed /tmp/bootmnt: not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.Build();
        ASSERT_EQ(a.box.Shell(c.script).status, 0);
        auto r = a.Run();
        EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(RoadLog(a.box));
        EXPECT_THAT(TakeSyslogOf(a.box, "boot_lock.cpp"),
                    Contains(::testing::EndsWith(c.line)));
        ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
        ExpectReleased(a.box);
        if (a.box.Exists("/tmp/victim")) {
            EXPECT_TRUE(a.box.ListDir("/tmp/victim").empty()) << "mounted through the link";
        }
    }
}
