/*
 * Compares system-log lines with ECMAScript patterns, one pattern per whole line and in order;
 * ExpectSyslog reads the sandbox's lines and clears them before comparing, so the next check sees
 * only lines logged after this one.
 */
#include "log_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace testsupport {

std::string EscapeRegex(const std::string &text)
{
    // The replacement puts a backslash before the matched character, so "a.b" becomes "a\.b".
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

std::string SourceLine(const std::string &file, const std::string &text)
{
    return EscapeRegex(file) + R"(:\d+ )" + EscapeRegex(text);
}

void ExpectLinesMatch(const std::vector<std::string> &lines,
                      const std::vector<std::string> &patterns)
{
    // Stops on a count mismatch before the loop indexes both vectors.
    ASSERT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
            << lines[i] << "\n  !~ " << patterns[i];
}

void ExpectSyslog(Sandbox &box, const std::vector<std::string> &patterns)
{
    std::vector<std::string> lines = box.SyslogLines();
    box.ClearSyslog();
    ExpectLinesMatch(lines, patterns);
}

void ExpectUpdaterSyslog(Sandbox &box, const std::vector<std::string> &patterns)
{
    std::vector<std::string> all = {kUpdaterStartLine};
    all.insert(all.end(), patterns.begin(), patterns.end());
    ExpectSyslog(box, all);
}

} // namespace testsupport
