#include "strace_reads.h"

#include <cstdlib>
#include <regex>
#include <sstream>
#include <tuple>

namespace testsupport {

namespace {

// The calls that return or map bytes of a file, and which of their
// descriptor arguments (counting only descriptors) is the file read.
const std::map<std::string, int> kReadCalls = {
    {"read", 0},  {"pread64", 0}, {"readv", 0},           {"preadv", 0},
    {"preadv2", 0}, {"splice", 0}, {"copy_file_range", 0}, {"sendfile", 1},
    {"mmap", 0},
};

// The calls that start a process or a program, for naming the readers.
const char *const kProcessCalls[] = {"execve", "clone", "clone3", "fork", "vfork"};

struct Call {
    std::string name;
    std::string args;   // between the parentheses
    std::string result; // the first word after "= "
};

// One complete call "name(args) = result ...", or false for anything else
// (signals, exits, lines strace writes about itself).
bool ParseCall(const std::string &text, Call *call)
{
    size_t open = text.find('(');
    size_t eq = text.rfind(" = ");
    if (open == std::string::npos || open == 0 || eq == std::string::npos || eq < open)
        return false;
    size_t close = text.find_last_not_of(' ', eq);
    if (close == std::string::npos || text[close] != ')' || close < open)
        return false;
    call->name = text.substr(0, open);
    call->args = text.substr(open + 1, close - open - 1);
    size_t start = eq + 3;
    size_t end = text.find(' ', start);
    call->result = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return !call->result.empty();
}

// A successful call's result as a number (0 for an error or "?").
long long Returned(const std::string &result)
{
    if (result.empty() || result[0] == '-' || result[0] == '?')
        return 0;
    return std::strtoll(result.c_str(), nullptr, 0);
}

// The path of the which-th descriptor argument ("3</volume1/a.tgz>"), or "".
std::string DescriptorPath(const std::string &args, int which)
{
    static const std::regex fd(R"((?:^|, )-?\d+<([^<>]*)>)");
    int seen = 0;
    for (std::sregex_iterator it(args.begin(), args.end(), fd), end; it != end; ++it) {
        if (seen++ == which) {
            std::string path = (*it)[1].str();
            const std::string deleted = " (deleted)";
            if (path.size() > deleted.size() &&
                path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
                path.resize(path.size() - deleted.size());
            return path;
        }
    }
    return "";
}

// The bytes a successful call read from its file.
uint64_t BytesRead(const Call &call)
{
    if (call.name != "mmap")
        return static_cast<uint64_t>(Returned(call.result));
    if (call.result.rfind("0x", 0) != 0)
        return 0;
    // mmap(addr, length, ...)
    size_t comma = call.args.find(", ");
    if (comma == std::string::npos)
        return 0;
    return static_cast<uint64_t>(std::strtoull(call.args.c_str() + comma + 2, nullptr, 0));
}

} // namespace

std::vector<std::string> TracedReadsArgv(const std::string &traceFile,
                                         const std::vector<std::string> &argv)
{
    std::string calls;
    for (const auto &[name, which] : kReadCalls)
        calls += (calls.empty() ? "" : ",") + name;
    for (const char *name : kProcessCalls)
        calls += std::string(",") + name;
    // -qq: no lines about attaching and exits; no signals; -s: enough of a
    // program's arguments to tell the readers apart.
    std::vector<std::string> out = {"/usr/bin/strace", "-f",  "-qq",  "-y",           "-s",
                                    "160",             "-e",  "signal=none",          "-e",
                                    "trace=" + calls,  "-o",  traceFile, "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::map<std::string, TracedReads>
CountTracedReads(const std::string &trace,
                 const std::function<std::string(const std::string &path)> &classify)
{
    static const std::regex lineRe(R"(^(\d+) +(.*)$)");
    static const std::regex resumedRe(R"(^<\.\.\. [a-z0-9_]+ resumed>(.*)$)");
    const std::string unfinished = " <unfinished ...>";

    std::map<long, std::string> pending;  // pid -> the first part of a split call
    std::map<long, long> parent;          // pid -> the pid that made it
    std::map<long, std::string> program;  // pid -> argv of its program so far
    // (key, pid, its program at the read or "") -> bytes
    std::map<std::tuple<std::string, long, std::string>, uint64_t> reads;

    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, lineRe))
            continue;
        long pid = std::stol(m[1].str());
        std::string text = m[2].str();
        std::smatch r;
        if (std::regex_match(text, r, resumedRe)) {
            auto it = pending.find(pid);
            if (it == pending.end())
                continue;
            text = it->second + r[1].str();
            pending.erase(it);
        } else if (text.size() > unfinished.size() &&
                   text.compare(text.size() - unfinished.size(), unfinished.size(),
                                unfinished) == 0) {
            pending[pid] = text.substr(0, text.size() - unfinished.size());
            continue;
        }
        Call call;
        if (!ParseCall(text, &call))
            continue;
        if (call.name == "execve") {
            if (call.result == "0") {
                size_t a = call.args.find('[');
                size_t b = call.args.rfind(']');
                program[pid] = a != std::string::npos && b != std::string::npos && b > a
                                   ? call.args.substr(a, b - a + 1)
                                   : call.args;
            }
            continue;
        }
        auto rc = kReadCalls.find(call.name);
        if (rc == kReadCalls.end()) {
            // clone, clone3, fork, vfork: the result is the child.
            long child = static_cast<long>(Returned(call.result));
            if (child > 0)
                parent[child] = pid;
            continue;
        }
        uint64_t bytes = BytesRead(call);
        if (bytes == 0)
            continue;
        std::string key = classify(DescriptorPath(call.args, rc->second));
        if (key.empty())
            continue;
        auto prog = program.find(pid);
        reads[{key, pid, prog == program.end() ? "" : prog->second}] += bytes;
    }

    std::map<std::string, TracedReads> out;
    for (const auto &[who, bytes] : reads) {
        const auto &[key, pid, prog] = who;
        std::string reader = "pid " + std::to_string(pid) + " ";
        if (!prog.empty()) {
            reader += prog;
        } else {
            auto p = parent.find(pid);
            reader += "(fork of pid " +
                      (p == parent.end() ? std::string("?") : std::to_string(p->second)) + ")";
        }
        out[key].bytes += bytes;
        out[key].byReader[reader] += bytes;
    }
    return out;
}

} // namespace testsupport
