// Shared by the service configuration modules: directories, buffer sizes,
// JSON file reading and small owners of json-c objects.
#pragma once

#include "core/internal/raii.h"
#include "vexo/servicecfg.h"

#include <json-c/json.h>

#include <cstddef>
#include <utility>

namespace vx {

inline constexpr const char kServicecfgMainDir[] = "/usr/vexo/etc/vexoservice.d";
inline constexpr const char kServicecfgOverrideDir[] = "/usr/vexo/etc/vexoservice.override";
inline constexpr const char kServicecfgRuntimeDir[] = "/run/vexoservice/service";

// Path buffers hold 4094 characters and the terminator.
inline constexpr int kServicecfgPathSize = 4095;

struct JsonPutter {
    void operator()(json_object *o) const { json_object_put(o); }
};
// Owns one reference of a json-c object.
using UniqueJson = UniqueHandle<json_object *, nullptr, JsonPutter>;

inline bool JsonIsObject(const json_object *o)
{
    return o && json_object_is_type(o, json_type_object);
}

// The member key of obj, or nullptr when obj is no object, has no such
// member or holds a JSON null there. The value stays obj's.
inline json_object *JsonMember(const json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v))
        return nullptr;
    return v;
}

// A configuration file is a few kilobytes; a larger one than this is not
// read at all.
inline constexpr size_t kServicecfgFileMax = 1024 * 1024;

// Reads the whole file and parses it in one go, so a value that runs to the
// very end of the file (a number or a word without a line end) is complete.
// nullptr when it cannot be opened or read, is not a regular file (a pipe
// or a device is never waited on or read without end), is larger than
// kServicecfgFileMax, or does not parse (a JSON null at the top level also
// gives nullptr).
[[nodiscard]] json_object *JsonFromFile(const char *path);

// The validator's rules applied to a definition already parsed from path:
// 0 when root passes them all; -1 (logged, ERR_BAD_FORMAT recorded) at the
// first that fails, as VEXOServicecfgValidate reports it.
int ServicecfgCheckParsed(const char *path, json_object *root);

// Copies the top-level string key of a merged view into buf (cut to size - 1
// bytes): 1 copied, 0 absent or null (buf untouched), -1 with ERR_BAD_FORMAT
// recorded for a value that is not a string.
int ServicecfgStringMemberGet(const json_object *view, const char *key, char *buf, int size);

// The key table's row of key, or nullptr (0, or a sum of several bits,
// matches no row).
const SERVICECFG_CONFIG_INFO_KEY *ServicecfgInfoRow(int key);

} // namespace vx
