// A full update killed anywhere never stops the next one: the updater is
// killed with SIGKILL (its children left as they are) at the start of each
// child program that an undisturbed update starts, and the same command run
// again completes the update.
#include "appliance_checks.h"
#include "sandbox_checks.h"
#include "testsupport.h"
#include "vexo/boot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>

#include <sstream>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

const std::string kTracer = std::string(TEST_HELPERS_DIR) + "/kill_at_child";
const std::string kBackup = "/volume1/vexob@ckup";

// The child programs an update started, as the tracer lists them.
Lines ChildStarts(const std::string &out)
{
    Lines starts;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("killed ", 0) != 0)
            starts.push_back(line.substr(line.find(' ') + 1));
    }
    return starts;
}

std::string Program(const std::string &start)
{
    return start.substr(0, start.find(' '));
}

Sandbox::Result RunTraced(Appliance &a, long k, const std::string &mode)
{
    RunOptions o;
    o.timeoutSeconds = 180;
    return a.box.Run({kTracer, std::to_string(k), mode, kApplianceProgram}, o);
}

// What a completed update leaves: the new boot files with their list, the
// staged results on the volume, no boot backup, nothing mounted or held.
void ExpectCompleted(Appliance &a)
{
    ExpectFiles(a.box.BootPartFiles(), a.NewBoot());
    ExpectReleased(a.box);
    EXPECT_EQ(a.box.RunFunction([] {
        int id = semget(BOOT_SEM_KEY, 1, 0);
        return id >= 0 && semctl(id, 0, GETVAL) == 1 ? 0 : 1;
    }),
              0)
        << "the boot semaphore is not free";
    EXPECT_TRUE(a.box.TryReadFile("/volume1/VexoUpgrade.tar") == PatchContent("hda1", 48 << 10))
        << "the system archive is not staged";
    EXPECT_THAT(a.box.TryReadFile("/volume1/checksum.vexo").value_or(""),
                ::testing::HasSubstr(" VexoUpgrade.tar "));
    EXPECT_TRUE(a.box.Exists("/volume1/VexoUpgradePackages") &&
                a.box.ListDir("/volume1/VexoUpgradePackages").size() == 2u);
    EXPECT_TRUE(a.box.Exists("/volume1/VexoUpgradeIndexdb.txz"));
    EXPECT_TRUE(a.box.Exists("/volume1/VexoUpgradeVexohdpackImg.txz"));
    EXPECT_FALSE(a.box.Exists(kBackup));
}

} // namespace

TEST(FullUpdateKilled, RerunCompletesWhereverTheKillCame)
{
    REQUIRE_ROOT();
    Lines starts;
    {
        Appliance a(kUpdaterProgram);
        a.Build();
        auto r = RunTraced(a, 0, "finish");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        starts = ChildStarts(r.out);
        ExpectCompleted(a);
    }
    // Backup, installation, verification, factory partition, BIOS modules,
    // migration copy, archive, packages and the backup's removal all start
    // programs.
    ASSERT_GE(starts.size(), 30u) << ::testing::PrintToString(starts);
    for (const char *program :
         {"cp .*/tmp/bootmnt/zImage", "grep .*zImage", "cp .*zImage.* '?/tmp/bootmnt'?$",
          "rm .*/tmp/bootmnt/updater", "cp .*/tmp/checksum.vexo.tmp", "/bin/sync",
          "/usr/bin/cksum", "/usr/bin/xz", "mv .*hda1.tgz|mv .*packages",
          "rm -rf .*/volume1/vexob@ckup"})
        EXPECT_THAT(starts, ::testing::Contains(::testing::ContainsRegex(program)))
            << ::testing::PrintToString(starts);

    for (const char *mode : {"finish", "die"}) {
        for (size_t k = 1; k <= starts.size(); ++k) {
            SCOPED_TRACE(std::string(mode) + " at " + std::to_string(k) + ": " + starts[k - 1]);
            Appliance a(kUpdaterProgram);
            a.Build();
            auto killed = RunTraced(a, static_cast<long>(k), mode);
            ASSERT_EQ(killed.status, 0) << killed.out << killed.err;
            Lines seen = ChildStarts(killed.out);
            ASSERT_GE(seen.size(), k);
            // The same program (the migration copy takes the patch's files
            // in the order their directory lists them).
            ASSERT_EQ(Program(seen[k - 1]), Program(starts[k - 1])) << "another road";

            auto r = a.Run();
            EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(RoadLog(a.box));
            ExpectCompleted(a);
            if (::testing::Test::HasFailure())
                return; // one kill point's story is enough to read
        }
    }
}
