// The pre-check (-p): hard checks that stop an update before the user
// confirms it, soft checks that only warn, and the verdict for the update
// front end in "/tmp/customized_reason", in the user's language.
#include "updater_precheck.h"

#include "updater_analyze.h"

#include "core/internal/key_value.h"
#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "core/internal/formatted.h"
#include "updater.h"
#include "updater_util.h"
#include "vexo/fs.h"
#include "vexo/service.h"
#include "vexo/volume_info.h"
#include "vlibc/conf.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"

#include <libgen.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kCanContinueKey[] = "can_continue";
constexpr char kReasonKey[] = "reason";

// Keys of the strings file.
constexpr char kNotEnoughVersionKey[] = "not_enough_version";
constexpr char kFullVolumeKey[] = "full_volume_desc";
constexpr char kLdapWithShaKey[] = "ldap_with_sha_desc";
constexpr char kIncompatibleKey[] = "incompatible_desc";
constexpr char kNeverSupportKey[] = "never_support_desc";

// Installed builds up to this one must pass an intermediate version first.
constexpr int kLastBuildNeedingIntermediate = 7320;
// Installed builds up to this one get the LDAP server check.
constexpr int kLastBuildWithLdapCheck = 15016;
// A volume with this many bytes available or fewer has no room for LUNs.
constexpr uint64_t kLunFreeSpaceLimit = 104857600;

constexpr char kLdapService[] = "ldap-server";
constexpr char kVolumeCheck[] = "CheckPackageSizeFullVolume";

constexpr size_t kPathSize = 1024;      // strings file, LUN files, markers
constexpr size_t kTextSize = 512;       // one text of the strings file
constexpr size_t kVersionSize = 128;    // product name and version to install first
constexpr size_t kItemSize = 1024;      // one package list item
constexpr size_t kItemsSize = 2048;     // the items of one package list
constexpr size_t kReasonSize = 8192;    // a whole reason
constexpr int kLunListSize = 1024;
constexpr int kPackageListSize = 512;
constexpr int kMountListSize = 1024;

struct Package {
    const char *id;   // directory under "/var/packages"
    const char *name; // shown to the user
};

// Packages the new release cannot run.
constexpr Package kIncompatiblePackages[] = {
    {"Brimlow", "Brimlow"},
    {"Tessaphone", "Tessaphone"},
};

// Packages the new release never supports.
constexpr Package kNeverSupportedPackages[] = {
    {"Callvane", "Callvane"},
    {"Spreadwell", "Spreadwell"},
    {"TidalBackup", "Tidal Backup"},
    {"NimbrelBackup", "Nimbrel Backup"},
    {"GateWarden", "Gate Warden"},
};

// A string list owned by its scope.
struct ListOwner {
    STR_LIST *list = nullptr;
    explicit ListOwner(int size) : list(VLIBCListAlloc(size)) {}
    ~ListOwner() { VLIBCListFree(list); }
    ListOwner(const ListOwner &) = delete;
    ListOwner &operator=(const ListOwner &) = delete;
};

// Formats into out (size bytes), cut to the buffer: every text of the
// verdict has its bound.
__attribute__((format(printf, 3, 4))) void FormatCut(char *out, size_t size, const char *fmt,
                                                     ...)
{
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(out, size, fmt, ap);
    va_end(ap);
}

// Reads one text of the strings file into buf; a text that is missing,
// empty, too long or unreadable is logged and left empty.
void ReadText(const char *strings, const char *key, char (&buf)[kTextSize])
{
    buf[0] = '\0';
    if (VLIBCFileGetKeyValue(strings, key, buf, static_cast<int>(sizeof(buf)), 0) > 0)
        return;
    buf[0] = '\0';
    VLOG(LOG_ERR, "Failed to find key " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
}

// Writes one key of the verdict; returns whether it was written. The file
// lies in "/tmp": never read or written through a link or anything else
// someone placed at its name.
[[nodiscard]] bool SetResult(const char *key, const char *value)
{
    return vx::FileSetKeyValueNoFollow(UPDT_PRECHECK_REASON_FILE, key, value, nullptr) >= 0;
}

// Writes the verdict, can_continue first; each failed write is logged.
void WriteVerdict(const char *canContinue, const char *reason)
{
    if (!SetResult(kCanContinueKey, canContinue))
        VLOG(LOG_ERR, "Failed to set key value " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    if (!SetResult(kReasonKey, reason))
        VLOG(LOG_ERR, "Failed to set key value " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
}

// Fills the text's "%s" with arg into out (size bytes, cut and terminated):
// the first "%s" takes arg, "%%" gives one '%', and every other '%' sequence
// (a second "%s" included) is kept as it stands. Nothing but arg is read.
void FillTemplate(const char *text, const char *arg, char *out, size_t size)
{
    size_t n = 0;
    bool argUsed = false;
    auto put = [&](const char *s, size_t len) {
        size_t room = size - 1 - n;
        size_t take = len < room ? len : room;
        memcpy(out + n, s, take);
        n += take;
    };
    for (const char *p = text; *p != '\0' && n < size - 1; ++p) {
        if (p[0] == '%' && p[1] == 's' && !argUsed) {
            put(arg, strlen(arg));
            argUsed = true;
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            put("%", 1);
            ++p;
        } else {
            put(p, 1);
        }
    }
    out[n] = '\0';
}

// The release an installed system must reach before it can take this one.
const char *IntermediateVersion(const SYS_VERSION_INFO &sys)
{
    if (sys.version <= 200)
        return "2.1";
    if (sys.version <= 402)
        return "4.3";
    if (sys.version <= 499)
        return "5.0";
    if (sys.buildnumber <= 5564)
        return "5.2-5565";
    return "6.0-7321";
}

// 1 when a LUN configuration with at least one section lies on the volume
// mounted at mountPoint, 0 when none does, -1 when a list could not be
// allocated.
[[nodiscard]] int HasLunConfig(const char *mountPoint)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        ListOwner sections(kLunListSize);
        if (!sections.list) {
            VLOG(LOG_ERR, "Failed to allocate memory for list. " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
            return -1;
        }
        char path[kPathSize];
        int n = attempt == 0 ? snprintf(path, sizeof(path), "%s/@iSCSITrg/iscsi_lun.conf",
                                        mountPoint)
                             : snprintf(path, sizeof(path), "%s/@iSCSI/LUN/iscsi_lun.conf",
                                        mountPoint);
        if (!vx::Formatted(n, sizeof(path)))
            continue;
        if (VLIBCFileIsRegular(path) && VLIBCFileEnumSection(path, &sections.list) > 0)
            return 1;
    }
    return 0;
}

// The list items of the enabled packages among rows, appended to *list.
template <size_t N>
void CollectEnabled(const Package (&rows)[N], STR_LIST **list)
{
    for (const Package &row : rows) {
        char item[kItemSize];
        snprintf(item, sizeof(item), "<li style=\"list-style-position: inside;\">%s</li>",
                 row.name);
        char marker[kPathSize];
        snprintf(marker, sizeof(marker), "/var/packages/%s/enabled", row.id);
        if (!VLIBCFileIsRegular(marker))
            continue;
        if (VLIBCListAppend(list, item) < 0)
            VLOG(LOG_ERR, "Failed to append %s to list", item);
    }
}

// The running system's record: 0, or -1 after the log line.
[[nodiscard]] int ReadSystem(SYS_VERSION_INFO *sys)
{
    memset(sys, 0, sizeof(*sys));
    int err = UPDT_ERR_SYS_VERSION;
    if (UPDTGetSysInfo("/", sys, &err) == 0)
        return 0;
    VLOG(LOG_ERR, "Failed to get system info, errorNum = %d", err);
    return -1;
}

// A copy of the directory part of the program path, or NULL (logged).
[[nodiscard]] char *SelfDir()
{
    char *copy = strdup(gSelfPath);
    if (!copy) {
        VLOG(LOG_ERR, "Failed to strdup, err=%m");
        return nullptr;
    }
    // dirname works in place and may return a static "."; keep a copy the
    // caller can free in any case.
    char *dir = strdup(dirname(copy));
    int saved = errno;
    free(copy);
    if (!dir) {
        errno = saved;
        VLOG(LOG_ERR, "Failed to strdup, err=%m");
    }
    return dir;
}

// ---- the steps -----------------------------------------------------------

enum class Step { kPass, kStop };

// Version check (hard): an installed system up to build 7320 must install
// an intermediate release first. kStop on a reason.
[[nodiscard]] Step CheckVersion(const char *strings, const SYS_VERSION_INFO &sys)
{
    if (sys.buildnumber > kLastBuildNeedingIntermediate)
        return Step::kPass;

    VLOG(LOG_ERR, "orgQRXVersion=%d", sys.version);
    char text[kTextSize];
    ReadText(strings, kNotEnoughVersionKey, text);
    char version[kVersionSize];
    snprintf(version, sizeof(version), "%s %s", sys.os_name, IntermediateVersion(sys));
    char reason[kReasonSize];
    FillTemplate(text, version, reason, sizeof(reason));

    (void)SetResult(kCanContinueKey, "no");
    if (!SetResult(kReasonKey, reason))
        VLOG(LOG_ERR, "Failed to set key value " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    // Without its text the check has nothing to tell and lets the update go on.
    if (reason[0] == '\0')
        return Step::kPass;
    VLOG(LOG_ERR, "Version not enough");
    return Step::kStop;
}

// iSCSI LUN space check (hard): a nearly full internal or expansion-unit
// volume that holds LUNs.
[[nodiscard]] Step CheckLunSpace(const char *strings)
{
    VOL_INFO *volumes = VEXOVolumeMountVolAllEnum(0, VOL_LOC_INTERNAL | VOL_LOC_EUNIT, 0);
    vx::ScopeExit freeVolumes([&] { VEXOVolInfoListFree(volumes); });

    for (const VOL_INFO *vol = volumes; vol; vol = vol->next) {
        if (VEXOFSGetFSAvailSize(vol->mount_point) > kLunFreeSpaceLimit)
            continue;
        int found = HasLunConfig(vol->mount_point);
        if (found == 0)
            continue;
        if (found > 0) {
            VLOG(LOG_ERR, "Out of free space for iSCSI LUN updater. root path: %s",
                 vol->mount_point);
            char text[kTextSize];
            ReadText(strings, kFullVolumeKey, text);
            char reason[kTextSize];
            FormatCut(reason, sizeof(reason), "%s<br>[%s]", text, vol->mount_point);
            WriteVerdict("no", reason);
        }
        VLOG(LOG_ERR, "Failed to pass free volume space hard check for iSCSI LUN updater.");
        return Step::kStop;
    }
    return Step::kPass;
}

// LDAP server check (hard): an enabled LDAP server on a high-availability
// pair up to build 15016.
[[nodiscard]] Step CheckLdapServer(const char *strings, bool haRunning,
                                   const SYS_VERSION_INFO &sys)
{
    if (!haRunning)
        return Step::kPass;
    if (sys.buildnumber > kLastBuildWithLdapCheck || !VEXOServiceIsEnabled(kLdapService))
        return Step::kPass;

    char text[kTextSize];
    ReadText(strings, kLdapWithShaKey, text);
    char reason[kTextSize];
    FormatCut(reason, sizeof(reason), "%s<br>", text);
    WriteVerdict("no", reason);
    VLOG(LOG_ERR, "Failed to check ldap server enable state.");
    return Step::kStop;
}

// Package check (soft): the enabled packages of both lists, under their
// headings, into text (kReasonSize bytes; empty when none is enabled).
// kStop when the lists cannot be made.
[[nodiscard]] Step CheckPackages(const char *strings, char (&text)[kReasonSize])
{
    text[0] = '\0';
    ListOwner incompatible(kPackageListSize);
    ListOwner neverSupported(kPackageListSize);
    if (!incompatible.list || !neverSupported.list) {
        VLOG(LOG_ERR, "Failed to allocate list");
        VLOG(LOG_ERR, "soft check failed");
        return Step::kStop;
    }
    CollectEnabled(kIncompatiblePackages, &incompatible.list);
    CollectEnabled(kNeverSupportedPackages, &neverSupported.list);
    const bool haveFirst = incompatible.list->count > 0;
    const bool haveSecond = neverSupported.list->count > 0;
    if (!haveFirst && !haveSecond)
        return Step::kPass;

    char firstHeading[kTextSize];
    char secondHeading[kTextSize];
    ReadText(strings, kIncompatibleKey, firstHeading);
    ReadText(strings, kNeverSupportKey, secondHeading);
    char firstItems[kItemsSize];
    char secondItems[kItemsSize];
    // A list too long for its text keeps the items that fitted.
    if (VLIBCListDump2Str(incompatible.list, "", firstItems, sizeof(firstItems)) < 0)
        VLOG(LOG_ERR, "Failed to dump incompatible list to string");
    if (VLIBCListDump2Str(neverSupported.list, "", secondItems, sizeof(secondItems)) < 0)
        VLOG(LOG_ERR, "Failed to dump never_support list to string");

    if (haveFirst && haveSecond)
        FormatCut(text, sizeof(text), "%s%s<br>%s%s<br>", firstHeading, firstItems,
                 secondHeading, secondItems);
    else if (haveFirst)
        FormatCut(text, sizeof(text), "%s%s<br>", firstHeading, firstItems);
    else
        FormatCut(text, sizeof(text), "%s%s<br>", secondHeading, secondItems);
    return Step::kPass;
}

// Volume space check (soft): room for the patch's packages on the volumes.
// The warning goes to text (kTextSize bytes; empty when there is room).
// kStop when the patch record cannot be read.
[[nodiscard]] Step CheckVolumeSpace(const char *strings, char (&text)[kTextSize])
{
    text[0] = '\0';
    vx::UniqueMalloc<char> dir(SelfDir());
    if (!dir) {
        VLOG(LOG_ERR, "soft check failed");
        return Step::kStop;
    }
    PATCH_VERSION_INFO patch;
    memset(&patch, 0, sizeof(patch));
    int err = UPDT_ERR_PATCH_VERSION;
    if (UPDTGetPatchInfo(dir.get(), &patch, &err) != 0) {
        VLOG(LOG_ERR, "Failed to get patch info, errorNum = %d", err);
        VLOG(LOG_ERR, "soft check failed");
        return Step::kStop;
    }
    if (UPDTPackageRoomOnVolumes(patch.packageextractsize, kVolumeCheck) == 0)
        return Step::kPass;

    char desc[kTextSize];
    ReadText(strings, kFullVolumeKey, desc);
    FormatCut(text, sizeof(text), "%s<br>", desc);
    return Step::kPass;
}

} // namespace

extern "C" int UPDTPreCheck(void)
{
    // The passive node of a pair leaves the decision to the active one.
    const bool haRunning = VLIBCHAIsRunning() != 0;
    if (haRunning && !VLIBCHAIsActive())
        return 0;

    char strings[kPathSize];
    {
        vx::UniqueMalloc<char> dir(SelfDir());
        if (!dir)
            return UPDT_ERR_PRECHECK;
        int n = snprintf(strings, sizeof(strings), "%s/texts/%s/strings", dir.get(), gLanguage);
        (void)unlink(UPDT_PRECHECK_REASON_FILE);
        // A path cut to the buffer would name another file.
        if (!vx::Formatted(n, sizeof(strings)) || !VLIBCFileIsRegular(strings)) {
            VLOG(LOG_ERR, "Failed to get strings! %s" VLIBC_ERR_FMT, strings, VLIBC_ERR_ARGS);
            return UPDT_ERR_PRECHECK;
        }
    }

    // The running system, read once for the version and LDAP checks.
    SYS_VERSION_INFO sys;
    if (ReadSystem(&sys) != 0) {
        VLOG(LOG_ERR, "Failed to parse version to update");
        return UPDT_ERR_PRECHECK;
    }

    // Hard checks: the first that fires ends the pre-check.
    if (CheckVersion(strings, sys) == Step::kStop || CheckLunSpace(strings) == Step::kStop ||
        CheckLdapServer(strings, haRunning, sys) == Step::kStop)
        return UPDT_ERR_PRECHECK;

    // Soft checks: gathered into one warning.
    char packageText[kReasonSize];
    if (CheckPackages(strings, packageText) == Step::kStop)
        return UPDT_ERR_PRECHECK;
    char volumeText[kTextSize];
    if (CheckVolumeSpace(strings, volumeText) == Step::kStop)
        return UPDT_ERR_PRECHECK;

    char reason[kReasonSize] = "";
    if (packageText[0] != '\0' || volumeText[0] != '\0')
        FormatCut(reason, sizeof(reason), "%s%s", packageText, volumeText);
    WriteVerdict("yes", reason);
    if (reason[0] == '\0')
        return 0;
    VLOG(LOG_ERR, "Inform user or block update flow");
    return UPDT_ERR_PRECHECK;
}
