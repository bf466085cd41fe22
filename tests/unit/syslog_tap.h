// The system log lines of a test child, caught whole: facility, priority and
// text, as the library sent them. The tap is a datagram socket at "/dev/log"
// on a tmpfs mounted over "/dev", so it works only inside a private mount
// namespace (InPrivateChild below) and needs root. Any user may log into it,
// so a child may drop its privileges after Start().
#pragma once

#include "testsupport.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

// Present in the sanitizer build only.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace syslogtap {

struct Line {
    int facility; // LOG_USER, LOG_AUTH, ...
    int priority; // LOG_ERR, LOG_DEBUG, ...
    std::string text; // the message after the program name
};

inline std::ostream &operator<<(std::ostream &os, const Line &l)
{
    return os << "<" << (l.facility >> 3) << "." << l.priority << "> " << l.text;
}

// True when the line has this facility and priority and its text matches
// the regular expression pattern whole.
inline bool Matches(const Line &l, int facility, int priority, const std::string &pattern)
{
    return l.facility == facility && l.priority == priority &&
           std::regex_match(l.text, std::regex(pattern));
}

class Tap {
public:
    Tap() = default;
    ~Tap()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Tap(const Tap &) = delete;
    Tap &operator=(const Tap &) = delete;

    [[nodiscard]] bool Start()
    {
        if (mount("none", "/dev", "tmpfs", 0, "size=64k,mode=0755") != 0)
            return false;
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            chmod("/dev/log", 0666) != 0)
            return false;
        closelog(); // the next message connects to the tap
        return true;
    }

    // The lines sent since the last call.
    std::vector<Line> Take()
    {
        std::vector<Line> out;
        char buf[8192];
        ssize_t n;
        while (fd_ >= 0 && (n = recv(fd_, buf, sizeof buf, 0)) > 0) {
            std::string m(buf, static_cast<size_t>(n));
            size_t close = m.find('>');
            size_t colon = m.find(": ", close);
            if (m.empty() || m[0] != '<' || close == std::string::npos ||
                colon == std::string::npos)
                continue;
            int pri = std::stoi(m.substr(1, close - 1));
            out.push_back({pri & LOG_FACMASK, pri & LOG_PRIMASK, m.substr(colon + 2)});
        }
        return out;
    }

private:
    int fd_ = -1;
};

// Runs body in a forked child with private mounts. A failed expectation or a
// leak there fails the test here.
inline void InPrivateChild(const std::function<void()> &body)
{
    int rc = testsupport::RunInPrivateMounts([&] {
        body();
        if (::testing::Test::HasFailure())
            return 1;
        if (__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0)
            return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0) << "child: 1 = failures printed above, 2 = leak, other = did not run";
}

} // namespace syslogtap
