/*
 * Drives the kill tests: one undisturbed traced run of a layout's update yields the list of child
 * starts and a snapshot of the volumes. Each sampled kill point is then replayed on a fresh
 * appliance, killed by the tracer, rerun without it, and checked. ParseTrace turns tracer output
 * into a Trace, whose start list numbers the kill points and whose writer set gives the midwrite
 * points. Differences judges each run by calling the Check functions and comparing a Snapshot with
 * the reference's. Failing points are grouped by their joined differences into one summary per
 * layout.
 */
#include "kill_points.h"

#include "appliance_checks.h"
#include "sandbox_checks.h"
#include "vexo/boot.h"
#include "vexo/cksum.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// The tracer helper, run by RunTraced with the kill point, the mode name and the appliance's
// program as arguments.
const std::string kTracer = std::string(TEST_HELPERS_DIR) + "/kill_at_child";
const std::string kVolume = "/volume1";
const std::string kTar = kVolume + "/VexoUpgrade.tar";
const std::string kTarGz = kVolume + "/VexoUpgrade.tar.gz";
const std::string kArchiveList = kVolume + "/checksum.vexo";
// The boot backup; CheckReleased reports it if a run leaves it behind.
const std::string kBackup = kVolume + "/vexob@ckup";
// Longer than any run takes on a loaded machine; a hung run fails its point.
constexpr int kRunSeconds = 180;

// Free space on the volume below what decompressing the archive needs
// (the extract sizes and 10 MiB), above what moving it does.
void LittleRoom(Appliance &a)
{
    a.box.SetFreeBytes(kVolume, 8 * kMiB);
}

// These strings are the tracer's mode argument; "?" is reached only for a value outside the three
// enumerators.
const char *ModeName(KillMode mode)
{
    switch (mode) {
    case KillMode::kFinish:
        return "finish";
    case KillMode::kDie:
        return "die";
    case KillMode::kMidwrite:
        return "midwrite";
    }
    return "?";
}

// What the tracer reported.
struct Trace {
    Lines starts;           // argv of each child start, in order
    std::set<size_t> wrote; // starts whose process wrote something
    std::string killed;     // its "killed ..." line, or ""
};

// Each line is tested in a fixed order: a "killed " prefix, then "wrote N", then a numbered start.
// A start counts only when its number is the next one expected, so other numbered output is
// dropped. For example, after three starts "4 /bin/sh -c x" is taken but "17 foo" is not.
Trace ParseTrace(const std::string &out)
{
    Trace t;
    std::istringstream in(out);
    std::string line;
    static const std::regex start(R"((\d+) (.*))");
    static const std::regex wrote(R"(wrote (\d+))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (line.rfind("killed ", 0) == 0)
            t.killed = line;
        else if (std::regex_match(line, m, wrote))
            t.wrote.insert(std::stoul(m[1].str()));
        else if (std::regex_match(line, m, start) && std::stoul(m[1].str()) == t.starts.size() + 1)
            t.starts.push_back(m[2].str()); // not a line the program itself printed
    }
    return t;
}

std::string Program(const std::string &start)
{
    // The first word of a start line; a line with no space is returned whole, since find gives
    // npos.
    return start.substr(0, start.find(' '));
}

std::string Shorten(const std::string &s, size_t max = 72)
{
    // With the default 72, a longer string keeps 69 characters plus "...", so the result is
    // exactly 72.
    return s.size() <= max ? s : s.substr(0, max - 3) + "...";
}

Sandbox::Result RunTraced(Appliance &a, size_t k, KillMode mode)
{
    RunOptions o;
    o.timeoutSeconds = kRunSeconds;
    return a.box.Run({kTracer, std::to_string(k), ModeName(mode), a.program}, o);
}

void Prepare(Appliance &a, const KillLayout &layout)
{
    // The patch is built before setup because the setups read or change it (TightRoomLayout reads
    // VERSION, BiosLayout chmods a file in the update directory).
    a.Build(layout.patch);
    if (layout.setup)
        layout.setup(a);
}

// ---- what a run left ----------------------------------------------------

// Every entry under the volumes and the update directory (lost+found left
// out) by path: "d", "f <size> <md5>", "l <target>" or the type letter of
// find, and the system partition's files as "md0:/<path>". Checksum lists
// are taken by the checksum, size and name of each line: the sample after
// them is drawn at random by each writer (the patch builder included).
using Snapshot = std::map<std::string, std::string>;

// The update directory adds its top-level directory only when it lies outside the volume;
// "/volume2/upd@te" adds "/volume2", since the second '/' is at index 8.
std::vector<std::string> Roots(const Appliance &a)
{
    std::vector<std::string> roots = {kVolume};
    if (a.patch.dir.rfind(kVolume + "/", 0) != 0)
        roots.push_back(a.patch.dir.substr(0, a.patch.dir.find('/', 1)));
    return roots;
}

Snapshot TakeSnapshot(Appliance &a)
{
    Snapshot snap;
    std::string script;
    for (const auto &root : Roots(a)) {
        // Prints each entry's type letter, size, path, a tab and its link target; files get their
        // md5 from the second find.
        script += "find " + root + " -name lost+found -prune -o -printf '%y %s %p\\t%l\\n'\n";
        script += "find " + root + " -name lost+found -prune -o -type f -exec md5sum {} +\n";
    }
    auto r = a.box.Shell(script);
    // A failed listing throws, which RunKillPoints records as a "sandbox:" difference for that
    // point.
    if (r.status != 0)
        throw std::runtime_error("snapshot: " + r.err);
    std::istringstream in(r.out);
    std::string line;
    // Type letter, size, path up to the tab, then the link target (empty for anything but a link).
    static const std::regex entry(R"((\w) (\d+) ([^\t]*)\t(.*))");
    // md5sum's output: 32 hex digits, two spaces, the path.
    static const std::regex sum(R"(([0-9a-f]{32})  (.*))");
    std::map<std::string, std::string> sizes;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, entry)) {
            const std::string type = m[1].str(), path = m[3].str();
            // A regular file's size is held back until its md5 line arrives. Each root's listing
            // find runs before its md5sum find, so the size is already known.
            if (type == "f")
                sizes[path] = m[2].str();
            else if (type == "l")
                snap[path] = "l " + m[4].str();
            else
                snap[path] = type;
        } else if (std::regex_match(line, m, sum)) {
            // Combines both into "f <size> <md5>".
            snap[m[2].str()] = "f " + sizes[m[2].str()] + " " + m[1].str();
        }
    }
    auto isList = [](const std::string &path) {
        const std::string name = "/checksum.vexo";
        return path.size() >= name.size() &&
               path.compare(path.size() - name.size(), name.size(), name) == 0;
    };
    // In any order: the migration copy takes the patch's files in the
    // order their directory lists them.
    auto listEntry = [](const std::string &list) {
        std::set<std::string> lines;
        static const std::regex head(R"((\S+ \S+ \S+)[^\n]*\n?)");
        for (std::sregex_iterator it(list.begin(), list.end(), head), end; it != end; ++it)
            lines.insert((*it)[1].str());
        std::string fields;
        for (const auto &l : lines)
            fields += l + ";";
        return "f list " + fields;
    };
    for (auto &[path, v] : snap) {
        // Only regular files are rewritten; the list is read again to get its lines rather than
        // its md5.
        if (v[0] == 'f' && isList(path))
            v = listEntry(a.box.ReadFile(path));
    }
    // System partition files are keyed by std::hash rather than md5. Both snapshots compared are
    // taken in the same test process, where equal contents hash equally.
    for (const auto &[path, content] : a.box.DeviceFiles("md0")) {
        snap["md0:/" + path] = isList("/" + path)
                                   ? listEntry(content)
                                   : "f " + std::to_string(content.size()) + " " +
                                         std::to_string(std::hash<std::string>{}(content));
    }
    return snap;
}

// Appends one line per differing path: entries only in `now` are extra, entries only in `want` are
// missing, and entries in both with unequal values differ.
void CompareSnapshots(const Snapshot &now, const Snapshot &want, Lines &diffs)
{
    // Gives a short description of a value: "f list a;b;" gives " (list of 2)", "f 1234 <md5>"
    // gives " (1234 bytes)", and "l /x" or "d" give the type letter.
    auto size = [](const std::string &v) {
        if (v.rfind("f list ", 0) == 0)
            return " (list of " + std::to_string(std::count(v.begin(), v.end(), ';')) + ")";
        if (v.rfind("f ", 0) == 0)
            return " (" + v.substr(2, v.find(' ', 2) - 2) + " bytes)";
        return " (" + v.substr(0, 1) + ")";
    };
    for (const auto &[path, v] : now) {
        auto it = want.find(path);
        if (it == want.end())
            diffs.push_back("extra " + path + size(v));
        else if (it->second != v)
            diffs.push_back(path + " differs" + size(v) + ", wanted" + size(it->second));
    }
    for (const auto &[path, v] : want) {
        if (!now.count(path))
            diffs.push_back("missing " + path + size(v));
    }
}

// The names a checksum list holds, in order.
std::string ListNames(const std::string &list)
{
    std::string names;
    // The third field of each line is the name; two lines give "[a,b]", and no lines give "[]".
    static const std::regex line(R"(\S+ \S+ (\S+)[^\n]*\n?)");
    for (std::sregex_iterator it(list.begin(), list.end(), line), end; it != end; ++it)
        names += (names.empty() ? "" : ",") + (*it)[1].str();
    return "[" + names + "]";
}

// A file's content, for the summary: which version it is, or its size.
std::string Which(const std::string &content, const std::string &want, const std::string *old)
{
    if (content == want)
        return "new";
    if (old && content == *old)
        return "old";
    // Neither version: the got and wanted sizes, as in "500 of 2000 bytes".
    return std::to_string(content.size()) + " of " + std::to_string(want.size()) + " bytes";
}

void CheckBoot(Appliance &a, Lines &diffs)
{
    Files boot = a.box.BootPartFiles();
    // A boot partition still exactly as before is reported once, without listing each of its
    // files.
    if (boot == a.oldBoot) {
        diffs.push_back("boot partition holds the old files");
        return;
    }
    Files want = a.NewBoot();
    for (const auto &[name, content] : want) {
        auto it = boot.find(name);
        auto old = a.oldBoot.find(name);
        if (it == boot.end()) {
            diffs.push_back("boot " + name + " missing");
        } else if (it->second != content) {
            std::string what = Which(it->second, content,
                                     old == a.oldBoot.end() ? nullptr : &old->second);
            // For the checksum list, the names it holds are added to show which files it covers.
            if (name == "checksum.vexo")
                what += " " + ListNames(it->second);
            diffs.push_back("boot " + name + " " + what);
        }
    }
    for (const auto &[name, content] : boot) {
        if (!want.count(name))
            diffs.push_back("boot " + name + " extra");
    }
}

void CheckArchive(Appliance &a, const KillLayout &layout, Lines &diffs)
{
    // A moved archive must sit on the volume as the patch's hda1.tgz. Otherwise it is
    // decompressed, and its content is PatchContent of "hda1" with the patch's size and seed.
    const std::string &path = layout.archiveMoved ? kTarGz : kTar;
    const std::string &other = layout.archiveMoved ? kTar : kTarGz;
    const std::string want = layout.archiveMoved
                                 ? a.patch.files.at("hda1.tgz")
                                 : PatchContent("hda1", layout.patch.hda1Bytes, layout.patch.seed);
    auto got = a.box.TryReadFile(path);
    if (!got)
        diffs.push_back("no " + path);
    else if (*got != want)
        diffs.push_back(path + " " + Which(*got, want, nullptr));
    // Only one of the two archive forms may exist at the end.
    if (auto also = a.box.TryReadFile(other))
        diffs.push_back("also " + other + " (" + std::to_string(also->size()) + " bytes)");

    auto list = a.box.TryReadFile(kArchiveList);
    const std::string base = path.substr(path.rfind('/') + 1);
    if (!list) {
        diffs.push_back("no " + kArchiveList);
    } else if (ListNames(*list) != "[" + base + "]") {
        diffs.push_back(kArchiveList + " holds " + ListNames(*list));
    } else if (a.box.RunFunction([] { return VEXOCksumVerify("/volume1") == 0 ? 0 : 1; }) != 0) {
        diffs.push_back(kArchiveList + " does not match " + base);
    }
}

// The staged packages, index database and hdpack image; the patch's other
// files still in the update directory.
void CheckPatchFiles(Appliance &a, const KillLayout &layout, Lines &diffs)
{
    const PatchOptions &p = layout.patch;
    const std::string staged = kVolume + "/VexoUpgradePackages";
    Lines names = a.box.Exists(staged) ? a.box.ListDir(staged) : Lines{};
    Lines wantNames;
    // A present package must equal its generated content. An absent one shows up only through the
    // name comparison below.
    for (size_t i = 0; i < p.packages; ++i) {
        std::string name = "pkg" + std::to_string(i) + ".spk";
        wantNames.push_back(name);
        auto got = a.box.TryReadFile(staged + "/" + name);
        if (got && *got != PatchContent(name, 2000, p.seed))
            diffs.push_back(staged + "/" + name + " " +
                            Which(*got, PatchContent(name, 2000, p.seed), nullptr));
    }
    // The directory listing must equal pkg0.spk up to pkg<N-1>.spk, in that order. A missing
    // staged directory counts as empty.
    if (names != wantNames)
        diffs.push_back(staged + " holds " + ::testing::PrintToString(names));

    // These two patch files end on the volume under new names; every other patch file must stay in
    // the update directory unchanged.
    const std::map<std::string, std::string> moved = {
        {"indexdb.txz", "VexoUpgradeIndexdb.txz"},
        {"vexohdpack_img.txz", "VexoUpgradeVexohdpackImg.txz"}};
    for (const auto &[name, content] : a.patch.files) {
        std::string where = a.patch.dir + "/" + name;
        auto m = moved.find(name);
        if (m != moved.end())
            where = kVolume + "/" + m->second;
        else if (name == "hda1.tgz" && layout.archiveMoved)
            continue; // checked as the archive
        auto got = a.box.TryReadFile(where);
        if (!got)
            diffs.push_back("no " + where);
        else if (*got != content)
            diffs.push_back(where + " " + Which(*got, content, nullptr));
    }
    if (layout.archiveMoved && a.box.Exists(a.patch.dir + "/hda1.tgz"))
        diffs.push_back("hda1.tgz left in " + a.patch.dir);
}

void CheckReleased(Appliance &a, const KillLayout &layout, Lines &diffs)
{
    auto mounts = a.box.Shell("cat /proc/mounts").out;
    // The spaces on both sides make only a whole mount-point field of /proc/mounts match.
    for (const char *point : {" /tmp/bootmnt ", " /tmpRoot "}) {
        if (mounts.find(point) != std::string::npos)
            diffs.push_back(std::string("mounted on") + point);
    }
    // The flag writes must be whole "1" then "0" pairs, with none also accepted. "1010" passes;
    // "1" or "100" fail.
    if (!std::regex_match(a.box.InstallFlagWrites(), std::regex("(10)*")))
        diffs.push_back("install flag written " + a.box.InstallFlagWrites());
    int sem = a.box.RunFunction([] {
        // The lock counts as free only if the semaphore exists and its value is 1; a missing
        // semaphore is reported too.
        int id = semget(BOOT_SEM_KEY, 1, 0);
        return id >= 0 && semctl(id, 0, GETVAL) == 1 ? 0 : 1;
    });
    if (sem != 0)
        diffs.push_back("boot lock not free");
    if (a.box.Exists(kBackup))
        diffs.push_back("vexob@ckup left");
    if (!layout.modulesLoaded.empty()) {
        std::string loaded = a.box.TryReadFile(layout.modulesLoaded).value_or("");
        // Newlines become spaces, so any remaining non-space character means some module is still
        // listed as loaded.
        std::replace(loaded.begin(), loaded.end(), '\n', ' ');
        if (loaded.find_first_not_of(' ') != std::string::npos)
            diffs.push_back("modules loaded: " + loaded);
    }
}

// Why a run failed: the first two of the updater's failure lines.
std::string FailureReason(Appliance &a)
{
    // Strips a leading "name.cpp:NN " from syslog lines before they are shown.
    static const std::regex prefix(R"(^\w+\.cpp:\d+ )");
    static const std::regex failure("fail|error", std::regex::icase);
    std::string why;
    int taken = 0;
    for (const auto &line : a.box.SyslogLines()) {
        // Takes the first two lines containing "fail" or "error" in any case, each cut to 90
        // characters, joined by " / ".
        if (taken < 2 && std::regex_search(line, failure)) {
            why += (why.empty() ? "" : " / ") + Shorten(std::regex_replace(line, prefix, ""), 90);
            ++taken;
        }
    }
    return why;
}

// After a failed run: every file of the patch is still whole, in the update
// directory or staged on the volume.
void CheckNothingLost(Appliance &a, const KillLayout &layout, Lines &diffs)
{
    const std::map<std::string, std::string> staged = {
        {"hda1.tgz", "VexoUpgrade.tar.gz"},
        {"indexdb.txz", "VexoUpgradeIndexdb.txz"},
        {"vexohdpack_img.txz", "VexoUpgradeVexohdpackImg.txz"}};
    // A file is whole if the update directory still holds it unchanged, or else its staged copy
    // does. With an empty staged path, only the update directory counts.
    auto whole = [&](const std::string &name, const std::string &content,
                     const std::string &there) {
        auto here = a.box.TryReadFile(a.patch.dir + "/" + name);
        if (here && *here == content)
            return;
        auto moved = there.empty() ? std::nullopt : a.box.TryReadFile(there);
        if (!moved || *moved != content)
            diffs.push_back("lost " + name);
    };
    for (const auto &[name, content] : a.patch.files) {
        auto it = staged.find(name);
        whole(name, content, it == staged.end() ? "" : kVolume + "/" + it->second);
    }
    for (size_t i = 0; i < layout.patch.packages; ++i) {
        std::string name = "pkg" + std::to_string(i) + ".spk";
        // Packages are looked for under "packages/" in the update directory, then among the staged
        // packages.
        whole("packages/" + name, PatchContent(name, 2000, layout.patch.seed),
              kVolume + "/VexoUpgradePackages/" + name);
    }
}

// Everything that differs from a completed update of the layout; with
// `want`, also from the undisturbed run's snapshot. For a run that failed:
// why, the boot partition, what it holds or lost, and how many other
// differences its failure left.
Lines Differences(Appliance &a, const KillLayout &layout, const Sandbox::Result &r,
                  const Snapshot *want, Snapshot *taken = nullptr)
{
    Lines diffs;
    // For a failed run, the archive and snapshot checks go into `others` and only their count is
    // reported. Boot, lost files and released resources are listed in full.
    if (r.status != 0) {
        diffs.push_back("exit " + std::to_string(r.status) + " after \"" + FailureReason(a) + "\"");
        CheckBoot(a, diffs);
        CheckNothingLost(a, layout, diffs);
        CheckReleased(a, layout, diffs);
        Lines others;
        CheckArchive(a, layout, others);
        if (want)
            CompareSnapshots(TakeSnapshot(a), *want, others);
        diffs.push_back(std::to_string(others.size()) + " more differences on the volumes");
        return diffs;
    }
    CheckBoot(a, diffs);
    CheckArchive(a, layout, diffs);
    CheckPatchFiles(a, layout, diffs);
    CheckReleased(a, layout, diffs);
    // The snapshot is taken even without `want`, so the undisturbed run can hand it back through
    // `taken` as the reference.
    Snapshot snap = TakeSnapshot(a);
    if (want)
        CompareSnapshots(snap, *want, diffs);
    if (taken)
        *taken = snap;
    return diffs;
}

std::string Join(const Lines &lines, const std::string &sep)
{
    std::string out;
    for (const auto &l : lines)
        out += (out.empty() ? "" : sep) + l;
    return out;
}

} // namespace


KillLayout LittleRoomLayout()
{
    KillLayout l;
    l.name = "room only to move the archive";
    l.setup = LittleRoom;
    l.archiveMoved = true;
    return l;
}

KillLayout OtherFileSystemLayout()
{
    // Starts from LittleRoomLayout, keeping its setup and moved archive, then adds a 32 MiB second
    // volume holding the update directory.
    KillLayout l = LittleRoomLayout();
    l.name = "update directory on another file system";
    VolumeOptions v;
    v.path = "/volume2";
    v.bytes = 32 * kMiB;
    l.options.extraVolumes = {v};
    l.patch.dir = "/volume2/upd@te";
    return l;
}

KillLayout TightRoomLayout()
{
    KillLayout l;
    l.name = "room just to decompress the archive";
    l.setup = [](Appliance &a) {
        // What decompressing takes: the extract sizes of the patch and 10 MiB.
        uint64_t needKb = 10240;
        static const std::regex size(R"re((\w*extractsize)="(\d+)")re");
        const std::string &version = a.patch.files.at("VERSION");
        for (std::sregex_iterator it(version.begin(), version.end(), size), end; it != end; ++it)
            needKb += std::stoull((*it)[2].str());
        // What the boot backup takes on the volume before the archive's
        // turn: at most the old boot files.
        const std::string probe = kVolume + "/probe";
        // The backup's cost is measured by writing the old boot files under a probe directory,
        // syncing, and reading how much free space fell.
        uint64_t before = a.box.FreeBytes(kVolume);
        for (const auto &[name, content] : a.oldBoot)
            a.box.WriteFile(probe + "/" + name, content);
        a.box.Shell("sync");
        uint64_t backup = before - a.box.FreeBytes(kVolume);
        a.box.Remove(probe);
        // And half of the decompressed archive more: a whole archive left
        // by an earlier run leaves too little.
        uint64_t bytes = needKb * 1024 + backup + (24 << 10);
        // The result is rounded up to whole 4096-byte blocks: 10000 bytes becomes (10000 + 4095) /
        // 4096 = 3 blocks, 12288 bytes.
        a.box.SetFreeBytes(kVolume, (bytes + 4095) / 4096 * 4096);
    };
    return l;
}

KillLayout EmmcLayout()
{
    KillLayout l;
    l.name = "eMMC boot";
    l.options.supportEmmcBoot = true;
    l.setup = [](Appliance &a) {
        // The archive of the installed build, as its update left it.
        Files old = OldBoot();
        // oldBoot is set before the list is added, so the value PrepareBootPartition returns for
        // the old files becomes the old checksum.vexo entry.
        old["hda1.tgz"] = PatchContent("hda1.tgz", 30000, "old");
        a.oldBoot = old;
        a.oldBoot["checksum.vexo"] = PrepareBootPartition(a.box, old);
        LittleRoom(a);
    };
    l.archiveMoved = true;
    return l;
}

KillLayout BiosLayout()
{
    KillLayout l;
    const std::string loaded = kLoadedModules;
    l.name = "BIOS image";
    // The flash tool needs both modules loaded.
    l.patch.extraFiles = {
        {"bios.ROM", PatchContent("bios.ROM", 8192)},
        {"platform.ini", "[Platform]\n"},
        {"isfl_drv_x64.ko", PatchContent("isfl_drv_x64.ko", 3000)},
        {"lfdd_drv.ko", PatchContent("lfdd_drv.ko", 2000)},
        {"isfl_drv_x64_3_2_40.ko", PatchContent("isfl_drv_x64_3_2_40.ko", 3000)},
        {"lfdd_drv_3_2_40.ko", PatchContent("lfdd_drv_3_2_40.ko", 2000)},
        {"H2OFFT-Lx64", "#!/bin/sh\n"
                        "grep -qx isfl_drv " + loaded + " && grep -qx lfdd_drv " + loaded +
                            " || exit 1\n"
                        "exit 0\n"}};
    l.setup = [](Appliance &a) {
        a.box.Shell("chmod 755 '" + a.patch.dir + "/H2OFFT-Lx64'");
        a.box.Mkdir("/lib/modules");
    };
    // The same file is handed to CheckReleased, which requires it to hold no module at the end.
    l.modulesLoaded = loaded;
    return l;
}

std::vector<KillSample> KillPlan(int layout)
{
    // Finish and die: every fifth start, each layout and mode from another
    // offset. Midwrite: every writing child (where partial output is left,
    // and what it does to the next run, differs with the layout).
    constexpr size_t kLayouts = 5;
    const size_t n = static_cast<size_t>(layout) % kLayouts;
    // Each layout n starts finish at offset n and die at (n + 2) % 5. Over layouts 0 to 4, each
    // mode's offsets cover all five residues, so every start index is tried. Layout 3, for
    // example, kills finish at indices 3, 8, 13... and die at 0, 5, 10... (kill point = index +
    // 1).
    return {{KillMode::kFinish, kLayouts, n},
            {KillMode::kDie, kLayouts, (n + 2) % kLayouts},
            {KillMode::kMidwrite, 1, 0}};
}

void RunKillPoints(const KillLayout &layout, const std::vector<KillSample> &samples)
{
    SCOPED_TRACE(layout.name);
    // The undisturbed run: the reference.
    Trace ref;
    Snapshot want;
    {
        Appliance a(kUpdaterProgram, layout.options);
        Prepare(a, layout);
        // Kill point 0 is passed for the reference run, which must finish with exit 0.
        auto r = RunTraced(a, 0, KillMode::kMidwrite);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ref = ParseTrace(r.out);
        Lines diffs = Differences(a, layout, r, nullptr, &want);
        // A failing ASSERT in this block returns from RunKillPoints, so no kill point runs without
        // a valid reference.
        ASSERT_TRUE(diffs.empty()) << "the undisturbed run:\n  " << Join(diffs, "\n  ");
    }
    // Fewer than 30 starts or no writer means the reference cannot give the points the plan
    // samples.
    ASSERT_GE(ref.starts.size(), 30u) << ::testing::PrintToString(ref.starts);
    ASSERT_FALSE(ref.wrote.empty());
    std::vector<size_t> writers(ref.wrote.begin(), ref.wrote.end());

    // The failed points, grouped by what differed.
    std::map<std::string, Lines> failures;
    size_t tried = 0, failed = 0, atExit = 0;
    for (const auto &sample : samples) {
        const char *mode = ModeName(sample.mode);
        std::vector<size_t> points;
        if (sample.mode == KillMode::kMidwrite) {
            // Midwrite points are the start numbers of writers, in ascending order from the set;
            // the other modes use every start 1..N.
            points = writers;
        } else {
            for (size_t k = 1; k <= ref.starts.size(); ++k)
                points.push_back(k);
        }
        for (size_t i = sample.offset; i < points.size(); i += sample.stride) {
            const size_t k = points[i];
            // Kill points are 1-based start numbers; points[i] indexes the reference's starts at k
            // - 1.
            const std::string &start = ref.starts[k - 1];
            Lines diffs;
            ++tried;
            try {
                Appliance a(kUpdaterProgram, layout.options);
                Prepare(a, layout);
                auto killed = RunTraced(a, k, sample.mode);
                Trace t = ParseTrace(killed.out);
                if (killed.status != 0)
                    diffs.push_back("the tracer ended with " + std::to_string(killed.status) +
                                    ": " + Shorten(killed.err));
                // The killed run must reach the k-th start with the same program as the reference.
                // Fewer starts, or another program there, is reported.
                if (t.starts.size() < k || Program(t.starts[k - 1]) != Program(start))
                    diffs.push_back("another road: " +
                                    (t.starts.size() < k ? "fewer starts" : t.starts[k - 1]));
                if (t.killed.find("at exit") != std::string::npos)
                    ++atExit;
                RunOptions o;
                o.timeoutSeconds = kRunSeconds;
                // The rerun is the plain command without the tracer, judged against the reference
                // snapshot.
                auto r = a.Run({}, "/", o);
                Lines more = Differences(a, layout, r, &want);
                diffs.insert(diffs.end(), more.begin(), more.end());
            } catch (const std::exception &e) {
                // A thrown exception is recorded as a difference for this point, so the loop goes
                // on to the next one.
                diffs.push_back(std::string("sandbox: ") + e.what());
            }
            if (!diffs.empty()) {
                ++failed;
                // Keyed by the full joined difference text, so points that left the same result
                // share one summary entry.
                failures[Join(diffs, "; ")].push_back(std::string(mode) + " " +
                                                      std::to_string(k) + " [" +
                                                      Shorten(start, 60) + "]");
            }
        }
    }
    std::cout << "[" << layout.name << "] " << ref.starts.size() << " child starts, "
              << writers.size() << " of them write; " << tried << " kill points tried ("
              << atExit << " midwrite kills at a child's exit), " << failed << " failed\n";
    std::string summary;
    for (const auto &[what, points] : failures)
        summary += "\n  " + Join(points, ",\n  ") + ":\n      " + what;
    EXPECT_EQ(failed, 0u) << "[" << layout.name << "] " << failed << " of " << tried
                          << " kill points failed (kill point [program started]: what the "
                             "rerun left that differed):"
                          << summary;
}

} // namespace testsupport
