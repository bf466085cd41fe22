// Helpers of the end-to-end tests in the appliance sandbox (sandbox.h):
// runs inside that must leave nothing open, the updater program of the
// build, stand-ins that call the tool they replace, and what a run left in
// the system log, the install flag and the update log.
#pragma once

#include "sandbox.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The updater program of the build.
extern const char kUpdaterProgram[];

// Runs the build's updater inside with args.
Sandbox::Result RunUpdater(Sandbox &box, const std::vector<std::string> &args,
                           const std::string &cwd = "/");

// Runs fn in a child inside the sandbox: a failed expectation there, or a
// descriptor that fn leaves open (the system log's connection aside),
// fails the test here.
void ExpectCleanRunInside(Sandbox &box, const std::function<void()> &fn,
                          const RunOptions &options = {});

// The system-log texts since the last call (cleared afterwards), without
// the "<file>:<line> " prefix of the lines that source file logged.
std::vector<std::string> TakeSyslogOf(Sandbox &box, const std::string &file);

// The system-log texts since the last call (cleared afterwards), with the
// line numbers of the engine's "updater_<name>.cpp:<line>" and of a leading
// "<function>(<line>):" shown as N.
std::vector<std::string> TakeEngineLog(Sandbox &box);

// The calls of stand-in tools (Sandbox::InstallTool), taken apart run by run.
class ToolCallTaker {
public:
    explicit ToolCallTaker(Sandbox &box) : box_(box) {}
    // The argument lists of path's calls since the last Take of it.
    std::vector<std::vector<std::string>> Take(const std::string &path);

private:
    Sandbox &box_;
    std::map<std::string, size_t> seen_;
};

// Puts a stand-in (Sandbox::InstallTool) at path that runs the shell text
// `before` and then the tool that was there, kept aside under
// "/usr/local/libexec/<name>.real", with the same arguments.
void WrapTool(Sandbox &box, const std::string &path, const std::string &before);

// Run options under which every read of the file at `path` (inside) fails
// with EIO, as a failing disk would: the tests' read fault library
// (fault/vxfault.h), preloaded beside the sleep library.
RunOptions ReadFailsAt(const std::string &path);

// Every byte written to the install flag since the last call.
std::string TakeInstallFlagWrites(Sandbox &box);

// The update log's messages after their time stamps (a line without one
// whole), in order; the log is removed.
std::vector<std::string> TakeUpdateLog(Sandbox &box);

} // namespace testsupport
