// The engine's process-wide state.
#include "updater.h"

extern "C" {

char gVolume[32] = "/volume1";
char gUpdaterDir[256] = "";
char gLanguage[8] = "enu";
char gSelfPath[1024] = "";
int gGroupUpdate = 0;
int gSupportEmmcBoot = 0;
int gNetInstall = 0;

} // extern "C"
