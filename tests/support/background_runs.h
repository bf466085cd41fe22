// Programs run inside the appliance sandbox in the background, so that a test
// can act while they run (Sandbox::Run waits for its program), and programs
// started together:
//
//     testsupport::BackgroundRuns bg(box);
//     auto ids = bg.StartTogether({{prog}, {prog}}, options);
//     auto first = bg.Wait(ids[0]);            // status, out, err
//     pid_t pid = bg.Pid(ids[1]);              // as the sandbox sees it
//
// Each run keeps its pid, standard output and error, and exit status (128 +
// the signal when one ended it) in files under kBackgroundDir inside; the
// status file "<number>.status" appears, whole, once the run has ended. A
// run's program is the process of that pid from its start on (exec), so that
// a test can signal it or match it with what it logs. A run not waited for
// goes with the sandbox.
#pragma once

#include "sandbox.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

inline constexpr char kBackgroundDir[] = "/tmp/background";

class BackgroundRuns {
public:
    explicit BackgroundRuns(Sandbox &box) : box_(box) {}

    // Starts one program in the background (environment, working directory
    // and real pauses from options; its timeout is not used). Returns the
    // run's number once its pid is known.
    int Start(const std::vector<std::string> &argv, const RunOptions &options = {});
    // Starts the programs together: none is let go before all have been
    // started and have their pids. Returns their numbers, in order.
    std::vector<int> StartTogether(const std::vector<std::vector<std::string>> &argvs,
                                   const RunOptions &options = {});

    pid_t Pid(int run);
    bool Ended(int run);
    // Waits until the run has ended; throws when that takes longer than
    // timeoutSeconds (a limit far beyond what a loaded machine needs).
    Sandbox::Result Wait(int run, int timeoutSeconds = 300);
    // Waits until path exists inside while the run goes on (a stand-in it
    // started has got somewhere); throws when the run ends first, with
    // what it wrote on its standard error, or after timeoutSeconds.
    void AwaitPath(int run, const std::string &path, int timeoutSeconds = 300);

private:
    std::string File(int run, const char *what) const;

    Sandbox &box_;
    int next_ = 0;
};

} // namespace testsupport
