// Runs a program under ptrace and kills it with SIGKILL when the k-th child
// program starts anywhere below it (an exec in any descendant: shells,
// tools, the tools the shells start), as an out-of-memory kill or a kill -9
// would end it at that point.
//
//     kill_at_child <k> <finish|die> <program> [args...]
//
// k = 0 only counts: the program runs to its end undisturbed. Otherwise, at
// the k-th start the program is killed; with "finish" the child that just
// started runs on and does its work, with "die" it is killed too before it
// runs a single instruction of its own. Every other process left over runs
// on (without the program) until it ends; kill_at_child returns only then.
//
// Standard output: one line per child start, "<n> <argv joined by blanks>",
// and "killed <n>" when the kill was done. Exit status: 0 when the kill was
// done (or, with k = 0, when the program exited with 0), 3 when the program
// ended before the k-th start, 4 on a timeout (everything traced is then
// killed), 2 on a usage or tracing error. Traced sanitizer builds run
// without their leak check, which cannot run under a tracer.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

constexpr unsigned kTimeoutSeconds = 120;

std::string CommandLine(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    for (char &c : raw) {
        if (c == '\0' || c == '\n')
            c = ' ';
    }
    return raw;
}

void OnTimeout(int)
{
    // PTRACE_O_EXITKILL kills every tracee with us.
    _exit(4);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || (strcmp(argv[2], "finish") != 0 && strcmp(argv[2], "die") != 0)) {
        fprintf(stderr, "usage: %s <k> <finish|die> <program> [args...]\n", argv[0]);
        return 2;
    }
    const long k = strtol(argv[1], nullptr, 10);
    const bool die = strcmp(argv[2], "die") == 0;
    setvbuf(stdout, nullptr, _IOLBF, 0);

    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    asan += (asan.empty() ? "" : ":") + std::string("detect_leaks=0");

    pid_t root = fork();
    if (root < 0)
        return 2;
    if (root == 0) {
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(2);
        raise(SIGSTOP);
        execv(argv[3], argv + 3);
        _exit(127);
    }
    signal(SIGALRM, OnTimeout);
    alarm(kTimeoutSeconds);

    int status = 0;
    if (waitpid(root, &status, 0) != root || !WIFSTOPPED(status))
        return 2;
    const long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                         PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, root, nullptr, options) != 0)
        return 2;
    ptrace(PTRACE_CONT, root, nullptr, nullptr);

    std::set<pid_t> known = {root};
    bool rootExeced = false;
    bool killed = false;
    int rootStatus = -1;
    long started = 0;
    for (;;) {
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break; // ECHILD: nothing traced is left
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            known.erase(pid);
            if (pid == root)
                rootStatus = status;
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        const int sig = WSTOPSIG(status);
        const int event = status >> 16;
        int deliver = 0;
        if (event == PTRACE_EVENT_EXEC) {
            if (pid == root && !rootExeced) {
                rootExeced = true;
            } else {
                ++started;
                printf("%ld %s\n", started, CommandLine(pid).c_str());
                if (started == k && !killed) {
                    killed = true;
                    kill(root, SIGKILL);
                    if (die)
                        kill(pid, SIGKILL);
                    printf("killed %ld\n", started);
                }
            }
        } else if (event != 0) {
            // fork, vfork, clone, their ends: the new process is traced.
        } else if (sig == SIGSTOP && known.insert(pid).second) {
            // The first stop of a newly traced process.
        } else {
            deliver = sig;
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver)));
    }

    if (k == 0)
        return rootStatus != -1 && WIFEXITED(rootStatus) && WEXITSTATUS(rootStatus) == 0 ? 0 : 3;
    return killed ? 0 : 3;
}
