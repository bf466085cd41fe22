// The full update in real time: the 5-second pause before the verification
// of the boot partition, and the progress written once a second while the
// system archive is decompressed.
#include "appliance_checks.h"
#include "sandbox_checks.h"
#include "testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace testsupport;

TEST(FullUpdateSlow, PausesAndPollsInRealTime)
{
    REQUIRE_ROOT();
    Appliance a(kUpdaterProgram);
    a.Build();
    // The decompression takes about three seconds.
    WrapTool(a.box, "/usr/bin/xz", "sleep 3\n");
    StartProgressTap(a.box);

    RunOptions real;
    real.realSleeps = true;
    real.timeoutSeconds = 120;
    auto start = std::chrono::steady_clock::now();
    auto r = a.Run({"-x"}, "/", real);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.err;

    // One verification pass after a pause of 5 seconds, and 3 seconds of
    // decompression.
    EXPECT_GE(seconds, 8.0);
    EXPECT_LT(seconds, 30.0);
    int shares = 0;
    Lines progress = WithoutShares(TakeProgress(a.box), &shares);
    EXPECT_EQ(progress, Concat({kFlashProgress, {"C:0", "C:70", "C:100", "R:0", "R:0"}}));
    // Once a second, from the start of the decompression to its end.
    EXPECT_GE(shares, 3);
    EXPECT_LE(shares, 5);
    ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
    EXPECT_TRUE(a.box.ReadFile("/volume1/VexoUpgrade.tar") == PatchContent("hda1", 48 << 10));
}
