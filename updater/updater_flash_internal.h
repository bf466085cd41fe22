// Helpers shared by the variants of the flash update family.
#pragma once

#include "updater_flash.h"

#include <cstddef>
#include <cstring>

namespace vx {

// A record's name as a string (the field need not hold a NUL).
struct PartName {
    explicit PartName(const MTD_PARTITION &p)
    {
        memcpy(text, p.name, sizeof(p.name));
        text[sizeof(p.name)] = '\0';
    }
    char text[MTD_PARTITION_NAME_SIZE + 1];
};

// Command lines and paths of the family. A line that does not fit is never
// run.
constexpr size_t kFlashBufSize = 4096;

// The dump file of a partition: <gUpdaterDir>/b@ckup/mtd_<name>; false when
// it does not fit.
[[nodiscard]] bool FlashDumpPath(char (&buf)[kFlashBufSize], const char *name);

// "/bin/dd if=<from> of=<to> bs=16384" with both paths quoted for the
// shell; false when it does not fit.
[[nodiscard]] bool FlashDdCommand(char (&cmd)[kFlashBufSize], const char *from, const char *to);

} // namespace vx
