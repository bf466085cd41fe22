/* The storage server's own hardware: commands to the hardware driver node
 * "/dev/vexobios" or, on models with a command microcontroller on the
 * second serial port, to "/dev/ttyS1"; the automatic power-on schedule; the
 * serial-line set-up; and the geometry of an MTD flash device.
 *
 * The driver node and the serial line are opened for each call and closed
 * before it returns. Which of the two paths a command takes is decided once
 * per process by the key "supportuart2" of "/etc.defaults/vexoinfo.conf"
 * (exactly "yes": the serial line). */
#ifndef VEXO_HARDWARE_H
#define VEXO_HARDWARE_H

#include <stdint.h>
#include <mtd/mtd-user.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A hardware command code. What the hardware does with a code is its own
 * business; this system gives meaning only to the two below. */
typedef int HW_CMD;
#define HW_CMD_AUTO_POWER_ON_ENABLE  0x5700
#define HW_CMD_AUTO_POWER_ON_DISABLE 0x5701

/* The hardware driver node and the serial line of the microcontroller. */
#define VEXO_BIOS_DEVICE "/dev/vexobios"
#define VEXO_UART2_DEVICE "/dev/ttyS1"

/* Bytes of text a driver command carries at most (the last byte of the
 * field is always NUL). */
#define BIOS_CMD_DATA_SIZE 128

/* One command on the driver path, 144 bytes. */
typedef struct _tag_BIOS_CMD_ {
    int64_t code;                   /* the HW_CMD code, sign-extended */
    int64_t len;                    /* the caller's length, unchanged */
    char data[BIOS_CMD_DATA_SIZE];  /* the caller's text, NUL-filled */
} BIOS_CMD;

/* One power-on time, 3 bytes. weekdays: bits 0 to 6, one per day in the
 * week's order (bit 6 is followed by bit 0); bit 7 is not looked at. */
typedef struct _tag_BIOS_POWER_TIME_ {
    uint8_t minute;   /* 0-59 */
    uint8_t hour;     /* 0-23 */
    uint8_t weekdays;
} BIOS_POWER_TIME;

#define BIOS_POWER_SCHEDULE_MAX 100

/* The automatic power-on schedule, 308 bytes. Times are local time when
 * handed to VEXOExternalAutoPowerOnHWSet; the driver gets them in UTC. */
typedef struct _tag_BIOS_POWER_SCHEDULE_ {
    int count;     /* valid entries, 0 to BIOS_POWER_SCHEDULE_MAX */
    int enabled;   /* 0: automatic power-on off; else on */
    BIOS_POWER_TIME entry[BIOS_POWER_SCHEDULE_MAX];
} BIOS_POWER_SCHEDULE;

/* The hardware clock as the driver reports it, 7 bytes. The numbers are
 * plain (not BCD); the last four bytes are not used by this system. */
typedef struct _tag_BIOS_TIME_ {
    uint8_t seconds;
    uint8_t minutes;
    uint8_t hours;
    uint8_t reserved[4];
} BIOS_TIME;

/* Requests of the driver node (type 'K', read/write). */
#define BIOS_IOC_COMMAND            0xC0904B01u /* BIOS_CMD */
#define BIOS_IOC_GET_TIME           0xC0074B05u /* BIOS_TIME, filled by the driver */
#define BIOS_IOC_SET_POWER_SCHEDULE 0xC1344B13u /* BIOS_POWER_SCHEDULE */

/* Opens "/dev/vexobios" read/write: the descriptor, or -1. The caller
 * closes it. */
int VEXOBiosOpen(void);

/* Sends one hardware command. On the serial path the code alone becomes one
 * to three bytes (data and len are not sent; codes 0x5301 and 0x5302 wait
 * 1.2 s and 0.6 s before the line is opened); on the driver path a BIOS_CMD
 * with the code, len and up to min(len, 127) bytes of the text of data goes
 * to the driver. Returns 0 after a serial command, the driver's result after
 * a driver command, 0 without sending anything when len is negative and
 * data is given, and -1 on failure (also when len is not 0 and data is
 * NULL, whatever its sign). */
int VEXOHWCommandWrite(int code, int len, const void *data);

/* Hands the schedule to the driver (an enabled one moved from local time to
 * UTC), then sends HW_CMD_AUTO_POWER_ON_ENABLE or ..._DISABLE; that
 * command's result does not count. 0, or -1: sched NULL, a count outside 0
 * to 100 or an enabled entry outside 00:00 to 23:59 (ERR_BAD_PARAMETER
 * recorded), the driver cannot be opened or refuses the schedule (then no
 * command is sent). The caller's record is never changed. */
int VEXOExternalAutoPowerOnHWSet(const BIOS_POWER_SCHEDULE *sched);

/* Fills info (size bytes, all zeroed first; at least the 32 bytes of
 * struct mtd_info_user) for the MTD device at path. 0, or -1 (logged). */
int VEXOMTDGetDeviceInfo(const char *path, struct mtd_info_user *info, int size);

/* Puts the open serial line fd into 9600 baud, 8 data bits, no parity, one
 * stop bit, no RTS/CTS, receiver on, modem lines ignored, no local modes.
 * 0, or -1 when fd is negative. */
int VEXOUartConfigSet(int fd);

/* 1 when the model sends commands on the serial line ("supportuart2" is
 * exactly "yes"), else 0; read once per process. */
int VEXOConfSupportUart2(void);

#ifdef __cplusplus
}
#endif

#endif
