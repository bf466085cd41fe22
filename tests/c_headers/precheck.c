/*
 * Takes the address of UPDTPreCheck and returns UPDT_ERR_PRECHECK when the reason file macro is
 * not absolute.
 */
#include "updater.h"
#include "updater_precheck.h"

int CheckPrecheckHeader(void)
{
    int (*run)(void) = UPDTPreCheck;
    const char *verdict = UPDT_PRECHECK_REASON_FILE;
    return run != 0 && verdict[0] == '/' ? 0 : UPDT_ERR_PRECHECK;
}
