// A full update killed anywhere never stops the next one (kill_points.h), on
// a model with eMMC boot support: the boot partition keeps the system
// archive "hda1.tgz" with its line, and the archive is moved onto the volume
// (room only for that), so that the patch no longer holds it after the move.
#include "kill_points.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using namespace testsupport;

TEST(FullUpdateKilled, EmmcBootModel)
{
    REQUIRE_ROOT();
    RunKillPoints(EmmcLayout(), KillPlan(3));
}
