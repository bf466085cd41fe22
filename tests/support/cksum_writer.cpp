/*
 * Builds checksum-list entries the way the system's writers do: the checksum tool runs in the
 * file's directory with its output on a pipe, and its last printed line is kept.
 * VEXOCksumSampleGet then samples the file, and the offset field (size plus sample offset) and the
 * sample value are appended. WriteCksumList joins the entries in name order, adds the summed
 * trailer when asked, and writes the list into dir.
 */
#include "cksum_writer.h"

#include "core/internal/raii.h"
#include "testsupport.h"
#include "vexo/cksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

std::string CksumToolLine(const std::string &dir, const std::string &name, const std::string &tool)
{
    int fds[2];
    // Both ends are close-on-exec, so only the dup2 copy on descriptor 1 reaches the tool.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    vx::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    int pid = SpawnChild([&] {
        // Returns 126 when the directory or the redirection cannot be set, and 127 when exec
        // fails; either gives a nonzero status below.
        if (chdir(dir.c_str()) != 0 || dup2(writeEnd.get(), 1) < 0)
            return 126;
        // A name is never read as an option, whatever it looks like.
        const char *argv[] = {tool.c_str(), "-o", "3", "--", name.c_str(), nullptr};
        execv(tool.c_str(), const_cast<char *const *>(argv));
        return 127;
    });
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // The parent's write end must close first, or ReadFd would never see end of file.
    writeEnd.reset();
    std::string out = ReadFd(readEnd.get());
    readEnd.reset();
    int status = WaitExitStatus(pid);
    if (status != 0)
        throw std::runtime_error(tool + " failed on " + name + ", status " +
                                 std::to_string(status));
    // Drops one trailing line end, then keeps what follows the last remaining one: "a\nb 3 x\n"
    // gives "b 3 x".
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    size_t last = out.rfind('\n');
    std::string line = last == std::string::npos ? out : out.substr(last + 1);
    if (line.empty())
        throw std::runtime_error(tool + " printed nothing for " + name);
    return line;
}

std::string CksumStandinPath()
{
    return std::string(TEST_HELPERS_DIR) + "/cksum_standin";
}

CksumEntry MakeCksumEntry(const std::string &dir, const std::string &name, long sampleOffset,
                          const std::string &tool)
{
    CksumEntry e;
    std::string toolLine = CksumToolLine(dir, name, tool);
    // Passed by address; its value after the call is the offset the entry records.
    long offset = sampleOffset;
    std::string path = dir + "/" + name;
    int rc = VEXOCksumSampleGet(path.c_str(), &offset, &e.sample, &e.size);
    if (rc != 0)
        throw std::runtime_error("no sample of " + path + ": " + std::to_string(rc));
    // For example, size 1000 and sample offset 24 give the offset field 1024.
    e.offset = e.size + offset;
    char buf[256];
    int n = snprintf(buf, sizeof buf, "%s %ld %ld\n", toolLine.c_str(), e.offset, e.sample);
    // A result at or above the buffer size means the line was cut short.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
        throw std::runtime_error("entry too long for " + name);
    e.line = buf;
    return e;
}

std::string CksumTrailer(const std::vector<CksumEntry> &entries)
{
    long size = 0, offset = 0, sample = 0;
    for (const auto &e : entries) {
        size += e.size;
        offset += e.offset;
        sample += e.sample;
    }
    return "# " CKSUM_TRAILER_KEYWORD " " + std::to_string(size) + " " + std::to_string(offset) +
           " " + std::to_string(sample) + "\n";
}

std::vector<CksumEntry> WriteCksumList(const std::string &dir,
                                       const std::vector<std::string> &names, bool trailer)
{
    std::vector<CksumEntry> entries;
    std::string text;
    for (const auto &name : names) {
        entries.push_back(MakeCksumEntry(dir, name));
        text += entries.back().line;
    }
    if (trailer)
        text += CksumTrailer(entries);
    WriteFile(dir + "/" CKSUM_LIST_NAME, text);
    return entries;
}

} // namespace testsupport
