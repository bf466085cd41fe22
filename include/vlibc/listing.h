/* Directory entries, file lines and string tokens as string list items,
 * and the line matcher that filters the entries. */
#ifndef VLIBC_LISTING_H
#define VLIBC_LISTING_H

#include "vlibc/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of VLIBCFileEnumDir and VLIBCFileLineMatch (one word: the listing
 * passes it on whole to the matcher; each ignores the other's bits). */
#define FILE_MATCH_PREFIX 0x2   /* the pattern starts the line */
#define FILE_MATCH_SUFFIX 0x4   /* the pattern ends the line, before its last
                                   newline; ignored with FILE_MATCH_PREFIX */
#define FILE_ENUM_DIRS    0x40  /* list directories */
#define FILE_ENUM_FILES   0x80  /* list regular files */
#define FILE_MATCH_NOCASE 0x400 /* compare the full Unicode upper-case forms */

/* Appends the names of the entries of dir to *plist (an allocated list), in
 * the directory's order, "." and ".." left out. Symbolic links are judged
 * by what they point to (a dangling one is never listed). Without
 * FILE_ENUM_DIRS and FILE_ENUM_FILES both kinds are listed; devices, pipes
 * and sockets never are. With a pattern, only names that
 * VLIBCFileLineMatch(name, pattern, flags) accepts. The list's item count
 * afterwards, or -1 (the items appended so far stay). */
int VLIBCFileEnumDir(const char *dir, const char *pattern, STR_LIST **plist, int flags);

/* 1 when line holds pattern (anywhere, at its start or at its end as the
 * flags say), else 0. A line starting with '#' or ';' never matches; the
 * empty pattern matches every other line. 0 also on failure (recorded). */
int VLIBCFileLineMatch(const char *line, const char *pattern, int flags);

/* Appends the lines of the file at path to *plist, each with its newline;
 * a line longer than 1023 bytes becomes several items of 1023 bytes and the
 * rest. 0 when the whole file was read, or -1 (the items appended so far
 * stay). */
int VLIBCFileReadLines(const char *path, STR_LIST **plist);

/* Appends the non-empty tokens of str between any of the bytes of delims
 * to *plist. The number of tokens appended, or -1 (the tokens appended so
 * far stay). */
int VLIBCStringTok(const char *str, const char *delims, STR_LIST **plist);

#ifdef __cplusplus
}
#endif

#endif
