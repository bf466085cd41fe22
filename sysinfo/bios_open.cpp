// The hardware driver node.
#include "vexo/hardware.h"

#include "core/internal/raii.h"

#include <fcntl.h>

extern "C" int VEXOBiosOpen(void)
{
    // An open interrupted by a signal is repeated; the descriptor is closed on exec.
    return vx::RetryEintr([] { return open(VEXO_BIOS_DEVICE, O_RDWR | O_CLOEXEC); });
}
