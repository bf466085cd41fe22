#include "core/internal/log.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

#include <cstring>

extern "C" int VLIBCListDump2Str(const STR_LIST *list, const char *sep, char *buf, int size)
{
    if (!list || !sep || !buf || size <= 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        VLOG(LOG_ERR, "Parameter error");
        return -1;
    }
    memset(buf, 0, static_cast<size_t>(size));

    // The total is kept in size_t so that long separators over many items
    // cannot wrap; it never exceeds size once it is checked.
    size_t seplen = strlen(sep);
    size_t total = 0;
    for (int i = 0; i < list->count; i++) {
        const char *item = list->items[i];
        size_t len = strlen(item);
        size_t add = len + (i > 0 ? seplen : 0);
        if (add >= static_cast<size_t>(size) - total) {
            VLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
            return -1;
        }
        if (i > 0) {
            memcpy(buf + total, sep, seplen);
            total += seplen;
        }
        memcpy(buf + total, item, len);
        total += len;
    }
    return static_cast<int>(total);
}
