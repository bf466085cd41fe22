#include "background_runs.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testsupport {

namespace {

const char *const kDir = kBackgroundDir;

std::string Quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Polls until done() holds; throws `what` after timeoutSeconds.
template <class Done>
void PollUntil(Done done, int timeoutSeconds, const std::string &what)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(what);
        usleep(10000);
    }
}

} // namespace

std::string BackgroundRuns::File(int run, const char *what) const
{
    return std::string(kDir) + "/" + std::to_string(run) + "." + what;
}

int BackgroundRuns::Start(const std::vector<std::string> &argv, const RunOptions &options)
{
    return StartTogether({argv}, options).front();
}

std::vector<int> BackgroundRuns::StartTogether(const std::vector<std::vector<std::string>> &argvs,
                                               const RunOptions &options)
{
    // Each run: a shell that records its pid, says it is ready, waits for
    // the word to go and becomes the program; the shell around it records
    // the program's exit status. The starting shell waits until every run
    // is ready, then lets them all go. Files are written under a temporary
    // name and renamed, so that they are never seen half-written.
    const std::string batch = std::string(kDir) + "/batch" + std::to_string(next_);
    std::string script = "mkdir -p " + std::string(kDir) + " && rm -f " + batch + ".go " + batch +
                         ".ready && mkfifo " + batch + ".go " + batch + ".ready || exit 1\n" +
                         "exec 3<>" + batch + ".go 4<>" + batch + ".ready\n";
    std::vector<int> ids;
    for (const auto &argv : argvs) {
        int id = next_++;
        ids.push_back(id);
        std::string words;
        for (const auto &w : argv)
            words += " " + Quote(w);
        const std::string base = std::string(kDir) + "/" + std::to_string(id);
        script += "( sh -c 'echo $$ > \"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\"; "
                  "echo ready >&4; read _ <&3; exec 3<&- 4>&-; exec \"$@\"' " +
                  base + words + "; echo $? > " + base + ".status.tmp; mv " + base +
                  ".status.tmp " + base + ".status ) </dev/null >" + base + ".out 2>" + base +
                  ".err &\n";
    }
    script += "n=0; while [ $n -lt " + std::to_string(argvs.size()) +
              " ]; do read _ <&4 || exit 1; n=$((n + 1)); done\n";
    for (size_t i = 0; i < argvs.size(); ++i)
        script += "echo go >&3\n";
    script += "rm -f " + batch + ".go " + batch + ".ready\n";

    RunOptions o = options;
    o.timeoutSeconds = 120;
    auto r = box_.Shell(script, o);
    if (r.status != 0)
        throw std::runtime_error("background runs: cannot start: " + r.err);
    return ids;
}

pid_t BackgroundRuns::Pid(int run)
{
    auto pid = box_.TryReadFile(File(run, "pid"));
    if (!pid)
        throw std::runtime_error("background run " + std::to_string(run) + ": no pid");
    return static_cast<pid_t>(std::stol(*pid));
}

bool BackgroundRuns::Ended(int run)
{
    return box_.Exists(File(run, "status"));
}

Sandbox::Result BackgroundRuns::Wait(int run, int timeoutSeconds)
{
    PollUntil([&] { return Ended(run); }, timeoutSeconds,
              "background run " + std::to_string(run) + " has not ended");
    Sandbox::Result r;
    r.status = std::stoi(box_.ReadFile(File(run, "status")));
    r.out = box_.TryReadFile(File(run, "out")).value_or("");
    r.err = box_.TryReadFile(File(run, "err")).value_or("");
    return r;
}

void BackgroundRuns::AwaitPath(int run, const std::string &path, int timeoutSeconds)
{
    PollUntil(
        [&] {
            if (box_.Exists(path))
                return true;
            // The path may have come just before the end.
            if (Ended(run) && !box_.Exists(path))
                throw std::runtime_error("background run " + std::to_string(run) +
                                         " ended before " + path + " appeared: " +
                                         Wait(run).err);
            return false;
        },
        timeoutSeconds, path + " did not appear");
}

} // namespace testsupport
