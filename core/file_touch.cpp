// Makes sure a file exists, creating it empty when it is missing. Used for
// marker files in /tmp that root creates, so it never creates through a
// symbolic link, never waits for a FIFO's reader, and never changes what
// is already there.
#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "vlibc/conf.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

#include <fcntl.h>

extern "C" int VLIBCFileTouch(const char *path)
{
    if (!path) {
        VLOG(LOG_ERR, "Bad parameters");
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // A regular file (also behind a link) is left as it is: not even its
    // times change.
    if (VLIBCFileIsRegular(path))
        return 0;

    // No O_TRUNC: a new file is empty anyway, and a file that became
    // regular since the test above keeps its contents. O_NOFOLLOW refuses a
    // planted link (also a dangling one, which would otherwise create its
    // target); O_NONBLOCK turns a FIFO without reader into an error instead
    // of a wait. Nothing is written: a special file that opens is left
    // alone.
    vx::UniqueFd fd(vx::RetryEintr([&] {
        return open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    }));
    if (!fd) {
        VLOG(LOG_ERR, "file exist: %s, errno=%m", path);
        return -1;
    }
    return 0;
}
