// Whether the model talks to its command microcontroller on the second
// serial port, asked once per process.
#include "vexo/hardware.h"

#include "core/internal/conf_files.h"
#include "vlibc/file.h"

#include <cstring>

namespace {

// The read-once flag and the answer. The library is used by one thread;
// two threads asking at once would both read the file and agree.
int gUart2Read = 0;
int gUart2 = 0;

} // namespace

extern "C" int VEXOConfSupportUart2(void)
{
    if (gUart2Read)
        return gUart2;
    gUart2Read = 1;
    char value[512];
    // Unlike the other yes/no keys, only "yes" itself counts here.
    gUart2 = VLIBCFileGetKeyValue(vx::kDefaultsConf, "supportuart2", value, sizeof(value), 0) > 0 &&
                     strcmp(value, "yes") == 0
                 ? 1
                 : 0;
    return gUart2;
}
