// Hardware commands: one to three bytes on the serial line of the command
// microcontroller, or a command record to the hardware driver node.
#include "vexo/hardware.h"

#include "core/internal/log.h"
#include "core/internal/raii.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

static_assert(sizeof(BIOS_CMD) == 144);
static_assert(offsetof(BIOS_CMD, len) == 8 && offsetof(BIOS_CMD, data) == 16);
static_assert(BIOS_IOC_COMMAND == _IOWR('K', 1, BIOS_CMD));

namespace {

// What the serial path sends for a code, and how long it waits first.
struct SerialCommand {
    char bytes[3];
    size_t len;
    useconds_t waitUs;
};

constexpr struct {
    int code;
    SerialCommand cmd;
} kSerialTable[] = {
    {0x4002, {{'4'}, 1, 0}},
    {0x4003, {{'5'}, 1, 0}},
    {0x5100, {{'B'}, 1, 0}},
    {0x5101, {{'@'}, 1, 0}},
    {0x5102, {{'A'}, 1, 0}},
    {0x5200, {{'8'}, 1, 0}},
    {0x5201, {{':'}, 1, 0}},
    {0x5202, {{';'}, 1, 0}},
    {0x5203, {{'7'}, 1, 0}},
    {0x5204, {{'9'}, 1, 0}},
    {0x5205, {{'L', 'A', '1'}, 3, 0}},
    {0x5206, {{'L', 'A', '2'}, 3, 0}},
    {0x5207, {{'L', 'A', '3'}, 3, 0}},
    {0x5301, {{'3'}, 1, 1200000}},
    {0x5302, {{'2'}, 1, 600000}},
    {0x5400, {{'1'}, 1, 0}},
    {0x5500, {{'q'}, 1, 0}},
    {0x5600, {{'p'}, 1, 0}},
    {HW_CMD_AUTO_POWER_ON_ENABLE, {{'s'}, 1, 0}},
    {HW_CMD_AUTO_POWER_ON_DISABLE, {{'r'}, 1, 0}},
    {0x5800, {{'u'}, 1, 0}},
    {0x5801, {{'t'}, 1, 0}},
};

SerialCommand SerialBytes(int code)
{
    for (const auto &row : kSerialTable)
        if (row.code == code)
            return row.cmd;
    switch (code & 0xFF00) {
    case 0x0800:
    case 0x1000:
        return {{'8'}, 1, 0};
    case 0x0900:
    case 0x1100:
        return {{';'}, 1, 0};
    default:
        return {{'\0'}, 1, 0};
    }
}

// Writes all of buf, repeating a write interrupted by a signal (at most
// three interruptions in a row). 0, or the error number of the write that
// failed (EIO for a write that took nothing).
int WriteAll(int fd, const char *buf, size_t len)
{
    int interrupted = 0;
    while (len > 0) {
        errno = 0;
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR && ++interrupted < 3)
            continue;
        if (n <= 0)
            return errno != 0 ? errno : EIO;
        interrupted = 0;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int SerialWrite(int code)
{
    SerialCommand cmd = SerialBytes(code);
    if (cmd.waitUs != 0)
        usleep(cmd.waitUs);

    vx::UniqueFd fd(
        vx::RetryEintr([] { return open(VEXO_UART2_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC); }));
    if (!fd) {
        int err = errno;
        VLOG_RAW(LOG_ERR, "open uart2 error, error=(%d)%s", err, strerror(err));
        return -1;
    }
    if (VEXOUartConfigSet(fd.get()) != 0)
        return -1;
    if (int err = WriteAll(fd.get(), cmd.bytes, cmd.len); err != 0) {
        VLOG_RAW(LOG_ERR, "write to uart2 error, error=(%d)%s", err, strerror(err));
        return -1;
    }
    return 0;
}

int DriverWrite(int code, int len, const void *data)
{
    BIOS_CMD cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.code = code;
    cmd.len = len;
    if (data) {
        // The text up to its first NUL, at most min(len, 127) bytes; the
        // rest of the field (its last byte included) stays NUL.
        size_t limit = std::min<size_t>(static_cast<size_t>(len), sizeof(cmd.data) - 1);
        memcpy(cmd.data, data, strnlen(static_cast<const char *>(data), limit));
    }
    vx::UniqueFd fd(VEXOBiosOpen());
    if (!fd)
        return -1;
    return ioctl(fd.get(), BIOS_IOC_COMMAND, &cmd);
}

} // namespace

extern "C" int VEXOHWCommandWrite(int code, int len, const void *data)
{
    // A length without data is refused, a negative one too; a negative
    // length with data means nothing to send.
    if (len != 0 && !data)
        return -1;
    bool serial = VEXOConfSupportUart2() == 1;
    if (len < 0)
        return 0;
    return serial ? SerialWrite(code) : DriverWrite(code, len, data);
}
