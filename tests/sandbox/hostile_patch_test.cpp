// A broken or hostile update patch on the real updater in a simulated
// appliance, on the road of the full update. Every file of the patch that a
// step reads, searches, copies, decompresses, moves or runs, made a FIFO, a
// link to "/dev/zero" or a link to a file outside the patch, ends the run on
// its own with the step's code and a line naming the file and what it is;
// nothing stays mounted, the boot lock is free, and the boot partition holds
// what it held (or the new files, where the step only logs its failure).
// The modes -f and -b, names that look like options and the update log:
// hostile_patch_modes_test.
#include "hostile_patch.h"
#include "sandbox_checks.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testsupport;

namespace {

const std::string kUpdDir = kApplianceUpdateDir;

void NoFlash(PatchOptions &p)
{
    p.extraFiles = {{"noflashupdate", ""}};
}

// A patch whose script `name` leaves `marker` when it runs.
std::function<void(PatchOptions &)> Script(const std::string &name, const std::string &marker)
{
    return [name, marker](PatchOptions &p) {
        p.extraFiles = {{name, "#!/bin/sh\ntouch " + marker + "\n"}};
    };
}

std::function<void(Appliance &)> Executable(const std::string &name)
{
    return [name](Appliance &a) {
        ASSERT_EQ(a.box.Shell("chmod 755 '" + kUpdDir + "/" + name + "'").status, 0);
    };
}

} // namespace

// Each file of the patch, in each hostile form, on each road of the full
// update that uses it.
TEST(HostilePatch, EveryFileEndsTheFullUpdateClearly)
{
    REQUIRE_ROOT();
    using Boot = HostileCase::Boot;
    ExpectHostileCases({
        // Read by the analysis before anything else.
        {.file = "VERSION", .shown = kUpdDir + "/VERSION", .code = 7, .stage = 'A'},
        // Judged before the boot partition changes: a FIFO or an endless
        // file would hold the boot lock for ever.
        {.file = "checksum.vexo", .shown = "checksum.vexo", .code = 19, .stage = 'P'},
        {.file = "zImage", .shown = "zImage", .code = 19, .stage = 'P'},
        {.file = "rd.gz", .shown = "rd.gz", .code = 19, .stage = 'P'},
        {.file = "grub_cksum.vexo", .shown = "grub_cksum.vexo", .code = 19, .stage = 'P'},
        {.file = "hda1.tgz", .shown = "hda1.tgz", .code = 19, .stage = 'P'},
        {.file = "uboot_do_upd.sh",
         .shown = "uboot_do_upd.sh",
         .code = 19,
         .stage = 'P',
         .patch = Script("uboot_do_upd.sh", "/tmp/uboot.ran"),
         .notMade = "/tmp/uboot.ran"},
        // Without a flash step the archive step meets it first.
        {.file = "hda1.tgz",
         .shown = kUpdDir + "/hda1.tgz",
         .code = 26,
         .stage = 'C',
         .patch = NoFlash,
         .notMade = "/volume1/VexoUpgrade.tar",
         .migrated = true},
        // The system-migration copy only logs its failure on this model.
        {.file = "checksum.vexo", .shown = "checksum.vexo", .patch = NoFlash},
        // Steps whose failures are only logged leave the file and go on.
        {.file = "updater_manutil",
         .shown = kUpdDir + "/updater_manutil",
         .boot = Boot::kNew,
         .patch = Script("updater_manutil", "/tmp/manutil.ran"),
         .setup = Executable("updater_manutil"),
         .notMade = "/tmp/manutil.ran",
         .migrated = true},
        {.file = "indexdb.txz",
         .shown = kUpdDir + "/indexdb.txz",
         .boot = Boot::kNew,
         .notMade = "/volume1/VexoUpgradeIndexdb.txz",
         .migrated = true},
        {.file = "vexohdpack_img.txz",
         .shown = kUpdDir + "/vexohdpack_img.txz",
         .boot = Boot::kNew,
         .notMade = "/volume1/VexoUpgradeVexohdpackImg.txz",
         .migrated = true},
        {.file = "packages",
         .shown = kUpdDir + "/packages",
         .boot = Boot::kNew,
         .wanted = "a directory",
         .notMade = "/volume1/VexoUpgradePackages",
         .migrated = true},
    });
}
