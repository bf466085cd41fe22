/* Compiled as C: every public header must be usable from a C program. */
#include "vlibc/vlibc.h"
#include "updater_progress.h"

int main(void)
{
    ERR_RECORD r = {ERR_NONE, 0, 0};
    LOCK_ENTRY lock = {0, 0, 0, 0, 0};
    POPEN_NODE node = {0, 0, 0};
    int flags = PROC_FORK_NULL_STDIO | PROC_EXEC_RESET_CRED;
    (void)lock;
    (void)node;
    (void)flags;
    return r.code;
}
