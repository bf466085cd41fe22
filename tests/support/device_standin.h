// Stand-ins for the machine's devices inside the appliance sandbox: the
// hardware driver node, MTD devices and the flash driver are regular files
// there, and the tests' driver library (ioctl/vxioctl.c) answers and records
// the requests made on them.
//
//     testsupport::Sandbox box;
//     box.WriteFile("/dev/vexobios", "");
//     testsupport::SetIoctlAnswers(box, {"c0074b05 0 0 2d3b17"});
//     box.RunFunction([] { ... }, testsupport::DeviceRunOptions());
//     auto calls = testsupport::IoctlCalls(box);  // in order
#pragma once

#include "sandbox.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// One request as the driver library recorded it.
struct IoctlCall {
    std::string path;       // the device the descriptor was opened on
    unsigned long request = 0;
    std::string bytes;      // the argument's bytes as passed
    unsigned long value = 0;  // for requests that take a number
};

// Run options that switch the driver library on (with the answers file) for
// a function run inside; extra entries are added to the environment.
RunOptions DeviceRunOptions(const std::vector<std::string> &extraEnv = {});

// The answers: lines "<request hex> <result> <errno> [<hex bytes>]".
void SetIoctlAnswers(Sandbox &box, const std::vector<std::string> &lines);

// Every request recorded since the last ClearIoctls, in order.
std::vector<IoctlCall> IoctlCalls(Sandbox &box);
// Forgets the recorded requests and the answers.
void ClearIoctls(Sandbox &box);

// Bytes as the driver library writes them in an answer.
std::string Hex(const void *data, size_t len);

} // namespace testsupport
