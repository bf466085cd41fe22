// The host's role in the gluster cluster, read from the gluster package's
// configuration each time it is asked.
#include "core/internal/conf_files.h"
#include "core/internal/log.h"
#include "vexo/gluster.h"
#include "vlibc/file.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char kGlusterConf[] = "/var/packages/DedozozizIrod/etc/vexogluster.conf";
constexpr int kRoleMax = 15;
// "gluster_id" holds at most 63 characters.
constexpr int kIdSize = 64;

bool Joined()
{
    return VLIBCFileCheckKeyValue(vx::kSystemConf, "join_qrx_cms", "yes", 0) == 1;
}

} // namespace

extern "C" int VEXOGlusterfsConfValueGet(const char *key, char *buf, int size)
{
    if (!key || size < 0 || (!buf && size > 0)) {
        VLOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    if (!VLIBCFileIsRegular(kGlusterConf))
        return 0;
    if (size > 0)
        memset(buf, 0, static_cast<size_t>(size));
    return VLIBCFileGetKeyValue(kGlusterConf, key, buf, size, 0);
}

extern "C" int VEXOGlusterfsRoleGet(void)
{
    char value[8];
    int r = VEXOGlusterfsConfValueGet("role", value, sizeof value);
    if (r <= 0)
        return r;
    // At most seven characters: no overflow of long.
    long role = strtol(value, nullptr, 10);
    return role >= 1 && role <= kRoleMax ? static_cast<int>(role) : 0;
}

extern "C" int VEXOGlusterfsJoinedRoleGet(void)
{
    if (!Joined())
        return 0;
    char id[kIdSize];
    int r = VEXOGlusterfsConfValueGet("gluster_id", id, sizeof id);
    if (r <= 0)
        return r;
    // An identifier that is empty (also after trimming and unquoting) is
    // no identifier.
    if (id[0] == '\0')
        return 0;
    return VEXOGlusterfsRoleGet();
}

extern "C" int VEXOGlusterfsRoleCheck(int mask)
{
    int role = VEXOGlusterfsJoinedRoleGet();
    if (role <= 0)
        return role;
    return (role & mask) != 0 ? 1 : 0;
}

extern "C" int VEXOGlusterfsIsStorageNode(void)
{
    return VEXOGlusterfsRoleCheck(GLUSTER_ROLE_STORAGE_NODE);
}

extern "C" int VEXOGlusterfsIdGet(char *buf, unsigned int size)
{
    if (!Joined())
        return 0;
    int role = VEXOGlusterfsRoleGet();
    if (role <= 0)
        return role;
    if (!buf || size < kIdSize) {
        VLOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    int isize = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    return VEXOGlusterfsConfValueGet("gluster_id", buf, isize);
}
