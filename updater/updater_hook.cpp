// Pre- and post-hooks: the hook tables and their runner.
#include "updater_hook.h"

#include "ccc.h"
#include "core/internal/conf_files.h"
#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "updater_run_lock.h"
#include "vlibc/file.h"
#include "vlibc/proc.h"

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace {


// The pre table's one row has version 0, so it runs at any build; its hard type lets a failing
// cluster preparation stop the pre run. The row with a null action ends the table.
const UPDT_HOOK gPreHooks[] = {
    {0, UPDTHookPrepareCCCUpgrade, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

// A post row's type is never consulted: RunPostHooks only logs a failure and goes on.
const UPDT_HOOK gPostHooks[] = {
    {0, UPDTHookRollbackCCCUpgrade, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

// The installed build number; 0 when it cannot be read.
unsigned int InstalledBuild()
{
    char text[16] = "";
    // On a failed read the text is emptied, so strtol yields 0 and the build counts as 0.
    if (VLIBCFileGetKeyValue(vx::kSystemVersion, "buildnumber", text, sizeof(text), 0) < 0) {
        VLOG(LOG_ERR, "Failed to get buildnum from %s", vx::kSystemVersion);
        text[0] = '\0';
    }
    long v = strtol(text, nullptr, 10);
    // A negative number becomes 0 and one past UINT_MAX is clamped to UINT_MAX, so the result
    // always fits the unsigned build.
    if (v < 0)
        return 0;
    if (static_cast<unsigned long>(v) > UINT_MAX)
        return UINT_MAX;
    return static_cast<unsigned int>(v);
}

int RunPreHooks(unsigned int build)
{
    // Rows run in table order. The first hard row with a non-zero result returns that result at
    // once and skips the later rows; a failing row of any other type is passed over.
    for (const UPDT_HOOK *hook = gPreHooks; hook->action; ++hook) {
        int rc = UPDTRunHook(hook, build);
        if (rc != 0 && hook->type == UPDT_HOOK_HARD) {
            VLOG(LOG_ERR, "upgrade flow is interruptted by hard type pre-hook, err=%d", rc);
            return rc;
        }
    }
    return 0;
}

int RunPostHooks(unsigned int build)
{
    for (const UPDT_HOOK *hook = gPostHooks; hook->action; ++hook) {
        int rc = UPDTRunHook(hook, build);
        if (rc != 0)
            VLOG(LOG_ERR, "post-hook of version %d failed, err=%d", static_cast<int>(hook->version),
                 rc);
    }
    // The post run's result is always 0, whatever its hooks returned.
    return 0;
}

} // namespace

extern "C" int UPDTRunHooks(int pre)
{
    unsigned int build = InstalledBuild();
    // Only exactly 1 selects the pre-hooks; 0, 2 or -1 all run the post-hooks.
    return pre == 1 ? RunPreHooks(build) : RunPostHooks(build);
}

extern "C" int UPDTRunHook(const UPDT_HOOK *hook, unsigned int build)
{
    if (!hook || !hook->action) {
        VLOG(LOG_ERR, "bad parameter");
        return -1;
    }
    if (hook->version != 0) {
        // A versioned row runs only while build is at most its version. For version 100, build 100
        // runs the row, while build 101 skips it with 0.
        if (hook->version < build)
            return 0;
        VLOG(LOG_ERR, "execute hook action for version: %d", static_cast<int>(hook->version));
    }
    int rc = UPDTForkHookAction(hook->action);
    if (rc != 0) {
        VLOG(LOG_ERR, "failed to execute action: %d", static_cast<int>(hook->version));
        return rc;
    }
    return 0;
}

extern "C" int UPDTForkHookAction(int (*action)(void))
{
    if (!action) {
        VLOG(LOG_ERR, "bad parameter");
        return -1;
    }
    pid_t pid = VLIBCProcFork();
    if (pid == -1) {
        VLOG(LOG_ERR, "fork failed");
        return -1;
    }
    if (pid == 0) {
        // A hook may start what lives on after it: it never holds the run
        // lock, also when the updater is killed while it runs.
        updt::LeaveRunLockInChild();
        // The exit status keeps only the low eight bits of the action's result, so an action
        // returning -1 is seen as 255.
        _exit(action());
    }

    int status = 0;
    // The wait is retried on EINTR, so a signal to the updater does not lose the child's status.
    if (vx::RetryEintr([&] { return waitpid(pid, &status, 0); }) == -1) {
        VLOG(LOG_ERR, "failed to wait for hook action %d, errno=%m", static_cast<int>(pid));
        return -1;
    }
    if (!WIFEXITED(status)) {
        // The action did not finish its work: never a success.
        VLOG(LOG_ERR, "hook action %d killed by signal %d", static_cast<int>(pid),
             WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return -1;
    }
    return WEXITSTATUS(status);
}

extern "C" int UPDTHookPrepareCCCUpgrade(void)
{
    // Only a result of 0 skips the preparation; any other value goes on to prepare the host.
    if (CCCIsRunning() == 0)
        return 0;
    return UPDTCCCExitCode(CCCHostUpgradePrepare());
}
