// Switching the process to a user of the password database: supplementary
// groups first, then group ids, then user ids. A switch sets either only the
// effective ids (root can be regained later) or real, effective and saved
// ids for good. The ResetCredentials forms return to root first.
//
// Failures are told by the result and a line in the authorization log; no
// error code is recorded.
#include "vlibc/credentials.h"

#include "core/internal/log.h"
#include "core/internal/raii.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#define CRED_LOG(fmt, ...) VLOG_RAW(LOG_AUTH | LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr long kDefaultPwBufSize = 16384;

// The text of an error number, as the log lines show it.
class ErrorText {
public:
    explicit ErrorText(int err) : text_(strerror_r(err, buf_, sizeof(buf_))) {}
    const char *c_str() const { return text_; }

private:
    char buf_[8192] = {};
    const char *text_;
};

long PwBufSize()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    return size == -1 ? kDefaultPwBufSize : size;
}

// Allocates the look-up buffer of the password database calls; logs and
// returns false when that fails.
[[nodiscard]] bool AllocPwBuf(vx::UniqueMalloc<char> *buf, long size)
{
    if (size <= 0 || !buf->allocate(static_cast<size_t>(size))) {
        int err = size <= 0 ? EINVAL : errno;
        CRED_LOG("ERROR: malloc(%ld) [%s]", size, ErrorText(err).c_str());
        return false;
    }
    return true;
}

} // namespace

extern "C" bool InitSupplementaryGroups(const char *user, gid_t gid)
{
    if (!user) {
        CRED_LOG("ERROR: initgroups(%s, %d) [%s]", "(null)", static_cast<int>(gid),
                 ErrorText(EINVAL).c_str());
        return false;
    }
    if (initgroups(user, gid) != 0) {
        CRED_LOG("ERROR: initgroups(%s, %d) [%s]", user, static_cast<int>(gid),
                 ErrorText(errno).c_str());
        return false;
    }
    return true;
}

extern "C" bool SetEffectiveIds(uid_t uid, gid_t gid)
{
    if (getegid() != gid && setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0)
        return false;
    if (geteuid() != uid && setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0)
        return false;
    return true;
}

extern "C" bool IsGidOne(uid_t /*uid*/, gid_t gid)
{
    return gid == 1;
}

extern "C" bool ApplyPasswdCredentials(bool effective_only, struct passwd pw)
{
    if (!InitSupplementaryGroups(pw.pw_name, pw.pw_gid))
        return false;
    if (effective_only)
        return SetEffectiveIds(pw.pw_uid, pw.pw_gid);
    if (setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0)
        return false;
    return setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) == 0;
}

extern "C" bool ApplyCredentialsByName(const char *name, bool effective_only)
{
    if (!name) {
        CRED_LOG("ERROR: name shall NOT be NULL");
        return false;
    }

    long size = PwBufSize();
    vx::UniqueMalloc<char> buf;
    if (!AllocPwBuf(&buf, size))
        return false;

    struct passwd entry {};
    struct passwd *found = nullptr;
    int rc = getpwnam_r(name, &entry, buf.get(), static_cast<size_t>(size), &found);
    if (!found) {
        CRED_LOG("ERROR: getpwnam(%s) [%s]", name,
                 rc == 0 ? "Name not found" : ErrorText(rc).c_str());
        return false;
    }
    // entry points into buf, which lives until the switch is done.
    return ApplyPasswdCredentials(effective_only, entry);
}

extern "C" bool ApplyCredentialsByExecutable(const char *path, bool follow)
{
    if (!path) {
        CRED_LOG("ERROR: path shall NOT be NULL");
        return false;
    }

    struct stat st {};
    if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) {
        CRED_LOG("ERROR: stat(%s) [%s]", path, ErrorText(errno).c_str());
        return false;
    }

    long size = PwBufSize();
    vx::UniqueMalloc<char> buf;
    if (!AllocPwBuf(&buf, size))
        return false;

    struct passwd entry {};
    struct passwd *found = nullptr;
    int rc = getpwuid_r(st.st_uid, &entry, buf.get(), static_cast<size_t>(size), &found);
    if (!found) {
        CRED_LOG("ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
                 rc == 0 ? "UID not found" : ErrorText(rc).c_str());
        return false;
    }
    return ApplyPasswdCredentials(IsGidOne(st.st_uid, st.st_gid), entry);
}

extern "C" bool ResetCredentials(bool effective_only, struct passwd pw)
{
    if (!SetEffectiveIds(0, 0)) {
        CRED_LOG("ERROR: You shall not pass by ResetCredentials!");
        return false;
    }
    return ApplyPasswdCredentials(effective_only, pw);
}

extern "C" bool ResetCredentialsByName(const char *name, bool effective_only)
{
    if (!SetEffectiveIds(0, 0)) {
        CRED_LOG("ERROR: You shall not pass by ResetCredentialsByName!");
        return false;
    }
    return ApplyCredentialsByName(name, effective_only);
}

extern "C" bool ResetCredentialsByExecutable(const char *path, bool follow)
{
    if (!SetEffectiveIds(0, 0)) {
        CRED_LOG("ERROR: You shall not pass by ResetCredentialsByExecutable!");
        return false;
    }
    return ApplyCredentialsByExecutable(path, follow);
}

namespace {

// A string object with a NUL inside names a different user or file than
// its characters: refused with the message of the look-up it would take.
bool RefusedForEmbeddedNul(const std::string &s, const char *lookup)
{
    if (s.find('\0') == std::string::npos)
        return false;
    CRED_LOG("ERROR: %s(%s) [%s]", lookup, s.c_str(), ErrorText(EINVAL).c_str());
    return true;
}

} // namespace

bool ApplyCredentialsByName(const std::string &name, bool effective_only)
{
    return !RefusedForEmbeddedNul(name, "getpwnam") &&
           ApplyCredentialsByName(name.c_str(), effective_only);
}

bool ApplyCredentialsByExecutable(const std::string &path, bool follow)
{
    return !RefusedForEmbeddedNul(path, "stat") && ApplyCredentialsByExecutable(path.c_str(), follow);
}

bool ResetCredentialsByName(const std::string &name, bool effective_only)
{
    return !RefusedForEmbeddedNul(name, "getpwnam") &&
           ResetCredentialsByName(name.c_str(), effective_only);
}

bool ResetCredentialsByExecutable(const std::string &path, bool follow)
{
    return !RefusedForEmbeddedNul(path, "stat") && ResetCredentialsByExecutable(path.c_str(), follow);
}
