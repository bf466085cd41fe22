// A full update killed anywhere never stops the next one (kill_points.h):
// with room on the volume only to move the system archive there, not to
// decompress it; and in the appliance of the other end-to-end tests, with
// the updater killed while a child of it writes.
#include "kill_points.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using namespace testsupport;

TEST(FullUpdateKilled, RoomOnlyToMoveTheArchive)
{
    REQUIRE_ROOT();
    RunKillPoints(LittleRoomLayout(), KillPlan(2));
}

TEST(FullUpdateKilled, WhileAChildWrites)
{
    REQUIRE_ROOT();
    RunKillPoints(DefaultLayout(), KillPlan(0));
}
