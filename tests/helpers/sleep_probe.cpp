// Pauses with sleep() and usleep() as the arguments say, then reports how
// long it really took: "slept <milliseconds>".
//   sleep_probe <seconds> [<microseconds>]
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    sleep(static_cast<unsigned>(atoi(argv[1])));
    if (argc > 2)
        usleep(static_cast<useconds_t>(atoi(argv[2])));
    clock_gettime(CLOCK_MONOTONIC, &b);
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    printf("slept %ld\n", ms);
    return 0;
}
