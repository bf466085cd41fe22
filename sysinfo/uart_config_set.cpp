// Line settings of the serial port of the command microcontroller.
#include "vexo/hardware.h"

#include <termios.h>

#include <cstring>

extern "C" int VEXOUartConfigSet(int fd)
{
    if (fd < 0)
        return -1;
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        memset(&tio, 0, sizeof(tio));
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    // 8N1, no hardware flow control, receiver on, modem lines ignored;
    // input and output flags and control characters stay as they are.
    tio.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB | CSIZE);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    // A line that refuses the settings is still used as it is.
    (void)tcsetattr(fd, TCSANOW, &tio);
    return 0;
}
