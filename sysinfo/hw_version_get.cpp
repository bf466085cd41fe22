// The machine's model name, as the kernel reports it.
#include "vexo/system.h"

#include "core/internal/raii.h"
#include "vlibc/proc.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kHwVersionFile[] = "/proc/sys/kernel/vexo_hw_version";

} // namespace

extern "C" int VEXOHWVersionGet(char *buf, size_t size)
{
    if (!buf)
        return -1;
    vx::UniqueFile fp(fopen(kHwVersionFile, "re"));
    if (!fp)
        return -1;
    memset(buf, 0, size);
    if (size < 2)
        return -1; // no room for a single character
    const int limit = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (!VLIBCProcFgets(buf, limit, fp.get()) || buf[0] == '\0')
        return -1;
    // Models of one family share the name before the "-j" suffix.
    if (char *suffix = strstr(buf, "-j"))
        *suffix = '\0';
    return 0;
}
