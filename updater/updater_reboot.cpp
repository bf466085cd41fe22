// The reboot replacement: reboot becomes power-off plus an automatic
// power-on a few minutes later.
#include "updater_reboot.h"

#include "core/internal/log.h"
#include "updater/internal/engine_util.h"
#include "core/internal/raii.h"
#include "vexo/hardware.h"
#include "vlibc/proc.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

constexpr char kInitrd[] = "/initrd";
constexpr char kEnvmd[] = "envmd";
constexpr size_t kCmdSize = 4096;

// Runs "<program> <word> <word>" with every word quoted for the shell; the
// status as ShellStatus gives it, -1 when the line does not fit.
int Run(const char *program, std::initializer_list<const char *> words)
{
    char cmd[kCmdSize];
    return vx::ShellCommandLine(cmd, program, words) ? vx::ShellStatus(cmd) : -1;
}

// Removes path; one that is not there needs no removal when absentOk.
[[nodiscard]] bool Remove(const char *path, bool absentOk)
{
    return unlink(path) == 0 || (absentOk && errno == ENOENT);
}

// True while pid is a live process of the hardware monitor daemon. A pid
// file left behind by a daemon that died may name another process by now:
// that one is neither waited for nor killed.
bool EnvmdAlive(pid_t pid)
{
    if (!VLIBCProcAlive(pid))
        return false;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/comm", static_cast<int>(pid));
    vx::UniqueFile fp(fopen(path, "re"));
    char name[32] = "";
    if (!fp || !fgets(name, sizeof(name), fp.get()))
        return false;
    name[strcspn(name, "\n")] = '\0';
    return strcmp(name, kEnvmd) == 0;
}

void StopEnvmd()
{
    int pid = VLIBCProcPidFileRead(UPDT_ENVMD_PID_FILE);
    if (pid <= 0)
        return;
    bool alive = false;
    for (int left = 5; left >= 1; --left) {
        alive = EnvmdAlive(pid);
        if (!alive)
            break;
        VLOG(LOG_ERR, "Waiting for envmd terminatation --- %d", left);
        sleep(1);
    }
    if (alive) {
        VLOG(LOG_ERR, "Send SIGKILL to Envmd");
        kill(pid, SIGKILL);
        sleep(3);
    }
}

} // namespace

extern "C" int UPDTRebootSetAutoPowerOn(void)
{
    StopEnvmd();

    int seconds, minute, hour;
    if (!vx::PathExists(kInitrd)) {
        // The installer's environment: the hardware clock.
        vx::UniqueFd fd(VEXOBiosOpen());
        if (!fd) {
            VLOG(LOG_ERR, "Failed to get device.");
            return -1;
        }
        BIOS_TIME now;
        memset(&now, 0, sizeof(now));
        if (ioctl(fd.get(), BIOS_IOC_GET_TIME, &now) < 0) {
            VLOG(LOG_ERR, "Failed to get current time.");
            return -1;
        }
        seconds = now.seconds;
        minute = now.minutes + 1;
        hour = now.hours;
    } else {
        time_t t = time(nullptr);
        struct tm local;
        if (!localtime_r(&t, &local)) {
            VLOG(LOG_ERR, "Failed to get current time.");
            return -1;
        }
        seconds = local.tm_sec;
        minute = local.tm_min + 2;
        hour = local.tm_hour;
    }
    if (seconds > 29)
        ++minute;
    if (minute > 59) {
        minute -= 60;
        ++hour;
    }
    if (hour > 23)
        hour -= 24;

    BIOS_POWER_SCHEDULE sched;
    memset(&sched, 0, sizeof(sched));
    sched.count = 1;
    sched.enabled = 1;
    // A clock reading out of range gives a time the schedule refuses.
    sched.entry[0].minute = static_cast<uint8_t>(minute > 255 ? 255 : minute);
    sched.entry[0].hour = static_cast<uint8_t>(hour > 255 ? 255 : hour);
    sched.entry[0].weekdays = 0x7F;
    if (VEXOExternalAutoPowerOnHWSet(&sched) < 0) {
        VLOG(LOG_ERR, "Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}

extern "C" int UPDTRebootMain(const char *argv0)
{
    if (!argv0) {
        VLOG(LOG_ERR, "Invalid parameter.");
        return -1;
    }
    const char *slash = strrchr(argv0, '/');
    const char *base = slash ? slash + 1 : argv0;
    if (strcmp(base, "reboot") != 0)
        return 1;
    if (UPDTRebootSetAutoPowerOn() == 0)
        (void)system(UPDT_POWEROFF_CMD);
    return 0;
}

extern "C" int UPDTRebootReplace(void)
{
    // A second replacement would move the first one's copy over the
    // system's own command, which could then never be restored.
    if (vx::EntryExists(UPDT_REBOOT_BACKUP) || rename(UPDT_REBOOT_CMD, UPDT_REBOOT_BACKUP) != 0) {
        VLOG(LOG_ERR, "failed to backup reboot binary.");
        return -1;
    }
    if (vx::PathExists(kInitrd)) {
        if (!Remove(UPDT_POWEROFF_CMD, false)) {
            VLOG(LOG_ERR, "failed to remove original poweroff.");
            return -1;
        }
        if (!Remove(UPDT_HALT_CMD, false)) {
            VLOG(LOG_ERR, "failed to remove original halt.");
            return -1;
        }
        if (int rc = Run("/bin/cp -af", {UPDT_REBOOT_BACKUP, UPDT_POWEROFF_CMD}); rc != 0) {
            VLOG(LOG_ERR, "failed to create new poweroff.");
            return rc;
        }
        if (int rc = Run("/bin/cp -af", {UPDT_REBOOT_BACKUP, UPDT_HALT_CMD}); rc != 0) {
            VLOG(LOG_ERR, "failed to create new halt.");
            return rc;
        }
    }
    if (int rc = Run("/bin/cp -af", {"updater", UPDT_REBOOT_CMD}); rc != 0) {
        VLOG(LOG_ERR, "failed to create new reboot.");
        return rc;
    }
    return 0;
}

extern "C" int UPDTRebootRestore(void)
{
    if (!vx::PathExists(UPDT_REBOOT_BACKUP)) {
        VLOG(LOG_ERR, "backup file does not exist.");
        return -1;
    }
    // Commands already gone (a replacement that stopped half-way) need no
    // removal: the restore must be able to finish what it undid.
    if (!Remove(UPDT_REBOOT_CMD, true)) {
        VLOG(LOG_ERR, "failed to remove replaced reboot.");
        return -1;
    }
    if (rename(UPDT_REBOOT_BACKUP, UPDT_REBOOT_CMD) != 0) {
        VLOG(LOG_ERR, "failed to restore reboot binary.");
        return -1;
    }
    if (vx::PathExists(kInitrd)) {
        if (!Remove(UPDT_POWEROFF_CMD, true)) {
            VLOG(LOG_ERR, "failed to remove replaced poweroff.");
            return -1;
        }
        if (!Remove(UPDT_HALT_CMD, true)) {
            VLOG(LOG_ERR, "failed to remove replaced halt.");
            return -1;
        }
        if (int rc = Run("/bin/ln -s", {UPDT_REBOOT_CMD, UPDT_POWEROFF_CMD}); rc != 0) {
            VLOG(LOG_ERR, "failed to restore poweroff.");
            return rc;
        }
        if (int rc = Run("/bin/ln -s", {UPDT_REBOOT_CMD, UPDT_HALT_CMD}); rc != 0) {
            VLOG(LOG_ERR, "failed to restore halt.");
            return rc;
        }
    }
    return 0;
}
