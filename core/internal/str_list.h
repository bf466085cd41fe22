// Layout arithmetic of STR_LIST shared by the list modules.
#pragma once

#include "vlibc/list.h"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace vx {

inline constexpr int kListHeaderSize = static_cast<int>(offsetof(STR_LIST, items));
inline constexpr int kListMinSize = 512;

// Lays out an empty list in a block of size bytes: the last byte is the
// shared empty string and is kept out of the string area, so every
// inserted string (also "") has bytes of its own.
inline void ListInitEmpty(STR_LIST *list, int size)
{
    char *base = reinterpret_cast<char *>(list);
    list->size = size;
    list->count = 0;
    list->empty = base + size - 1;
    *list->empty = '\0';
    list->low = list->empty;
    list->free = size - kListHeaderSize - 1;
}

// True when p points into the list's block.
inline bool ListOwns(const STR_LIST *list, const void *p)
{
    auto base = reinterpret_cast<uintptr_t>(list);
    auto q = reinterpret_cast<uintptr_t>(p);
    return q >= base && q - base < static_cast<uintptr_t>(list->size);
}

} // namespace vx
