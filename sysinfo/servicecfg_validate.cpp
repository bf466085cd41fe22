// Validation of a service definition against the fixed rule table.
#include "core/internal/log.h"
#include "sysinfo/internal/servicecfg.h"
#include "vexo/servicecfg.h"
#include "vlibc/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

// Reads a regular file of at most kServicecfgFileMax bytes and parses it as one JSON value.
// Returns nullptr on any open, status, size, read, memory or parse failure.
json_object *vx::JsonFromFile(const char *path)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the status check then rejects as not
    // regular.
    UniqueFd fd(RetryEintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
    struct stat st;
    // A file already over the bound is refused before any allocation.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(kServicecfgFileMax))
        return nullptr;

    // The text and its terminator. Room for one byte more than the status
    // gave shows the end of the file; a file that grows while it is read
    // is read on up to the bound.
    std::vector<char> text;
    try {
        text.resize(static_cast<size_t>(st.st_size) + 1);
        size_t used = 0;
        for (;;) {
            // When the buffer is full it doubles, capped at one past the bound, so a further read
            // can show the file exceeds it. Example: a status size of 100 gives 101 bytes; if all
            // 101 fill, the buffer grows to 202, or to the bound plus one if that is smaller.
            if (used == text.size()) {
                // Reached only with bound plus one bytes read, so the file is over the bound.
                if (used > kServicecfgFileMax)
                    return nullptr;
                text.resize(std::min(used * 2, kServicecfgFileMax + 1));
            }
            ssize_t n = RetryEintr(
                [&] { return ::read(fd.get(), text.data() + used, text.size() - used); });
            if (n < 0)
                return nullptr;
            if (n == 0)
                break;
            used += static_cast<size_t>(n);
        }
        // Drops the unused room so the terminator directly follows the last byte read.
        text.resize(used);
        text.push_back('\0');
    } catch (const std::bad_alloc &) {
        return nullptr;
    }

    json_tokener *tok = json_tokener_new();
    if (!tok)
        return nullptr;
    // The terminator goes to the parser with the text: it ends a number or
    // a word that the file ends with, as a blank would.
    json_object *obj = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
    // Any tokener state but success is refused, including an unfinished value from truncated text;
    // the partial object is released.
    if (json_tokener_get_error(tok) != json_tokener_success) {
        json_object_put(obj);
        obj = nullptr;
    }
    json_tokener_free(tok);
    return obj;
}

// Each rule gives a key, the object holding it (nullptr for top level), its required JSON type,
// and a flag that lets it be absent. Rules are checked in order, and the null-key entry ends the
// table.
extern "C" const SERVICECFG_CHECK_ENTRY SERVICECFG_CHECK_TABLE[] = {
    {"service_name", nullptr, json_type_string, 1},
    {"user_controllable", nullptr, json_type_string, 1},
    {"support_one_click_enable", nullptr, json_type_string, 1},
    {"auto_start", nullptr, json_type_string, 0},
    {"volume", "required_resource", json_type_array, 1},
    {"share", "required_resource", json_type_array, 1},
    {"custom", "required_resource", json_type_array, 1},
    {"init_job_map", nullptr, json_type_object, 0},
    {"upstart", "init_job_map", json_type_array, 0},
    {"sysv", "init_job_map", json_type_array, 1},
    {"required_vexoservice", nullptr, json_type_array, 1},
    {"conflict_vexoservice", nullptr, json_type_array, 1},
    {"firewall_section_map", nullptr, json_type_array, 1},
    {"status_hook", nullptr, json_type_string, 1},
    {"start_hook", nullptr, json_type_string, 1},
    {"stop_hook", nullptr, json_type_string, 1},
    {"restart_hook", nullptr, json_type_string, 1},
    {"reload_hook", nullptr, json_type_string, 1},
    {"display_name", nullptr, json_type_string, 1},
    {"skip_bootup_check", nullptr, json_type_string, 1},
    {"request_service", nullptr, json_type_array, 1},
    {"set_start_on_bootup", nullptr, json_type_string, 1},
    {"set_stop_on_bootup", nullptr, json_type_string, 1},
    {nullptr, nullptr, 0, 0},
};

namespace {

// Walks the rules in order; false at the first one that fails (logged).
bool CheckFormat(json_object *root)
{
    for (const SERVICECFG_CHECK_ENTRY *rule = SERVICECFG_CHECK_TABLE; rule->key; ++rule) {
        const char *parentName = rule->parent ? rule->parent : "(null)";
        json_object *container = rule->parent ? vx::JsonMember(root, rule->parent) : root;
        // An absent parent skips only rules whose flag allows absence. For example, a file without
        // "required_resource" passes "volume", "share" and "custom", all three flagged.
        if (!container) {
            if (rule->optional)
                continue;
            VLOG(LOG_ERR, "required object [%s] is not exist", parentName);
            return false;
        }
        // A parent that is present but not an object fails even a flagged rule.
        if (!vx::JsonIsObject(container)) {
            VLOG(LOG_ERR, "[%s] is not a json type object", parentName);
            return false;
        }
        json_object *member = vx::JsonMember(container, rule->key);
        if (!member) {
            if (rule->optional)
                continue;
            VLOG(LOG_ERR, "required key [%s] not exist", rule->key);
            return false;
        }
        if (json_object_get_type(member) != rule->json_type) {
            VLOG(LOG_ERR, "[%s] json type is not correct", rule->key);
            return false;
        }
        // A present array must hold at least one element; where the rule allows, an empty list is
        // expressed by leaving the member out.
        if (rule->json_type == json_type_array && json_object_array_length(member) == 0) {
            VLOG(LOG_ERR, "[%s] json array is empty", rule->key);
            return false;
        }
    }
    return true;
}

} // namespace

// Checks an already parsed definition. Sets ERR_BAD_FORMAT and returns -1 at the first rule that
// does not hold, otherwise returns 0.
int vx::ServicecfgCheckParsed(const char *path, json_object *root)
{
    if (!CheckFormat(root)) {
        VLOG(LOG_ERR, "[%s] CheckFromat failed", path);
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    return 0;
}

extern "C" int VEXOServicecfgValidate(const char *szPath)
{
    if (!szPath) {
        VLOG(LOG_ERR, "Bad Parameters.");
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // errno tells a missing file from other access failures; nothing is logged on this path.
    if (access(szPath, R_OK) != 0) {
        VLIBC_ERR_SET(errno == ENOENT ? ERR_FILE_NOT_FOUND : ERR_SYSTEM);
        return -1;
    }
    // Open, size, read and parse failures are all reported as ERR_BAD_FORMAT.
    vx::UniqueJson root(vx::JsonFromFile(szPath));
    if (!root) {
        VLOG(LOG_ERR, "[%s] is not a json format file.", szPath);
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    return vx::ServicecfgCheckParsed(szPath, root.get());
}
