// What the tests of the flash update family's two variants share: partition
// records made from a few fields, and a device suite (device_suite.h) whose
// functions run inside in an update directory of the test.
//
//     class MsysTest : public testsupport::FlashSuite<MsysTest> { ... };
//     auto parts = testsupport::PartRecords({{"RedBoot", 0, 4 * B, 3 * B}});
//     TEST_F(MsysTest, X) { Inside([&] { UPDTMSysInitPatchInfo(parts.data(), 8); }); }
#pragma once

#include "device_suite.h"
#include "sandbox_checks.h"
#include "updater.h"
#include "updater_flash.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// The update directory of the flash tests inside the sandbox.
inline constexpr char kFlashUpdateDir[] = "/root/upd";

// The fields of a partition record that the family reads.
struct PartRecord {
    const char *name;
    uint32_t start, size, datalen;
};

// The records, every byte the family does not read set to 0xEE.
inline std::vector<MTD_PARTITION> PartRecords(const std::vector<PartRecord> &in)
{
    std::vector<MTD_PARTITION> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        memset(&out[i], 0xEE, sizeof(out[i]));
        memset(out[i].name, 0, sizeof(out[i].name));
        memcpy(out[i].name, in[i].name, std::min(strlen(in[i].name), sizeof(out[i].name)));
        out[i].start = in[i].start;
        out[i].size = in[i].size;
        out[i].datalen = in[i].datalen;
    }
    return out;
}

template <class Suite>
class FlashSuite : public DeviceSuite<Suite> {
protected:
    // Runs fn inside, in the update directory (also gUpdaterDir), with the
    // driver library on; fn's failures fail the test, and it must leave no
    // descriptor open.
    static void Inside(const std::function<void()> &fn)
    {
        DeviceSuite<Suite>::RunInside([&] {
            snprintf(gUpdaterDir, sizeof(gUpdaterDir), "%s", kFlashUpdateDir);
            ASSERT_EQ(chdir(kFlashUpdateDir), 0);
            fn();
        });
    }

    // The system-log texts since the last call, line numbers as N.
    static std::vector<std::string> Log() { return TakeEngineLog(DeviceSuite<Suite>::box()); }
};

} // namespace testsupport
