// Cluster compatibility check: is the cluster running here, is the new
// release compatible with it, and what the cluster tools are told before
// and after the upgrade.
#include "ccc.h"

#include "core/internal/conf_files.h"
#include "core/internal/key_value.h"
#include "core/internal/log.h"
#include "core/internal/shared_dir.h"
#include "updater/internal/engine_util.h"
#include "updater.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/proc.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr char kCccInfoConf[] = "/usr/vexo/etc/ccc/cccinfo.conf";
constexpr char kIncompatibleUpgrading[] = "/usr/vexo/etc/ccc/incompatible.upgrading";
constexpr char kCompatibilityOverride[] = "/tmp/ccc.compatibility.record.overwrite.qc";
constexpr char kForceIncompatible[] = "/tmp/.ccc.force.incompatible.upgrade";

constexpr char kPrepareTool[] = "/usr/vexo/bin/vexocccupgradeprepare";
constexpr char kPackagePrepareTool[] =
    "/var/packages/Virtualization/target/bin/vexocccupgradeprepare";
constexpr char kCccTool[] = "/var/packages/Virtualization/target/bin/vexoccctool";
constexpr char kGuestTool[] = "/var/packages/Virtualization/target/bin/vexocccguest";

// The oldest release the running cluster accepts, unless overridden.
constexpr int kCompatibleVernum = 15126;
constexpr int kCompatibleCritnum = 0;

// CCCHostUpgradePrepare's results of its own.
constexpr int kPrepareAlreadyUnderWay = 1;
constexpr int kPrepareToolFailed = 4;
constexpr int kCheckUnreadable = 1;
constexpr int kCheckIncompatible = 2;

// The preparation tools, in the order they are tried.
struct PrepareTool {
    const char *path;
    const char *arg; // nullptr: run without arguments
};
constexpr PrepareTool kPrepareTools[] = {
    {kPrepareTool, nullptr},
    {kPackagePrepareTool, nullptr},
    {kCccTool, "--qrx-upgrade-prepare"},
};

// ---- privilege section -----------------------------------------------------
//
// The cluster's files are readable by root only. The section gives the
// process the effective ids of root for one read and takes them back
// afterwards; real and saved ids are never touched. Every switch is told to
// the authorization log.

struct SavedIds {
    uid_t uid;
    gid_t gid;
};

// Sets the effective group (group true) or user id. On success a switch to
// 0 is logged as a warning; a failure is logged with its error text.
[[nodiscard]] bool SwitchEffectiveId(bool group, unsigned id)
{
    int rc = group ? setresgid(static_cast<gid_t>(-1), id, static_cast<gid_t>(-1))
                   : setresuid(static_cast<uid_t>(-1), id, static_cast<uid_t>(-1));
    const char *which = group ? "resgid" : "resuid";
    if (rc == 0) {
        if (id == 0)
            VLOG(LOG_AUTH | LOG_INFO, "WARNING: set%s(%d, %d, %d)", which, -1, 0, -1);
        return true;
    }
    char buf[1024] = {};
    const char *text = strerror_r(errno, buf, sizeof(buf));
    VLOG(LOG_AUTH | LOG_ERR, "ERROR: set%s(%d, %d, %d) [%s]", which, -1, static_cast<int>(id), -1,
         text);
    errno = EPERM;
    return false;
}

SavedIds ENTERCriticalSection()
{
    SavedIds saved{geteuid(), getegid()};
    bool ok = true;
    if (saved.gid != 0)
        ok = SwitchEffectiveId(true, 0);
    if (ok && saved.uid != 0)
        ok = SwitchEffectiveId(false, 0);
    if (ok) {
        errno = 0;
    } else {
        VLOG(LOG_AUTH | LOG_ERR, "ERROR: ENTERCriticalSection");
        errno = EPERM;
    }
    return saved;
}

void LEAVECriticalSection(const SavedIds &saved)
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    bool uidChanged = uid != saved.uid;
    bool ok = true;
    // Root again first: only root may set the group back.
    if (uidChanged)
        ok = SwitchEffectiveId(false, 0);
    if (ok && gid != saved.gid)
        ok = SwitchEffectiveId(true, saved.gid);
    if (ok && uidChanged)
        ok = SwitchEffectiveId(false, saved.uid);
    if (ok) {
        errno = 0;
    } else {
        VLOG(LOG_AUTH | LOG_ERR, "ERROR: LEAVECriticalSection");
        errno = EPERM;
    }
}

// Runs read between the two halves of the section; its result is returned
// whatever the section reported.
template <class F>
int WithRootIds(F read)
{
    SavedIds saved = ENTERCriticalSection();
    int result = read();
    LEAVECriticalSection(saved);
    return result;
}

// ---- tools -----------------------------------------------------------------

// RunPrepareTool's result when no preparation tool is present.
constexpr int kNoTool = INT_MIN;

// Runs the first preparation tool that is present: its exit status, a
// negative value when it could not be run (or was killed), or kNoTool.

int RunPrepareTool()
{
    for (const PrepareTool &tool : kPrepareTools) {
        if (VLIBCFileIsRegular(tool.path))
            return VLIBCProcExec(tool.path, tool.arg, nullptr, nullptr, nullptr);
    }
    return kNoTool;
}

// The override and the force marker lie in "/tmp", where anyone may place
// a file: only a regular file at that name counts (never what a link there
// points to), and only one of root or of the process's own user. One of
// another user is ignored, and said so.
bool OwnTmpRegularFile(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return false;
    if (!vx::OwnedByRootOrSelf(st)) {
        VLOG(LOG_ERR, "ignore %s of another user (uid %u)", path,
             static_cast<unsigned>(st.st_uid));
        return false;
    }
    return S_ISREG(st.st_mode);
}

void RemoveBootupInitFlag()
{
    if (VLIBCFileIsRegular(kCccTool))
        (void)VLIBCProcExec(kCccTool, "--bootup-init-flag-remove", nullptr, nullptr, nullptr);
}

} // namespace

extern "C" int CCCIsRunning(void)
{
    return WithRootIds([] {
        // A missing file or key is the normal case of a host without a
        // cluster: nothing to log.
        char value[16] = "";
        if (VLIBCFileGetKeyValue(kCccInfoConf, "runccc", value, sizeof(value), 0) <= 0)
            return 0;
        return strcasecmp(value, "yes") == 0 ? 1 : 0;
    });
}

extern "C" int CCCIsIncompatibleUpgrading(void)
{
    return WithRootIds([] { return VLIBCFileIsRegular(kIncompatibleUpgrading); });
}

extern "C" int CCCGetCurrentVersion(int *vernum, int *critnum)
{
    if (!vernum || !critnum) {
        VLOG(LOG_ERR, "error parameter");
        return -1;
    }
    char build[64] = "";
    if (VLIBCFileGetKeyValue(vx::kSystemVersion, "buildnumber", build, sizeof(build), 0) < 0) {
        VLOG(LOG_ERR, "Get buildnumber fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return -1;
    }
    char smallfix[16] = "";
    if (VLIBCFileGetKeyValue(vx::kSystemVersion, "smallfixnumber", smallfix, sizeof(smallfix), 0) < 0) {
        VLOG(LOG_ERR, "Get smallfixnumber fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        smallfix[0] = '\0';
    }
    *vernum = vx::DecimalToInt(build);
    *critnum = vx::DecimalToInt(smallfix);
    return 0;
}

extern "C" int CCCGetCompatibleVersion(int *vernum, int *critnum)
{
    if (!vernum || !critnum) {
        VLOG(LOG_ERR, "error parameter");
        return -1;
    }
    if (OwnTmpRegularFile(kCompatibilityOverride)) {
        char ver[64] = "";
        char crit[16] = "";
        if (vx::FileGetKeyValueNoFollow(kCompatibilityOverride, "vernum_compatible", ver,
                                        sizeof(ver), 0) > 0 &&
            vx::FileGetKeyValueNoFollow(kCompatibilityOverride, "critnum_compatible", crit,
                                        sizeof(crit), 0) > 0) {
            *vernum = vx::DecimalToInt(ver);
            *critnum = vx::DecimalToInt(crit);
            VLOG(LOG_ERR, "use compatibility.record.overwrite.qc %d:%d", *vernum, *critnum);
            return 0;
        }
    }
    *vernum = kCompatibleVernum;
    *critnum = kCompatibleCritnum;
    return 0;
}

extern "C" int CCCCheckCompatibility(void)
{
    COMPATIBILITY_RECORD current = {0, 0};
    COMPATIBILITY_RECORD compatible = {0, 0};
    if (CCCGetCurrentVersion(&current.vernum, &current.critnum) < 0 ||
        CCCGetCompatibleVersion(&compatible.vernum, &compatible.critnum) < 0)
        return kCheckUnreadable;
    if (current.vernum < compatible.vernum ||
        (current.vernum == compatible.vernum && current.critnum < compatible.critnum))
        return kCheckIncompatible;
    return 0;
}

extern "C" int CCCHostUpgradePrepare(void)
{
    VLOG(LOG_ERR, "CCC host upgrade preparing...");
    if (CCCIsIncompatibleUpgrading()) {
        VLOG(LOG_ERR, "Cluster is already under incompatible upgrading...");
        return kPrepareAlreadyUnderWay;
    }

    int check = CCCCheckCompatibility();
    if (OwnTmpRegularFile(kForceIncompatible) || check == kCheckIncompatible) {
        VLOG(LOG_ERR, "New version QRX is INCOMPATIBLE");
        int rc = RunPrepareTool();
        if (rc == kNoTool) {
            VLOG(LOG_ERR, "Failed to find upgrade prepare binary");
            VLOG(LOG_ERR, "CCC upgrade prepare failed");
            return kPrepareToolFailed;
        }
        if (rc < 0) {
            VLOG(LOG_ERR, "CCC upgrade prepare failed");
            return kPrepareToolFailed;
        }
        if (rc > 0) {
            VLOG(LOG_ERR, "CCC upgrade prepare result[%d]", rc);
            return rc;
        }
        VLOG(LOG_ERR, "CCC upgrade prepare success");
    } else if (check == 0) {
        VLOG(LOG_ERR, "New version QRX is compatible with current cluster");
        VLOG(LOG_ERR, "Start to shutdown guests before upgrading");
        if (VLIBCFileIsRegular(kGuestTool)) {
            if (VLIBCProcExec(kGuestTool, "-S", nullptr, nullptr, nullptr) < 0)
                VLOG(LOG_ERR, "Failed to shutdown guests before upgrading");
        } else {
            VLOG(LOG_ERR, "Failed to exec %s, file not exist", kGuestTool);
        }
    } else {
        VLOG(LOG_ERR, "Failed to check compatible version");
        return -1;
    }

    RemoveBootupInitFlag();
    return 0;
}

extern "C" int CCCUpgradePrepareRollback(void)
{
    if (!VLIBCFileIsRegular(kCccTool)) {
        VLOG(LOG_ERR, "Failed to exec %s, file not exist", kCccTool);
        return -1;
    }
    int rc = VLIBCProcExec(kCccTool, "--qrx-upgrade-prepare-rollback", nullptr, nullptr, nullptr);
    if (rc < 0) {
        VLOG(LOG_ERR, "CCC upgrade prepare rollback failed");
        return -1;
    }
    VLOG(LOG_ERR, "CCC upgrade prepare rollback result[%d]", rc);
    return 0;
}

extern "C" int UPDTCCCExitCode(int result)
{
    switch (result) {
    case 0:
    case 1:
        return 0;
    case 2:
        return UPDT_ERR_CCC_RESULT2;
    case 3:
        return UPDT_ERR_CCC_RESULT3;
    default:
        return UPDT_ERR_CCC_FAILED;
    }
}

extern "C" int UPDTAnalyzeCCC(void)
{
    return UPDTCCCExitCode(CCCHostUpgradePrepare());
}
