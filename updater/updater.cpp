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

// On the installed system "/initrd" exists; without it the run takes place
// in the installer's environment.
void DetectNetInstall()
{
    gNetInstall = access(kInitrd, F_OK) != 0 ? 1 : 0;
    if (!gNetInstall || access(kDisableNcqScript, F_OK) != 0)
        return;
    int status = system(kDisableNcqScript);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        VLOG(LOG_ERR, "Disable NCQ done");
}

int ChooseMode(const RunFlags &flags)
{
    if (!gNetInstall) {
        if (flags.onDiskCheck) {
            VLOG(LOG_ERR, "Bad parameters: is network install: %d", gNetInstall);
            return UPDT_ERR_GENERIC;
        }
        if (flags.recoverCheck)
            return RunRecoverPatchCheck(flags.recoverPath);
        if (flags.preCheck)
            return UPDTPreCheck();
        if (flags.preHooks)
            return UPDTRunHooks(1);
        if (flags.postHooks)
            return UPDTRunHooks(0);
        return RunFullUpdate(flags);
    }
    // The pre-check and the hooks belong to the installed system.
    if (flags.onDiskCheck)
        return UPDTOnDiskVersionCheck();
    if (flags.recoverCheck)
        return RunRecoverPatchCheck(flags.recoverPath);
    return RunFullUpdate(flags);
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

    VLOG(LOG_ERR, "Start of the updater...");
    UPDTWriteLog("Start of the update...");

    vx::CopyCut(gVolume, kDefaultVolume);
    vx::CopyCut(gLanguage, kDefaultLanguage);
    RunFlags flags;
    flags.programPath = argc > 0 ? argv[0] : nullptr;

    optind = 0; // a fresh scan, even when called again in one process
    int c;
    while ((c = getopt(argc, argv, kOptions)) != -1) {
        switch (c) {
        case 'h':
            PrintUsage();
            return 0;
        case 'g':
            gGroupUpdate = 1;
            if (gSupportEmmcBoot)
                vx::CopyCut(gVolume, kGroupVolumeEmmc);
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
                vx::CopyCut(gSelfPath, argv[0]);
            break;
        case 'i':
            flags.migrationCopy = true;
            break;
        case 'v':
        case 'r':
        case 'd':
            // A volume that does not fit is refused, never cut.
            if (!Fits(gVolume, optarg))
                return RefuseOption(c);
            vx::CopyCut(gVolume, optarg);
            if (c == 'r')
                flags.smallUpdate = true;
            else if (c == 'd')
                flags.onDiskCheck = true;
            break;
        case 'a':
            if (!Fits(flags.recoverPath, optarg))
                return RefuseOption(c);
            vx::CopyCut(flags.recoverPath, optarg);
            flags.recoverCheck = true;
            break;
        case 'f':
        case 'b': {
            // Given first, followed by the directory: the directory is the
            // second word, whatever getopt took as the argument.
            int rc = EnterUpdateDir(argc > 2 ? argv[2] : nullptr);
            if (rc != 0)
                return rc;
            return c == 'f' ? RunFactoryPartitionUpdate() : RunBiosUpdate();
        }
        case 'k':
            if (strcmp(optarg, "pre") == 0)
                flags.preHooks = true;
            else if (strcmp(optarg, "post") == 0)
                flags.postHooks = true;
            else
                return RefuseHookWord();
            break;
        case 'l':
            if (optarg[0] != '\0')
                vx::CopyCut(gLanguage, optarg);
            break;
        default:
            return RefuseOption(c);
        }
    }

    DetectNetInstall();
    return ChooseMode(flags);
}
