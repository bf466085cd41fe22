// Values filled into command lines that the system shell runs. Every value
// (volume, directory, device, file name) goes through ShellQuote, so none is
// ever read as shell syntax: it becomes one word, whatever it holds.
#pragma once

#include "core/internal/formatted.h"

#include <cstddef>
#include <cstdio>

namespace vx {

// Writes value into out (size bytes) as one single-quoted shell word: each
// embedded single quote becomes '\'' and the rest stays as it is. false
// (out holds "") when the quoted word and its terminator do not fit.
[[nodiscard]] inline bool ShellQuote(const char *value, char *out, size_t size)
{
    if (!out || size == 0)
        return false;
    out[0] = '\0';
    if (!value)
        return false;
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 >= size)
            return false;
        out[n++] = c;
        return true;
    };
    if (!put('\''))
        return false;
    for (const char *p = value; *p; ++p) {
        bool ok = *p == '\'' ? put('\'') && put('\\') && put('\'') && put('\'') : put(*p);
        if (!ok) {
            out[0] = '\0';
            return false;
        }
    }
    if (!put('\'')) {
        out[0] = '\0';
        return false;
    }
    out[n] = '\0';
    return true;
}

// A quoted word of at most N - 1 characters, for use as a "%s" argument of a
// command template: ShellWord<512> w(path); if (!w) ...; snprintf(..., w.c_str()).
template <size_t N>
class ShellWord {
public:
    explicit ShellWord(const char *value) { ok_ = ShellQuote(value, buf_, N); }
    explicit operator bool() const { return ok_; }
    const char *c_str() const { return buf_; }

private:
    char buf_[N];
    bool ok_ = false;
};

} // namespace vx
