// A full update killed anywhere never stops the next one (kill_points.h),
// with a BIOS image in the patch: the flash tool's modules are loaded and
// unloaded by module tools that, like the kernel's, refuse to load a module
// that is loaded already.
#include "kill_points.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using namespace testsupport;

TEST(FullUpdateKilled, WithABiosImage)
{
    REQUIRE_ROOT();
    RunKillPoints(BiosLayout(), KillPlan(4));
}
