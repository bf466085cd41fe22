/*
 * Helpers for the sandbox end-to-end tests: they run the build's updater, run a function inside
 * while checking that it leaves no descriptor open, wrap tools, and take what a run left behind.
 * Each Take function consumes what it returns, so the next call sees only later output. The
 * syslog, the install flag and the update log are cleared for this, while ToolCallTaker keeps a
 * per-path count of calls already returned.
 */
#include "sandbox_checks.h"

#include "log_checks.h"
#include "testsupport.h"
#include "vxfault.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <regex>

namespace testsupport {

const char kUpdaterProgram[] = TEST_BINARY_DIR "/updater";

Sandbox::Result RunUpdater(Sandbox &box, const std::vector<std::string> &args,
                           const std::string &cwd)
{
    // The updater's path becomes argv[0], and the caller's args follow it.
    std::vector<std::string> argv = {kUpdaterProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return box.Run(argv, cwd);
}

void ExpectCleanRunInside(Sandbox &box, const std::function<void()> &fn, const RunOptions &options)
{
    int rc = box.RunFunction(
        [&] {
            // Any log connection opened earlier is closed first so that it is not counted. The
            // second closelog drops a connection that fn may open.
            closelog(); // the log socket, opened by the first message
            const int fds = CountOpenFds();
            fn();
            closelog();
            EXPECT_EQ(CountOpenFds(), fds) << "a descriptor was left open";
            // A failed expectation inside the child turns into exit status 1, which the outer
            // check reports.
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        options);
    EXPECT_EQ(rc, 0) << "the run inside failed (messages above)";
}

std::vector<std::string> TakeSyslogOf(Sandbox &box, const std::string &file)
{
    const std::regex prefix("^" + SourceLine(file, ""));
    std::vector<std::string> out;
    for (const auto &line : box.SyslogLines())
        out.push_back(std::regex_replace(line, prefix, ""));
    box.ClearSyslog();
    return out;
}

std::vector<std::string> TakeEngineLog(Sandbox &box)
{
    static const std::regex file(R"((updater_\w+\.cpp):\d+)");
    static const std::regex func(R"(^(\w+)\(\d+\):)");
    std::vector<std::string> out;
    for (const auto &line : box.SyslogLines())
        out.push_back(std::regex_replace(std::regex_replace(line, file, "$1:N"), func, "$1(N):"));
    box.ClearSyslog();
    return out;
}

std::vector<std::vector<std::string>> ToolCallTaker::Take(const std::string &path)
{
    std::vector<std::vector<std::string>> all = box_.ToolCalls(path);
    // A path never taken before starts at 0, so its first Take returns all of its calls.
    size_t &seen = seen_[path];
    std::vector<std::vector<std::string>> fresh(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    return fresh;
}

// Copies the tool at path inside to "/usr/local/libexec/<name>.real"
// (unless a copy is there already); the copy's path.
static std::string KeepRealTool(Sandbox &box, const std::string &path)
{
    // The name is what follows the last '/'; "/usr/bin/curl" gives "/usr/local/libexec/curl.real".
    const std::string real = "/usr/local/libexec/" + path.substr(path.rfind('/') + 1) + ".real";
    // Kept once: a second stand-in must not take the first for the tool.
    if (!box.Exists(real))
        box.WriteFile(real, box.ReadFile(path), 0755);
    return real;
}

void WrapTool(Sandbox &box, const std::string &path, const std::string &before)
{
    // exec with "$@" hands the tool the same arguments and its exit status.
    box.InstallTool(path, before + "exec " + KeepRealTool(box, path) + " \"$@\"\n");
}

RunOptions ReadFailsAt(const std::string &path)
{
    RunOptions o;
    o.env = {std::string("LD_PRELOAD=") + VXTEST_SLEEP_LIBRARY + " " + VXTEST_FAULT_LIBRARY,
             std::string(VXFAULT_EIO_ENV) + "=" + path};
    return o;
}

std::string TakeInstallFlagWrites(Sandbox &box)
{
    std::string writes = box.InstallFlagWrites();
    box.ClearInstallFlagWrites();
    return writes;
}

std::vector<std::string> TakeUpdateLog(Sandbox &box)
{
    const std::string path = "/var/log/vexoupdate.log";
    std::vector<std::string> out;
    std::string text = box.TryReadFile(path).value_or("");
    size_t pos = 0;
    // A last line without a newline is still taken, and a trailing newline adds no empty line.
    // "t\tstarted\n" gives "started".
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        size_t tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    // A missing log reads as empty and yields no lines.
    box.Remove(path);
    return out;
}

} // namespace testsupport
