#include "appliance.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>

namespace testsupport {

const char kApplianceUpdateDir[] = "/volume1/upd@te";
const char kApplianceProgram[] = "/volume1/upd@te/updater";

namespace {

// 32 << 20 is 33554432 bytes, the 32 MiB that appliance.h gives for "/dev/md0".
constexpr uint64_t kSystemPartitionBytes = 32ull << 20;
const char kProgressFile[] = "/tmp/update.progress";
const char kTapFile[] = "/tmp/progress.tap";

} // namespace

std::map<std::string, std::string> OldBoot()
{
    return {{"zImage", PatchContent("zImage", 2500, "old")},
            {"rd.gz", PatchContent("rd.gz", 4100, "old")},
            {"grub_cksum.vexo", PatchContent("grub_cksum.vexo", 90, "old")},
            {"updater", PatchContent("updater", 700, "old")},
            {"VERSION", "buildnumber=\"7321\"\n"}};
}

PatchOptions FullPatch()
{
    PatchOptions p;
    p.dir = kApplianceUpdateDir;
    // 48 << 10 is 49152 bytes, the size the tests expect "/volume1/VexoUpgrade.tar" to have.
    p.hda1Bytes = 48 << 10;
    p.packages = 2;
    p.indexdbBytes = 3000;
    p.hdpackImgBytes = 2000;
    return p;
}

Appliance::Appliance(const std::string &updaterPath, const SandboxOptions &options)
    : box(options), updater(updaterPath), emmcBoot(options.supportEmmcBoot)
{
    box.AddBlockDevice(BlockDeviceOptions{"md0", kSystemPartitionBytes, "ext4", {}});
    oldBoot = OldBoot();
    std::string list = PrepareBootPartition(box, oldBoot);
    // The list is added only after PrepareBootPartition has been given the five plain files, so
    // oldBoot ends up matching the whole partition.
    oldBoot["checksum.vexo"] = list;
    InstallModuleStandIns(box);
}

const char kLoadedModules[] = "/run/modules.loaded";
const char kModuleCalls[] = "/run/modules.calls";

void InstallModuleStandIns(Sandbox &box)
{
    const std::string loaded = kLoadedModules;
    const std::string calls = kModuleCalls;
    // The suffixes are stripped in order: "/lib/modules/isfl_drv_x64.ko" becomes "isfl_drv_x64",
    // which stays the same after "_3_2_40", then becomes "isfl_drv". Every call, failed or not,
    // gets a line with its exit status.
    box.InstallTool("/sbin/insmod",
                    "m=${1##*/}; m=${m%.ko}; m=${m%_3_2_40}; m=${m%_x64}\n"
                    "if grep -qx -- \"$m\" " + loaded + " 2>/dev/null; then\n"
                    "  echo \"insmod: ERROR: could not insert module $1: File exists\" >&2\n"
                    "  echo \"insmod $1 1\" >> " + calls + "\n"
                    "  exit 1\n"
                    "fi\n"
                    "echo \"$m\" >> " + loaded + "\n"
                    "echo \"insmod $1 0\" >> " + calls + "\n");
    // The command substitution reads the list before the redirect truncates it. When nothing
    // remains, the empty output still truncates the file, so no blank line is left.
    box.InstallTool("/sbin/rmmod",
                    "if ! grep -qx -- \"$1\" " + loaded + " 2>/dev/null; then\n"
                    "  echo \"rmmod: ERROR: Module $1 is not currently loaded\" >&2\n"
                    "  echo \"rmmod $1 1\" >> " + calls + "\n"
                    "  exit 1\n"
                    "fi\n"
                    "rest=$(grep -vx -- \"$1\" " + loaded + ")\n"
                    "if [ -n \"$rest\" ]; then printf '%s\\n' \"$rest\"; fi > " + loaded + "\n"
                    "echo \"rmmod $1 0\" >> " + calls + "\n");
}

const Patch &Appliance::Build(const PatchOptions &options)
{
    patch = BuildPatch(box, options);
    // The program path follows options.dir, so a patch built elsewhere moves the link and Run with
    // it.
    program = options.dir + "/updater";
    box.Symlink(updater, program);
    return patch;
}

const Patch &Appliance::BuildCase(const std::function<void(PatchOptions &)> &change,
                                  const std::function<void(Appliance &)> &setup)
{
    // change edits the options before Build, and setup sees the built patch afterwards.
    PatchOptions p = FullPatch();
    if (change)
        change(p);
    Build(p);
    if (setup)
        setup(*this);
    return patch;
}

std::map<std::string, std::string> Appliance::NewBoot() const
{
    std::map<std::string, std::string> files;
    std::string list;
    // In the order of the boot patch table, which the list follows.
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexo", "hda1.tgz"}) {
        // hda1.tgz is listed only on an eMMC-boot model and only when the patch holds it;
        // otherwise patch.files.at would throw.
        if (std::string(name) == "hda1.tgz" && (!emmcBoot || !patch.files.count(name)))
            continue;
        files[name] = patch.files.at(name);
        list += patch.Line(name);
    }
    files["checksum.vexo"] = list;
    return files;
}

Sandbox::Result Appliance::Run(const std::vector<std::string> &args, const std::string &cwd,
                               const RunOptions &options)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Clearing these records first means each check afterwards sees only this run.
    box.ClearSyslog();
    box.ClearSleeps();
    box.ClearInstallFlagWrites();
    RunOptions o = options;
    // The cwd argument always overrides any cwd set in options.
    o.cwd = cwd;
    return box.Run(argv, o);
}

void EnableCluster(Sandbox &box, int status)
{
    box.WriteFile("/usr/vexo/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n");
    box.InstallTool("/usr/vexo/bin/vexocccupgradeprepare",
                    "exit " + std::to_string(status) + "\n");
}

namespace {

// How long the tap may take to answer before a test fails instead of
// hanging; far beyond what a loaded machine needs.
constexpr int kTapPatienceSeconds = 60;

// Writes a mark into the FIFO and returns what the tap holds in front of it
// once the mark has arrived, emptying the tap. The mark's writer waits in
// open() until a reader holds the FIFO, so once the mark is back, the reader
// is attached and has read every line written before it.
std::string TakeTap(Sandbox &box)
{
    RunOptions o;
    o.timeoutSeconds = kTapPatienceSeconds;
    // printf blocks in open() until the reader holds the FIFO, so a missing reader shows up as a
    // timeout after 60 seconds.
    auto r = box.Shell(std::string("printf '#' > ") + kProgressFile, o);
    if (r.timedOut)
        throw std::runtime_error("progress tap: no reader holds the FIFO");
    if (r.status != 0)
        throw std::runtime_error("progress tap: cannot write the mark: " + r.err);
    std::string tap;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTapPatienceSeconds);
    for (;;) {
        tap = box.ReadFile(kTapFile);
        // Lines written before the mark come ahead of it, so a trailing '#' means everything
        // earlier has arrived.
        if (!tap.empty() && tap.back() == '#')
            break;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("progress tap: no answer");
        usleep(10000);
    }
    tap.pop_back();
    // Truncating the file means the next take returns only lines written after this one.
    box.Shell(std::string(": > ") + kTapFile);
    return tap;
}

} // namespace

void StartProgressTap(Sandbox &box)
{
    // Only the reader goes to the background: the FIFO and the tap file are
    // there when the shell returns.
    auto r = box.Shell(std::string("rm -f ") + kProgressFile + " && mkfifo " + kProgressFile +
                       " && : > " + kTapFile + " && { (exec 3<>" + kProgressFile +
                       "; exec cat <&3 >> " + kTapFile + ") </dev/null >/dev/null 2>&1 & }");
    if (r.status != 0)
        throw std::runtime_error("progress tap: " + r.err);
    // The engine never waits for a reader: a line it writes before the reader
    // holds the FIFO is lost. A run may start only once the reader is there.
    std::string early = TakeTap(box);
    // Anything already in the tap came from some writer other than a run and would corrupt the
    // next TakeProgress.
    if (!early.empty())
        throw std::runtime_error("progress tap: \"" + early + "\" before any run");
}

std::vector<std::string> TakeProgress(Sandbox &box)
{
    std::string tap = TakeTap(box);
    // Each line is a letter, a colon, a number and a colon followed by six spaces. If anything
    // remains after all matches are removed, the text was not made of progress lines only. For
    // example, "P:30:      " yields "P:30".
    static const std::regex line(R"(([A-Z]):(-?\d+):      )");
    if (!std::regex_replace(tap, line, "").empty())
        throw std::runtime_error("progress tap: not a progress line in \"" + tap + "\"");
    std::vector<std::string> out;
    for (std::sregex_iterator it(tap.begin(), tap.end(), line), end; it != end; ++it)
        out.push_back((*it)[1].str() + ":" + (*it)[2].str());
    return out;
}

std::vector<std::string> RoadLog(Sandbox &box, const std::vector<std::string> &alsoFrom)
{
    // A line must start with "<name>.cpp:<digits> "; lines without that prefix are skipped.
    static const std::regex own(R"(^(\w+\.cpp):\d+ (.*)$)");
    static const std::regex road(R"(^updater_(full_update|post_action|failure|staging)\.cpp$)");
    // For example, "VEXORedBootUpdCheckAndApply(412): Skip ..." becomes
    // "VEXORedBootUpdCheckAndApply(N): Skip ...", so expected lines do not depend on source line
    // numbers.
    static const std::regex fn(R"(^(\w+)\(\d+\):)");
    std::vector<std::string> out;
    for (const auto &line : box.SyslogLines()) {
        std::smatch m;
        if (!std::regex_match(line, m, own))
            continue;
        const std::string file = m[1].str();
        if (std::regex_match(file, road) ||
            std::find(alsoFrom.begin(), alsoFrom.end(), file) != alsoFrom.end())
            out.push_back(std::regex_replace(m[2].str(), fn, "$1(N):"));
    }
    return out;
}

std::vector<std::string> UpdateLog(Sandbox &box)
{
    std::vector<std::string> out;
    std::string log = box.TryReadFile("/var/log/vexoupdate.log").value_or("");
    // A message is kept only with a full "YYYY/MM/DD hh:mm:ss" stamp, a tab and a closing newline,
    // so an unterminated last line is dropped.
    static const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t([^\n]*)\n)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        out.push_back((*it)[1].str());
    return out;
}

} // namespace testsupport
