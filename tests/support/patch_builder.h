// Update patches and boot partitions for the end-to-end tests.
//
//     testsupport::Sandbox box;
//     testsupport::PatchOptions p;
//     p.hda1Bytes = 64 << 10;                 // hda1.tgz: xz data
//     p.unlisted = {"rd.gz"};                 // rd.gz without a checksum line
//     testsupport::Patch patch = testsupport::BuildPatch(box, p);
//     // patch.dir == "/volume1/upd@te", patch.files["zImage"], patch.list ...
//     testsupport::PrepareBootPartition(box, {{"zImage", "old kernel"}});
//
// Checksum lists are written as the system's writers write them
// (cksum_writer.h): the line that the checksum tool prints for the file, the
// file's size plus a random sample offset, the sample. The tool is the
// stand-in built with the tests, the same one that BuildPatch and
// PrepareBootPartition install in the sandbox as "/usr/bin/cksum" for the
// verifier.
//
// File contents are pseudo-random bytes derived from the file's name and a
// seed, so a test can tell the patch's files from the boot partition's.
#pragma once

#include "sandbox.h"

#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace testsupport {

// Copies the checksum tool stand-in to "/usr/bin/cksum" inside.
void InstallCksumTool(Sandbox &box);

// Deterministic content of `bytes` bytes for a file name and a seed.
std::string PatchContent(const std::string &name, size_t bytes, const std::string &seed = "");

struct PatchOptions {
    std::string dir = "/volume1/upd@te";  // made inside, with parents

    // "VERSION": these keys over the defaults (unique "qrx_x86_64_vx2000",
    // majorversion 6, minorversion 2, productversion 6.2.2, buildphase 1,
    // buildnumber 7400, and the four extract sizes in KB from the sizes
    // below); an entry without a value leaves the key out.
    ConfKeys version;
    bool withVersion = true;

    // Sizes in bytes of the patch's files; 0 leaves a file out.
    size_t zImageBytes = 3000;
    size_t rdGzBytes = 5000;
    size_t grubCksumBytes = 120;  // "grub_cksum.vexo"
    size_t venderBytes = 0;       // "vender"
    size_t updaterBytes = 0;      // "updater"
    size_t hda1Bytes = 0;         // "hda1.tgz": xz data of this many bytes
    size_t packages = 0;          // files in "packages/" ("pkg<N>.spk", 2000 bytes each)
    size_t indexdbBytes = 0;      // "indexdb.txz": xz data of this many bytes
    size_t hdpackImgBytes = 0;    // "vexohdpack_img.txz": xz data of this many bytes
    std::map<std::string, std::string> extraFiles;  // more top-level files

    std::string seed;  // varies every content

    // "checksum.vexo": one line for each top-level regular file, in name
    // order, unless left out here.
    bool checksumList = true;
    std::set<std::string> unlisted;
    // A file's line written for another name: the entry is made from a
    // copy of the file under that name (e.g. {"vender", "vendor"}).
    std::map<std::string, std::string> listedAs;
    // A file changed after its line was written (its size kept).
    std::string corrupt;
};

struct Patch {
    std::string dir;                           // inside the sandbox
    std::map<std::string, std::string> files;  // top-level files, as written
    std::string list;                          // "checksum.vexo" ("" without one)
    // The line of the list that names `name` (line end included), or "".
    std::string Line(const std::string &name) const;
};

// Writes a patch into the sandbox (replacing what was at options.dir) and
// installs the checksum tool. Throws std::runtime_error when it cannot.
Patch BuildPatch(Sandbox &box, const PatchOptions &options = {});

// The checksum list ("checksum.vexo", no trailer) that a writer makes for
// these files, in the order of the map.
std::string CksumListFor(const std::map<std::string, std::string> &files);

// Puts `files` on the boot partition /dev/vexoboot2 (replacing everything
// there) with their checksum list "checksum.vexo", and installs the
// checksum tool. Returns the list.
std::string PrepareBootPartition(Sandbox &box, const std::map<std::string, std::string> &files);

} // namespace testsupport
