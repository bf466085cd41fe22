// The volume table: its rows as a linked list, chosen by a filter.
#include "vexo/volume_info.h"

#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"
#include "vlibc/listing.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char kVolumeTable[] = "/run/vexostorage/volumetab";
constexpr const char kDelims[] = " \t\n";
constexpr int kColumns = 6;

struct Word {
    const char *text;
    int value;
};

constexpr Word kStatusWords[] = {{"crashed", VOL_STATUS_CRASHED}};
constexpr Word kTaskWords[] = {{"building", VOL_TASK_BUILDING}};
constexpr Word kLocationWords[] = {
    {"loc-internal", VOL_LOC_INTERNAL},
    {"loc-eunit", VOL_LOC_EUNIT},
    {"loc-usb", VOL_LOC_USB},
    {"loc-esata", VOL_LOC_ESATA},
};
constexpr Word kContainerWords[] = {
    {"cnr-cross", VOL_CNR_CROSS},
    {"cnr-internal", VOL_CNR_INTERNAL},
    {"cnr-eunit", VOL_CNR_EUNIT},
};

// The value of word in table, or otherwise when it is not there.
template <size_t N>
int ValueOf(const Word (&table)[N], const char *word, int otherwise)
{
    for (const Word &w : table) {
        if (strcmp(word, w.text) == 0)
            return w.value;
    }
    return otherwise;
}

// Copies a path column into its field; false when it does not fit.
template <size_t N>
[[nodiscard]] bool CopyField(char (&field)[N], const char *word)
{
    size_t len = strlen(word);
    if (len >= N)
        return false;
    memcpy(field, word, len + 1);
    return true;
}

// Fills row from the six words; false (logged) when a column is refused.
[[nodiscard]] bool FillRow(VOL_TAB *row, const STR_LIST *words)
{
    const char *dev = VLIBCListGet(words, 0);
    const char *mountPoint = VLIBCListGet(words, 1);
    const char *location = VLIBCListGet(words, 4);
    if (!dev || !mountPoint || !location)
        return false;
    if (!CopyField(row->dev_path, dev)) {
        VLOG(LOG_DEBUG, "Too long [%s] in volumetab column", dev);
        return false;
    }
    if (!CopyField(row->mount_point, mountPoint)) {
        VLOG(LOG_DEBUG, "Too long [%s] in volumetab column", mountPoint);
        return false;
    }
    row->status = ValueOf(kStatusWords, VLIBCListGet(words, 2), VOL_STATUS_NORMAL);
    row->task = ValueOf(kTaskWords, VLIBCListGet(words, 3), VOL_TASK_NONE);
    row->location = ValueOf(kLocationWords, location, 0);
    if (row->location == 0) {
        VLOG(LOG_DEBUG, "Invalid location [%s] in volumetab column", location);
        return false;
    }
    row->container = ValueOf(kContainerWords, VLIBCListGet(words, 5), VOL_CNR_OTHER);
    return true;
}

// The line reader hands a line longer than this over in pieces.
constexpr size_t kPieceMax = 1023;

// True when piece is the start or a middle part of a longer line: full
// size and without the line end.
bool IsCut(const char *piece)
{
    size_t len = strlen(piece);
    return len == kPieceMax && piece[len - 1] != '\n';
}

} // namespace

extern "C" void VEXOVolTabListFree(VOL_TAB *list)
{
    while (list) {
        VOL_TAB *next = list->next;
        free(list);
        list = next;
    }
}

extern "C" int VEXOVolTabLocationFilter(const VOL_TAB *row, void *user)
{
    if (!row)
        return VOL_TAB_FILTER_ABORT;
    int mask = user ? *static_cast<const int *>(user) : 0;
    return (row->location & mask) ? VOL_TAB_FILTER_KEEP : VOL_TAB_FILTER_SKIP;
}

extern "C" int VEXOVolumeTableEnum(VOL_TAB **out, const VOL_TAB_FILTER *filter)
{
    if (!out || !filter || !filter->fn) {
        VLOG(LOG_ERR, "Bad parameters");
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (!VLIBCFileIsRegular(kVolumeTable))
        return 0;

    STR_LIST *lines = VLIBCListAlloc(512);
    STR_LIST *words = VLIBCListAlloc(512);
    VOL_TAB *kept = nullptr;
    // Whatever the way out, the lists go, and so do the rows unless they
    // were handed over.
    vx::ScopeExit cleanup([&] {
        VLIBCListFree(lines);
        VLIBCListFree(words);
        VEXOVolTabListFree(kept);
    });
    if (!lines || !words)
        return -1;

    if (VLIBCFileReadLines(kVolumeTable, &lines) != 0) {
        VLOG(LOG_DEBUG, "Fail to open [%s]", kVolumeTable);
        return -1;
    }

    bool continued = false; // the previous piece was cut from a longer line
    for (int i = 0; i < lines->count; ++i) {
        const char *line = VLIBCListGet(lines, i);
        if (!line)
            continue;
        // A line longer than the reader's pieces is no row: neither its
        // start nor its tail, which could read like one, is taken.
        const bool wasContinued = continued;
        continued = IsCut(line);
        if (wasContinued || continued) {
            VLOG(LOG_DEBUG, "Wrong volume table row format [%s]", line);
            continue;
        }

        VLIBCListReset(words);
        int n = VLIBCStringTok(line, kDelims, &words);
        if (n < 0) {
            // Only memory fails here; a row lost that way must not look
            // like a complete table.
            VLOG(LOG_ERR, "Fail to split volume table row [%s]", line);
            return -1;
        }
        if (n != kColumns) {
            VLOG(LOG_DEBUG, "Wrong volume table row format [%s]", line);
            continue;
        }

        auto *row = static_cast<VOL_TAB *>(calloc(1, sizeof(VOL_TAB)));
        if (!row) {
            VLOG(LOG_DEBUG, "calloc failed. %m");
            VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (!FillRow(row, words)) {
            VLIBC_ERR_SET(ERR_VOLUME_TABLE);
            VLOG(LOG_DEBUG, "Fail to parse volume table column from [%s]", line);
            free(row);
            continue;
        }

        int verdict = filter->fn(row, filter->user);
        if (verdict == VOL_TAB_FILTER_SKIP) {
            free(row);
            continue;
        }
        if (verdict == VOL_TAB_FILTER_ABORT) {
            free(row);
            return -1;
        }
        row->next = kept;
        kept = row;
        if (verdict == VOL_TAB_FILTER_STOP)
            break;
    }

    *out = kept;
    kept = nullptr;
    return 0;
}
