// Starts with every thread key of the process taken, so that the lock-file
// table cannot create its key before main; then frees them and checks that
// the table reports the failure instead of using a key it never got.
// Exit 0 when every check holds; the first failed check is printed.
#include "vlibc/error.h"
#include "vlibc/lock_table.h"

#include <limits.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

pthread_key_t gTaken[PTHREAD_KEYS_MAX];
int gTakenCount = 0;

void TakeEveryKey(int, char **, char **)
{
    while (gTakenCount < PTHREAD_KEYS_MAX &&
           pthread_key_create(&gTaken[gTakenCount], nullptr) == 0)
        ++gTakenCount;
}

int Fail(const char *what)
{
    fprintf(stderr, "lock_key_exhaust: %s\n", what);
    return 1;
}

} // namespace

// Runs before every constructor of the program, the library's included.
[[gnu::section(".preinit_array"), gnu::used]] void (*const kTakeEveryKey)(int, char **,
                                                                            char **) = TakeEveryKey;

int main()
{
    for (int i = 0; i < gTakenCount; ++i)
        pthread_key_delete(gTaken[i]);

    // Keys are free again; one of them now belongs to somebody else.
    pthread_key_t other;
    int marker = 0;
    if (pthread_key_create(&other, nullptr) != 0 || pthread_setspecific(other, &marker) != 0)
        return Fail("cannot create a key after freeing them");

    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    if (VLIBCFileLockTableGet() != nullptr)
        return Fail("a table was handed out without a key");
    if (VLIBCErrorCodeGet() != ERR_EXEC_FAILED)
        return Fail("the failure was not recorded");
    if (VLIBCFileLockTableCloseAll() != -1)
        return Fail("close-all succeeded without a table");
    if (pthread_getspecific(other) != &marker)
        return Fail("another key's value was touched");

    // The fork handler has nothing to work on and must leave the child be.
    pid_t pid = fork();
    if (pid < 0)
        return Fail("fork");
    if (pid == 0)
        _exit(pthread_getspecific(other) == &marker ? 0 : 1);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail("the forked child");

    pthread_key_delete(other);
    return 0;
}
