// Small owners for what the C interfaces hand out: descriptors, streams,
// directories, heap blocks, temporary files, and a scope guard. Shared by
// all three layers; none of them throws.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vx {

// Runs f when the scope ends, unless dismissed.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;
    ~ScopeExit()
    {
        if (active_)
            f_();
    }
    void dismiss() { active_ = false; }

private:
    F f_;
    bool active_ = true;
};

// Generic owner of a handle with an invalid value and a release function.
// The release keeps errno as it was, so a failure path can report the errno
// of the step that failed.
template <class T, T Invalid, class Closer>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(T h) : h_(h) {}
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;
    UniqueHandle(UniqueHandle &&o) noexcept : h_(o.release()) {}
    UniqueHandle &operator=(UniqueHandle &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~UniqueHandle() { reset(); }

    T get() const { return h_; }
    explicit operator bool() const { return h_ != Invalid; }
    T release() { return std::exchange(h_, Invalid); }
    void reset(T h = Invalid)
    {
        T old = std::exchange(h_, h);
        if (old != Invalid) {
            int saved = errno;
            Closer{}(old);
            errno = saved;
        }
    }

private:
    T h_ = Invalid;
};

struct FdCloser {
    void operator()(int fd) const { ::close(fd); }
};
struct FileCloser {
    void operator()(FILE *f) const { ::fclose(f); }
};
struct DirCloser {
    void operator()(DIR *d) const { ::closedir(d); }
};
struct FreeCloser {
    void operator()(void *p) const { ::free(p); }
};

using UniqueFd = UniqueHandle<int, -1, FdCloser>;
using UniqueFile = UniqueHandle<FILE *, nullptr, FileCloser>;
using UniqueDir = UniqueHandle<DIR *, nullptr, DirCloser>;

// A malloc'ed block of T (freed with free()).
template <class T>
class UniqueMalloc {
public:
    UniqueMalloc() = default;
    explicit UniqueMalloc(T *p) : p_(p) {}
    UniqueMalloc(const UniqueMalloc &) = delete;
    UniqueMalloc &operator=(const UniqueMalloc &) = delete;
    UniqueMalloc(UniqueMalloc &&o) noexcept : p_(o.release()) {}
    UniqueMalloc &operator=(UniqueMalloc &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~UniqueMalloc() { reset(); }

    // Allocates n elements (uninitialised); false when that fails.
    [[nodiscard]] bool allocate(size_t n)
    {
        size_t bytes = 0;
        if (__builtin_mul_overflow(n, sizeof(T), &bytes)) {
            reset();
            errno = ENOMEM;
            return false;
        }
        reset(static_cast<T *>(::malloc(bytes != 0 ? bytes : 1)));
        return p_ != nullptr;
    }
    [[nodiscard]] bool allocateZeroed(size_t n)
    {
        reset(static_cast<T *>(::calloc(n ? n : 1, sizeof(T))));
        return p_ != nullptr;
    }
    T *get() const { return p_; }
    T &operator[](size_t i) const { return p_[i]; }
    explicit operator bool() const { return p_ != nullptr; }
    T *release() { return std::exchange(p_, nullptr); }
    // For getline() and friends that take char** and size_t*.
    T **addr() { return &p_; }
    void reset(T *p = nullptr)
    {
        T *old = std::exchange(p_, p);
        if (old) {
            int saved = errno;
            ::free(old);
            errno = saved;
        }
    }

private:
    T *p_ = nullptr;
};

// A file created under a temporary name that is removed unless the owner
// commits it (usually after renaming it into place).
class TempPath {
public:
    TempPath() = default;
    TempPath(const TempPath &) = delete;
    TempPath &operator=(const TempPath &) = delete;
    ~TempPath() { remove(); }

    // Takes a path that now exists and must be removed on failure.
    void arm(const char *path)
    {
        remove();
        path_ = path;
    }
    void commit() { path_ = nullptr; }
    void remove()
    {
        if (path_) {
            int saved = errno;
            ::unlink(path_);
            errno = saved;
            path_ = nullptr;
        }
    }

private:
    const char *path_ = nullptr; // not owned: points to the caller's buffer
};

// Retries a system call interrupted by a signal.
template <class F>
auto RetryEintr(F f) -> decltype(f())
{
    decltype(f()) r;
    do {
        r = f();
    } while (r == -1 && errno == EINTR);
    return r;
}

} // namespace vx
