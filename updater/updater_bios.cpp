// The BIOS update: the vendor's flash tool with its kernel modules and
// device nodes.
#include "updater_bios.h"

#include "core/internal/log.h"
#include "updater/internal/engine_util.h"
#include "core/internal/shell_quote.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr char kImage[] = BIOS_IMAGE_FILE;
constexpr char kPlatform[] = BIOS_PLATFORM_FILE;
constexpr char kFlashTool[] = BIOS_FLASH_TOOL;

constexpr char kModuleDir[] = "/lib/modules";
constexpr char kIsflModule[] = "isfl_drv_x64.ko";
constexpr char kLfddModule[] = "lfdd_drv.ko";
constexpr char kIsflModuleOld[] = "isfl_drv_x64_3_2_40.ko";
constexpr char kLfddModuleOld[] = "lfdd_drv_3_2_40.ko";
constexpr char kIsflName[] = "isfl_drv";
constexpr char kLfddName[] = "lfdd_drv";
// The kernel release that needs the modules built for it.
constexpr char kOldKernel[] = "3.2.40";

constexpr char kCp[] = "/bin/cp";
constexpr char kInsmod[] = "/sbin/insmod";
constexpr char kRmmod[] = "/sbin/rmmod";

struct DeviceNode {
    const char *path;
    unsigned major;
    unsigned minor;
};
constexpr DeviceNode kMem = {"/dev/mem", 1, 1};
constexpr DeviceNode kIsfl = {"/dev/isfl", 100, 0};
constexpr mode_t kNodeMode = 0640;

// Exit statuses of the flash tool that mean the image was written.
constexpr int kFlashOk[] = {0, 5, 7};

constexpr size_t kBufSize = 4096;
using Buf = char[kBufSize];

// Unloads both modules of the flash tool; unloading one that is not loaded
// only fails, so the results are ignored.
void UnloadModules()
{
    (void)VLIBCProcExec(kRmmod, kIsflName, nullptr, nullptr, nullptr);
    (void)VLIBCProcExec(kRmmod, kLfddName, nullptr, nullptr, nullptr);
}

// Creates a device node; one that exists already is taken as it is.
[[nodiscard]] bool MakeNode(const DeviceNode &node)
{
    if (mknod(node.path, S_IFCHR | kNodeMode, makedev(node.major, node.minor)) == 0 ||
        errno == EEXIST)
        return true;
    VLOG(LOG_ERR, "fail to mknod %s, errno=%d", node.path, errno);
    return false;
}

// Copies both modules from the update directory cwd to their targets.
int InstallModules(const struct utsname &uts, const char *cwd, const char *isflTarget,
                   const char *lfddTarget)
{
    const char *isfl = kIsflModuleOld;
    const char *lfdd = kLfddModuleOld;
    if (!strstr(uts.release, kOldKernel)) {
        VLOG(LOG_ERR, "Can't find correct isfl and lfdd driver, insert current isfl and lfdd");
        isfl = kIsflModule;
        lfdd = kLfddModule;
    }
    const char *copies[][2] = {{isfl, isflTarget}, {lfdd, lfddTarget}};
    for (const auto &copy : copies) {
        Buf source;
        if (!vx::JoinPath(source, cwd, copy[0]) ||
            vx::JudgePatchEntry(source) != vx::PatchEntry::kUsable ||
            VLIBCProcExec(kCp, "--", source, copy[1], nullptr) != 0) {
            VLOG(LOG_ERR, "driver module copy fail");
            return -1;
        }
    }
    return 0;
}

// Runs the flash tool on the image in the update directory. 0 or -1.
int Flash()
{
    vx::ShellWord<kBufSize> tool(kFlashTool);
    vx::ShellWord<kBufSize> image(kImage);
    Buf cmd;
    if (!tool || !image ||
        !vx::Formatted(snprintf(cmd, kBufSize, "./%s %s -BIOS -ALL -N", tool.c_str(),
                                image.c_str()),
                       kBufSize)) {
        VLIBC_ERR_SET(ERR_EXEC_FAILED);
        VLOG(LOG_ERR, "%s failed!", kFlashTool);
        return -1;
    }
    int status = system(cmd);
    // A tool ended by a signal has not written the image.
    if (status != -1 && WIFEXITED(status)) {
        for (int ok : kFlashOk)
            if (WEXITSTATUS(status) == ok)
                return 0;
    }
    VLIBC_ERR_SET(ERR_EXEC_FAILED);
    VLOG(LOG_ERR, "%s failed!", cmd);
    return -1;
}

// Steps up to the flash; the caller unloads the modules after it.
int UpgradeBios()
{
    vx::PatchEntry image = vx::JudgePatchEntry(kImage);
    if (image == vx::PatchEntry::kAbsent) {
        VLOG(LOG_ERR, "No image provided, skip BIOS updating. System updating sequence "
                      "continue...\n");
        return 0;
    }
    if (image != vx::PatchEntry::kUsable)
        return -1;

    struct utsname uts;
    if (uname(&uts) != 0) {
        VLOG(LOG_ERR, "fail to get architecture type");
        return -1;
    }

    Buf cwd, isflTarget, lfddTarget;
    if (!getcwd(cwd, sizeof(cwd))) {
        VLOG(LOG_ERR, "fail to get current directory, errno=%d", errno);
        return -1;
    }
    if (!vx::JoinPath(isflTarget, kModuleDir, kIsflModule) ||
        !vx::JoinPath(lfddTarget, kModuleDir, kLfddModule)) {
        VLOG(LOG_ERR, "driver module copy fail");
        return -1;
    }

    // Both come from one build: when either is missing, both are copied.
    if ((!vx::PathExists(isflTarget) || !vx::PathExists(lfddTarget)) &&
        InstallModules(uts, cwd, isflTarget, lfddTarget) != 0)
        return -1;

    // The flash tool and its settings are the patch's own regular files.
    vx::PatchEntry platform = vx::JudgePatchEntry(kPlatform);
    vx::PatchEntry tool = vx::JudgePatchEntry(kFlashTool);
    if (platform == vx::PatchEntry::kBroken || tool == vx::PatchEntry::kBroken)
        return -1;
    if (platform == vx::PatchEntry::kAbsent || tool == vx::PatchEntry::kAbsent ||
        !vx::PathExists(isflTarget) || !vx::PathExists(lfddTarget)) {
        VLOG(LOG_ERR, "Bios upgrade needed file is not exist");
        return -1;
    }

    if (!MakeNode(kMem) || !MakeNode(kIsfl))
        return -1;

    // A run killed while they were loaded left them so, and a loaded module
    // cannot be loaded again.
    UnloadModules();
    for (const char *target : {isflTarget, lfddTarget}) {
        if (VLIBCProcExec(kInsmod, target, nullptr, nullptr, nullptr) != 0) {
            VLOG(LOG_ERR, "insert module failed!");
            return -1;
        }
    }

    return Flash();
}

} // namespace

extern "C" int UPDTUpgradeBios(void)
{
    int result = UpgradeBios();
    // Whatever happened, no module of the flash tool stays loaded.
    UnloadModules();
    return result;
}

extern "C" int UPDTUpgradeBiosAlias(void)
{
    return UPDTUpgradeBios();
}
