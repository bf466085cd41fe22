// A program the process tests start as a child. It writes what it was
// given to a report file (the first argument), as key=value lines:
//   pid, ppid, sid, uid/euid/suid, gid/egid, nice, cwd,
//   fd0, fd1, fd2 (what each points to, or "closed"), fds (open descriptors
//   at start), arg (one line per argument after the report path),
//   env (one line per variable), stdin (with --read-stdin).
// Options (also reported as arguments):
//   --stdout TEXT / --stderr TEXT   write TEXT to descriptor 1 / 2
//   --read-stdin                    read standard input to its end
//   --wait-for PATH                 wait (up to 20 s) until PATH exists
//   --exit N                        exit with N (default 0)
// The report is written under a temporary name and renamed into place.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

std::string Target(int fd)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n < 0)
        return "closed";
    return std::string(buf, static_cast<size_t>(n));
}

std::vector<int> OpenFds()
{
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    int self = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        if (fd != self)
            fds.push_back(fd);
    }
    closedir(d);
    return fds;
}

void WriteAll(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    // Taken first, before this program opens anything of its own.
    std::vector<int> fds = OpenFds();
    std::string fd0 = Target(0), fd1 = Target(1), fd2 = Target(2);

    std::string out, err, waitFor;
    bool readStdin = false;
    int exitCode = 0;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--stdout" && i + 1 < argc)
            out = argv[++i];
        else if (a == "--stderr" && i + 1 < argc)
            err = argv[++i];
        else if (a == "--wait-for" && i + 1 < argc)
            waitFor = argv[++i];
        else if (a == "--exit" && i + 1 < argc)
            exitCode = atoi(argv[++i]);
        else if (a == "--read-stdin")
            readStdin = true;
    }

    if (!waitFor.empty()) {
        struct stat st;
        for (int i = 0; i < 4000 && stat(waitFor.c_str(), &st) != 0; ++i)
            usleep(5000);
    }

    std::string input;
    if (readStdin) {
        char buf[4096];
        for (;;) {
            ssize_t n = read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            input.append(buf, static_cast<size_t>(n));
        }
    }
    if (!out.empty())
        WriteAll(1, out);
    if (!err.empty())
        WriteAll(2, err);

    std::string r;
    auto line = [&r](const std::string &k, const std::string &v) { r += k + "=" + v + "\n"; };
    line("pid", std::to_string(getpid()));
    line("ppid", std::to_string(getppid()));
    line("sid", std::to_string(getsid(0)));
    uid_t ru, eu, su;
    getresuid(&ru, &eu, &su);
    gid_t rg, eg, sg;
    getresgid(&rg, &eg, &sg);
    line("uid", std::to_string(ru));
    line("euid", std::to_string(eu));
    line("suid", std::to_string(su));
    line("gid", std::to_string(rg));
    line("egid", std::to_string(eg));
    errno = 0;
    line("nice", std::to_string(getpriority(PRIO_PROCESS, 0)));
    char cwd[4096];
    line("cwd", getcwd(cwd, sizeof cwd) ? cwd : "?");
    line("fd0", fd0);
    line("fd1", fd1);
    line("fd2", fd2);
    std::string list;
    for (int fd : fds)
        list += (list.empty() ? "" : ",") + std::to_string(fd);
    line("fds", list);
    for (int i = 2; i < argc; ++i)
        line("arg", argv[i]);
    for (char **e = environ; e && *e; ++e)
        line("env", *e);
    if (readStdin)
        line("stdin", input);

    std::string tmp = std::string(argv[1]) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f)
        return 3;
    fputs(r.c_str(), f);
    if (fclose(f) != 0 || rename(tmp.c_str(), argv[1]) != 0)
        return 3;
    return exitCode;
}
