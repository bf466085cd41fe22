// The items a full update moves from the update directory onto the data
// volume, and the record of those moves that lets a later run, or the
// removal of a failed run's results, put back whole what was moved.
//
// Once, before the first move (or the decompression of the archive), the
// engine writes "<gVolume>/.VexoUpgrade.moved" whole (a temporary file
// beside it, synced, renamed into place, the directory synced; never
// written through a link):
//
//     dir=<the update directory>
//     format=2
//     patch=<build number> <digest of the patch's VERSION and checksum.vexo>
//     moved=<name in the update directory> <name on the volume> <files> <bytes> <mark>
//     found=<name in the update directory> <name on the volume>
//
// one "moved=" line per item the run will move, identified by its bytes as
// it is just before the moves (updater_identity.h): the archive that the
// patch's list records by that entry, any other file by its size and the
// digest of its bytes, the packages tree by its entries, their bytes and
// the digest of its names, types, sizes and contents. An entry is whole
// when it matches that, whatever its times (a patch copied again re-dates
// its files). One "found=" line per item the run takes as staged by an
// earlier run of its own patch (the update directory no longer holds it):
// the archive when it holds the bytes the patch's list records, and what
// stands under the other staged names that no other update's record
// names.
//
// Every patch brings its own engine, so a record is read by other builds
// of it. What names keeps its form in every format, and a later build
// must keep it readable: the "dir=" line first, one "patch=" line whose
// value opens with the patch's build number (a blank or the line's end
// after it), and the "moved=" and "found=" lines, whose values open with
// the item's name in the update directory and its name on the volume (a
// blank or the line's end after them). The "format=" line (absent in the
// records of the build before "format=2") tells whose the rest is: the
// marks, the digest after the build number and any other line are judged
// only in this build's format. A record of another format is read by its
// names alone: of another directory or another build number, it is
// another update's, superseded as one of this build is; of this directory
// and this build number, it may be this patch's or another's of that
// build, and it is settled at the start of a run without losing anything
// (what it moved goes back where the update directory holds nothing under
// its name, and is superseded where it holds something else), then
// removed. It never makes a run fail for good.
//
// A record is this run's only when both its directory and its patch are
// the current ones: "/volume1/upd@te" is every patch's default directory,
// and a new patch unpacked there is another update. Another update's
// record is left alone (a run that stages replaces it, removing what that
// update staged or found and it does not stage or find anew).
//
// What a "moved=" line says about its item: a whole origin means the move
// did not finish ("/bin/mv" removes its source last) or the patch was
// copied there again, so a staged entry is a part or a copy and goes; with
// the origin gone, a whole staged entry goes back. A file at the origin
// that is not whole is never removed: it is another patch's, or, when it
// holds the bytes that this patch's own list records for it, the patch's
// item (the staged entry goes, and the run goes on from that copy). A tree
// there that is not whole is removed only when it is a part of the whole
// staged tree, its files holding the staged files' bytes (what a move
// across file systems leaves while it removes its source). Anything else
// is left as it is. A move removes its source last: a line whose staged
// entry is absent is settled, its origin left as it is. A "found=" line
// is settled as it is. The record is never rewritten once moving has
// begun; it is removed when every line is settled, and at the end of a
// successful run.
#pragma once

#include "vexo/cksum.h"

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

// A set of items, as SettleMoveRecord gives them.
inline constexpr unsigned ItemBit(StagedItem item)
{
    return 1u << static_cast<unsigned>(item);
}
inline constexpr unsigned kAllStagedItems = (1u << kStagedItemCount) - 1;

// How the run stages the patch's system archive.
enum class ArchiveStaging {
    kNone,         // the patch has none
    kDecompressed, // decompressed onto the volume ("VexoUpgrade.tar")
    kMoved,        // moved onto the volume as it is (a recorded move)
    kStaged,       // found staged ("VexoUpgrade.tar.gz") by an earlier run,
                   // holding the bytes the patch's list records: not moved
};

// The check of a full update before its first change to the appliance:
// when the patch's list records its system archive, the update directory's
// "hda1.tgz" must hold those bytes (crc, size and sample, as the verifier
// checks), or, when an earlier run of the patch moved it away, the archive
// staged on the volume ("VexoUpgrade.tar.gz"). false (logged: the file,
// and that the patch must be unpacked again) when neither does. An entry
// at "hda1.tgz" that is not a regular file is left to the steps that use
// it. The bytes are read once: the record of moves identifies the archive
// by this check.
[[nodiscard]] bool CheckOwnArchive();

// Logs that the archive at path does not hold the bytes that the patch's
// own list records for its system archive.
void NotThePatchsArchive(const char *path);

// Before anything of a full update's staging changes the volume: takes the
// identity of every item the patch holds as a usable entry in gUpdaterDir
// (archive, packages, index database, hdpack image) for
// RecordStagingMoves. false (logged) when an item cannot be identified, or
// this update's own record still names moves that the start of the run
// could not settle (it is their only way back): nothing may be removed or
// moved then.
[[nodiscard]] bool PrepareStagingMoves();

// Before the first move or decompression of a full update (gUpdaterDir to
// gVolume), after PrepareStagingMoves: removes what an earlier run left
// staged under the names of the items the run will move (the archive when
// it is moved, and the others the patch holds), and writes the record
// once, replacing any other (a run that decompresses the archive writes it
// also when it moves nothing else, so that a run after it knows that the
// archive may be staged). What the run takes as staged by an earlier run
// of its patch is named too (kStaged for the archive; an item the update
// directory no longer holds, staged under its name and named by no other
// update's record). What another update's record names and this run does
// not stage or find anew is removed, and an archive decompressed onto the
// volume with it: that update did not end, and this one supersedes it (its
// record, the only way back for those items, is replaced; with nothing to
// name, it is removed). An entry at the record's name or its temporary
// name that is a link, a FIFO or an empty directory is removed first
// (never followed). false (logged) when the moves cannot be recorded, or
// what another update staged cannot be removed: nothing may be moved then.
[[nodiscard]] bool RecordStagingMoves(ArchiveStaging archive);

// The decompression of the patch's archive onto the volume has begun in
// this run: what it makes there ("VexoUpgrade.tar", its temporary name, its
// list) is this run's own, and a failed run removes it. Any other
// decompressed archive is another update's and stays.
void NoteDecompressionBegun();
bool DecompressionBegun();

// What the run staged on the volume (archive, list, moved items, record)
// reaches the disk. false (logged) when the volume cannot be synced.
[[nodiscard]] bool SyncStaged();

// A run that stages nothing (a small update) after its boot files are
// written: another update's record on the volume names items that update
// staged and that would be installed at the next start beside this run's
// boot files. They go, with an archive decompressed onto the volume and
// its list, and then the record (a run killed meanwhile finds the record
// again and goes on). false (logged) when something stays.
[[nodiscard]] bool SupersedeOtherUpdate();

// Whether the record written by RecordStagingMoves names the item: only a
// recorded item is moved.
bool MoveRecorded(StagedItem item);

// Judges every line of the record that this update (directory and patch)
// wrote: a staged entry whose move did not finish is removed, an item
// whose origin is no longer whole is put back from its whole staged entry,
// anything else is left as it is (logged). The record is removed when
// every line is settled, and never rewritten. Put-back copies that an
// interrupted run left under their temporary names, and an archive whose
// decompression was interrupted (under its temporary name), are removed
// first. A record that another build of the engine wrote for this update
// directory and this patch's build number is settled by its names (what
// it moved goes back where the origin is free, else is superseded) and
// removed. Another update's record, or one that cannot be read, is left
// as it is (logged). Returns the items that the record of this update, or
// of this build number by another build, names (moved or found).
unsigned SettleMoveRecord();

// The items that a record of another update (another directory or another
// patch) on the volume names: what stands under their staged names may be
// that update's only copy. 0 when the record is this update's, or there is
// none that can be read.
unsigned OtherUpdateRecordedItems();

// Whether what is staged under the item's name holds nothing but what the
// update directory's own item holds (the same bytes; for the packages, a
// part of the tree there): removing it loses nothing. false when either is
// absent or not of the item's kind.
bool StagedCopyOfOrigin(StagedItem item);

// After a move of `item` that failed: judges its line alone (the item ends
// whole at one place where it can), leaving the record as it is.
void SettleFailedMove(StagedItem item);

// The end of a successful run: removes the record when this update wrote
// it.
void RemoveMoveRecord();

} // namespace vx
