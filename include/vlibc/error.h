/* Per-thread error record and log append. */
#ifndef VLIBC_ERROR_H
#define VLIBC_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

/* The last failure recorded by a library function of the calling thread. */
typedef struct _tag_ERR_RECORD_ {
    int code;
    const char *file;
    int line;
} ERR_RECORD;

/* Error codes: the error number in the high byte, 0 in the low byte. */
#define ERR_NONE              0x0000
#define ERR_VALUE_TOO_LONG    0x0100
#define ERR_OUT_OF_MEMORY     0x0200
#define ERR_FILE_NOT_FOUND    0x0700
#define ERR_FILE_EXISTS       0x0800
#define ERR_OPEN_FAILED       0x0900
#define ERR_READ_FAILED       0x0A00
#define ERR_WRITE_FAILED      0x0B00
#define ERR_BAD_PARAMETER     0x0D00
#define ERR_NOT_FOUND         0x2000
#define ERR_SEEK_FAILED       0x2600
#define ERR_STAT_FAILED       0x2700
#define ERR_RENAME_FAILED     0x2800
#define ERR_EXEC_FAILED       0x2A00
#define ERR_BAD_NAME          0x3100
#define ERR_OUT_OF_RANGE      0x3200
#define ERR_CHECKSUM_MISMATCH 0x3800
#define ERR_MKDIR_FAILED      0x3C00
#define ERR_BAD_FORMAT        0x4000
#define ERR_CONVERSION_FAILED 0x8000
#define ERR_SYSTEM            0x8100
#define ERR_VOLUME_INFO       0x8300
#define ERR_FORK_FAILED       0x9700
#define ERR_NOT_DIRECTORY     0xA100
#define ERR_BUFFER_TOO_SMALL  0xBF00
#define ERR_WAIT_FAILED       0xE300
#define ERR_VOLUME_TABLE      0xF100

void VLIBCErrorSet(int code, const char *file, int line);
int VLIBCErrorCodeGet(void);
const char *VLIBCErrorFileGet(void);
int VLIBCErrorLineGet(void);

/* Appends text and a line end to the file at path (created when missing).
 * 0 when the line was written, flushed and the file closed; -1 on failure
 * (recorded: ERR_WRITE_FAILED also when the flush or the close fails). */
int VLIBCErrorLogSet(const char *path, const char *text);

/* Records code with the caller's source file name and line. */
#define VLIBC_ERR_SET(code) VLIBCErrorSet((code), __FILE_NAME__, __LINE__)

/* The record's file name for printing: "" when no failure was recorded yet
 * (a "%s" conversion must never be given NULL). */
static inline const char *VLIBCErrorFileText(void)
{
    const char *file = VLIBCErrorFileGet();
    return file ? file : "";
}

/* The record as callers print it at the end of their messages:
 *   "... [0x%04X %s:%d]", VLIBC_ERR_ARGS */
#define VLIBC_ERR_FMT "[0x%04X %s:%d]"
#define VLIBC_ERR_ARGS VLIBCErrorCodeGet(), VLIBCErrorFileText(), VLIBCErrorLineGet()

#ifdef __cplusplus
}
#endif

#endif
