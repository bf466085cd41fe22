// Holds the updater's run lock for the tests: an exclusive classic record
// lock (fcntl F_SETLK) over the whole of "/run/vexoupdate.lock", which
// conflicts with the open-file-description lock an update takes, and which
// the kernel names by this program's pid.
//
//     run_lock_holder <marker>
//
// Takes the lock without waiting (exit 1 when it cannot), creates the file
// marker once it holds it, and then holds it until it is killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: run_lock_holder <marker>\n");
        return 2;
    }
    int fd = open("/run/vexoupdate.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror("run_lock_holder: open");
        return 1;
    }
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        perror("run_lock_holder: lock");
        return 1;
    }
    int marker = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (marker < 0) {
        perror("run_lock_holder: marker");
        return 1;
    }
    close(marker);
    for (;;)
        pause();
}
