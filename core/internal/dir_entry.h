// How the directory listing judges an entry.
#pragma once

#include <sys/types.h>

namespace vx {

// The file type (S_IFDIR, S_IFREG, S_IFIFO, ...) of the entry name of the
// open directory dirfd, symbolic links followed; 0 when it cannot be
// judged (a dangling link, an entry removed meanwhile). d_type is the
// entry's type as the directory reported it: a known type other than a
// link is taken as it is; DT_UNKNOWN is judged by lstat, and a link by
// stat of its target.
[[nodiscard]] mode_t DirEntryKind(int dirfd, const char *name, unsigned char d_type);

} // namespace vx
