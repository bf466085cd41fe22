// Single entries of a checksum list, for the engine: the line a list holds
// for one name, and whether a file holds the bytes that line records.
#pragma once

#include "vexo/cksum.h"

namespace vx {

// The first entry of the list at listPath whose name field is exactly
// name. The list is read only as a regular file, never through a link and
// never blocking on a FIFO, and only as far as the verifier reads it: it
// ends at the trailer, at an empty line or any other line that is not an
// entry, and at a read error. false when there is no such entry before
// that end or the list cannot be read.
[[nodiscard]] bool CksumListEntryOf(const char *listPath, const char *name, CKSUM_ENTRY *e);

// Whether the first two words of a line of the checksum tool's output are
// the entry's crc and size.
[[nodiscard]] bool CksumLineMatches(const char *line, const CKSUM_ENTRY &e);

// Whether the regular file at path holds what the entry records, as the
// verifier judges a listed file: the checksum tool's crc and size, and the
// sample. Anything but a regular file (a link is never followed) does not.
[[nodiscard]] bool CksumFileMatches(const char *path, const CKSUM_ENTRY &e);

} // namespace vx
