// Shell commands of the engine, the system-partition mount and the removal
// of staged update results.
#include "updater_shell.h"

#include "core/internal/log.h"
#include "updater/internal/engine_util.h"
#include "core/internal/shell_quote.h"
#include "updater.h"
#include "vlibc/proc.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kCommandSize = 1024;
constexpr size_t kPathSize = 4096;

// Runs "<program> <option> '<path>'" through the shell; the command status.
int RunOnPath(const char *fmt, const char *path) __attribute__((format(printf, 1, 0)));

int RunOnPath(const char *fmt, const char *path)
{
    vx::ShellWord<kCommandSize> word(path);
    char cmd[kCommandSize];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = snprintf(cmd, sizeof(cmd), fmt, word.c_str());
#pragma GCC diagnostic pop
    if (!word || !vx::Formatted(n, sizeof(cmd))) {
        VLOG(LOG_ERR, "command line too long for %s", path);
        return -1;
    }
    return vx::ShellStatus(cmd);
}

void UnlinkStaged(const char *name)
{
    char path[kPathSize];
    if (!vx::JoinPath(path, gVolume, name)) {
        VLOG(LOG_ERR, "path too long: %s/%s", gVolume, name);
        return;
    }
    if (vx::EntryExists(path) && unlink(path) != 0)
        VLOG(LOG_ERR, "unlink %s fail [%m]", path);
}

// A staged file that was moved from the update directory, not made from it
// (the moved system archive, the packages, the index database and the
// hdpack image), is the only copy of that file of the patch while the
// update directory lacks it: an earlier run, killed after staging it, left
// it there. During an update it goes back to the update directory instead
// of being removed, so that no failed run loses it and the next run stages
// it again; one that cannot go back stays where it is. false when the
// staged entry may be removed as before: there is none, it is not of the
// kind the patch's file is (a link, say), the update directory holds its
// own, or no update directory is known.
bool KeptAsOnlyCopy(const char *staged, const char *origin, mode_t type = S_IFREG)
{
    char from[kPathSize], to[kPathSize];
    struct stat st;
    if (gUpdaterDir[0] != '/' || !vx::JoinPath(from, gVolume, staged) ||
        !vx::JoinPath(to, gUpdaterDir, origin) || lstat(from, &st) != 0 ||
        (st.st_mode & S_IFMT) != type || vx::EntryExists(to))
        return false;
    if (errno != ENOENT) {
        VLOG(LOG_ERR, "keep %s: %s cannot be examined [%m]", from, to);
        return true;
    }
    if (!vx::MoveEntry(from, to)) {
        VLOG(LOG_ERR, "Failed to put %s back as %s [%m]", from, to);
        return true;
    }
    VLOG(LOG_ERR, "put %s back as %s", from, to);
    return true;
}

} // namespace

extern "C" int UPDTExecute(const char *cmd)
{
    if (!cmd)
        return -1;
    int ret = system(cmd);
    // A command ended by a signal did not succeed.
    if (ret == -1 || !WIFEXITED(ret) || WEXITSTATUS(ret) != 0) {
        VLOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, cmd,
             ret);
        return -1;
    }
    return 0;
}

extern "C" int UPDTUmount(const char *path)
{
    if (!path)
        return -1;
    // The mount points live in places others may write ("/tmp/bootmnt"): a
    // link planted there must not lead the unmount elsewhere.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        VLOG(LOG_ERR, "refuse to unmount a symbolic link: %s", path);
        return -1;
    }
    return RunOnPath(gNetInstall ? "/bin/umount -f %s" : "/bin/umount -R %s", path);
}

extern "C" int UPDTMountRoot(const char *dev)
{
    if (!dev) {
        VLOG(LOG_ERR, "bad parameters");
        return -1;
    }
    const char *root = UPDT_ROOT_MOUNT_POINT;

    int rc = RunOnPath("/bin/mkdir -p %s > /dev/null 2>&1", root);
    if (rc != 0) {
        VLOG(LOG_ERR, "fail to make directory :%s", root);
        return rc;
    }

    if (vx::MountedOn(root, dev)) {
        VLOG(LOG_ERR, "already mounted. dev=%s, path=%s", dev, root);
        return 0;
    }

    char cmd[kCommandSize];
    if (!vx::ShellCommandLine(cmd, "/bin/mount", {dev, root})) {
        VLOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s", dev, root);
        return -1;
    }
    rc = vx::ShellStatus(cmd);
    if (rc != 0)
        VLOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s", dev, root);
    return rc;
}

extern "C" void UPDTRemoveUpgradeFiles(void)
{
    UnlinkStaged("VexoUpgrade.tar");
    if (!KeptAsOnlyCopy("VexoUpgrade.tar.gz", "hda1.tgz"))
        UnlinkStaged("VexoUpgrade.tar.gz");

    char packages[kPathSize];
    if (KeptAsOnlyCopy("VexoUpgradePackages", "packages", S_IFDIR)) {
        // back in the update directory, or kept
    } else if (!vx::JoinPath(packages, gVolume, "VexoUpgradePackages")) {
        VLOG(LOG_ERR, "path too long: %s/%s", gVolume, "VexoUpgradePackages");
    } else if (vx::EntryExists(packages) &&
               VLIBCProcExec("/bin/rm", "-rf", "--", packages, nullptr) != 0) {
        VLOG(LOG_ERR, "remove %s fail [%m]", packages);
    }

    if (!KeptAsOnlyCopy("VexoUpgradeIndexdb.txz", "indexdb.txz"))
        UnlinkStaged("VexoUpgradeIndexdb.txz");
    if (!KeptAsOnlyCopy("VexoUpgradeVexohdpackImg.txz", "vexohdpack_img.txz"))
        UnlinkStaged("VexoUpgradeVexohdpackImg.txz");
}
