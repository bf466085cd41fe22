// A failed full update never stops the next one, and never costs the only
// copy of what the appliance needs: the first run fails (or is killed) on an
// obstacle, the same command is run again with the obstacle removed, and
// the rerun completes the update, or, when it fails too, puts back the boot
// files the appliance last booted. What a run moved onto the volume is
// recorded there before each move, and an interrupted run's items come back
// whole (also across file systems) before the rerun reads the patch; what
// another update staged is never taken. Also: a mount point planted or
// left in "/tmp/bootmnt" does not stop an update.
#include "appliance_checks.h"
#include "sandbox_checks.h"
#include "testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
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
const std::string kRecord = "/volume1/.VexoUpgrade.moved";
// The decompressed archive while it is written.
const std::string kTarTemp = "/volume1/.VexoUpgrade.tar.decompressing";
// An update directory on another file system than the volume.
const std::string kOtherUpdDir = "/volume2/upd@te";

// A second volume, "/volume2", for an update directory on another file
// system than the volume.
void AddSecondVolume(SandboxOptions &o)
{
    o.extraVolumes.push_back({});
    o.extraVolumes.back().path = "/volume2";
}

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

// Kills every updater process among a stand-in's ancestors (SIGKILL, as
// the kernel or an operator would), the first one first, so that none of
// them goes on; then the stand-in fails.
const std::string kKillUpdater =
    "p=$PPID; pids=\n"
    "while [ \"$p\" -gt 1 ]; do\n"
    "  if [ \"$(cat /proc/$p/comm)\" = updater ]; then pids=\"$p $pids\"; fi\n"
    "  p=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status)\n"
    "done\n"
    "kill -9 $pids; exit 1\n";

// Kills the updater when it would move the patch's index database, once
// the archive and the packages are staged: a stand-in run before "/bin/mv",
// which then moves nothing.
const std::string kKillUpdaterAtIndexdb =
    "case \"$*\" in *indexdb.txz*)\n" + kKillUpdater + ";;\nesac\n";

// A stand-in for the tool that copies the staged archive back to an update
// directory on "/volume2": it writes the first 1000 bytes to its last
// argument, then kills the updater.
const std::string kCutPutBack =
    "case \"$*\" in *\"/volume1/VexoUpgrade.tar.gz /volume2/\"*)\n"
    "  for last; do :; done\n"
    "  head -c 1000 /volume1/VexoUpgrade.tar.gz > \"$last\"\n" +
    kKillUpdater + ";;\nesac\n";

// Little room on the volume: the system archive is moved, not decompressed.
void LittleRoom(Appliance &a)
{
    a.box.SetFreeBytes("/volume1", 8 * kMiB);
}

// Little room on the volume, and the updater killed (SIGKILL) by the
// checksum tool as it is asked for the staged archive's line: the archive
// is moved, and its line never written.
void KillAtArchiveLine(Appliance &a)
{
    LittleRoom(a);
    WrapTool(a.box, "/usr/bin/cksum",
             "case \"$4\" in VexoUpgrade*) kill -9 $PPID; exit 1;; esac\n");
}

// The patch's archive, moved onto the volume with its checksum line, and
// the only archive there.
void ExpectArchiveMoved(Appliance &a)
{
    EXPECT_FALSE(a.box.Exists(a.patch.dir + "/hda1.tgz"));
    EXPECT_TRUE(a.box.TryReadFile(kArchive) == a.patch.files.at("hda1.tgz"));
    EXPECT_THAT(a.box.TryReadFile(kArchiveList).value_or(""),
                ::testing::MatchesRegex(
                    "[0-9]+ " + std::to_string(a.patch.files.at("hda1.tgz").size()) +
                    " VexoUpgrade\\.tar\\.gz -?[0-9]+ -?[0-9]+\n"));
    EXPECT_FALSE(a.box.Exists("/volume1/VexoUpgrade.tar"));
}

// Nothing of the record of moves, nor of a put-back copy, is left.
void ExpectNoRecord(Appliance &a)
{
    EXPECT_FALSE(a.box.Exists(kRecord)) << a.box.TryReadFile(kRecord).value_or("");
    for (const std::string &dir : {std::string("/volume1"), a.patch.dir}) {
        for (const auto &name : a.box.ListDir(dir))
            EXPECT_EQ(name.find(".moving"), std::string::npos) << dir << "/" << name;
    }
}

// The archive is back in the update directory, and nothing of it is staged.
void ExpectArchiveBack(Appliance &a)
{
    EXPECT_TRUE(a.box.TryReadFile(kUpdDir + "/hda1.tgz") == a.patch.files.at("hda1.tgz"))
        << "the only copy of the system archive is gone";
    EXPECT_FALSE(a.box.Exists(kArchive));
    EXPECT_FALSE(a.box.Exists(kArchiveList)) << "a checksum list of a failed run";
}

// Runs the update once, killed (SIGKILL) by a stand-in run before the
// "/bin/mv" whose arguments match `pattern`, after `partMove` (shell text
// with the tool's arguments) has made a part of that move; then the tool
// is the system's again.
void KilledWhileMoving(Appliance &a, const std::string &pattern, const std::string &partMove)
{
    WrapTool(a.box, "/bin/mv", "case \"$*\" in " + pattern + ")\n" + partMove + kKillUpdater +
                                   ";;\nesac\n");
    auto r = a.Run();
    ASSERT_EQ(r.status, 137) << r.err << ::testing::PrintToString(RoadLog(a.box));
    WrapTool(a.box, "/bin/mv", "");
}

// Shell text for a stand-in run before "/bin/mv": when its arguments match
// `pattern`, it fills the volume to the last byte before the move goes on.
std::string FillVolumeAt(const std::string &pattern)
{
    return "case \"$*\" in " + pattern +
           ")\n"
           "  for bs in 64k 4k 1; do\n"
           "    dd if=/dev/zero of=/volume1/filler.$bs bs=$bs >/dev/null 2>&1\n"
           "    sync\n"
           "  done;;\n"
           "esac\n";
}

// The update failed before anything moved: the patch's archive is where it
// was, nothing of it is staged, the boot partition is rolled back.
void ExpectNothingMoved(Appliance &a)
{
    EXPECT_TRUE(a.box.TryReadFile(kUpdDir + "/hda1.tgz") == a.patch.files.at("hda1.tgz"));
    EXPECT_FALSE(a.box.Exists(kArchive));
    EXPECT_FALSE(a.box.Exists("/volume1/VexoUpgradePackages"));
    ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
}

// Every item of the patch is staged: the archive (decompressed or moved),
// the packages, the index database and the hdpack image.
void ExpectAllStaged(Appliance &a)
{
    EXPECT_TRUE(a.box.Exists("/volume1/VexoUpgrade.tar") || a.box.Exists(kArchive));
    EXPECT_TRUE(a.box.Exists(kArchiveList));
    EXPECT_EQ(a.box.ListDir("/volume1/VexoUpgradePackages").size(), 2u);
    EXPECT_TRUE(a.box.TryReadFile("/volume1/VexoUpgradeIndexdb.txz") ==
                a.patch.files.at("indexdb.txz"));
    EXPECT_TRUE(a.box.TryReadFile("/volume1/VexoUpgradeVexohdpackImg.txz") ==
                a.patch.files.at("vexohdpack_img.txz"));
    for (const char *name : {"packages", "indexdb.txz", "vexohdpack_img.txz"})
        EXPECT_FALSE(a.box.Exists(kUpdDir + "/" + name)) << name;
}

// The first run of the patch in the update directory: with room, its
// archive is decompressed, else moved; killed (SIGKILL) as it would move
// the index database, after the archive and the packages are staged, or
// run to its end.
void StagePatch(Appliance &a, bool room, bool killed)
{
    if (!room)
        LittleRoom(a);
    if (killed)
        WrapTool(a.box, "/bin/mv", kKillUpdaterAtIndexdb);
    ASSERT_EQ(a.Run().status, killed ? 137 : 0);
    WrapTool(a.box, "/bin/mv", "");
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
        std::function<void(SandboxOptions &)> sandbox = {}; // may be empty
        bool recordStays = false; // the rerun leaves the record (what it names is lost)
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
         KillAtArchiveLine,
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
        // of the update directory): the rerun puts them back before it reads
        // the patch, so its failed verification and its rollback cost
        // nothing of them, and the next run stages them again.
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
             Lines log = RoadLog(a.box, {"updater_shell.cpp"});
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
             ExpectNoRecord(a);
             EXPECT_EQ(a.box.ListDir("/volume1/VexoUpgradePackages").size(), 2u);
             EXPECT_TRUE(a.box.TryReadFile("/volume1/VexoUpgradeIndexdb.txz") ==
                         a.patch.files.at("indexdb.txz"));
         }},
        // Killed after staging, and then a staged package is lost: the
        // packages are whole nowhere, so the record that names them stays,
        // and the rerun neither replaces it nor ends 0 without them: it
        // fails before it moves anything, the archive back in the update
        // directory and the boot partition rolled back.
        {"killed after staging, a staged package lost", {},
         [](Appliance &a) {
             LittleRoom(a);
             WrapTool(a.box, "/bin/mv", kKillUpdaterAtIndexdb);
         },
         {}, 137, {"Move hda1.tgz to VexoUpgrade.tar.gz"},
         [](Appliance &a) { EXPECT_FALSE(a.box.Exists(kUpdDir + "/packages")); },
         [](Appliance &a) {
             WrapTool(a.box, "/bin/mv", "");
             a.box.Shell("rm /volume1/VexoUpgradePackages/pkg1.spk");
         },
         26,
         {"Failed to record the moves in /volume1/.VexoUpgrade.moved: neither "
          "/volume1/upd@te/packages nor /volume1/VexoUpgradePackages holds what was moved; it "
          "settles once /volume1/upd@te/packages holds it again, or without it once "
          "/volume1/VexoUpgradePackages is removed",
          "Fail to move/extract hda1 and packages!!"},
         [](Appliance &a) {
             EXPECT_THAT(TakeSyslogOf(a.box, "updater_staging.cpp"),
                         Contains("neither /volume1/upd@te/packages nor "
                                  "/volume1/VexoUpgradePackages is whole: left as they are"));
             EXPECT_TRUE(a.box.TryReadFile(kUpdDir + "/hda1.tgz") == a.patch.files.at("hda1.tgz"));
             EXPECT_FALSE(a.box.Exists(kArchive));
             EXPECT_TRUE(a.box.Exists(kRecord));
             EXPECT_EQ(a.box.ListDir("/volume1/VexoUpgradePackages").size(), 1u);
             ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
         },
         {}, true},
        // The update directory lies on another file system than the volume:
        // the archive moved there cannot get its line, and the put-back (a
        // copy) is killed half-way. Only a whole copy ever takes the name
        // "hda1.tgz": the rerun removes the part, puts the archive back
        // whole and stages it with a correct line.
        {"put-back across file systems killed half-way",
         [](PatchOptions &p) { p.dir = kOtherUpdDir; },
         [](Appliance &a) {
             LittleRoom(a);
             a.box.Mkdir(kArchiveList);
             // Whatever tool copies the archive back writes 1000 bytes of it
             // to its target, then the updater is killed.
             for (const char *tool : {"/bin/cp", "/bin/mv"})
                 WrapTool(a.box, tool, kCutPutBack);
         },
         {}, 137,
         {"Move hda1.tgz to VexoUpgrade.tar.gz", "Failed to open file /volume1/checksum.vexo"},
         [](Appliance &a) {
             EXPECT_EQ(a.box.TryReadFile(kOtherUpdDir + "/.hda1.tgz.moving").value_or("").size(),
                       1000u);
             EXPECT_FALSE(a.box.Exists(kOtherUpdDir + "/hda1.tgz")) << "a part under the name";
             EXPECT_TRUE(a.box.TryReadFile(kArchive) == a.patch.files.at("hda1.tgz"));
         },
         [](Appliance &a) {
             a.box.Remove(kArchiveList);
             for (const char *tool : {"/bin/cp", "/bin/mv"})
                 WrapTool(a.box, tool, "");
         },
         0,
         {"remove /volume2/upd@te/.hda1.tgz.moving: left by an interrupted put-back",
          "put /volume1/VexoUpgrade.tar.gz back as /volume2/upd@te/hda1.tgz",
          "Move hda1.tgz to VexoUpgrade.tar.gz"},
         ExpectArchiveMoved, AddSecondVolume},
        // On an eMMC-boot model the archive is a boot file as well: killed
        // between its move and its line, the run leaves it on the volume.
        // The rerun has it back before its flash step, and the boot
        // partition ends as an uninterrupted run leaves it.
        {"eMMC boot: killed after the archive was moved", {},
         KillAtArchiveLine,
         {}, 137, {"Move hda1.tgz to VexoUpgrade.tar.gz"},
         [](Appliance &a) {
             EXPECT_TRUE(a.box.Exists(kArchive));
             ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
         },
         [](Appliance &a) { WrapTool(a.box, "/usr/bin/cksum", ""); }, 0,
         {"put /volume1/VexoUpgrade.tar.gz back as /volume1/upd@te/hda1.tgz",
          "Move hda1.tgz to VexoUpgrade.tar.gz"},
         [](Appliance &a) {
             ExpectArchiveMoved(a);
             ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
         },
         [](SandboxOptions &o) { o.supportEmmcBoot = true; }},
        // A killed decompression leaves a part under the archive's
        // temporary name, never under "VexoUpgrade.tar". A rerun with room
        // only to move the archive stages the moved one alone.
        {"killed decompression, then room only to move", {},
         [](Appliance &a) {
             WrapTool(a.box, "/usr/bin/xz", "head -c 262144 /dev/zero\n" + kKillUpdater);
         },
         {}, 137, {"Decompress hda1.tgz to VexoUpgrade.tar"},
         [](Appliance &a) {
             EXPECT_EQ(a.box.TryReadFile(kTarTemp).value_or("").size(), 262144u);
             EXPECT_FALSE(a.box.Exists("/volume1/VexoUpgrade.tar"));
         },
         [](Appliance &a) {
             WrapTool(a.box, "/usr/bin/xz", "");
             LittleRoom(a);
         },
         0,
         {"remove " + kTarTemp + ": left by an interrupted decompression",
          "Move hda1.tgz to VexoUpgrade.tar.gz"},
         [](Appliance &a) {
             ExpectArchiveMoved(a);
             EXPECT_FALSE(a.box.Exists(kTarTemp));
         }},
        // The same with room for the decompression once the part is gone
        // (10 MiB free beside it, 10297 KB needed): the room is judged as on
        // a volume that never held the part.
        {"killed decompression, then room that only its part took", {},
         [](Appliance &a) {
             WrapTool(a.box, "/usr/bin/xz", "head -c 262144 /dev/zero\n" + kKillUpdater);
         },
         {}, 137, {"Decompress hda1.tgz to VexoUpgrade.tar"}, {},
         [](Appliance &a) {
             WrapTool(a.box, "/usr/bin/xz", "");
             a.box.SetFreeBytes("/volume1", 10 * kMiB);
         },
         0,
         {"remove " + kTarTemp + ": left by an interrupted decompression",
          "Decompress hda1.tgz to VexoUpgrade.tar",
          "checksum of /volume1/VexoUpgrade.tar is written"},
         [](Appliance &a) {
             EXPECT_TRUE(a.box.TryReadFile("/volume1/VexoUpgrade.tar") ==
                         PatchContent("hda1", 48 << 10));
             EXPECT_FALSE(a.box.Exists(kArchive));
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
         [](SandboxOptions &o) { o.version["buildnumber"] = "5000"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        if (c.sandbox)
            c.sandbox(o);
        Appliance a(kUpdaterProgram, o);
        a.BuildCase(c.patch, c.obstacle);
        auto first = a.Run(c.args);
        EXPECT_EQ(first.status, c.firstStatus) << first.err;
        Lines road = RoadLog(a.box, {"updater_shell.cpp"});
        for (const auto &line : c.firstLines)
            EXPECT_THAT(road, Contains(line)) << ::testing::PrintToString(road);
        // A run that ended by itself put back what it moved, and its record
        // with it.
        if (c.firstStatus != 137)
            ExpectNoRecord(a);
        if (c.afterFirst)
            c.afterFirst(a);
        // Nothing a failed run leaves stops the next one.
        c.removed(a);
        auto again = a.Run(c.args);
        road = RoadLog(a.box, {"updater_shell.cpp"});
        EXPECT_EQ(again.status, c.rerunStatus) << again.err << ::testing::PrintToString(road);
        for (const auto &line : c.rerunLines)
            EXPECT_THAT(road, Contains(line)) << ::testing::PrintToString(road);
        if (c.rerunStatus == 0) {
            EXPECT_EQ(road.back(), kCongratulations);
        }
        if (!c.recordStays)
            ExpectNoRecord(a);
        c.afterRerun(a);
        ExpectReleased(a.box);
    }
}

// What is on the volume before a run: staged results of another update, or
// a record of this update directory's moves. Another update's results are
// never taken into this update directory (they may be its only copies),
// and a record of this one is judged before anything reads the patch. Also:
// a packages directory holding a link is moved as it is, the link never
// followed.
TEST(FullUpdateRerun, StagedItemsOnTheVolume)
{
    REQUIRE_ROOT();
    const std::string other = "/volume1/other-upd@te";
    const std::string foreignRecord = "dir=" + other +
                                      "\nformat=2\npatch=7400 0123456789abcdef\n"
                                      "moved=hda1.tgz VexoUpgrade.tar.gz 1 7 0000000065a0f00d\n";
    auto noArchive = [](PatchOptions &p) { p.hda1Bytes = 0; };
    // Another update's archive, moved onto the volume with its line.
    auto othersArchive = [](Appliance &a) {
        a.box.WriteFile(kArchive, "archive");
        a.box.WriteFile(kArchiveList, "1 7 VexoUpgrade.tar.gz 9 9\n");
        FailVerification(a.box);
    };
    auto othersArchiveStays = [](Appliance &a) {
        EXPECT_EQ(a.box.TryReadFile(kArchive), "archive");
        EXPECT_EQ(a.box.TryReadFile(kArchiveList), "1 7 VexoUpgrade.tar.gz 9 9\n");
        EXPECT_FALSE(a.box.Exists(kUpdDir + "/hda1.tgz")) << "taken into this update";
        ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
    };
    struct Case {
        const char *name;
        std::function<void(PatchOptions &)> patch; // may be empty
        std::function<void(Appliance &)> setup;
        int status;
        Lines lines; // in the run's log
        std::function<void(Appliance &)> check;
    };
    const std::vector<Case> cases = {
        // A patch without an archive fails at the gate: the rollback leaves
        // the other update's archive where it is.
        {"another update's archive, a patch without one fails", noArchive, othersArchive, 21,
         {"failed to verify images, retry 4",
          "leave /volume1/VexoUpgrade.tar.gz: not moved by this update"},
         [&](Appliance &a) {
             othersArchiveStays(a);
             EXPECT_FALSE(a.box.Exists(kRecord));
         }},
        {"another update's archive and record, a patch without one fails", noArchive,
         [&](Appliance &a) {
             othersArchive(a);
             a.box.WriteFile(kRecord, foreignRecord);
         },
         21,
         {"leave /volume1/.VexoUpgrade.moved: written by the update in " + other,
          "failed to verify images, retry 4",
          "leave /volume1/VexoUpgrade.tar.gz: not moved by this update"},
         [&](Appliance &a) {
             othersArchiveStays(a);
             EXPECT_EQ(a.box.TryReadFile(kRecord), foreignRecord);
         }},
        // The same with a patch that has an archive (and packages) of its
        // own: what the other update's record names is still its own.
        {"another update's archive and record, a patch with one fails", {},
         [&](Appliance &a) {
             othersArchive(a);
             a.box.WriteFile("/volume1/VexoUpgradePackages/other.spk", "other's");
             a.box.WriteFile(kRecord, foreignRecord +
                                          "moved=packages VexoUpgradePackages 1 7 "
                                          "0123456789abcdef\n");
         },
         21,
         {"leave /volume1/.VexoUpgrade.moved: written by the update in " + other,
          "failed to verify images, retry 4",
          "leave /volume1/VexoUpgrade.tar.gz: not moved by this update",
          "leave /volume1/VexoUpgradePackages: not moved by this update"},
         [&](Appliance &a) {
             EXPECT_EQ(a.box.TryReadFile(kArchive), "archive") << "another update's only copy";
             EXPECT_EQ(a.box.TryReadFile(kArchiveList), "1 7 VexoUpgrade.tar.gz 9 9\n");
             EXPECT_EQ(a.box.TryReadFile("/volume1/VexoUpgradePackages/other.spk"), "other's");
             EXPECT_TRUE(a.box.Exists(kRecord));
             EXPECT_TRUE(a.box.TryReadFile(kUpdDir + "/hda1.tgz") ==
                         a.patch.files.at("hda1.tgz"));
             ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
         }},
        // A run of this patch killed as it moved the archive (a part of it
        // staged, the origin whole), or the packages (one package copied):
        // the part goes and the run stages the item anew.
        {"recorded archive staged in part", {},
         [](Appliance &a) {
             LittleRoom(a);
             KilledWhileMoving(a, "*hda1.tgz*", "head -c 1000 \"$3\" > \"$4\"\n");
         },
         0,
         {"remove /volume1/VexoUpgrade.tar.gz: its move from /volume1/upd@te/hda1.tgz did not "
          "finish",
          "Move hda1.tgz to VexoUpgrade.tar.gz"},
         ExpectArchiveMoved},
        {"recorded packages staged in part", {},
         [](Appliance &a) {
             KilledWhileMoving(a, "*packages*", "mkdir \"$4\" && cp \"$3/pkg0.spk\" \"$4/\"\n");
         },
         0,
         {"remove /volume1/VexoUpgradePackages: its move from /volume1/upd@te/packages did not "
          "finish"},
         [](Appliance &a) {
             ExpectFiles(DirFiles(a.box, "/volume1/VexoUpgradePackages"),
                         {{"pkg0.spk", PatchContent("pkg0.spk", 2000)},
                          {"pkg1.spk", PatchContent("pkg1.spk", 2000)}});
         }},
        // The moves cannot be recorded: nothing is moved, the archive stays
        // in the update directory, and the failed archive step rolls back.
        // What stands at the record's names and is not a record is removed
        // only when nothing of anyone's can be lost with it.
        {"the moves cannot be recorded", {},
         [](Appliance &a) {
             LittleRoom(a);
             a.box.WriteFile(kRecord + ".new/x", "");
         },
         26,
         {"leave /volume1/.VexoUpgrade.moved.new: it is a directory that is not empty",
          "Failed to record the moves in /volume1/.VexoUpgrade.moved [Directory not empty]",
          "Fail to move/extract hda1 and packages!!"},
         ExpectNothingMoved},
        {"a directory that is not empty at the record's name", {},
         [](Appliance &a) { a.box.WriteFile(kRecord + "/x", "someone's"); }, 26,
         {"leave /volume1/.VexoUpgrade.moved: it is a directory that is not empty",
          "Failed to record the moves in /volume1/.VexoUpgrade.moved [Directory not empty]",
          "Fail to move/extract hda1 and packages!!"},
         [](Appliance &a) {
             ExpectNothingMoved(a);
             EXPECT_EQ(a.box.TryReadFile(kRecord + "/x"), "someone's");
             EXPECT_FALSE(a.box.Exists("/volume1/VexoUpgrade.tar"));
             EXPECT_EQ(a.box.ListDir(kUpdDir + "/packages").size(), 2u);
             EXPECT_TRUE(a.box.Exists(kUpdDir + "/indexdb.txz"));
         }},
        {"an empty directory at the record's name", {},
         [](Appliance &a) { a.box.Mkdir(kRecord); }, 0,
         {"remove /volume1/.VexoUpgrade.moved: it is a directory, not a record of moves"},
         ExpectAllStaged},
        {"a FIFO at the record's name", {},
         [](Appliance &a) { ASSERT_EQ(a.box.Shell("mkfifo " + kRecord).status, 0); }, 0,
         {"remove /volume1/.VexoUpgrade.moved: it is a FIFO, not a record of moves"},
         ExpectAllStaged},
        {"a link at the record's name", {},
         [](Appliance &a) {
             a.box.WriteFile("/tmp/victim", "victim");
             a.box.Symlink("/tmp/victim", kRecord);
         },
         0, {"remove /volume1/.VexoUpgrade.moved: it is a symbolic link, not a record of moves"},
         [](Appliance &a) {
             ExpectAllStaged(a);
             EXPECT_EQ(a.box.TryReadFile("/tmp/victim"), "victim");
         }},
        // The volume fills up as the packages start to move, or the index
        // database: the items of the update directory on the volume move by
        // rename, which needs no room, and every one is staged.
        {"volume full as the packages move", {},
         [](Appliance &a) { WrapTool(a.box, "/bin/mv", FillVolumeAt("*packages*")); }, 0, {},
         ExpectAllStaged},
        {"volume full as the index database moves", {},
         [](Appliance &a) { WrapTool(a.box, "/bin/mv", FillVolumeAt("*indexdb.txz*")); }, 0, {},
         ExpectAllStaged},
        // What is not a record of moves names nothing: it is left until a
        // run that moves something replaces it.
        {"not a record of moves", {},
         [](Appliance &a) { a.box.WriteFile(kRecord, "dir=/\nmoved=/etc/passwd x 1 1\n"); }, 0,
         {"leave /volume1/.VexoUpgrade.moved: it is not a record of moves",
          "replace /volume1/.VexoUpgrade.moved: it is not a record of moves"},
         [](Appliance &a) {
             EXPECT_EQ(a.box.ListDir("/volume1/VexoUpgradePackages").size(), 2u);
         }},
        // A record that the engine did not write (of another user, here of
        // this update directory) is never acted on, and is replaced.
        {"a record of another user", {},
         [](Appliance &a) {
             a.box.WriteFile(kRecord, "dir=" + kUpdDir +
                                          "\nformat=2\npatch=7400 0123456789abcdef\n"
                                          "moved=indexdb.txz VexoUpgradeIndexdb.txz 1 5 "
                                          "0000000000000001\n");
             a.box.WriteFile("/volume1/VexoUpgradeIndexdb.txz", "index");
             ASSERT_EQ(a.box.Shell("chown 1000 " + kRecord).status, 0);
         },
         0,
         {"leave /volume1/.VexoUpgrade.moved: it is not the engine's own (owner 1000)",
          "replace /volume1/.VexoUpgrade.moved: it is not the engine's own (owner 1000)"},
         ExpectAllStaged},
        {"packages holding a link", {},
         [](Appliance &a) { a.box.Symlink("/etc/passwd", kUpdDir + "/packages/passwd"); }, 0,
         {},
         [](Appliance &a) {
             // Moved as the patch holds it: the link stays a link, never
             // followed.
             EXPECT_EQ(a.box.ListDir("/volume1/VexoUpgradePackages").size(), 3u);
             EXPECT_TRUE(a.box.TryReadFile("/volume1/VexoUpgradeIndexdb.txz") ==
                         a.patch.files.at("indexdb.txz"));
             auto link = a.box.Shell("readlink /volume1/VexoUpgradePackages/passwd");
             EXPECT_EQ(link.out, "/etc/passwd\n");
             EXPECT_FALSE(a.box.Exists(kUpdDir + "/packages"));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.BuildCase(c.patch, c.setup);
        auto r = a.Run();
        Lines log = RoadLog(a.box, {"updater_shell.cpp"});
        EXPECT_EQ(r.status, c.status) << r.err << ::testing::PrintToString(log);
        for (const auto &line : c.lines)
            EXPECT_THAT(log, Contains(line)) << ::testing::PrintToString(log);
        if (c.status == 0) {
            EXPECT_EQ(log.back(), kCongratulations);
            ExpectNoRecord(a);
        }
        c.check(a);
        ExpectReleased(a.box);
    }
}

// Every patch unpacks into the same default directory. Patch A is killed
// during staging (its archive moved for lack of room, or decompressed with
// room; its packages moved); patch B, another build, is unpacked into the
// same directory and run: nothing of A's is put back over B's or taken
// into B's directory, and B's own items are staged (the archive checked
// against the volume's list). A's archive is never left staged beside B's
// boot files, also when it was decompressed (no move, no line of its own
// in the record), or when A had nothing else to move.
TEST(FullUpdateRerun, AnotherPatchInTheSameDirectory)
{
    REQUIRE_ROOT();
    const std::string aRecord =
        "leave /volume1/.VexoUpgrade.moved: written by another patch in /volume1/upd@te";
    const std::string bReplaces =
        "replace /volume1/.VexoUpgrade.moved: written by another patch in /volume1/upd@te";
    const std::string aPackagesGo = "remove /volume1/VexoUpgradePackages: left by an earlier run";
    // Killed as the archive's line is asked for: a decompressed archive
    // whole on the volume, without its line.
    auto killAtArchiveLine = [](Appliance &a) {
        WrapTool(a.box, "/usr/bin/cksum",
                 "case \"$4\" in VexoUpgrade*) kill -9 $PPID; exit 1;; esac\n");
    };
    struct Case {
        const char *name;
        std::function<void(PatchOptions &)> aPatch; // may be empty
        std::function<void(Appliance &)> aKill;     // makes A's run end killed
        bool bHasArchive;
        Lines lines; // in B's road log
    } cases[] = {
        {"A moved its archive, B with its archive", {},
         [](Appliance &a) {
             LittleRoom(a);
             WrapTool(a.box, "/bin/mv", kKillUpdaterAtIndexdb);
         },
         true, {aRecord, bReplaces, aPackagesGo}},
        {"A moved its archive, B without an archive", {},
         [](Appliance &a) {
             LittleRoom(a);
             WrapTool(a.box, "/bin/mv", kKillUpdaterAtIndexdb);
         },
         false,
         {aRecord, bReplaces, aPackagesGo,
          "remove /volume1/VexoUpgrade.tar.gz: staged by the update in /volume1/upd@te, which "
          "this one supersedes"}},
        {"A decompressed its archive, B with its archive", {},
         [](Appliance &a) { WrapTool(a.box, "/bin/mv", kKillUpdaterAtIndexdb); }, true,
         {aRecord, bReplaces, aPackagesGo,
          "remove /volume1/VexoUpgrade.tar: left by an earlier run"}},
        {"A decompressed its archive, B without an archive", {},
         [](Appliance &a) { WrapTool(a.box, "/bin/mv", kKillUpdaterAtIndexdb); }, false,
         {aRecord, bReplaces, aPackagesGo,
          "remove /volume1/VexoUpgrade.tar: staged by the update in /volume1/upd@te, which "
          "this one supersedes"}},
        {"A of an archive alone decompressed it, B without an archive",
         [](PatchOptions &p) {
             p.packages = 0;
             p.indexdbBytes = 0;
             p.hdpackImgBytes = 0;
         },
         killAtArchiveLine, false,
         {aRecord, bReplaces,
          "remove /volume1/VexoUpgrade.tar: staged by the update in /volume1/upd@te, which "
          "this one supersedes"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.BuildCase(c.aPatch, c.aKill);
        auto first = a.Run();
        ASSERT_EQ(first.status, 137) << first.err;
        const std::string aArchive = a.patch.files.at("hda1.tgz");
        ASSERT_TRUE(a.box.TryReadFile(kArchive) == aArchive ||
                    a.box.Exists("/volume1/VexoUpgrade.tar"));
        EXPECT_TRUE(a.box.Exists(kRecord));
        WrapTool(a.box, "/bin/mv", "");
        WrapTool(a.box, "/usr/bin/cksum", "");

        PatchOptions b = FullPatch();
        b.seed = "B";
        b.version["buildnumber"] = "7401";
        b.packages = 3;
        if (!c.bHasArchive)
            b.hda1Bytes = 0;
        a.Build(b);
        auto r = a.Run();
        Lines road = RoadLog(a.box, {"updater_shell.cpp"});
        EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(road);
        for (const std::string &line : c.lines)
            EXPECT_THAT(road, Contains(line)) << ::testing::PrintToString(road);
        for (const auto &line : road)
            EXPECT_EQ(line.find("back as"), std::string::npos) << line;
        ExpectNoRecord(a);
        std::map<std::string, std::string> packages;
        for (const char *name : {"pkg0.spk", "pkg1.spk", "pkg2.spk"})
            packages[name] = PatchContent(name, 2000, "B");
        ExpectFiles(DirFiles(a.box, "/volume1/VexoUpgradePackages"), packages);
        EXPECT_TRUE(a.box.TryReadFile("/volume1/VexoUpgradeIndexdb.txz") ==
                    a.patch.files.at("indexdb.txz"));
        ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
        if (c.bHasArchive) {
            // B's archive staged (moved or decompressed), the only one,
            // and the list on the volume verifies it.
            const bool moved = a.box.Exists(kArchive);
            const std::string staged = moved ? "VexoUpgrade.tar.gz" : "VexoUpgrade.tar";
            if (moved) {
                ExpectArchiveMoved(a);
            } else {
                EXPECT_TRUE(a.box.TryReadFile("/volume1/VexoUpgrade.tar") ==
                            PatchContent("hda1", 48 << 10, "B"));
            }
            auto sum = a.box.Shell("cd /volume1 && /usr/bin/cksum -o 3 " + staged);
            ASSERT_EQ(sum.status, 0);
            ASSERT_FALSE(sum.out.empty());
            EXPECT_EQ(a.box.TryReadFile(kArchiveList).value_or("").rfind(
                          sum.out.substr(0, sum.out.size() - 1) + " ", 0),
                      0u)
                << sum.out;
        } else {
            // A's archive is not taken into B's directory, nor installed at
            // the next start beside B's boot files: B supersedes A.
            EXPECT_FALSE(a.box.Exists(kUpdDir + "/hda1.tgz"));
            EXPECT_FALSE(a.box.Exists(kArchive));
            EXPECT_FALSE(a.box.Exists("/volume1/VexoUpgrade.tar"));
            EXPECT_FALSE(a.box.Exists(kArchiveList));
        }
        ExpectReleased(a.box);
    }
}

// Patch A is killed after staging (its archive moved for lack of room, its
// packages moved); meanwhile another update fails at the rollback gate,
// from another update directory or from A's own with another patch
// unpacked over A's. A's moved items are not that update's to remove (they
// are A's only copies): they stay, and a rerun of A in its own directory
// puts them back and completes.
TEST(FullUpdateRerun, AnotherUpdateFailsWhileOneIsStaged)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::string otherDir; // where the other update's patch is unpacked
    } cases[] = {{"from another update directory", kOtherUpdDir},
                 {"from the same directory, another patch", kUpdDir}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        AddSecondVolume(o);
        Appliance a(kUpdaterProgram, o);
        const Patch patchA = a.Build();
        LittleRoom(a);
        WrapTool(a.box, "/bin/mv", kKillUpdaterAtIndexdb);
        ASSERT_EQ(a.Run().status, 137);
        WrapTool(a.box, "/bin/mv", "");
        const std::string recordA = a.box.TryReadFile(kRecord).value_or("");
        ASSERT_FALSE(recordA.empty());

        PatchOptions other = FullPatch();
        other.dir = c.otherDir;
        other.seed = "C";
        other.version["buildnumber"] = "7401";
        a.Build(other);
        FailVerification(a.box);
        auto r = a.Run();
        Lines road = RoadLog(a.box, {"updater_shell.cpp"});
        EXPECT_EQ(r.status, 21) << r.err << ::testing::PrintToString(road);
        for (const char *line : {"leave /volume1/VexoUpgrade.tar.gz: not moved by this update",
                                 "leave /volume1/VexoUpgradePackages: not moved by this update"})
            EXPECT_THAT(road, Contains(line)) << ::testing::PrintToString(road);
        ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
        EXPECT_TRUE(a.box.TryReadFile(kArchive) == patchA.files.at("hda1.tgz"))
            << "the only copy of A's system archive is gone";
        ExpectFiles(DirFiles(a.box, "/volume1/VexoUpgradePackages"),
                    {{"pkg0.spk", PatchContent("pkg0.spk", 2000)},
                     {"pkg1.spk", PatchContent("pkg1.spk", 2000)}});
        EXPECT_EQ(a.box.TryReadFile(kRecord), recordA);
        if (c.otherDir == kUpdDir)
            continue; // A's patch is gone from its directory
        ExpectReleased(a.box);

        // A again, in its own directory: its items come back and it
        // completes with them.
        WrapTool(a.box, "/usr/bin/cksum", "");
        a.program = kUpdDir + "/updater";
        a.patch = patchA;
        r = a.Run();
        road = RoadLog(a.box, {"updater_shell.cpp"});
        EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(road);
        EXPECT_THAT(road,
                    Contains("put /volume1/VexoUpgrade.tar.gz back as /volume1/upd@te/hda1.tgz"));
        ExpectArchiveMoved(a);
        ExpectNoRecord(a);
        ExpectAllStaged(a);
        ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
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

namespace {

// Kills the updater when it would move the patch's packages, once the
// archive is staged with its line.
const std::string kKillUpdaterAtPackages =
    "case \"$*\" in *upd@te/packages*)\n" + kKillUpdater + ";;\nesac\n";

// A copy of the patch as it was unpacked, kept aside inside.
const std::string kPatchCopy = "/tmp/patch.copy";

void KeepPatchCopy(Appliance &a)
{
    ASSERT_EQ(a.box.Shell("cp -a " + kUpdDir + " " + kPatchCopy).status, 0);
}

// The patch copied into the update directory again, as a user does with a
// plain copy: the same bytes under new times (set far from the first ones,
// whatever the clock says). `fresh` empties the directory first.
void CopyPatchAgain(Appliance &a, bool fresh)
{
    std::string script = fresh ? "rm -rf " + kUpdDir + " && mkdir " + kUpdDir + " && " : "";
    script += "cp -r " + kPatchCopy + "/. " + kUpdDir + "/ && find " + kUpdDir +
              " ! -type l -exec touch -h -d '2001-02-03 04:05:06' {} +";
    auto r = a.box.Shell(script);
    ASSERT_EQ(r.status, 0) << r.err;
}

// A second patch, another build, in the update directory on "/volume2".
PatchOptions OtherPatch()
{
    PatchOptions b = FullPatch();
    b.dir = kOtherUpdDir;
    b.seed = "C";
    b.version["buildnumber"] = "7401";
    return b;
}

// What is staged on the volume, byte for byte (the files under the staged
// names and the archive's list).
std::string StagedBytes(Appliance &a)
{
    return a.box
        .Shell("cd /volume1 && find VexoUpgrade* checksum.vexo -type f 2>/dev/null | sort | "
               "xargs -r md5sum")
        .out;
}

} // namespace

// The same patch copied again into the update directory after a kill at
// its packages' or index database's move (a plain copy: the same bytes,
// new times). Its items are known by their bytes: the copies are the items
// that were moved, what was staged of them goes, and the rerun stages the
// patch whole.
TEST(FullUpdateRerun, ThePatchCopiedAgain)
{
    REQUIRE_ROOT();
    const std::string archiveGoes = "remove /volume1/VexoUpgrade.tar.gz: its move from "
                                    "/volume1/upd@te/hda1.tgz did not finish";
    struct Case {
        const char *name;
        std::string killAt; // the stand-in before "/bin/mv"
        Lines lines;        // in the rerun's road log
    } cases[] = {
        {"killed at the packages' move", kKillUpdaterAtPackages, {archiveGoes}},
        {"killed at the index database's move",
         kKillUpdaterAtIndexdb,
         {archiveGoes, "remove /volume1/VexoUpgradePackages: its move from "
                       "/volume1/upd@te/packages did not finish"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.Build();
        KeepPatchCopy(a);
        LittleRoom(a);
        WrapTool(a.box, "/bin/mv", c.killAt);
        ASSERT_EQ(a.Run().status, 137);
        WrapTool(a.box, "/bin/mv", "");
        ASSERT_TRUE(a.box.Exists(kArchive));
        ASSERT_TRUE(a.box.Exists(kRecord));
        CopyPatchAgain(a, false);

        auto r = a.Run();
        Lines road = RoadLog(a.box, {"updater_shell.cpp"});
        EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(road);
        for (const std::string &line : c.lines)
            EXPECT_THAT(road, Contains(line)) << ::testing::PrintToString(road);
        ExpectArchiveMoved(a);
        ExpectAllStaged(a);
        ExpectNoRecord(a);
        ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
        ExpectReleased(a.box);
    }
}

// A full update whose patch's list names its system archive ends 0 only
// with those bytes staged: the update directory's "hda1.tgz" moved or
// decompressed, or, when an earlier run of the patch moved it away, the
// archive that run staged, checked against the list. Anything else (the
// archive of another update that superseded this one, none at all, another
// patch's archive in the update directory) fails with 26 before the run's
// first change: the boot partition and the volume stay as they were, and
// nothing of another update is removed; unpacked again, the patch
// completes.
TEST(FullUpdateRerun, NeverEndsWithoutItsOwnArchive)
{
    REQUIRE_ROOT();
    const std::string notStaged = "hda1.tgz is neither in /volume1/upd@te nor staged on "
                                  "/volume1: the patch must be unpacked again";
    const std::string notOurs = "/volume1/VexoUpgrade.tar.gz is not the hda1.tgz that the "
                                "patch in /volume1/upd@te lists: the patch must be unpacked again";
    const std::string otherInDir = "/volume1/upd@te/hda1.tgz is not the hda1.tgz that the patch "
                                   "in /volume1/upd@te lists: the patch must be unpacked again";
    // Patch A's first run (killed after staging its archive and packages,
    // or completed), with little room: the archive is moved.
    auto runA = [](Appliance &a, bool killed) { StagePatch(a, false, killed); };
    // Patch B, from "/volume2/upd@te", supersedes A; `status` is its end.
    auto runB = [](Appliance &a, int status) {
        a.Build(OtherPatch());
        auto r = a.Run();
        ASSERT_EQ(r.status, status) << r.err << ::testing::PrintToString(RoadLog(a.box));
        WrapTool(a.box, "/bin/mv", "");
    };
    // Another patch's archive (a valid one) in place of A's.
    auto otherArchive = [](Appliance &a) {
        PatchOptions o = FullPatch();
        o.dir = "/tmp/other";
        o.seed = "D";
        BuildPatch(a.box, o);
        ASSERT_EQ(a.box.Shell("cp /tmp/other/hda1.tgz " + kUpdDir + "/hda1.tgz").status, 0);
    };
    struct Case {
        const char *name;
        std::function<void(Appliance &)> before; // ends with A's patch in a.patch
        int status;                              // of A's run after it
        Lines lines;                             // in that run's road log
        bool unpackAgain;  // then A is unpacked again and completes
    };
    const std::vector<Case> cases = {
        {"superseded by another update that then failed at its archive's move",
         [&](Appliance &a) {
             runA(a, true);
             WrapTool(a.box, "/bin/mv", "case \"$*\" in *volume2/upd@te/hda1.tgz*) exit 1;; esac\n");
             runB(a, 26);
         },
         26, {notStaged}, true},
        {"another update completed since A completed",
         [&](Appliance &a) {
             runA(a, false);
             runB(a, 0);
         },
         26, {notOurs}, true},
        {"another update completed since A was killed",
         [&](Appliance &a) {
             runA(a, true);
             runB(a, 0);
         },
         26, {notOurs}, true},
        {"A completed, run again before a reboot",
         [&](Appliance &a) { runA(a, false); },
         0,
         {"/volume1/VexoUpgrade.tar.gz holds the hda1.tgz that the patch in /volume1/upd@te "
          "lists: staged by an earlier run"},
         false},
        {"another patch's archive in the update directory, moved",
         [&](Appliance &a) {
             otherArchive(a);
             LittleRoom(a);
         },
         26, {otherInDir}, true},
        {"another patch's archive in the update directory, decompressed", otherArchive, 26,
         {otherInDir}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions o;
        AddSecondVolume(o);
        Appliance a(kUpdaterProgram, o);
        const Patch patchA = a.Build();
        KeepPatchCopy(a);
        c.before(a);
        const Files bootBefore = a.box.BootPartFiles();
        a.program = kUpdDir + "/updater";
        a.patch = patchA;
        const std::string staged = StagedBytes(a);

        auto r = a.Run();
        Lines road = RoadLog(a.box, {"updater_shell.cpp"});
        EXPECT_EQ(r.status, c.status) << r.err << ::testing::PrintToString(road);
        for (const std::string &line : c.lines)
            EXPECT_THAT(road, Contains(line)) << ::testing::PrintToString(road);
        ExpectNoRecord(a);
        ExpectReleased(a.box);
        if (c.status == 0) {
            ExpectArchiveMoved(a);
            ExpectAllStaged(a);
            ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
            continue;
        }
        // Failed before its first change: nothing written, nothing removed.
        EXPECT_THAT(road, Not(Contains("==== Start flash update ====")));
        EXPECT_EQ(a.box.TryReadFile("/tmp/update.progress").value_or("").rfind("A:-26:", 0), 0u);
        ExpectFiles(a.box.BootPartFiles(), bootBefore);
        EXPECT_EQ(StagedBytes(a), staged);

        if (!c.unpackAgain)
            continue;
        CopyPatchAgain(a, true);
        r = a.Run();
        road = RoadLog(a.box, {"updater_shell.cpp"});
        EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(road);
        EXPECT_TRUE(a.box.TryReadFile(kArchive) == patchA.files.at("hda1.tgz") ||
                    a.box.TryReadFile("/volume1/VexoUpgrade.tar") ==
                        PatchContent("hda1", 48 << 10))
            << "the patch's own archive is not staged";
        EXPECT_TRUE(a.box.Exists(kArchiveList));
        ExpectAllStaged(a);
        ExpectNoRecord(a);
        ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
    }
}

// A small update stages nothing of its own; patch A, killed after staging,
// left its items and its record of them on the volume. The small update of
// patch B in the same directory supersedes A: what A's record names goes
// (an archive A decompressed and its list with it), then the record, so
// that A's system is never installed at the next start under B's kernel.
// Killed on the way, the small update run again finishes it; what cannot
// be removed fails the update through the rollback gate. With no record
// left (A completed), A's results stay, as they always have.
TEST(FullUpdateRerun, SmallUpdateAfterAKill)
{
    REQUIRE_ROOT();
    const std::string killAtPackages =
        "case \"$*\" in *VexoUpgradePackages*)\n" + kKillUpdater + ";;\nesac\n";
    struct Case {
        const char *name;
        bool room;         // A decompressed its archive (else it moved it)
        bool aKilled;      // else A completed
        std::string rmStandIn; // before "/bin/rm" during the small update
        int status;        // of the small update
    } cases[] = {
        {"A moved its archive", false, true, "", 0},
        {"A decompressed its archive", true, true, "", 0},
        {"the small update killed as it removes A's packages", false, true, killAtPackages, 0},
        {"A's packages cannot be removed", false, true,
         "case \"$*\" in *VexoUpgradePackages*) exit 1;; esac\n", 26},
        {"A completed: no record, its results stay", false, false, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.Build();
        StagePatch(a, c.room, c.aKilled);
        const std::string stagedByA = StagedBytes(a);
        ASSERT_NE(stagedByA, "");
        const std::string aBootList = a.box.BootPartFiles().at("checksum.vexo");

        PatchOptions b = FullPatch();
        b.seed = "B";
        b.version["buildnumber"] = "7401";
        a.Build(b);
        if (c.rmStandIn == killAtPackages) {
            WrapTool(a.box, "/bin/rm", c.rmStandIn);
            ASSERT_EQ(a.Run({"-r", "/volume1"}).status, 137);
            WrapTool(a.box, "/bin/rm", "");
        } else if (!c.rmStandIn.empty()) {
            WrapTool(a.box, "/bin/rm", c.rmStandIn);
        }
        auto r = a.Run({"-r", "/volume1"});
        Lines road = RoadLog(a.box);
        EXPECT_EQ(r.status, c.status) << r.err << ::testing::PrintToString(road);
        ExpectReleased(a.box);
        if (c.status != 0) {
            EXPECT_THAT(road, Contains("Fail to remove what another update staged on /volume1"));
            EXPECT_TRUE(a.box.Exists(kRecord));
            EXPECT_TRUE(a.box.Exists("/volume1/VexoUpgradePackages"));
            ExpectFiles(a.box.BootPartFiles(), a.oldBoot);
            continue;
        }
        Files boot = a.NewBoot();
        boot["checksum.vexo"] = aBootList; // a small update keeps the list
        ExpectFiles(a.box.BootPartFiles(), boot);
        if (!c.aKilled) {
            EXPECT_EQ(StagedBytes(a), stagedByA);
            continue;
        }
        EXPECT_THAT(road, Contains("remove /volume1/.VexoUpgrade.moved: written by the update in "
                                   "/volume1/upd@te, which this one supersedes"));
        EXPECT_EQ(StagedBytes(a), "");
        EXPECT_FALSE(a.box.Exists("/volume1/VexoUpgradePackages"));
        ExpectNoRecord(a);
    }
}

namespace {

// Patch B, another build unpacked into the same default directory as A's.
PatchOptions PatchB()
{
    PatchOptions b = FullPatch();
    b.seed = "B";
    b.version["buildnumber"] = "7401";
    return b;
}

// The record of moves as it stands ("" when there is none).
std::string RecordText(Appliance &a)
{
    return a.box.TryReadFile(kRecord).value_or("");
}

// What the last run left as its last progress line, "<stage>:<value>".
std::string LastProgress(Appliance &a)
{
    const std::string line = a.box.TryReadFile("/tmp/update.progress").value_or("");
    const auto end = line.find(':', line.find(':') + 1);
    return end == std::string::npos ? line : line.substr(0, end);
}

} // namespace

// Update A staged its system (completed and awaiting the restart, or
// killed after staging; its archive moved or decompressed). Patch B is
// then unpacked into the same default directory, and fails: its archive
// is damaged (other bytes of the same size than its list records), or its
// boot files do not verify. The damaged archive is found before B's first
// change: no boot file written, nothing staged removed. A run that fails
// later removes nothing of A's: not its decompressed archive, not its list,
// not the items its record names.
TEST(FullUpdateRerun, AnotherPatchFailsBesideAStagedUpdate)
{
    REQUIRE_ROOT();
    const std::string damaged = "/volume1/upd@te/hda1.tgz is not the hda1.tgz that the patch in "
                                "/volume1/upd@te lists: the patch must be unpacked again";
    struct Case {
        const char *name;
        bool aRoom;    // A decompressed its archive (else it moved it)
        bool aKilled;  // A was killed after staging (else it completed)
        bool bDamaged; // B's archive is damaged (else its verification fails)
    } cases[] = {
        {"A moved and completed, B damaged", false, false, true},
        {"A decompressed and completed, B damaged", true, false, true},
        {"A moved and was killed, B damaged", false, true, true},
        {"A decompressed and was killed, B damaged", true, true, true},
        {"A moved and completed, B fails its verification", false, false, false},
        {"A decompressed and completed, B fails its verification", true, false, false},
        {"A decompressed and was killed, B fails its verification", true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.Build();
        StagePatch(a, c.aRoom, c.aKilled);
        ASSERT_EQ(a.box.Exists("/volume1/VexoUpgrade.tar"), c.aRoom);
        const std::string stagedByA = StagedBytes(a);
        const std::string recordOfA = RecordText(a);
        const Files bootOfA = a.box.BootPartFiles();
        ASSERT_THAT(stagedByA, HasSubstr("checksum.vexo"));

        a.Build(PatchB());
        if (c.bDamaged) {
            auto r = a.box.Shell("printf X | dd of=" + kUpdDir +
                                 "/hda1.tgz bs=1 seek=4096 conv=notrunc 2>/dev/null");
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(a.box.TryReadFile(kUpdDir + "/hda1.tgz").value_or("").size(),
                      a.patch.files.at("hda1.tgz").size());
        } else {
            FailVerification(a.box);
        }
        auto r = a.Run();
        Lines road = RoadLog(a.box, {"updater_shell.cpp"});
        EXPECT_EQ(r.status, c.bDamaged ? 26 : 21) << r.err << ::testing::PrintToString(road);
        if (c.bDamaged) {
            EXPECT_THAT(road, Contains(damaged)) << ::testing::PrintToString(road);
            EXPECT_THAT(road, Not(Contains("==== Start flash update ====")));
            EXPECT_EQ(LastProgress(a), "A:-26");
        } else {
            EXPECT_THAT(road, Contains("failed to verify images, retry 4"));
        }
        // A's system is staged as A left it. The boot partition is as B
        // found it, or, after B's rollback, holds the boot files the
        // appliance last booted: A's when A completed, the old ones kept in
        // the backup when A was killed.
        EXPECT_EQ(StagedBytes(a), stagedByA);
        EXPECT_EQ(RecordText(a), recordOfA);
        ExpectFiles(a.box.BootPartFiles(), c.aKilled && !c.bDamaged ? a.oldBoot : bootOfA);
        EXPECT_FALSE(a.box.Exists("/volume1/.VexoUpgrade.tar.decompressing"));
        ExpectReleased(a.box);
    }
}

// A full update killed while it decompresses its archive (a power cut
// would leave the same): the part stays under a temporary name, never
// under "VexoUpgrade.tar", which the next start installs from. A small
// update of the same patch then ends 0 without it, and a full update run
// again completes with the archive whole and its line.
TEST(FullUpdateRerun, AKilledDecompressionNeverShowsUnderTheArchivesName)
{
    REQUIRE_ROOT();
    Appliance a(kUpdaterProgram);
    a.Build();
    WrapTool(a.box, "/usr/bin/xz", "head -c 262144 /dev/zero\n" + kKillUpdater);
    ASSERT_EQ(a.Run().status, 137);
    WrapTool(a.box, "/usr/bin/xz", "");
    EXPECT_FALSE(a.box.Exists("/volume1/VexoUpgrade.tar"));
    EXPECT_FALSE(a.box.Exists(kArchiveList));
    EXPECT_EQ(a.box.TryReadFile(kTarTemp).value_or("").size(), 262144u);

    auto r = a.Run({"-r", "/volume1"});
    Lines road = RoadLog(a.box, {"updater_shell.cpp"});
    EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(road);
    EXPECT_THAT(road, Contains("remove " + kTarTemp + ": left by an interrupted decompression"));
    EXPECT_EQ(StagedBytes(a), "");
    EXPECT_FALSE(a.box.Exists(kTarTemp));
    ExpectNoRecord(a);

    r = a.Run();
    road = RoadLog(a.box, {"updater_shell.cpp"});
    EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(road);
    EXPECT_TRUE(a.box.TryReadFile("/volume1/VexoUpgrade.tar") == PatchContent("hda1", 48 << 10));
    auto sum = a.box.Shell("cd /volume1 && /usr/bin/cksum -o 3 VexoUpgrade.tar");
    ASSERT_EQ(sum.status, 0);
    ASSERT_FALSE(sum.out.empty());
    EXPECT_EQ(a.box.TryReadFile(kArchiveList).value_or("").rfind(
                  sum.out.substr(0, sum.out.size() - 1) + " ", 0),
              0u)
        << sum.out;
    EXPECT_FALSE(a.box.Exists(kTarTemp));
    ExpectAllStaged(a);
    ExpectNoRecord(a);
    ExpectReleased(a.box);
}

// Patch A completed (its archive moved); run again before the restart, it
// takes what A staged as its own (the archive holds the bytes its list
// records) and names it in its record. Killed then, the record names it:
// a small update of another patch supersedes A and removes it all, and A
// run again completes with it.
TEST(FullUpdateRerun, WhatARerunTakesAsStagedIsInItsRecord)
{
    REQUIRE_ROOT();
    for (bool thenB : {true, false}) {
        SCOPED_TRACE(thenB ? "then a small update of patch B" : "then A again");
        Appliance a(kUpdaterProgram);
        a.Build();
        LittleRoom(a);
        ASSERT_EQ(a.Run().status, 0);
        const std::string stagedByA = StagedBytes(a);
        KillAtArchiveLine(a);
        ASSERT_EQ(a.Run().status, 137);
        WrapTool(a.box, "/usr/bin/cksum", "");
        const std::string record = RecordText(a);
        for (const char *line :
             {"\nfound=hda1.tgz VexoUpgrade.tar.gz\n", "\nfound=packages VexoUpgradePackages\n",
              "\nfound=indexdb.txz VexoUpgradeIndexdb.txz\n",
              "\nfound=vexohdpack_img.txz VexoUpgradeVexohdpackImg.txz\n"})
            EXPECT_THAT(record, HasSubstr(line));

        if (!thenB) {
            auto r = a.Run();
            Lines road = RoadLog(a.box, {"updater_shell.cpp"});
            EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(road);
            ExpectArchiveMoved(a);
            ExpectAllStaged(a);
            ExpectNoRecord(a);
            continue;
        }
        a.Build(PatchB());
        auto r = a.Run({"-r", "/volume1"});
        Lines road = RoadLog(a.box);
        EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(road);
        EXPECT_THAT(road, Contains("remove /volume1/.VexoUpgrade.moved: written by the update in "
                                   "/volume1/upd@te, which this one supersedes"));
        EXPECT_EQ(StagedBytes(a), "") << "patch A's system beside patch B's boot files";
        EXPECT_FALSE(a.box.Exists("/volume1/VexoUpgradePackages"));
        ExpectNoRecord(a);
        ExpectReleased(a.box);
    }
}

// The patch unpacked straight into the volume's root: its own
// "checksum.vexo" would be the staged archive's list, and nothing of the
// patch could be told from what is staged. The run is refused before any
// change, in either variant.
TEST(FullUpdateRerun, APatchInTheVolumesRootIsRefused)
{
    REQUIRE_ROOT();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"-r", "/volume1"}}) {
        SCOPED_TRACE(args.empty() ? "full update" : "small update");
        Appliance a(kUpdaterProgram);
        PatchOptions p = FullPatch();
        p.dir = "/tmp/unpacked";
        a.Build(p);
        ASSERT_EQ(a.box.Shell("cp -a /tmp/unpacked/. /volume1/").status, 0);
        a.program = "/volume1/updater";
        const std::string before =
            a.box.Shell("cd /volume1 && find . | sort && find . -type f | sort | xargs md5sum").out;
        const Files boot = a.box.BootPartFiles();

        auto r = a.Run(args);
        Lines road = RoadLog(a.box, {"updater_shell.cpp", "updater_staging.cpp"});
        EXPECT_EQ(r.status, 3) << r.err << ::testing::PrintToString(road);
        EXPECT_THAT(road, Contains("fail to use /volume1 as the update directory: it is the "
                                   "volume /volume1; unpack the patch into a directory of its own"));
        EXPECT_EQ(LastProgress(a), "A:-3");
        EXPECT_EQ(
            a.box.Shell("cd /volume1 && find . | sort && find . -type f | sort | xargs md5sum").out,
            before);
        ExpectFiles(a.box.BootPartFiles(), boot);
        ExpectReleased(a.box);
    }
}

namespace {

// The lines of a record of moves, each without its line end.
std::vector<std::string> RecordLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The record as the build before "format=2" wrote it: no format line, and
// marks of another digest than this build computes.
std::string AsTheEarlierBuild(const std::string &record)
{
    std::string out;
    for (const std::string &line : RecordLines(record)) {
        if (line == "format=2")
            continue;
        if (line.rfind("moved=", 0) == 0)
            out += line.substr(0, line.rfind(' ')) + " 0123456789abcdef\n";
        else
            out += line + "\n";
    }
    return out;
}

// The record as a later build might write it: another format number, a
// digest of another kind after the build number, a line this build does
// not know, and other words after the items' names.
std::string AsALaterBuild(const std::string &record)
{
    std::string out;
    for (const std::string &line : RecordLines(record)) {
        if (line == "format=2") {
            out += "format=3\nengine=a later one\n";
        } else if (line.rfind("patch=", 0) == 0) {
            out += line.substr(0, line.find(' ')) + " sha256:9f86d081884c7d65\n";
        } else if (line.rfind("moved=", 0) == 0) {
            const size_t names = line.find(' ', line.find(' ') + 1);
            out += line.substr(0, names) + " tree:xxh128:00ff00ff 3\n";
        } else {
            out += line + "\n";
        }
    }
    return out;
}

} // namespace

// Each patch brings its own engine: patch A's run was killed after staging
// (its archive moved, or decompressed, and its packages moved) under
// another build of the engine, whose record of moves this build reads by
// its names alone. Another patch (another build number) supersedes it as
// it would one of this build: a small update of B removes all of A's, a
// full update of B stages B's in its place. The same patch run again
// settles it: what A moved goes back to the free origins, and the run
// completes with all of A's items.
TEST(FullUpdateRerun, ARecordOfAnotherBuildOfTheEngine)
{
    REQUIRE_ROOT();
    enum class Then { kSmallUpdateOfB, kFullUpdateOfB, kTheSamePatch };
    struct Case {
        const char *name;
        std::string (*rewrite)(const std::string &);
        bool room; // A decompressed its archive (else it moved it)
        Then then;
    } cases[] = {
        {"earlier build, then a small update of B", AsTheEarlierBuild, false,
         Then::kSmallUpdateOfB},
        {"earlier build, then a full update of B", AsTheEarlierBuild, false,
         Then::kFullUpdateOfB},
        {"earlier build, then A again", AsTheEarlierBuild, false, Then::kTheSamePatch},
        {"earlier build, A decompressed, then A again", AsTheEarlierBuild, true,
         Then::kTheSamePatch},
        {"later build, then a small update of B", AsALaterBuild, false, Then::kSmallUpdateOfB},
        {"later build, then a full update of B", AsALaterBuild, true, Then::kFullUpdateOfB},
        {"later build, then A again", AsALaterBuild, false, Then::kTheSamePatch},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.Build();
        StagePatch(a, c.room, true);
        const Patch patchA = a.patch;
        const std::string record = RecordText(a);
        ASSERT_THAT(record, HasSubstr("\nmoved=packages VexoUpgradePackages "));
        a.box.WriteFile(kRecord, c.rewrite(record));

        Lines road;
        if (c.then == Then::kTheSamePatch) {
            auto r = a.Run();
            road = RoadLog(a.box, {"updater_shell.cpp"});
            EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(road);
            Lines settled = {"settle /volume1/.VexoUpgrade.moved: written by another build of "
                             "the engine for build 7400 in /volume1/upd@te",
                             "put /volume1/VexoUpgradePackages back as /volume1/upd@te/packages"};
            if (!c.room)
                settled.push_back("put /volume1/VexoUpgrade.tar.gz back as /volume1/upd@te/hda1.tgz");
            for (const auto &line : settled)
                EXPECT_THAT(road, Contains(line)) << ::testing::PrintToString(road);
            ExpectAllStaged(a);
            if (c.room)
                EXPECT_TRUE(a.box.TryReadFile("/volume1/VexoUpgrade.tar") ==
                            PatchContent("hda1", 48 << 10));
            else
                ExpectArchiveMoved(a);
            ExpectFiles(DirFiles(a.box, "/volume1/VexoUpgradePackages"),
                        {{"pkg0.spk", PatchContent("pkg0.spk", 2000)},
                         {"pkg1.spk", PatchContent("pkg1.spk", 2000)}});
            ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
        } else {
            a.Build(PatchB());
            const bool small = c.then == Then::kSmallUpdateOfB;
            auto r = small ? a.Run({"-r", "/volume1"}) : a.Run();
            road = RoadLog(a.box, {"updater_shell.cpp"});
            EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(road);
            EXPECT_THAT(road, Contains("leave /volume1/.VexoUpgrade.moved: written by another "
                                       "patch in /volume1/upd@te"));
            EXPECT_THAT(road, Contains(small ? "remove /volume1/.VexoUpgrade.moved: written by "
                                               "the update in /volume1/upd@te, which this one "
                                               "supersedes"
                                             : "replace /volume1/.VexoUpgrade.moved: written by "
                                               "another patch in /volume1/upd@te"))
                << ::testing::PrintToString(road);
            if (small) {
                EXPECT_EQ(StagedBytes(a), "") << "patch A's system beside patch B's boot files";
                EXPECT_FALSE(a.box.Exists("/volume1/VexoUpgradePackages"));
            } else {
                ExpectAllStaged(a);
                ExpectFiles(DirFiles(a.box, "/volume1/VexoUpgradePackages"),
                            {{"pkg0.spk", PatchContent("pkg0.spk", 2000, "B")},
                             {"pkg1.spk", PatchContent("pkg1.spk", 2000, "B")}});
                EXPECT_TRUE(a.box.TryReadFile("/volume1/VexoUpgradeIndexdb.txz") ==
                            a.patch.files.at("indexdb.txz"));
                const std::string staged =
                    a.box.Exists(kArchive) ? kArchive : "/volume1/VexoUpgrade.tar";
                EXPECT_FALSE(a.box.TryReadFile(staged) == patchA.files.at("hda1.tgz"));
                EXPECT_FALSE(a.box.Exists(kArchive) && a.box.Exists("/volume1/VexoUpgrade.tar"));
            }
            for (const auto &line : road)
                EXPECT_EQ(line.find("back as"), std::string::npos) << line;
        }
        EXPECT_THAT(road, Contains(kCongratulations));
        ExpectNoRecord(a);
        ExpectReleased(a.box);
    }
}

// A move removes its source last: a line of the record whose staged entry
// is absent settles, whatever stands at its origin. Here the update
// directory's packages held one more file (left there by an earlier
// patch) when the run recorded them, and the run was killed as it would
// move them; the patch unpacked again byte for byte has no such file, and
// runs to its end with its items as shipped. A line that cannot settle
// (something else at its origin, or a step of its settling failed) names
// its two entries and what settles it; done so, the next run completes.
TEST(FullUpdateRerun, ALineWhoseStagedEntryIsAbsentSettles)
{
    REQUIRE_ROOT();
    const Files shipped = {{"pkg0.spk", PatchContent("pkg0.spk", 2000)},
                           {"pkg1.spk", PatchContent("pkg1.spk", 2000)}};
    // The run completed with the patch's items as shipped.
    auto completed = [&](Appliance &a) {
        ExpectAllStaged(a);
        ExpectFiles(DirFiles(a.box, "/volume1/VexoUpgradePackages"), shipped);
        ExpectNoRecord(a);
        ExpectReleased(a.box);
    };
    for (bool room : {false, true}) {
        SCOPED_TRACE(room ? "decompressed" : "moved");
        Appliance a(kUpdaterProgram);
        a.Build();
        KeepPatchCopy(a);
        a.box.WriteFile(kUpdDir + "/packages/extra.spk", "left by an earlier patch");
        if (!room)
            LittleRoom(a);
        WrapTool(a.box, "/bin/mv", kKillUpdaterAtPackages);
        ASSERT_EQ(a.Run().status, 137);
        WrapTool(a.box, "/bin/mv", "");
        ASSERT_THAT(RecordText(a), HasSubstr("\nmoved=packages VexoUpgradePackages 3 "));
        ASSERT_FALSE(a.box.Exists("/volume1/VexoUpgradePackages"));

        CopyPatchAgain(a, true);
        auto r = a.Run();
        Lines road = RoadLog(a.box, {"updater_shell.cpp"});
        EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(road);
        EXPECT_THAT(road, Contains("settle the move of /volume1/upd@te/packages: nothing of it "
                                   "is staged as /volume1/VexoUpgradePackages"));
        completed(a);
    }

    // Lines that cannot settle. The run is refused before the boot
    // partition keeps anything, the staged packages whole, with a line
    // that names the two entries and what settles it; done so, the next
    // run completes.
    struct Case {
        const char *name;
        std::function<void(Appliance &)> layout;
        std::string refused;                  // the line of the refusal
        std::function<void(Appliance &)> done; // what settles it
        std::string settled;                  // a line of the next run ("": none)
    } cases[] = {
        // Killed after staging; then another packages tree stands where
        // the packages were moved from. Moved out of the way, the staged
        // packages go back.
        {"another tree where the packages were moved from",
         [](Appliance &a) {
             StagePatch(a, false, true);
             a.box.WriteFile(kUpdDir + "/packages/other.spk", "another tree");
         },
         "Failed to record the moves in /volume1/.VexoUpgrade.moved: "
         "/volume1/VexoUpgradePackages holds what was moved from /volume1/upd@te/packages, where "
         "something else stands; it goes back once that is moved away",
         [](Appliance &a) {
             ASSERT_EQ(a.box.Shell("mv " + kUpdDir + "/packages /tmp/aside").status, 0);
         },
         "put /volume1/VexoUpgradePackages back as /volume1/upd@te/packages"},
        // Killed at the index database's move, then the patch copied
        // again: the staged packages are a copy and go, but their removal
        // fails until it can be done.
        {"the removal of a staged copy fails",
         [](Appliance &a) {
             KeepPatchCopy(a);
             LittleRoom(a);
             WrapTool(a.box, "/bin/mv", kKillUpdaterAtIndexdb);
             ASSERT_EQ(a.Run().status, 137);
             WrapTool(a.box, "/bin/mv", "");
             CopyPatchAgain(a, false);
             WrapTool(a.box, "/bin/rm", "case \"$*\" in *VexoUpgradePackages*) exit 1;; esac\n");
         },
         "Failed to record the moves in /volume1/.VexoUpgrade.moved: the move of "
         "/volume1/upd@te/packages to /volume1/VexoUpgradePackages could not be settled, as "
         "logged above; it settles once that step succeeds",
         [](Appliance &a) { WrapTool(a.box, "/bin/rm", ""); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(kUpdaterProgram);
        a.Build();
        ASSERT_NO_FATAL_FAILURE(c.layout(a));
        auto r = a.Run();
        Lines road = RoadLog(a.box, {"updater_shell.cpp"});
        EXPECT_EQ(r.status, 26) << r.err << ::testing::PrintToString(road);
        EXPECT_THAT(road, Contains(c.refused)) << ::testing::PrintToString(road);
        for (const auto &line : road)
            EXPECT_EQ(line.find("unpacked again"), std::string::npos) << line;
        ExpectFiles(DirFiles(a.box, "/volume1/VexoUpgradePackages"), shipped);
        ExpectFiles(a.box.BootPartFiles(), a.oldBoot);

        ASSERT_NO_FATAL_FAILURE(c.done(a));
        r = a.Run();
        road = RoadLog(a.box, {"updater_shell.cpp"});
        EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(road);
        if (!c.settled.empty()) {
            EXPECT_THAT(road, Contains(c.settled)) << ::testing::PrintToString(road);
        }
        completed(a);
    }
}
