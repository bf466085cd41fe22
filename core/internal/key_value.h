// Line parsing shared by the key=value functions. Nothing here allocates or
// changes the line, so matching a line cannot fail.
#pragma once

#include <cstddef>

namespace vx {

// The four blanks that trimming removes.
inline bool IsTrimBlank(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// Narrows [*b, *e) to its trimmed text: blanks off both ends, then one pair
// of enclosing double quotes when at least two characters remain.
inline void TrimBounds(const char **b, const char **e)
{
    while (*b < *e && IsTrimBlank(**b))
        ++*b;
    while (*e > *b && IsTrimBlank((*e)[-1]))
        --*e;
    if (*e - *b >= 2 && **b == '"' && (*e)[-1] == '"') {
        ++*b;
        --*e;
    }
}

// The key piece of a line: the first non-empty run of bytes between '='
// signs (or the line's ends). end points at the '=' that ends it, or at the
// line's terminating NUL.
struct KeyPiece {
    const char *begin = nullptr;
    const char *end = nullptr;
};

// True when line is the key's line: not a comment, and its trimmed key
// piece equals key. piece (optional) receives the key piece.
bool LineMatchesKey(const char *line, const char *key, KeyPiece *piece = nullptr);

// True when line[0..len) is a section line.
bool LineIsSection(const char *line, size_t len);

// The engine's own key=value files live at fixed names in "/tmp", where
// every user can write. These forms read and rewrite them as
// VLIBCFileGetKeyValue and VLIBCFileSetKeyValue do (same results, same
// error record), but never open the file through a symbolic link, and
// never open or read anything but a regular file of one name there:
// - FileGetKeyValueNoFollow fails with ERR_OPEN_FAILED for anything else;
// - FileSetKeyValueNoFollow first clears the name of whatever another user
//   placed there (a directory is renamed aside whole, anything else
//   removed), treats anything else of its own (a link, a FIFO, a device) as
//   absent and replaces the entry itself with the new file (a directory of
//   its own is refused). Only a file of the process's own is read: the new
//   file is always written beside the old one and renamed over it; it
//   keeps the old file's owner, group and mode when the old file was read,
//   else it is the process's with mode 0644.
int FileGetKeyValueNoFollow(const char *path, const char *key, char *buf, int size, int flags);
int FileSetKeyValueNoFollow(const char *path, const char *key, const char *value,
                            const char *fmt);

} // namespace vx
