// The items a full update moves from the update directory onto the data
// volume, and the record of those moves that lets a later run, or the
// removal of a failed run's results, put back whole what was moved.
//
// Before each move the engine writes "<gVolume>/.VexoUpgrade.moved" whole
// (a temporary file beside it, synced, renamed into place, the directory
// synced; never written through a link):
//
//     dir=<the update directory>
//     moved=<name in the update directory> <name on the volume> <files> <bytes>
//
// one "moved=" line per item whose move was started, with the regular files
// and bytes the item held just before its move (1 and the size for a file).
// An entry is whole when it holds exactly that. A move that did not finish
// leaves its origin whole ("/bin/mv" removes its source last), so the
// staged entry is a part and goes; an item whose origin is no longer whole
// but whose staged entry is goes back to the update directory. The record
// is removed at the end of a successful run.
#pragma once

#include <sys/types.h>

namespace vx {

// The record's name on the volume (hidden: the start scripts of the system
// look only for the staged names).
inline constexpr char kMoveRecord[] = ".VexoUpgrade.moved";

// The moved items, in the order they are staged (and removed).
enum class StagedItem { kArchive, kPackages, kIndexdb, kHdpackImg };
inline constexpr int kStagedItemCount = 4;

struct StagedItemNames {
    const char *origin; // in the update directory
    const char *staged; // on the volume
    mode_t type;        // S_IFREG, or S_IFDIR for the packages
};

const StagedItemNames &NamesOf(StagedItem item);

// A set of items, as SettleMoveRecord takes and gives them.
inline constexpr unsigned ItemBit(StagedItem item)
{
    return 1u << static_cast<unsigned>(item);
}
inline constexpr unsigned kAllStagedItems = (1u << kStagedItemCount) - 1;

// Before item is moved from the update directory (gUpdaterDir) to the
// volume (gVolume): takes the origin's manifest (a directory must hold only
// regular files and directories), removes an entry left at the target by
// an earlier run, and writes the item's line into the record (a record of
// another update directory, or one that cannot be read, is replaced). false
// (logged) when the item must not be moved.
[[nodiscard]] bool PrepareStagingMove(StagedItem item);

// Judges the lines of the record that this update directory wrote, for the
// items in `items`: a staged entry whose move did not finish is removed, an
// item whose origin is no longer whole is put back from its whole staged
// entry, and an item of which neither is whole is left as it is (its line
// kept). Each line handled is dropped from the record (removed when
// empty). Put-back copies that an interrupted run left under their
// temporary names are removed first. A record of another update directory,
// or one that cannot be read, is left as it is (logged). Returns the items
// that the record of this update directory names (handled or kept).
unsigned SettleMoveRecord(unsigned items = kAllStagedItems);

// The end of a successful run: removes the record when this update
// directory wrote it.
void RemoveMoveRecord();

} // namespace vx
