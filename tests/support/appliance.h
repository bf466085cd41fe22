// A simulated appliance ready for a full update, for the end-to-end tests of
// the update and the demo:
//
//     testsupport::Appliance a(updaterPath);   // sandbox, system partition, old boot files
//     a.Build();                               // a patch in /volume1/upd@te, the program beside it
//     testsupport::StartProgressTap(a.box);
//     auto r = a.Run({"-s"});                  // the real updater, as the front end starts it
//     testsupport::TakeProgress(a.box);        // {"A:10", "P:0", ..., "S:0", "S:0"}
//     testsupport::RoadLog(a.box);             // the update's own system-log lines
//
// The appliance: an installed system of build 7321 (the sandbox's defaults),
// a 32 MiB system partition "/dev/md0" (ext4, empty), the boot partition
// holding OldBoot() with its checksum list, and stand-ins for the kernel
// module tools "/sbin/insmod" and "/sbin/rmmod" (the BIOS update unloads
// its modules in every run) that keep the kernel's list of loaded modules
// (InstallModuleStandIns).
#pragma once

#include "patch_builder.h"
#include "sandbox.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The update directory and the program path in it.
extern const char kApplianceUpdateDir[]; // "/volume1/upd@te"
extern const char kApplianceProgram[];   // "/volume1/upd@te/updater"

// What the boot partition holds before the update: an old kernel, ramdisk
// and loader checksum file, an old "updater" and "VERSION".
std::map<std::string, std::string> OldBoot();

// A patch with everything the post-action places on the volume: a 48 KiB
// system archive, two packages, an index database and an hdpack image.
PatchOptions FullPatch();

struct Appliance {
    // updater: the program to run (the build's "updater").
    explicit Appliance(const std::string &updater, const SandboxOptions &options = {});

    // Writes the patch and places the program in its directory (a link), as
    // the update front end starts it; Run starts it from there.
    const Patch &Build(const PatchOptions &options = FullPatch());
    // A table case's appliance: Build of FullPatch() changed by `change`,
    // then `setup` run on the appliance (either may be empty).
    const Patch &BuildCase(const std::function<void(PatchOptions &)> &change,
                           const std::function<void(Appliance &)> &setup = {});

    // The boot partition's files after the patch was installed: its kernel,
    // ramdisk and loader checksum file with their lines of the patch's list,
    // and on a model with eMMC boot support the patch's system archive
    // "hda1.tgz" with its line as well.
    std::map<std::string, std::string> NewBoot() const;

    // Runs the program of the update directory with args, after clearing the
    // system log, the sleep record and the install-flag record.
    Sandbox::Result Run(const std::vector<std::string> &args = {}, const std::string &cwd = "/",
                        const RunOptions &options = {});

    Sandbox box;
    std::string updater;
    std::string program = kApplianceProgram;  // in the patch's directory
    bool emmcBoot = false;                    // SandboxOptions::supportEmmcBoot
    std::map<std::string, std::string> oldBoot; // with its "checksum.vexo"
    Patch patch;
};

// The kernel's modules as the module-tool stand-ins keep them: the names of
// the loaded ones, one a line; and every call of either tool in order, one
// line "<tool> <argument> <exit status>" each ("insmod
// /lib/modules/isfl_drv_x64.ko 0", "rmmod lfdd_drv 1").
extern const char kLoadedModules[]; // "/run/modules.loaded"
extern const char kModuleCalls[];   // "/run/modules.calls"

// Stand-ins for "/sbin/insmod" and "/sbin/rmmod" that refuse as the kernel's
// tools do: insmod of a file loads the module it holds (named by its base
// name without ".ko", "_3_2_40" and "_x64": "isfl_drv", "lfdd_drv"), and
// of a loaded one fails ("File exists", exit status 1); rmmod of a module
// that is not loaded fails (exit status 1). Nothing is loaded at first.
void InstallModuleStandIns(Sandbox &box);

// Turns the cluster service on ("runccc" in its configuration) with a
// stand-in for its preparation tool "/usr/vexo/bin/vexocccupgradeprepare"
// that ends with `status`.
void EnableCluster(Sandbox &box, int status);

// Makes "/tmp/update.progress" a FIFO whose every line a reader inside the
// sandbox appends to a tap file, so that the lines can be read in the order
// they were written (the reader holds both ends of the FIFO: no line is
// lost). Returns once the reader holds the FIFO, so that a run started
// then loses no line. Throws when it cannot.
void StartProgressTap(Sandbox &box);
// The progress lines written since the tap started (or the last call), each
// as "<stage>:<value>". Throws when the tap does not answer or holds
// something that is no progress line.
std::vector<std::string> TakeProgress(Sandbox &box);

// The system-log lines of the update's road (full update, post-action with
// the staged items, rollback and failure end), and those of the source
// files named in alsoFrom (e.g. "updater_shell.cpp"), in order, without
// their "<file>:<line> " prefix, and with the line number of a
// "<function>(<line>):" prefix shown as N.
std::vector<std::string> RoadLog(Sandbox &box, const std::vector<std::string> &alsoFrom = {});

// The messages of the update log, without their time stamps.
std::vector<std::string> UpdateLog(Sandbox &box);

} // namespace testsupport
