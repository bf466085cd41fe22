// Descriptor moves for a freshly forked child that is about to exec.
//
// The library opens every descriptor close-on-exec. A descriptor that must
// reach the program is moved onto its number with dup2, which gives the copy
// no close-on-exec flag; when it already has that number (the caller had
// closed its standard descriptors), dup2 would do nothing, so the flag is
// cleared instead.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace vx {

// Makes descriptor `to` the inheritable copy of `fd`. -1 on failure.
[[nodiscard]] inline int ChildPutFd(int fd, int to)
{
    if (fd == to)
        return ::fcntl(fd, F_SETFD, 0);
    return ::dup2(fd, to);
}

// Opens "/dev/null" read-write (close-on-exec); -1 when it cannot.
[[nodiscard]] inline int ChildOpenNull()
{
    return ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

// Puts "/dev/null" on descriptors 0, 1 and 2. When it cannot be opened the
// standard descriptors stay as inherited.
inline void ChildNullStdio()
{
    int fd = ChildOpenNull();
    if (fd == -1)
        return;
    (void)ChildPutFd(fd, 0);
    (void)ChildPutFd(fd, 1);
    (void)ChildPutFd(fd, 2);
    if (fd > 2)
        ::close(fd);
}

} // namespace vx
