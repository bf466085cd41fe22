/*
 * Zero-fills the lock and popen records and returns the combined fork and exec flags.
 */
#include "vlibc/vlibc.h"

int CheckProcHeaders(void)
{
    LOCK_ENTRY lock = {0, 0, 0, 0, 0};
    POPEN_NODE node = {0, 0, 0};
    int flags = PROC_FORK_NULL_STDIO | PROC_EXEC_RESET_CRED;
    (void)lock;
    (void)node;
    return flags;
}
