// Shell commands of the engine, the system-partition mount and the removal
// of staged update results.
#include "updater_shell.h"

#include "core/internal/log.h"
#include "updater/internal/engine_util.h"
#include "core/internal/shell_quote.h"
#include "updater.h"
#include "updater_post_action.h"
#include "updater_run_lock.h"
#include "updater_staging.h"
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

// Removes a staged item as the removal always has: the packages tree by
// "/bin/rm -rf" (judged by its exit status), a file by unlink.
void RemoveStaged(const vx::StagedItemNames &item)
{
    if (item.type != S_IFDIR) {
        UnlinkStaged(item.staged);
        return;
    }
    char path[kPathSize];
    if (!vx::JoinPath(path, gVolume, item.staged)) {
        VLOG(LOG_ERR, "path too long: %s/%s", gVolume, item.staged);
    } else if (vx::EntryExists(path) &&
               VLIBCProcExec("/bin/rm", "-rf", "--", path, nullptr) != 0) {
        VLOG(LOG_ERR, "remove %s fail [%m]", path);
    }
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
    // An unmount that outlived a killed run must end before the next one
    // mounts the system partition there and judges what it finds.
    updt::RunLockToChildren handed;
    return RunOnPath(gNetInstall ? "/bin/umount -f %s" : "/bin/umount -R %s", path);
}

extern "C" int UPDTMountRoot(const char *dev)
{
    if (!dev) {
        VLOG(LOG_ERR, "bad parameters");
        return -1;
    }
    const char *root = UPDT_ROOT_MOUNT_POINT;
    // A mount that outlived a killed run must end before the next one
    // judges what is mounted there (it would stay mounted under, or over,
    // the next run's own).
    updt::RunLockToChildren handed;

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
    updt::RunLockToChildren handed;
    // During an update, what this update directory moved onto the volume is
    // judged by the record of its moves: a whole item whose origin is gone
    // goes back (it is the only copy). An item it did not move is removed
    // only when it holds nothing but what the update directory's own item
    // holds, and no record of another update names it: otherwise it may be
    // another update's only copy (a name tells nothing of whose it is), and
    // stays. A decompressed archive (with its temporary name and its list)
    // goes only when this run began that decompression: any other is
    // another update's, whatever the update directory holds.
    const bool inUpdate = gUpdaterDir[0] == '/';
    const unsigned recorded = inUpdate ? vx::SettleMoveRecord() : 0;
    if (!inUpdate) {
        UnlinkStaged(UPDT_ARCHIVE_TAR);
    } else if (vx::DecompressionBegun()) {
        for (const char *name : {UPDT_ARCHIVE_TAR, UPDT_ARCHIVE_TAR_TEMP, UPDT_ARCHIVE_LIST})
            UnlinkStaged(name);
    }
    const unsigned others = inUpdate ? vx::OtherUpdateRecordedItems() : 0;
    for (int i = 0; i < vx::kStagedItemCount; ++i) {
        const auto which = static_cast<vx::StagedItem>(i);
        const vx::StagedItemNames &item = vx::NamesOf(which);
        if (recorded & vx::ItemBit(which))
            continue;
        if (inUpdate && ((others & vx::ItemBit(which)) || !vx::StagedCopyOfOrigin(which))) {
            char path[kPathSize];
            if (vx::JoinPath(path, gVolume, item.staged) && vx::EntryExists(path))
                VLOG(LOG_ERR, "leave %s: not moved by this update", path);
            continue;
        }
        RemoveStaged(item);
    }
}
