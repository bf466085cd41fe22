// What an item of a patch is, told by its bytes: the digest of a file or a
// tree, whether two entries hold the same bytes, whether a tree is a part
// of another, the patch itself (its "VERSION" and "checksum.vexo"), and
// whether a file holds what the patch's own list records for it.
//
// A copy of the patch made again re-dates its files, and a size does not
// tell a good copy from one whose data never reached the disk: only the
// bytes decide. Large files are read through fixed buffers and digested
// with XXH3; what the checksum tool has found a file to hold is kept for
// that file (its device, inode, size and change time, which nobody can
// set), so that one check serves every later question about the same bytes
// without reading them again.
#pragma once

#include "vexo/cksum.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace vx {

// What identifies an item: a file by 1, its size and the digest of its
// bytes (mark); a tree by the entries below it that are not directories,
// their sizes added up and the digest of its sorted relative names, types,
// sizes and contents (the bytes of a file, the target of a link). A file
// that the patch's list records may instead be identified by that entry
// (ListedIdentity).
struct Identity {
    long long files = 0;
    long long bytes = 0;
    unsigned long long mark = 0;
    bool operator==(const Identity &) const = default;
};

enum class Shape {
    kAbsent,     // no such entry
    kIdentified, // of the item's kind, identified
    kOther,      // another kind, or what cannot be read
};

struct Taken {
    Shape shape = Shape::kAbsent;
    Identity id;
};

// The identity of the entry at path as an item of the given kind (S_IFREG
// or S_IFDIR), judged by lstat (a link is never followed, a FIFO never
// opened). Logged when `log` is set.
Taken TakeIdentity(const char *path, mode_t type, bool log);

// Whether the entries a and b, as lstat saw them, hold the same content:
// the same bytes (regular files, compared through fixed buffers), the same
// target (links); FIFOs and device nodes have none to compare.
bool SameContent(const char *a, const struct stat &sa, const char *b, const struct stat &sb);

// Whether the tree at `part` is a part of the tree at `whole`: every entry
// below it is there too, of the same type and with the same content.
bool PartOfTree(const char *part, const char *whole);

// "<build> <16 hex digits>": the patch in gUpdaterDir as it is now, its
// build number and a digest of its "VERSION" and "checksum.vexo" (regular
// files of the patch only, never read through a link).
inline constexpr size_t kPatchIdSize = 64;
void PatchIdentity(char (&out)[kPatchIdSize]);

// The entry of the patch's own checksum list (in gUpdaterDir) for name.
// false when the list names nothing so, or cannot be read.
[[nodiscard]] bool PatchListEntry(const char *name, CKSUM_ENTRY &e);

// Whether the regular file at path holds what the entry records, as the
// verifier judges it (the checksum tool's crc and size, and the sample).
// The answer is kept for the file as it is: asked again about the same
// file, unchanged (its inode, size and change time), it is not read again.
[[nodiscard]] bool HoldsListedBytes(const char *path, const CKSUM_ENTRY &e);

// Whether the regular file open at fd, opened from path, holds what the
// entry records: the answer kept for it by HoldsListedBytes when it is
// that file unchanged (its inode, size and change time), without reading
// it again; else the file at path is checked, and the answer counts only
// when it is the open file, unchanged across the check (an inode held
// open cannot pass to another file).
[[nodiscard]] bool OpenFileHoldsListedBytes(int fd, const char *path, const CKSUM_ENTRY &e);

// The identity of a file whose bytes the entry records.
Identity ListedIdentity(const CKSUM_ENTRY &e);

} // namespace vx
