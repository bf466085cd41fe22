// Version records of the installed system and of an update patch.
#include "updater_util.h"

#include "core/internal/conf_files.h"
#include "core/internal/log.h"
#include "updater/internal/engine_util.h"
#include "updater.h"
#include "vlibc/file.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace {

// The name is joined to the patch directory given to UPDTGetPatchInfo.
constexpr char kPatchVersion[] = "VERSION";
// Used when the defaults file has no os_name value, or one longer than the eight characters that
// osName holds before its terminator.
constexpr char kDefaultOsName[] = "QRX";

// The file-type bits and the owner-read bit of a patch VERSION file must be
// those of a regular file readable by its owner.
constexpr mode_t kPatchModeMask = 0xF100;
constexpr mode_t kPatchModeWanted = 0x8100;

// Reads key into buf; true when a value was found and fits.
template <size_t N>
[[nodiscard]] bool Read(const char *path, const char *key, char (&buf)[N])
{
    // The whole array size, terminator included, is passed as the limit, so each buffer below caps
    // its value at N-1 characters.
    return VLIBCFileGetKeyValue(path, key, buf, static_cast<int>(N), 0) > 0;
}

int64_t ToInt64(const char *text)
{
    // No end pointer is kept: text that does not open with a number yields 0, and out-of-range
    // values clamp to LLONG_MAX or LLONG_MIN as strtoll does.
    return static_cast<int64_t>(strtoll(text, nullptr, 10));
}

// The remainder takes the sign of the minor version.
int Version(int major, int minor)
{
    // Only the last two digits of the minor version count: 4 and 3 give 403, 4 and 123 give 423,
    // and 1 and -1 give 99.
    return major * 100 + minor % 100;
}

} // namespace

extern "C" int UPDTGetSysInfo(const char *root, SYS_VERSION_INFO *info, int *err)
{
    // When err itself may be null, no error code can be set, so this failure only logs and returns
    // -1.
    if (!root || !info || !err) {
        VLOG(LOG_ERR, "bad parameters");
        return -1;
    }

    char conf[128];
    char unique[129] = "";
    // The company value and the OS name come from the defaults file under root; the version fields
    // come from the system version file under the same root.
    if (!vx::JoinPath(conf, root, vx::kDefaultsConf) || !Read(conf, "unique", unique)) {
        VLOG(LOG_ERR, "fail to read company in %s", conf);
        *err = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }
    char osName[9] = "";
    if (!Read(conf, "os_name", osName))
        vx::CopyCut(osName, kDefaultOsName);

    char path[128];
    char major[5] = "";
    char minor[5] = "";
    char phase[17] = "";
    char product[33] = "";
    char build[9] = "";
    // Major, minor, phase and build number are required: each missing one fails with
    // UPDT_ERR_SYS_VERSION, and the first one missing stops the reads.
    if (!vx::JoinPath(path, root, vx::kSystemVersion) || !Read(path, "majorversion", major)) {
        VLOG(LOG_ERR, "fail to read major version in %s", path);
        *err = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (!Read(path, "minorversion", minor)) {
        VLOG(LOG_ERR, "fail to read minor version in %s", path);
        *err = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (!Read(path, "buildphase", phase)) {
        VLOG(LOG_ERR, "fail to read buildphase in %s", path);
        *err = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    // Optional: an absent key is silent, an unreadable one only logged.
    if (VLIBCFileGetKeyValue(path, "productversion", product, sizeof(product), 0) < 0) {
        VLOG(LOG_ERR, "fail to read porduct version in %s", path);
        // Cleared so that info gets an empty product version rather than whatever the failed read
        // left in the buffer.
        product[0] = '\0';
    }
    if (!Read(path, "buildnumber", build)) {
        VLOG(LOG_ERR, "fail to read buildnumber in %s", path);
        *err = UPDT_ERR_SYS_VERSION;
        return -1;
    }

    // info is filled before the check below, so a rejected version still leaves these values in
    // it.
    info->majorversion = vx::DecimalToInt(major);
    info->minorversion = vx::DecimalToInt(minor);
    info->buildnumber = vx::DecimalToInt(build);
    info->buildphase = vx::DecimalToInt(phase);
    info->version = Version(info->majorversion, info->minorversion);
    vx::CopyCut(info->unique, unique);
    vx::CopyCut(info->os_name, osName);
    vx::CopyCut(info->productversion, product);

    // A version of 99 or less is rejected, as is a build number of 0: major 0 with any minor from
    // 0 to 99 gives at most 99.
    if (info->buildnumber == 0 || info->version <= 99) {
        VLOG(LOG_ERR, "bad buildnumber or version of system in [%s]: %s, %s, %s", root, build,
             major, minor);
        *err = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}

extern "C" int UPDTGetPatchInfo(const char *dir, PATCH_VERSION_INFO *info, int *err)
{
    if (!dir || !info || !err) {
        VLOG(LOG_ERR, "bad parameters");
        return -1;
    }

    // The patch's own regular file, never one that a link leads to.
    char path[512];
    struct stat st;
    // The VERSION entry must be judged usable by JudgePatchEntry, be non-empty and pass the mode
    // check; otherwise the patch is rejected before any key is read.
    if (!vx::JoinPath(path, dir, kPatchVersion) ||
        vx::JudgePatchEntry(path, st) != vx::PatchEntry::kUsable || st.st_size <= 0 ||
        (st.st_mode & kPatchModeMask) != kPatchModeWanted) {
        VLOG(LOG_ERR, "the file [%s]", path);
        *err = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    char unique[129] = "";
    // A missing company value fails with UPDT_ERR_PATCH_UNIQUE and writes no log line, unlike the
    // other keys.
    if (!Read(path, "unique", unique)) {
        *err = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }

    char major[5] = "";
    char minor[5] = "";
    char phase[17] = "";
    char product[33] = "";
    char build[9] = "";
    char size[128] = "";
    char packageSize[128] = "";
    char indexdbSize[128] = "";
    char hdpackSize[128] = "";
    const char *failure = nullptr;
    // The chain stops at the first key that cannot be read, so only that key is logged.
    if (!Read(path, "majorversion", major))
        failure = "Fail to read new major version";
    else if (!Read(path, "minorversion", minor))
        failure = "Fail to read new minor version";
    else if (!Read(path, "buildphase", phase))
        failure = "Fail to read new build phase";
    if (failure) {
        VLOG(LOG_ERR, "%s", failure);
        *err = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    // Optional: an absent key is silent, an unreadable one only logged.
    if (VLIBCFileGetKeyValue(path, "productversion", product, sizeof(product), 0) < 0) {
        VLOG(LOG_ERR, "Fail to read new product version");
        product[0] = '\0';
    }
    // The four extract sizes must be present, but their text is not checked: ToInt64 turns
    // non-numeric text into 0.
    if (!Read(path, "buildnumber", build))
        failure = "Fail to read new build number";
    else if (!Read(path, "extractsize", size))
        failure = "Fail to get patch size";
    else if (!Read(path, "packageextractsize", packageSize))
        failure = "Fail to get package size";
    else if (!Read(path, "indexdbextractsize", indexdbSize))
        failure = "Fail to get indexdb size";
    else if (!Read(path, "vexohdpackimgextractsize", hdpackSize))
        failure = "Fail to get vexohdpack size";
    if (failure) {
        VLOG(LOG_ERR, "%s", failure);
        *err = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    vx::CopyCut(info->unique, unique);
    vx::CopyCut(info->productversion, product);
    info->majorversion = vx::DecimalToInt(major);
    info->minorversion = vx::DecimalToInt(minor);
    info->buildphase = vx::DecimalToInt(phase);
    info->buildnumber = vx::DecimalToInt(build);
    info->version = Version(info->majorversion, info->minorversion);
    info->extractsize = ToInt64(size);
    info->packageextractsize = ToInt64(packageSize);
    info->indexdbextractsize = ToInt64(indexdbSize);
    info->vexohdpackimgextractsize = ToInt64(hdpackSize);

    // Same rule as for the installed system: for example, majorversion 0 fails whatever the minor
    // version reads.
    if (info->buildnumber == 0 || info->version <= 99) {
        VLOG(LOG_ERR, "bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build,
             major, minor);
        *err = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}
