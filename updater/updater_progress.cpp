#include "updater_progress.h"

#include "core/internal/raii.h"
#include "core/internal/shared_dir.h"
#include "updater/internal/engine_util.h"
#include "vlibc/error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;

// fopen "r+", else "w", without following a symbolic link: these files
// live in /tmp and are written as root. Never blocking, so that a FIFO
// placed there cannot hold the run up (its line is dropped instead). A
// regular file with more than one name is never written: it could be a
// second name of another file (the run lock's, whose record lock any open
// and close in this process would drop); the line is dropped instead.
// Nothing that another user placed at the path is ever written or looked
// into: its owner could rewrite the run's lines (a failure shown as
// success) or hold the file's lock, and a directory there (empty or not)
// would keep every line out. The name is cleared first (ClearOthersEntry: a
// directory is renamed aside whole, anything else removed, never
// followed) and the file made anew, the process's own; a line that still
// finds another user's entry there is dropped.
FILE *OpenForOverwrite(const char *path)
{
    if (!vx::ClearOthersEntry(path))
        return nullptr;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink != 1)
        return nullptr;
    const char *mode = "r+";
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        mode = "w";
        fd = open(path,
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0666);
    }
    if (fd < 0)
        return nullptr;
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_nlink != 1) ||
        st.st_uid != geteuid()) {
        close(fd);
        return nullptr;
    }
    FILE *fp = fdopen(fd, mode);
    if (!fp)
        close(fd);
    return fp;
}

// Appends a line (its end included) to the update log, flushed to the disk,
// as VLIBCErrorLogSet appends to a log, but never through a symbolic link
// that someone placed at its path, and never to anything but a regular file
// (a FIFO there could hold the run up): the line is dropped instead.
void AppendLogLine(const char *path, const char *line)
{
    vx::UniqueFd fd(vx::RetryEintr([&] {
        return open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0666);
    }));
    if (!fd)
        return;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // Written whole in one write as a rule, so that the line stays whole
    // beside other writers; the rest of a short write follows.
    if (vx::WriteAll(fd.get(), line, strlen(line)))
        (void)fsync(fd.get());
}

} // namespace

extern "C" int UPDTWriteLockedFile(const char *path, const char *text, int retry)
{
    if (!path || !text)
        return -1;

    vx::UniqueFile fp(OpenForOverwrite(path));
    if (!fp)
        return -1;
    int fd = fileno(fp.get());

    bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    for (int i = 0; !locked && retry && i < kLockRetries; ++i) {
        usleep(kLockPauseUs);
        locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    if (!locked)
        return -2;

    int result = fputs(text, fp.get()) == EOF ? -3 : 0;
    if (fflush(fp.get()) == EOF)
        result = -3;
    flock(fd, LOCK_UN);
    return result;
}

extern "C" int UPDTSetProgress(char stage, int value)
{
    if (value > 100)
        value = 100;
    char line[24];
    snprintf(line, sizeof(line), "%c:%d:      ", stage, value);
    return UPDTWriteLockedFile(UPDT_PROGRESS_FILE, line, 1);
}

extern "C" int UPDTSetMessage(const char *key, const char *value)
{
    if (!key || !value)
        return -1;
    char text[1024];
    snprintf(text, sizeof(text), "%s=\"%s\"", key, value);
    return UPDTWriteLockedFile(UPDT_MESSAGE_FILE, text, 1);
}

extern "C" void UPDTWriteLog(const char *msg)
{
    if (!msg)
        return;

    // The stamp, a tab, the message, the line end and the terminator.
    size_t size = strlen(msg) + 64 + 3;
    vx::UniqueMalloc<char> line;
    if (!line.allocate(size))
        return;

    char stamp[64];
    memset(stamp, 0, sizeof(stamp));
    time_t now = time(nullptr);
    struct tm tmNow;
    if (localtime_r(&now, &tmNow))
        strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tmNow);

    snprintf(line.get(), size, "%s\t%s\n", stamp, msg);
    AppendLogLine(UPDT_LOG_FILE, line.get());
}
