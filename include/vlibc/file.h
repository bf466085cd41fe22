/* Key=value files and the line and string functions they share.
 *
 * Format: lines of key '=' value. Key and value are trimmed of tab,
 * newline, carriage return and space, then of one pair of enclosing double
 * quotes. A line whose first byte is '#' or ';' is a comment. The key is
 * the first non-empty piece between '=' signs; the value is the rest of the
 * line after the '=' that ends it (further '=' belong to the value). A line
 * whose first byte is '[' and whose last non-blank byte is ']' is a section
 * line; sections do not scope keys. */
#ifndef VLIBC_FILE_H
#define VLIBC_FILE_H

#include "vlibc/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Take the last line with the key instead of the first. */
#define FILE_GET_LAST_MATCH 0x1

/* Reads the value of key into buf (size bytes). The value's length + 1
 * when found (buf NULL with size 0 asks for the length only); 0 with
 * ERR_NOT_FOUND when the key is absent or the deciding line has no value;
 * -1 on failure (ERR_VALUE_TOO_LONG when it does not fit: buf untouched). */
int VLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags);

/* Sets key to value: the first line with the key is rewritten with fmt
 * (two %s: key, value; NULL means "%s=%s\n"), later lines with the key are
 * dropped, a missing key is appended. The file is replaced through a
 * temporary file and a rename, keeping owner, group and mode; a missing
 * file is created (never through a symbolic link). 1 on success, -1 on
 * failure (the file untouched). */
int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *fmt);

/* Replaces every occurrence of old_str by new_str, line by line. The number of
 * replacements; 0 with ERR_NOT_FOUND when there was none (file untouched);
 * -1 on failure (file untouched). */
int VLIBCFileReplaceSubStr(const char *path, const char *old_str, const char *new_str);

/* Appends the name of every section line to *plist (an allocated list).
 * The list's item count afterwards, or -1. */
int VLIBCFileEnumSection(const char *path, STR_LIST **plist);

/* 1 when the key's value equals expected ignoring ASCII case, else 0. The
 * last argument is ignored. */
int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int unused);

/* 1 when path (symbolic links followed) is a regular file, else 0. */
int VLIBCFileIsRegular(const char *path);

/* 1 when line is the key's line, else 0. Cuts line at the '=' that ends
 * its key: pass a copy. */
int VLIBCFileLineKeyMatch(char *line, const char *key);

/* 1 when the first len bytes of line form a section line, else 0. */
int VLIBCFileLineIsSection(const char *line, int len);

/* Trims src into dst (NULL or src: in place); dst must not lie inside src
 * after its first byte. The trimmed length, or -1. */
int VLIBCStringTrimSpace(char *src, char *dst);

/* Like strsep, skipping empty tokens: the next non-empty token, or NULL. */
char *VLIBCStringSep(char **pstr, const char *delims);

#ifdef __cplusplus
}
#endif

#endif
