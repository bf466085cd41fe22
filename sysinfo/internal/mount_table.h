// The kernel's mount table, read entry by entry.
#pragma once

#include "core/internal/raii.h"

#include <mntent.h>

#include <cstdio>
#include <cstring>

namespace vx {

// Reads "/proc/mounts" with the re-entrant reader into one line buffer of
// its own; entries of the union file system "aufs" are passed over. The
// rest of a line longer than the buffer is dropped by the reader, so the
// fields that lead the line (source, mount point, type) stay whole.
class MountTable {
public:
    static constexpr size_t kLineSize = 4096;

    // false (errno set) when the table cannot be opened.
    [[nodiscard]] bool open()
    {
        fp_.reset(setmntent("/proc/mounts", "re"));
        return static_cast<bool>(fp_);
    }

    // The next entry, or nullptr at the end of the table. A field missing
    // from its line reads as the empty string.
    const struct mntent *next()
    {
        while (getmntent_r(fp_.get(), &entry_, line_, sizeof(line_))) {
            for (char **field : {&entry_.mnt_fsname, &entry_.mnt_dir, &entry_.mnt_type,
                                 &entry_.mnt_opts}) {
                if (!*field)
                    *field = empty_;
            }
            if (strcmp(entry_.mnt_type, "aufs") == 0)
                continue;
            return &entry_;
        }
        return nullptr;
    }

private:
    struct Closer {
        void operator()(FILE *fp) const { endmntent(fp); }
    };
    UniqueHandle<FILE *, nullptr, Closer> fp_;
    struct mntent entry_ {};
    char line_[kLineSize];
    char empty_[1] = {'\0'};
};

} // namespace vx
