// A private appliance for the service configuration tests: test
// directories bound over "/usr/vexo/etc", "/run/vexoservice" and
// "/etc.defaults" of a chrooted overlay, and a catcher of the system log
// at the child's /dev/log.
#pragma once

#include "testsupport.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace svctest {

using Lines = std::vector<std::string>;

// The system log of this process, caught on a fresh /dev (the caller is in
// a private mount namespace; testsupport::LogCatcher). A thread keeps the
// socket's short queue drained, so a burst of lines never blocks the code
// under test.
class LogCatcher {
public:
    LogCatcher() = default;
    LogCatcher(const LogCatcher &) = delete;
    LogCatcher &operator=(const LogCatcher &) = delete;
    ~LogCatcher()
    {
        if (reader_.joinable()) {
            uint64_t one = 1;
            (void)!write(stop_, &one, sizeof(one));
            reader_.join();
        }
        if (stop_ >= 0)
            close(stop_);
    }
    [[nodiscard]] bool Start()
    {
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (stop_ < 0 || !catcher_.StartOnFreshDev())
            return false;
        reader_ = std::thread([this] {
            pollfd fds[2] = {{catcher_.fd(), POLLIN, 0}, {stop_, POLLIN, 0}};
            while (poll(fds, 2, -1) >= 0 || errno == EINTR) {
                if (fds[1].revents)
                    return;
                std::lock_guard<std::mutex> lock(mutex_);
                Drain();
            }
        });
        return true;
    }
    // The messages since the last call as "<priority> <file> <text>": the
    // source line number, time stamp and program name left out.
    Lines Take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Drain();
        return std::exchange(lines_, {});
    }

private:
    // Moves the queued messages into lines_; mutex_ held.
    void Drain()
    {
        static const std::regex location("^([A-Za-z0-9_]+\\.cpp):[0-9]+ ");
        for (const auto &m : catcher_.TakeMessages()) {
            std::string text = std::regex_replace(m.text, location, "$1 ",
                                                  std::regex_constants::format_first_only);
            lines_.push_back(std::to_string(m.priority) + " " + text);
        }
    }

    testsupport::LogCatcher catcher_;
    int stop_ = -1;
    std::mutex mutex_;
    Lines lines_;
    std::thread reader_;
};

// Runs body with a started log catcher (in a test's forked child).
inline void WithCatcher(const std::function<void(LogCatcher &)> &body)
{
    LogCatcher log;
    ASSERT_TRUE(log.Start());
    body(log);
    closelog();
}

// An error-priority line as Take() gives it.
inline std::string Err(const std::string &file, const std::string &text)
{
    return std::to_string(LOG_ERR) + " " + file + " " + text;
}

using testsupport::DirNames;
using testsupport::DirNamesInOrder;

// The open descriptors, after closing the system log's connection (made
// by the first line logged).
inline int CountFds()
{
    closelog();
    return testsupport::CountOpenFds();
}

inline bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline unsigned ModeOf(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

// The object's text with its members in order and no blanks.
inline std::string Plain(json_object *o)
{
    return o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN) : "(none)";
}

// Parses text (a test's own JSON) and gives it back in the plain form.
inline std::string Plain(const std::string &text)
{
    json_object *o = json_tokener_parse(text.c_str());
    std::string s = Plain(o);
    json_object_put(o);
    return s;
}

// The file parsed and given back in the plain form; "(none)" when it does
// not parse, "(missing)" when it does not exist.
inline std::string PlainFile(const std::string &path)
{
    std::string text;
    if (!testsupport::ReadFile(path, &text))
        return "(missing)";
    json_object *o = json_tokener_parse(text.c_str());
    std::string s = Plain(o);
    json_object_put(o);
    return s;
}

// The appliance's service configuration directories as the test sees them.
class World {
public:
    World()
    {
        for (const char *d : {"etc", "etc/vexoservice.d", "etc/vexoservice.override", "run",
                              "run/service", "etc.defaults"})
            mkdir((dir_ / d).c_str(), 0755);
    }

    std::string MainDir() const { return dir_ / "etc/vexoservice.d"; }
    std::string OverrideDir() const { return dir_ / "etc/vexoservice.override"; }
    std::string RuntimeDir() const { return dir_ / "run/service"; }
    std::string Main(const std::string &s) const { return MainDir() + "/" + s + ".cfg"; }
    std::string Override(const std::string &s) const { return OverrideDir() + "/" + s + ".cfg"; }
    std::string Runtime(const std::string &s) const { return RuntimeDir() + "/" + s + ".cfg"; }
    std::string Version() const { return dir_ / "etc.defaults/VERSION"; }
    std::string Root() const { return dir_.path(); }

    // Runs body in a forked child chrooted into the appliance, with the
    // log catcher started. Failures inside are printed by the child; a
    // failure or a leak there fails the test here.
    void Run(const std::function<void(LogCatcher &)> &body)
    {
        int rc = testsupport::RunWithRootBinds(
            {{dir_ / "etc", "/usr/vexo/etc"},
             {dir_ / "run", "/run/vexoservice"},
             {dir_ / "etc.defaults", "/etc.defaults"}},
            [&] {
                WithCatcher(body);
                return testsupport::ChildVerdict();
            });
        EXPECT_EQ(rc, 0) << testsupport::kChildVerdictNote;
    }

private:
    testsupport::TempDir dir_;
};

// The paths as the code inside the appliance sees them.
inline std::string MainPath(const std::string &s)
{
    return "/usr/vexo/etc/vexoservice.d/" + s + ".cfg";
}
inline std::string OverridePath(const std::string &s)
{
    return "/usr/vexo/etc/vexoservice.override/" + s + ".cfg";
}
inline std::string RuntimePath(const std::string &s)
{
    return "/run/vexoservice/service/" + s + ".cfg";
}

// The smallest valid definition, with extra top-level members appended
// (a JSON fragment starting with a comma, or empty).
inline std::string Definition(const std::string &extra = "")
{
    return "{\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":[\"job\"]}" + extra + "}\n";
}

} // namespace svctest
