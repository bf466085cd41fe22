// A full update killed anywhere never stops the next one, whatever the
// appliance looks like: the driver of the kill tests in tests/slow.
//
//     testsupport::RunKillPoints(testsupport::EmmcLayout(), testsupport::KillPlan(3));
//
// The layout's update runs once undisturbed under the tracer
// (tests/helpers/kill_at_child), which lists the child programs it starts
// and those of them that write something. Then, for each sampled kill
// point, a fresh appliance of the layout is updated with the updater killed
// (SIGKILL) there, and the same command is run again. The rerun must end as
// the undisturbed run did: exit 0, the boot partition's files with their
// list, the staged files on the volume (one archive with its checksum
// line), the patch's files that are not staged left in the update
// directory, the system partition's migration copy, nothing else on the
// volumes (no boot backup "vexob@ckup", no temporary), nothing mounted, the
// boot lock free, no BIOS module loaded. The undisturbed run is checked the
// same way against what the layout's patch must give.
//
// Every sampled kill point is tried, whatever the others gave; the points
// whose rerun differed are listed in one summary per layout (kill point,
// program, what differed), which fails the test.
#pragma once

#include "appliance.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct KillLayout {
    std::string name;
    SandboxOptions options;
    PatchOptions patch = FullPatch();
    // Run after the patch was written (room on the volume, stand-ins).
    std::function<void(Appliance &)> setup;
    // The system archive is moved onto the volume as it is (too little room
    // to decompress it) rather than decompressed.
    bool archiveMoved = false;
    // The state file of the module stand-ins (kLoadedModules) to find empty
    // at the end, or "".
    std::string modulesLoaded;
};

// Room on the volume just to decompress the archive, with half of its
// size to spare.
KillLayout TightRoomLayout();
// The update directory "upd@te" on a second volume "/volume2", and room on
// "/volume1" only to move the archive: every move crosses file systems.
KillLayout OtherFileSystemLayout();
// Room on the volume only to move the archive, not to decompress it.
KillLayout LittleRoomLayout();
// A model with eMMC boot support, whose boot partition holds the system
// archive "hda1.tgz" with its line (the old one before the update), and
// room only to move the archive.
KillLayout EmmcLayout();
// A patch with a BIOS image, its flash tool and modules (the appliance's
// module tools refuse to load a loaded module or unload one that is not
// loaded); room to decompress the archive.
KillLayout BiosLayout();

enum class KillMode {
    kFinish,   // the updater is killed at the child's start; the child runs on
    kDie,      // the child is killed with it
    kMidwrite, // both are killed once the child has written something
};

// Every `stride`-th kill point of a mode, from the `offset`-th (0-based) on:
// for finish and die the child starts, for midwrite the starts of children
// that wrote something.
struct KillSample {
    KillMode mode;
    size_t stride;
    size_t offset;
};

// The samples of layout number `layout` (0 TightRoomLayout, 1
// OtherFileSystemLayout, 2 LittleRoomLayout, 3 EmmcLayout, 4 BiosLayout):
// strides and offsets chosen so that, together, the layouts try every kill
// point index in the modes finish and die, and each layout every child
// that writes.
std::vector<KillSample> KillPlan(int layout);

// Runs the layout's kill points as described above. Fails the test (with
// the summary) when any rerun differed or the undisturbed run is not as
// expected.
void RunKillPoints(const KillLayout &layout, const std::vector<KillSample> &samples);

} // namespace testsupport
