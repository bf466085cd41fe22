// Checks of system-log lines against regular expressions (ECMAScript
// syntax), each pattern matching one whole line:
//
//     testsupport::ExpectSyslog(box, {testsupport::SourceLine("ccc.cpp", "CCC done."),
//                                     R"(boot_lock\.cpp\(\d+\): boot lock not held)"});
#pragma once

#include "sandbox.h"

#include <string>
#include <vector>

namespace testsupport {

// text with every character that means something in a pattern escaped: the
// pattern then matches text exactly.
std::string EscapeRegex(const std::string &text);

// The pattern of the line "<file>:<line> <text>" that a source file logs
// with exactly this text, whatever its line number.
std::string SourceLine(const std::string &file, const std::string &text);

// There are as many lines as patterns, and each line matches its pattern.
void ExpectLinesMatch(const std::vector<std::string> &lines,
                      const std::vector<std::string> &patterns);

// The sandbox's system-log lines since the last call (cleared afterwards)
// match the patterns.
void ExpectSyslog(Sandbox &box, const std::vector<std::string> &patterns);

// The pattern of the line every run of the updater starts with.
inline const std::string kUpdaterStartLine = R"(updater\.cpp:\d+ Start of the updater\.\.\.)";

// ExpectSyslog for a run of the updater: its start line, then the patterns.
void ExpectUpdaterSyslog(Sandbox &box, const std::vector<std::string> &patterns);

} // namespace testsupport
