// The argument vector of a program started by its path from a list of
// arguments ending at its first NULL: {path, arg, ..., NULL}.
#pragma once

#include <cstdarg>
#include <cstdlib>

namespace vx {

// A calloc'ed vector (freed with free()), or NULL when it cannot be made.
// arg may itself be the list's end; ap holds the arguments after it.
[[nodiscard]] inline char **ArgVector(const char *path, const char *arg, va_list ap)
{
    size_t count = 0;
    if (arg) {
        count = 1;
        va_list counting;
        va_copy(counting, ap);
        while (va_arg(counting, const char *))
            ++count;
        va_end(counting);
    }
    auto **argv = static_cast<char **>(calloc(count + 2, sizeof(char *)));
    if (!argv)
        return nullptr;
    argv[0] = const_cast<char *>(path);
    if (arg) {
        argv[1] = const_cast<char *>(arg);
        for (size_t i = 2; i <= count; ++i)
            argv[i] = const_cast<char *>(va_arg(ap, const char *));
    }
    return argv;
}

} // namespace vx
