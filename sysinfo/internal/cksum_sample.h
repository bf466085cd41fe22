// The sample of a checksum-list entry, shared by VEXOCksumSampleGet and the
// verifier, which has the file's lstat already.
#pragma once

#include <sys/stat.h>

namespace vx {

// VEXOCksumSampleGet for path, whose lstat is st: the same outputs and
// codes, without asking lstat again.
[[nodiscard]] int CksumSampleOf(const char *path, const struct stat &st, long *offset, long *value,
                                long *size);

} // namespace vx
