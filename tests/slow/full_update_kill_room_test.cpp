// A full update killed anywhere never stops the next one (kill_points.h),
// however little room the volume has: room only to move the system archive
// there, or just to decompress it (so that what an earlier run left can
// tip the choice).
#include "kill_points.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using namespace testsupport;

TEST(FullUpdateKilled, RoomOnlyToMoveTheArchive)
{
    REQUIRE_ROOT();
    RunKillPoints(LittleRoomLayout(), KillPlan(2));
}

TEST(FullUpdateKilled, RoomJustToDecompressTheArchive)
{
    REQUIRE_ROOT();
    RunKillPoints(TightRoomLayout(), KillPlan(0));
}
