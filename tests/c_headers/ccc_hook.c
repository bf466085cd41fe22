/*
 * Checks the compatibility record and the hook table type against a plain C function.
 */
#include "ccc.h"
#include "updater_hook.h"

static int NoAction(void)
{
    return 0;
}

int CheckCccHookHeaders(void)
{
    COMPATIBILITY_RECORD rec = {15126, 0};
    UPDT_HOOK table[] = {{0, NoAction, UPDT_HOOK_HARD}, {0, 0, 0}};
    /* Returns 0 only when UPDTCCCExitCode(2) yields 56 and the second row's action is null. */
    return rec.vernum == 15126 && table[1].action == 0 && UPDTCCCExitCode(2) == 56 ? 0 : 1;
}
