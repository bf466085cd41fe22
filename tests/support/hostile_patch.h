// Hostile update patches for the end-to-end tests: a file of the patch
// made a FIFO, a link to "/dev/zero" or a link out of the patch, and the
// checks of a run of the real updater on such a patch.
//
//     ExpectHostileCases({{.file = "zImage", .shown = "zImage", .code = 19, .stage = 'P'}});
//
// runs, for each case and each hostile form, the appliance's updater on a
// patch whose file is made hostile, and checks that the run ended on its
// own with the case's exit status, the judgement of the file in the system
// log, the full update's last progress and update-log lines, the boot and
// factory partitions as the case says, nothing left mounted and the boot
// lock free.
#pragma once

#include "appliance.h"

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Where the links of a hostile patch lead: outside the patch.
extern const char kHostileOutside[]; // "/var/lib/outside"
// Seconds after which a run counts as hung: it is killed and the case
// fails, instead of stalling the suite.
constexpr int kHostileRunTimeout = 30;

enum class Hostile { kFifo, kDevZero, kOutsideLink };

// Puts a hostile entry at the patch's file `name` (in the appliance's update
// directory). The link out of the patch leads to the patch's own file moved
// away, so that following it would even work: only the judgement of the
// entry can refuse it.
void MakeHostile(Sandbox &box, const std::string &name, Hostile h);

// The appliance's updater with args, killed (and the test failed) when it
// hangs.
Sandbox::Result RunBounded(Appliance &a, const std::vector<std::string> &args);

// The boot lock can be taken and given back: no run holds it.
void ExpectBootLockFree(Sandbox &box);

// A patch with the files of the factory-partition and BIOS updates, and an
// appliance whose factory loader is older and whose flash tool can run.
void WithBootMedia(PatchOptions &p);
void BootMediaReady(Appliance &a);

struct HostileCase {
    enum class Boot { kOld, kNew };

    std::string file;  // the patch's file made hostile
    std::string shown; // how the judgement names it
    std::vector<std::string> args = {};
    int code = 0;    // exit status
    char stage = 0;  // stage letter of a failed full update (no args)
    Boot boot = Boot::kOld; // what the boot partition holds afterwards
    std::function<void(PatchOptions &)> patch = {}; // may be empty
    std::function<void(Appliance &)> setup = {};    // may be empty
    std::string wanted = "a regular file";
    int judged = 1; // how often the judgement is logged
    // A file that must not exist afterwards: what the step would have made
    // of the patch's file, or left by running it.
    std::string notMade = "";
    bool migrated = false; // the recovery patch was made on the system partition
};

// Runs every case in each hostile form (see the top of this file).
void ExpectHostileCases(const std::vector<HostileCase> &cases);

} // namespace testsupport
