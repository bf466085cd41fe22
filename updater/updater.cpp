// The engine's main: start of a run, the command line and the choice of the
// one mode the run carries out.
#include "updater.h"

#include "core/internal/log.h"
#include "updater/internal/engine_util.h"
#include "updater_analyze.h"
#include "updater_bios.h"
#include "updater_boot_patch.h"
#include "updater_factory.h"
#include "updater_full_update.h"
#include "updater_hook.h"
#include "updater_precheck.h"
#include "updater_progress.h"
#include "updater_run_lock.h"
#include "vexo/boot.h"
#include "vlibc/conf.h"

#include <getopt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kOptions[] = "hgxspv:ir:d:a:f:b:k:l:";
constexpr char kDefaultVolume[] = "/volume1";
constexpr char kDefaultLanguage[] = "enu";
constexpr char kGroupVolumeEmmc[] = "/tmp";
constexpr char kInitrd[] = "/initrd";
constexpr char kDisableNcqScript[] = "/usr/vexo/etc/rc.d/J30DisableNCQ.sh";
constexpr char kRecoverPatchDir[] = "/.vexo/patch";

// Progress value of a refused option.
constexpr int kBadOptionProgress = -21;

// What the options ask of the run, besides the process-wide state.
struct RunFlags {
    bool preCheck = false;         // -p
    bool preHooks = false;         // -k pre
    bool postHooks = false;        // -k post
    bool smallUpdate = false;      // -r
    bool migrationCopy = false;    // -i
    bool alwaysDecompress = false; // -x
    bool finishS = false;          // -s
    bool onDiskCheck = false;      // -d
    const char *programPath = nullptr; // argv[0]
    bool recoverCheck = false;     // -a
    char recoverPath[32] = "";     // -a
};

// The one mode a run carries out.
enum class Mode {
    kUsage,           // -h
    kFactory,         // -f
    kBios,            // -b
    kRefusedOption,   // an option or option argument refused
    kRefusedHookWord, // -k with a word other than "pre" or "post"
    kRefusedVolume,   // -v, -r or -d with a path that does not start with '/'
    kOnDiskRefused,   // -d on the installed system
    kRecoverCheck,    // -a
    kPreCheck,        // -p on the installed system
    kPreHooks,        // -k pre on the installed system
    kPostHooks,       // -k post on the installed system
    kOnDiskCheck,     // -d during a network install
    kFullUpdate,
};

// The run as the command line and "/initrd" decide it, read before anything
// is done: whether the run must hold the run lock is known before its first
// step.
struct Plan {
    Mode mode = Mode::kFullUpdate;
    int refusedLetter = 0;              // kRefusedOption: what getopt returned
    const char *refusedVolume = nullptr; // kRefusedVolume: the argument
    const char *updateDir = nullptr;    // -f, -b: the second word as written
    bool netInstall = false;            // modes chosen after the options
    // The process-wide state as the options, read in order, leave it.
    char volume[sizeof(gVolume)] = "";
    char language[sizeof(gLanguage)] = "";
    bool groupUpdate = false;
    const char *selfPath = nullptr;     // -p
    RunFlags flags;
};

template <size_t N>
bool Fits(const char (&)[N], const char *src)
{
    return strlen(src) < N;
}

// A refused option or option argument: log line, progress 'A' -21, -1.
int RefuseOption(int letter)
{
    VLOG(LOG_ERR, "updater: invalid option [%c]", letter);
    (void)UPDTSetProgress(UPDT_STAGE_ANALYZE, kBadOptionProgress);
    return UPDT_ERR_GENERIC;
}

int RefuseHookWord()
{
    VLOG(LOG_ERR, "updater: invalid option for -k [pre/post]");
    (void)UPDTSetProgress(UPDT_STAGE_ANALYZE, kBadOptionProgress);
    return UPDT_ERR_GENERIC;
}

// A volume (or -d's update directory) that is not an absolute path: the
// engine checks it from its working directory while the children it starts
// run from "/", so it would name two different places. Refused like a bad
// option.
int RefuseVolume(const char *volume)
{
    fprintf(stderr, "updater: the volume must be an absolute path: %s\n", volume);
    VLOG(LOG_ERR, "updater: the volume must be an absolute path: %s", volume);
    (void)UPDTSetProgress(UPDT_STAGE_ANALYZE, kBadOptionProgress);
    return UPDT_ERR_GENERIC;
}

void PrintUsage()
{
    PrintBuildBanner();
    puts("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    puts(" -g: for group update");
    puts(" -v: specify an avaible volume for upgrade task.");
    puts(" -x: decompress hda1.tgz to VexoUpgrade.tar, default to mv hda1.tgz to "
         "VexoUpgrade.tar.gz");
    puts(" -d: specify an upd@ter path and check version of system on disk.");
    puts(" -a: check the recover patch is available or not.");
    puts(" -k: execute pre/post hook");
    puts(" -f: update factory partition.");
    puts(" -b: update bios.");
}

// -f and -b: the update directory is the second word of the command line.
// 0, or UPDT_ERR_CHDIR when it cannot be entered (or there is none, or it is
// longer than gUpdaterDir holds: never cut, it would name another one).
int EnterUpdateDir(const char *dir)
{
    memset(gUpdaterDir, 0, sizeof(gUpdaterDir));
    if (!dir) {
        errno = ENOENT;
    } else if (!Fits(gUpdaterDir, dir)) {
        errno = ENAMETOOLONG;
    } else {
        vx::CopyCut(gUpdaterDir, dir);
        if (chdir(gUpdaterDir) == 0)
            return 0;
    }
    int err = errno;
    VLOG(LOG_ERR, "fail to chdir, errno = %d, %s", err, strerror(err));
    return UPDT_ERR_CHDIR;
}

// ---- modes ---------------------------------------------------------------

// -f: 0, UPDT_ERR_FLASH, or -1 when the last try failed to install.
int RunFactoryPartitionUpdate()
{
    int stop = 0;
    return UPDTUpgradeFactoryPartition(&stop);
}

// -b: 0, or UPDT_ERR_FLASH when the BIOS could not be written.
int RunBiosUpdate()
{
    if (UPDTUpgradeBios() == -1) {
        VLOG(LOG_ERR, "fail to upgrade BIOS");
        return UPDT_ERR_FLASH;
    }
    return 0;
}

// -a: the recover patch that an update leaves on the system partition.
int RunRecoverPatchCheck(const char *path)
{
    char dir[1024];
    snprintf(dir, sizeof(dir), "%s%s", path, kRecoverPatchDir);
    if (VEXOBootVerifyPatch(dir) != 0) {
        VLOG(LOG_ERR, "fail to verify recover patch at %s", dir);
        return UPDT_ERR_GENERIC;
    }
    return 0;
}

int RunFullUpdate(const RunFlags &flags)
{
    UPDT_FULL_UPDATE run = {};
    run.programPath = flags.programPath;
    run.smallUpdate = flags.smallUpdate;
    run.migrationCopy = flags.migrationCopy;
    run.alwaysDecompress = flags.alwaysDecompress;
    run.finishS = flags.finishS;
    return UPDTFullUpdate(&run);
}

// During a network install the installer's NCQ script runs when present;
// only its success is logged.
void RunNcqScript()
{
    if (access(kDisableNcqScript, F_OK) != 0)
        return;
    int status = system(kDisableNcqScript);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        VLOG(LOG_ERR, "Disable NCQ done");
}

// Reads the options in the order given, without acting on them (getopt's
// own diagnostics aside). -h, -f and -b end the scan as soon as they are
// read, and so does a refusal; otherwise "/initrd" decides between the
// installed system and a network install, and with it the mode.
Plan ReadCommandLine(int argc, char **argv, bool supportEmmcBoot)
{
    Plan plan;
    vx::CopyCut(plan.volume, kDefaultVolume);
    vx::CopyCut(plan.language, kDefaultLanguage);
    RunFlags &flags = plan.flags;
    flags.programPath = argc > 0 ? argv[0] : nullptr;
    // -f and -b are given first, followed by the directory: it is the
    // second word as written, whatever getopt took as their argument and
    // however it has permuted argv by then.
    const char *secondWord = argc > 2 ? argv[2] : nullptr;

    auto refuse = [&plan](Mode mode, int letter) {
        plan.mode = mode;
        plan.refusedLetter = letter;
        return plan;
    };
    auto refuseVolume = [&plan](const char *volume) {
        plan.mode = Mode::kRefusedVolume;
        plan.refusedVolume = volume;
        return plan;
    };
    optind = 0; // a fresh scan, even when called again in one process
    int c;
    while ((c = getopt(argc, argv, kOptions)) != -1) {
        switch (c) {
        case 'h':
            plan.mode = Mode::kUsage;
            return plan;
        case 'g':
            plan.groupUpdate = true;
            if (supportEmmcBoot)
                vx::CopyCut(plan.volume, kGroupVolumeEmmc);
            break;
        case 'x':
            flags.alwaysDecompress = true;
            break;
        case 's':
            flags.finishS = true;
            break;
        case 'p':
            flags.preCheck = true;
            if (argv[0])
                plan.selfPath = argv[0];
            break;
        case 'i':
            flags.migrationCopy = true;
            break;
        case 'v':
        case 'r':
        case 'd':
            // A volume that does not fit is refused, never cut; one that
            // is not absolute is refused wherever it stands on the line.
            if (!Fits(plan.volume, optarg))
                return refuse(Mode::kRefusedOption, c);
            if (optarg[0] != '/')
                return refuseVolume(optarg);
            vx::CopyCut(plan.volume, optarg);
            if (c == 'r')
                flags.smallUpdate = true;
            else if (c == 'd')
                flags.onDiskCheck = true;
            break;
        case 'a':
            if (!Fits(flags.recoverPath, optarg))
                return refuse(Mode::kRefusedOption, c);
            vx::CopyCut(flags.recoverPath, optarg);
            flags.recoverCheck = true;
            break;
        case 'f':
        case 'b':
            plan.mode = c == 'f' ? Mode::kFactory : Mode::kBios;
            plan.updateDir = secondWord;
            return plan;
        case 'k':
            if (strcmp(optarg, "pre") == 0)
                flags.preHooks = true;
            else if (strcmp(optarg, "post") == 0)
                flags.postHooks = true;
            else
                return refuse(Mode::kRefusedHookWord, c);
            break;
        case 'l':
            if (optarg[0] != '\0')
                vx::CopyCut(plan.language, optarg);
            break;
        default:
            return refuse(Mode::kRefusedOption, c);
        }
    }

    // On the installed system "/initrd" exists; without it the run takes
    // place in the installer's environment.
    plan.netInstall = access(kInitrd, F_OK) != 0;
    if (!plan.netInstall) {
        if (flags.onDiskCheck)
            plan.mode = Mode::kOnDiskRefused;
        else if (flags.recoverCheck)
            plan.mode = Mode::kRecoverCheck;
        else if (flags.preCheck)
            plan.mode = Mode::kPreCheck;
        else if (flags.preHooks)
            plan.mode = Mode::kPreHooks;
        else if (flags.postHooks)
            plan.mode = Mode::kPostHooks;
        else
            plan.mode = Mode::kFullUpdate;
    } else {
        // The pre-check and the hooks belong to the installed system.
        if (flags.onDiskCheck)
            plan.mode = Mode::kOnDiskCheck;
        else if (flags.recoverCheck)
            plan.mode = Mode::kRecoverCheck;
        else
            plan.mode = Mode::kFullUpdate;
    }
    return plan;
}

// Whether the mode changes the appliance, and so holds the run lock. The
// usage text, the recover-patch check and the pre-check only read (the
// pre-check writes its own file); -d on the installed system is refused
// at once. A refused command line writes the progress line, which belongs
// to a running update.
bool NeedsRunLock(Mode mode)
{
    switch (mode) {
    case Mode::kUsage:
    case Mode::kRecoverCheck:
    case Mode::kPreCheck:
    case Mode::kOnDiskRefused:
        return false;
    case Mode::kFactory:
    case Mode::kBios:
    case Mode::kRefusedOption:
    case Mode::kRefusedHookWord:
    case Mode::kRefusedVolume:
    case Mode::kPreHooks:
    case Mode::kPostHooks:
    case Mode::kOnDiskCheck:
    case Mode::kFullUpdate:
        return true;
    }
    return true;
}

// The process-wide state the options set.
void ApplyState(const Plan &plan)
{
    vx::CopyCut(gVolume, plan.volume);
    vx::CopyCut(gLanguage, plan.language);
    if (plan.groupUpdate)
        gGroupUpdate = 1;
    if (plan.selfPath)
        vx::CopyCut(gSelfPath, plan.selfPath);
}

int RunPlan(const Plan &plan)
{
    switch (plan.mode) {
    case Mode::kUsage:
        PrintUsage();
        return 0;
    case Mode::kFactory:
    case Mode::kBios: {
        // The partition's and the BIOS's writers hold the run lock to
        // their end.
        updt::RunLockToChildren handed;
        int rc = EnterUpdateDir(plan.updateDir);
        if (rc != 0)
            return rc;
        return plan.mode == Mode::kFactory ? RunFactoryPartitionUpdate() : RunBiosUpdate();
    }
    case Mode::kRefusedOption:
        return RefuseOption(plan.refusedLetter);
    case Mode::kRefusedHookWord:
        return RefuseHookWord();
    case Mode::kRefusedVolume:
        return RefuseVolume(plan.refusedVolume);
    default:
        break;
    }

    // The modes chosen after the options.
    gNetInstall = plan.netInstall ? 1 : 0;
    if (gNetInstall)
        RunNcqScript();
    switch (plan.mode) {
    case Mode::kOnDiskRefused:
        VLOG(LOG_ERR, "Bad parameters: is network install: %d", gNetInstall);
        return UPDT_ERR_GENERIC;
    case Mode::kRecoverCheck:
        return RunRecoverPatchCheck(plan.flags.recoverPath);
    case Mode::kPreCheck:
        return UPDTPreCheck();
    case Mode::kPreHooks:
        return UPDTRunHooks(1);
    case Mode::kPostHooks:
        return UPDTRunHooks(0);
    case Mode::kOnDiskCheck:
        return UPDTOnDiskVersionCheck();
    default:
        return RunFullUpdate(plan.flags);
    }
}

} // namespace

extern "C" void PrintBuildBanner(void)
{
    printf("updater, built %s %s\n", __DATE__, __TIME__);
}

extern "C" int UPDTMain(int argc, char **argv)
{
    (void)VEXOBootPartitionsExist();
    gSupportEmmcBoot = VLIBCConfKeyIsYes("support_emmc_boot");

    const Plan plan = ReadCommandLine(argc, argv, gSupportEmmcBoot != 0);
    // Held to the end of the run; a run that cannot take it changes
    // nothing, not even the start lines of the logs.
    updt::RunLock runLock;
    if (NeedsRunLock(plan.mode) && !runLock.Take())
        return UPDT_ERR_UPDATE_RUNNING;

    VLOG(LOG_ERR, "Start of the updater...");
    UPDTWriteLog("Start of the update...");

    ApplyState(plan);
    return RunPlan(plan);
}
