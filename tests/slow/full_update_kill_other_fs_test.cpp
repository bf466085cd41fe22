// A full update killed anywhere never stops the next one (kill_points.h),
// with the update directory on another file system than the volume, so that
// the archive and the packages cross file systems when they are moved (a
// copy, then a removal).
#include "kill_points.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using namespace testsupport;

TEST(FullUpdateKilled, UpdateDirectoryOnAnotherFileSystem)
{
    REQUIRE_ROOT();
    RunKillPoints(OtherFileSystemLayout(), KillPlan(1));
}
