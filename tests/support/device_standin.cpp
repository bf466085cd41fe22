/*
 * Connects tests to the driver library through two files inside the sandbox. The run options point
 * the library's variables at a log and an answers file, SetIoctlAnswers writes the answers, and
 * IoctlCalls parses the log into records. ClearIoctls removes both files.
 */
#include "device_standin.h"

#include "vxioctl.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

const char kLog[] = "/tmp/.vxioctl.log";
const char kAnswers[] = "/tmp/.vxioctl.answers";

// Two hex digits per byte: an odd last digit is dropped, and a non-hex pair makes std::stoul
// throw.
std::string FromHex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

RunOptions DeviceRunOptions(const std::vector<std::string> &extraEnv)
{
    RunOptions o;
    o.env = {std::string(vxioctl_log_env_name()) + "=" + kLog,
             std::string(VXIOCTL_ANSWERS_ENV) + "=" + kAnswers};
    o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
    return o;
}

void SetIoctlAnswers(Sandbox &box, const std::vector<std::string> &lines)
{
    std::string text;
    for (const auto &l : lines)
        text += l + "\n";
    box.WriteFile(kAnswers, text);
}

std::vector<IoctlCall> IoctlCalls(Sandbox &box)
{
    std::vector<IoctlCall> calls;
    auto text = box.TryReadFile(kLog);
    // No log file means nothing has been recorded yet, so the list is empty.
    if (!text)
        return calls;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // A record is "<path> <request hex> <argument>". Splitting at the last two blanks lets the
        // path hold blanks: "/dev/a b 1f =3" gives path "/dev/a b", request 0x1f and value 3.
        size_t last = line.rfind(' ');
        size_t mid = last == std::string::npos ? last : line.rfind(' ', last - 1);
        if (mid == std::string::npos)
            throw std::runtime_error("bad driver record: " + line);
        IoctlCall c;
        c.path = line.substr(0, mid);
        c.request = std::stoul(line.substr(mid + 1, last - mid - 1), nullptr, 16);
        std::string arg = line.substr(last + 1);
        // An argument starting with '=' is a decimal number; any other argument is hex bytes.
        if (!arg.empty() && arg[0] == '=')
            c.value = std::stoul(arg.substr(1));
        else
            c.bytes = FromHex(arg);
        calls.push_back(c);
    }
    return calls;
}

void ClearIoctls(Sandbox &box)
{
    box.Remove(kLog);
    box.Remove(kAnswers);
}

// The inverse of FromHex: two lowercase digits per byte, so bytes 0x0a 0xff give "0aff".
std::string Hex(const void *data, size_t len)
{
    std::string out;
    const auto *p = static_cast<const unsigned char *>(data);
    char two[3];
    for (size_t i = 0; i < len; ++i) {
        snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

} // namespace testsupport
