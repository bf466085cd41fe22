#include "core/internal/key_value.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

#include <cctype>
#include <cstring>

namespace {

// Finds the key piece of a NUL-terminated line; false when it has none.
bool FindKeyPiece(const char *line, vx::KeyPiece *piece)
{
    const char *b = line;
    while (*b == '=')
        b++;
    if (*b == '\0')
        return false;
    const char *e = strchr(b, '=');
    piece->begin = b;
    piece->end = e ? e : b + strlen(b);
    return true;
}

// True when the trimmed text [b, e) equals key byte for byte.
bool TrimmedEquals(const char *b, const char *e, const char *key)
{
    vx::TrimBounds(&b, &e);
    size_t n = static_cast<size_t>(e - b);
    return strlen(key) == n && memcmp(b, key, n) == 0;
}

} // namespace

namespace vx {

bool LineMatchesKey(const char *line, const char *key, KeyPiece *piece)
{
    if (line[0] == '#' || line[0] == ';')
        return false;
    KeyPiece kp;
    if (!FindKeyPiece(line, &kp) || !TrimmedEquals(kp.begin, kp.end, key))
        return false;
    if (piece)
        *piece = kp;
    return true;
}

bool LineIsSection(const char *line, size_t len)
{
    if (len < 1 || line[0] != '[')
        return false;
    for (size_t i = len - 1; i >= 1; i--) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (!isspace(c))
            return c == ']';
    }
    return false;
}

} // namespace vx

extern "C" int VLIBCFileLineKeyMatch(char *line, const char *key)
{
    if (!line || !key) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return 0;
    }
    if (line[0] == '#' || line[0] == ';')
        return 0;
    // Cut the line at the '=' that ends its key piece, as callers expect.
    char *p = line;
    char *piece = VLIBCStringSep(&p, "=");
    if (!piece)
        return 0;
    return TrimmedEquals(piece, piece + strlen(piece), key) ? 1 : 0;
}

extern "C" int VLIBCFileLineIsSection(const char *line, int len)
{
    if (!line || len < 1)
        return 0;
    return vx::LineIsSection(line, static_cast<size_t>(len)) ? 1 : 0;
}
