// How many bytes of chosen files a program and all its children read, from a
// trace that strace writes while it runs them:
//
//     auto r = box.Run(TracedReadsArgv("/tmp/trace", {program, "-s"}), options);
//     auto reads = CountTracedReads(box.ReadFile("/tmp/trace"),
//                                   [](const std::string &path) {
//                                       return path == "/volume1/a.tgz" ? "a.tgz" : "";
//                                   });
//     reads["a.tgz"].bytes;     // every byte read from it, by any process
//     reads["a.tgz"].byReader;  // {"pid 12 [\"/usr/bin/xz\", \"-cd\", ...]": 40960, ...}
//
// strace names the file behind every descriptor argument as the kernel
// knows it at the call (-y), so a read is counted whichever way its
// descriptor came about: opened by the reader, inherited across fork and
// exec, moved to standard input by a shell's redirection or dup2, or
// renamed while open. Bytes are counted from what the calls returned:
// read, pread64, readv, preadv, preadv2 and splice on the descriptor,
// copy_file_range and sendfile from it, and a mapping of it (mmap) by the
// length mapped. Buffers are not looked at.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The command line that runs argv under "/usr/bin/strace", following every
// child, writing the trace to traceFile (a path where argv runs). The
// environment passes through to argv.
std::vector<std::string> TracedReadsArgv(const std::string &traceFile,
                                         const std::vector<std::string> &argv);

struct TracedReads {
    uint64_t bytes = 0;
    // Who read the bytes: "pid <n> <argv of its program>", or "pid <n>
    // (fork of pid <m>)" before the process ran a program of its own.
    std::map<std::string, uint64_t> byReader;
};

// The bytes read in a trace of TracedReadsArgv, for each key that `classify`
// gives a file's path (as strace shows it, without a " (deleted)" mark);
// a path it gives "" for is not counted. Files that nothing read have no
// entry.
std::map<std::string, TracedReads>
CountTracedReads(const std::string &trace,
                 const std::function<std::string(const std::string &path)> &classify);

} // namespace testsupport
