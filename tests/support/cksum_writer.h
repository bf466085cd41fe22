// Checksum lists for tests, written as the system's own writers write
// them: the line that the checksum tool prints for the file (run in the
// list's directory with "-o 3" and the file's name), a blank, the file's
// size plus the sample offset, a blank, the sample value, a line end.
//
// The tool is the stand-in built with the tests unless another is named.
// Entries for regular files only: the verifier expects fixed texts for
// devices, FIFOs and links ("0 0", "0 <length>"), which tests write by
// hand.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Path of the checksum tool stand-in built with the tests.
std::string CksumStandinPath();

// The line that tool prints for "-o 3 -- <name>" run in dir (its last line,
// without the line end): "<crc> <size> <name>". Throws when the tool fails
// or prints nothing.
std::string CksumToolLine(const std::string &dir, const std::string &name,
                          const std::string &tool = CksumStandinPath());

struct CksumEntry {
    std::string line; // the whole entry line, line end included
    long size = 0;    // as the sample function reported it
    long offset = 0;  // the offset field: size + sample offset
    long sample = 0;  // the sample value
};

// The entry for dir/name. sampleOffset < 0 draws a random offset, as the
// system's writers do. Throws std::runtime_error when the tool fails or
// prints nothing, or the sample cannot be taken.
CksumEntry MakeCksumEntry(const std::string &dir, const std::string &name,
                          long sampleOffset = -1, const std::string &tool = CksumStandinPath());

// The trailer line ("# Vexocksum <sizes> <offsets> <samples>\n") for the
// given entries.
std::string CksumTrailer(const std::vector<CksumEntry> &entries);

// Writes dir/checksum.vexo with one entry per name, in order, and the
// trailer when asked for (the system's writers write none). Returns the
// entries.
std::vector<CksumEntry> WriteCksumList(const std::string &dir,
                                       const std::vector<std::string> &names,
                                       bool trailer = false);

} // namespace testsupport
