// Runs a program under ptrace and kills it with SIGKILL when the k-th child
// program starts anywhere below it (an exec in any descendant: shells,
// tools, the tools the shells start), as an out-of-memory kill or a kill -9
// would end it at that point.
//
//     kill_at_child <k> <finish|die|midwrite> <program> [args...]
//
// k = 0 only counts: the program runs to its end undisturbed. Otherwise, at
// the k-th start the program is killed; with "finish" the child that just
// started runs on and does its work, with "die" it is killed too before it
// runs a single instruction of its own.
//
// With "midwrite" the child that starts k-th is followed system call by
// system call (the process, also through the programs it goes on to run):
// at the return of its first call that wrote something (write, pwrite64,
// writev, pwritev, pwritev2, copy_file_range, sendfile, splice: a result
// above 0, to anything but /dev/null) the program and that child are
// killed, so that the child leaves
// part of its output; a child that ends without such a call is let end, and
// the program is killed just before that end can be seen. With k = 0,
// "midwrite" follows every child that way without killing anything and
// reports which of them wrote.
//
// Every other process left over runs on (without the program) until it
// ends; kill_at_child returns only then.
//
// Standard output: one line per child start, "<n> <argv joined by blanks>";
// "killed <n>" when the kill was done at a start, "killed <n> after <call>"
// or "killed <n> at exit" for "midwrite"; with k = 0 and "midwrite",
// "wrote <n>" once for each start whose process wrote something from that
// start on. Exit status: 0 when the kill was done (or, with k = 0, when the
// program exited with 0), 3 when the program ended before the kill, 4 on a
// timeout (everything traced is then killed), 2 on a usage or tracing
// error. Traced sanitizer builds run without their leak check, which cannot
// run under a tracer.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr unsigned kTimeoutSeconds = 120;

// Where a descriptor of a process leads ("/dev/null", a path, "pipe:[...]").
std::string FdTarget(pid_t pid, unsigned long long fd)
{
    char path[64], target[4096];
    snprintf(path, sizeof(path), "/proc/%d/fd/%llu", static_cast<int>(pid), fd);
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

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

// The calls that write data somewhere, by name, and the argument that holds
// the descriptor written to.
int WrittenFdArg(unsigned long long nr)
{
    switch (nr) {
    case SYS_copy_file_range:
    case SYS_splice:
        return 2;
    default:
        return 0;
    }
}

const char *WriteCall(unsigned long long nr)
{
    switch (nr) {
    case SYS_write:
        return "write";
    case SYS_pwrite64:
        return "pwrite64";
    case SYS_writev:
        return "writev";
    case SYS_pwritev:
        return "pwritev";
    case SYS_pwritev2:
        return "pwritev2";
    case SYS_copy_file_range:
        return "copy_file_range";
    case SYS_sendfile:
        return "sendfile";
    case SYS_splice:
        return "splice";
    default:
        return nullptr;
    }
}

void OnTimeout(int)
{
    // PTRACE_O_EXITKILL kills every tracee with us.
    _exit(4);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || (strcmp(argv[2], "finish") != 0 && strcmp(argv[2], "die") != 0 &&
                     strcmp(argv[2], "midwrite") != 0)) {
        fprintf(stderr, "usage: %s <k> <finish|die|midwrite> <program> [args...]\n", argv[0]);
        return 2;
    }
    const long k = strtol(argv[1], nullptr, 10);
    const bool die = strcmp(argv[2], "die") == 0;
    const bool midwrite = strcmp(argv[2], "midwrite") == 0;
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
    long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                   PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (midwrite)
        options |= PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT;
    if (ptrace(PTRACE_SETOPTIONS, root, nullptr, options) != 0)
        return 2;
    ptrace(PTRACE_CONT, root, nullptr, nullptr);

    std::set<pid_t> known = {root};
    bool rootExeced = false;
    bool killed = false;
    int rootStatus = -1;
    long started = 0;
    // "midwrite": the processes followed call by call, with the number of
    // the call each is in (entered, not yet returned), and for each the
    // starts that have not written yet.
    std::set<pid_t> followed;
    struct Call {
        unsigned long long nr, fd;
    };
    std::map<pid_t, Call> inCall;
    std::map<pid_t, std::vector<long>> silent;
    for (;;) {
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break; // ECHILD: nothing traced is left
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            known.erase(pid);
            followed.erase(pid);
            inCall.erase(pid);
            silent.erase(pid);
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
                if (midwrite && (k == 0 || started == k) && pid != root) {
                    followed.insert(pid);
                    silent[pid].push_back(started);
                }
                if (started == k && !killed && !midwrite) {
                    killed = true;
                    kill(root, SIGKILL);
                    if (die)
                        kill(pid, SIGKILL);
                    printf("killed %ld\n", started);
                }
            }
        } else if (event == PTRACE_EVENT_EXIT) {
            // About to end: its parent cannot have seen the end yet.
            if (k != 0 && followed.count(pid) && !killed) {
                killed = true;
                kill(root, SIGKILL);
                printf("killed %ld at exit\n", k);
            }
        } else if (event != 0) {
            // fork, vfork, clone, their ends: the new process is traced.
        } else if (sig == (SIGTRAP | 0x80)) {
            // A system call of a followed process, at its entry or return.
            struct __ptrace_syscall_info info;
            memset(&info, 0, sizeof(info));
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof(info)),
                       &info) > 0) {
                if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                    inCall[pid] = {info.entry.nr, info.entry.args[WrittenFdArg(info.entry.nr)]};
                } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && inCall.count(pid)) {
                    const Call c = inCall[pid];
                    const char *call = WriteCall(c.nr);
                    inCall.erase(pid);
                    // What goes to /dev/null is written nowhere.
                    if (call && !info.exit.is_error && info.exit.rval > 0 &&
                        FdTarget(pid, c.fd) != "/dev/null") {
                        for (long n : silent[pid]) {
                            if (k == 0)
                                printf("wrote %ld\n", n);
                        }
                        silent[pid].clear();
                        if (k != 0 && !killed) {
                            killed = true;
                            kill(root, SIGKILL);
                            kill(pid, SIGKILL);
                            printf("killed %ld after %s\n", k, call);
                        }
                    }
                }
            }
        } else if (sig == SIGSTOP && known.insert(pid).second) {
            // The first stop of a newly traced process.
        } else {
            deliver = sig;
        }
        const auto resume = followed.count(pid) ? PTRACE_SYSCALL : PTRACE_CONT;
        ptrace(resume, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver)));
    }

    if (k == 0)
        return rootStatus != -1 && WIFEXITED(rootStatus) && WEXITSTATUS(rootStatus) == 0 ? 0 : 3;
    return killed ? 0 : 3;
}
