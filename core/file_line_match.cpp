// Does a line hold a pattern: anywhere, at its start or at its end, with or
// without regard to case.
#include "core/internal/raii.h"
#include "vlibc/error.h"
#include "vlibc/listing.h"
#include "vlibc/unicode.h"

#include <climits>
#include <cstring>

namespace {

// The full upper-case form of s in a buffer sized for it: the form may be
// longer than s itself (a character whose capital takes more UTF-8 bytes).
[[nodiscard]] bool UpperCopy(const char *s, vx::UniqueMalloc<char> *out)
{
    int n = VLIBCUnicodeUtf8strUpper(s, nullptr, 0);
    if (n < 0)
        return false;
    if (n == INT_MAX || !out->allocate(static_cast<size_t>(n) + 1)) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return false;
    }
    return VLIBCUnicodeUtf8strUpper(s, out->get(), n + 1) == n;
}

bool Matches(const char *line, const char *pattern, int flags)
{
    const size_t plen = strlen(pattern);
    if (flags & FILE_MATCH_PREFIX)
        return strncmp(line, pattern, plen) == 0;
    if (flags & FILE_MATCH_SUFFIX) {
        const char *end = strrchr(line, '\n');
        if (!end)
            end = line + strlen(line);
        return static_cast<size_t>(end - line) >= plen && memcmp(end - plen, pattern, plen) == 0;
    }
    return strstr(line, pattern) != nullptr;
}

} // namespace

extern "C" int VLIBCFileLineMatch(const char *line, const char *pattern, int flags)
{
    if (!pattern || flags < 0 || !line) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return 0;
    }
    if (line[0] == ';' || line[0] == '#')
        return 0;
    if (!(flags & FILE_MATCH_NOCASE))
        return Matches(line, pattern, flags) ? 1 : 0;

    vx::UniqueMalloc<char> upperLine;
    vx::UniqueMalloc<char> upperPattern;
    if (!UpperCopy(line, &upperLine) || !UpperCopy(pattern, &upperPattern))
        return 0;
    return Matches(upperLine.get(), upperPattern.get(), flags) ? 1 : 0;
}
