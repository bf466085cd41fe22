// Bounded formatting: whether a text made with snprintf fit its buffer.
#pragma once

#include <cstddef>

namespace vx {

// The result of snprintf into size bytes: true when the whole text fit (a
// cut path or command line must never be used).
inline bool Formatted(int n, size_t size)
{
    return n >= 0 && static_cast<size_t>(n) < size;
}

} // namespace vx
