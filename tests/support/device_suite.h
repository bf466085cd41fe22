// A suite of end-to-end tests of device code that share one appliance
// sandbox without a data volume, built once for the suite (when the tests
// run as root), in which the driver library answers the device requests
// (device_standin.h):
//
//     class HardwareTest : public testsupport::DeviceSuite<HardwareTest> {
//     protected:
//         void SetUp() override { REQUIRE_ROOT(); testsupport::ClearIoctls(box()); }
//     };
//     TEST_F(HardwareTest, X) { RunInside([] { EXPECT_EQ(VEXOHWCommandWrite(...), 0); }); }
#pragma once

#include "device_standin.h"
#include "sandbox.h"
#include "sandbox_checks.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

template <class Suite>
class DeviceSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!IsRoot())
            return;
        SandboxOptions o;
        o.volumeBytes = 0;
        box_ = std::make_unique<Sandbox>(o);
    }
    static void TearDownTestSuite() { box_.reset(); }

    static Sandbox &box() { return *box_; }

    // Runs fn inside with the driver library on, the extra environment
    // entries set and at most a minute: fn's failures, and a descriptor it
    // leaves open, fail the test.
    static void RunInside(const std::function<void()> &fn, const std::vector<std::string> &env = {})
    {
        RunOptions o = DeviceRunOptions(env);
        o.timeoutSeconds = 60;
        ExpectCleanRunInside(box(), fn, o);
    }

private:
    static inline std::unique_ptr<Sandbox> box_;
};

} // namespace testsupport
