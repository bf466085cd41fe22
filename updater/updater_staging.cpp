// The record of the items a full update moves onto the data volume, and how
// a later run, or the removal of a failed run's results, puts them back.
#include "updater_staging.h"

#include "core/internal/key_value.h"
#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "updater.h"
#include "updater/internal/engine_util.h"
#include "updater_identity.h"
#include "updater_post_action.h"
#include "vexo/cksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vx {

namespace {

constexpr size_t kPathSize = 4096;
using Path = char[kPathSize];

constexpr StagedItemNames kItems[kStagedItemCount] = {
    {"hda1.tgz", UPDT_ARCHIVE_TAR_GZ, S_IFREG},
    {"packages", "VexoUpgradePackages", S_IFDIR},
    {"indexdb.txz", "VexoUpgradeIndexdb.txz", S_IFREG},
    {"vexohdpack_img.txz", "VexoUpgradeVexohdpackImg.txz", S_IFREG},
};

constexpr int kArchive = static_cast<int>(StagedItem::kArchive);

// The record is written under this name beside it, then renamed.
constexpr char kRecordTemp[] = ".VexoUpgrade.moved.new";
// The second line of a record of this build: its marks are judged as
// updater_identity.h takes them.
constexpr char kRecordFormat[] = "format=2";
// Seven lines of names and numbers and the update directory, as this build
// writes them.
constexpr size_t kRecordMax = 2048;
// What is read of a record: one of another build may be longer. A longer
// file is not a record of moves.
constexpr size_t kRecordReadMax = 16384;
constexpr int kRecordLinesMax = 256;

// The items recorded by this run's RecordStagingMoves.
unsigned gRecordedMoves = 0;
// Why the last judgement of this update's record left a line unsettled.
enum class Unsettled {
    kNo,
    kOriginInTheWay, // the staged entry is whole; another stands at its origin
    kNeitherWhole,   // what was moved is whole at neither place
    kFailed,         // a step of its settling failed (logged)
};
Unsettled gUnsettled[kStagedItemCount] = {};
// This run began to decompress its archive onto the volume.
bool gDecompressionBegun = false;

// ---- the record -----------------------------------------------------------

struct Record {
    enum class State {
        kNone,       // no record on the volume
        kOurs,       // written by this update: its directory and its patch
        kOthers,     // written by the update in another directory
        kOtherPatch, // written by another patch in this directory
        kOtherBuild, // written by another build of the engine for this
                     // directory and this patch's build number
        kGarbled,    // not a record of moves, or unreadable
    } state = State::kNone;
    char dir[sizeof(gUpdaterDir)] = "";
    // The patch's build number and digest, in a record of this build's
    // format only (its marks are judged); empty in another build's.
    char patch[kPatchIdSize] = "";
    char build[32] = "";           // the patch's build number
    char why[128] = ""; // why it is garbled
    bool moved[kStagedItemCount] = {};
    bool found[kStagedItemCount] = {}; // staged by an earlier run, not moved
    Identity id[kStagedItemCount];

    bool Names(int i) const { return moved[i] || found[i]; }
    unsigned Named() const
    {
        unsigned named = 0;
        for (int i = 0; i < kStagedItemCount; ++i) {
            if (Names(i))
                named |= 1u << i;
        }
        return named;
    }
    bool Empty() const { return Named() == 0; }
};

bool RecordPath(Path &path)
{
    if (JoinPath(path, gVolume, kMoveRecord))
        return true;
    VLOG(LOG_ERR, "path too long: %s/%s", gVolume, kMoveRecord);
    return false;
}

// A non-negative decimal number that is the whole word.
bool ParseCount(const char *word, long long &value)
{
    if (*word < '0' || *word > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    value = strtoll(word, &end, 10);
    return errno == 0 && *end == '\0';
}

// Sixteen hex digits.
bool ParseMark(const char *word, unsigned long long &value)
{
    if (strlen(word) != 16 || strspn(word, "0123456789abcdef") != 16)
        return false;
    value = strtoull(word, nullptr, 16);
    return true;
}

// The item whose origin and staged names these are, or -1.
int ItemNamed(const char *origin, const char *staged)
{
    for (int i = 0; i < kStagedItemCount; ++i) {
        if (strcmp(origin, kItems[i].origin) == 0 && strcmp(staged, kItems[i].staged) == 0)
            return i;
    }
    return -1;
}

// One "moved=" line (without its key: the item's two names and its
// identity) or "found=" line (the two names) of this build's format. false
// when it names no item of ours, names one twice or is malformed.
bool ParseItemLine(char *text, bool moved, Record &r)
{
    char *save = nullptr;
    char *words[5];
    const int want = moved ? 5 : 2;
    int n = 0;
    for (char *w = strtok_r(text, " ", &save); w; w = strtok_r(nullptr, " ", &save)) {
        if (n == want)
            return false;
        words[n++] = w;
    }
    if (n != want)
        return false;
    const int i = ItemNamed(words[0], words[1]);
    if (i < 0 || r.Names(i))
        return false;
    if (!moved) {
        r.found[i] = true;
        return true;
    }
    Identity id;
    if (!ParseCount(words[2], id.files) || !ParseCount(words[3], id.bytes) ||
        !ParseMark(words[4], id.mark) || (kItems[i].type == S_IFREG && id.files != 1))
        return false;
    r.moved[i] = true;
    r.id[i] = id;
    return true;
}

// The build number at the start of a "patch=" line's value: digits, ended
// by a blank or the end.
bool ParseBuild(const char *text, Record &r)
{
    const size_t len = strcspn(text, " ");
    if (len == 0 || len >= sizeof(r.build) || strspn(text, "0123456789") != len)
        return false;
    memcpy(r.build, text, len);
    r.build[len] = '\0';
    return true;
}

// The patch's identity as this build writes it: a build number and sixteen
// hex digits.
bool ParsePatch(const char *text, Record &r)
{
    const char *blank = strchr(text, ' ');
    unsigned long long digest;
    if (!blank || strlen(text) >= sizeof(r.patch) || !ParseMark(blank + 1, digest) ||
        !ParseBuild(text, r))
        return false;
    CopyCut(r.patch, text);
    return true;
}

// The lines of this build's format after "dir=" and "format=2": "patch=",
// then "moved=" and "found=" lines.
bool ParseThisBuild(char **lines, int n, Record &r)
{
    if (n < 3 || strncmp(lines[2], "patch=", 6) != 0 || !ParsePatch(lines[2] + 6, r))
        return false;
    for (int k = 3; k < n; ++k) {
        const bool moved = strncmp(lines[k], "moved=", 6) == 0;
        if (!moved && strncmp(lines[k], "found=", 6) != 0)
            return false;
        if (!ParseItemLine(lines[k] + 6, moved, r))
            return false;
    }
    return true;
}

// A record of another build of the engine (an earlier one wrote no
// "format=" line): only the lines that name are read, as every format
// keeps them. One "patch=" line opens with the build number; a "moved="
// or "found=" line opens with the two names of one of the items (the
// first line for an item counts). Any other line, and whatever follows
// the names, is that build's own and is not read.
bool ParseOtherBuild(char **lines, int n, Record &r)
{
    bool patch = false;
    for (int k = 1; k < n; ++k) {
        char *line = lines[k];
        if (strncmp(line, "patch=", 6) == 0) {
            if (patch || !ParseBuild(line + 6, r))
                return false;
            patch = true;
            continue;
        }
        const bool moved = strncmp(line, "moved=", 6) == 0;
        if (!moved && strncmp(line, "found=", 6) != 0)
            continue;
        char *save = nullptr;
        const char *origin = strtok_r(line + 6, " ", &save);
        const char *staged = origin ? strtok_r(nullptr, " ", &save) : nullptr;
        const int i = staged ? ItemNamed(origin, staged) : -1;
        if (i < 0 || r.Names(i))
            continue;
        (moved ? r.moved : r.found)[i] = true;
    }
    return patch;
}

// The record's text, every line ended: "dir=" first; in this build's
// format "format=2" second (see updater_staging.h).
bool ParseRecord(char *text, Record &r)
{
    size_t len = strlen(text);
    if (len == 0 || text[len - 1] != '\n')
        return false;
    char *lines[kRecordLinesMax];
    int n = 0;
    char *save = nullptr;
    for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
        if (n == kRecordLinesMax)
            return false;
        lines[n++] = line;
    }
    if (n == 0 || strncmp(lines[0], "dir=", 4) != 0 || lines[0][4] != '/' ||
        strlen(lines[0] + 4) >= sizeof(r.dir))
        return false;
    CopyCut(r.dir, lines[0] + 4);
    if (n >= 2 && strcmp(lines[1], kRecordFormat) == 0)
        return ParseThisBuild(lines, n, r);
    return ParseOtherBuild(lines, n, r);
}

Record Garbled(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

Record Garbled(const char *fmt, ...)
{
    Record r;
    r.state = Record::State::kGarbled;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r.why, sizeof(r.why), fmt, ap);
    va_end(ap);
    return r;
}

// Reads the record on the volume, and judges whose it is; never through a
// link, never blocking on a FIFO.
Record LoadRecord(const char *path)
{
    UniqueFd fd(RetryEintr([&] {
        return open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (!fd) {
        if (errno == ENOENT)
            return Record{};
        return Garbled("cannot be read [%s]", strerror(errno));
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return Garbled("cannot be read [%s]", strerror(errno));
    if (!S_ISREG(st.st_mode))
        return Garbled("is %s", EntryKind(st.st_mode));
    // Only a record the engine wrote itself is acted on (a volume may be
    // a directory others can write, such as "/tmp" for a group update).
    if (st.st_uid != geteuid())
        return Garbled("is not the engine's own (owner %u)", static_cast<unsigned>(st.st_uid));
    char text[kRecordReadMax + 1];
    size_t used = 0;
    for (;;) {
        ssize_t n = RetryEintr([&] { return read(fd.get(), text + used, sizeof(text) - used); });
        if (n < 0)
            return Garbled("cannot be read [%s]", strerror(errno));
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
        if (used == sizeof(text))
            return Garbled("is not a record of moves");
    }
    text[used] = '\0';
    Record r;
    if (memchr(text, '\0', used) || !ParseRecord(text, r))
        return Garbled("is not a record of moves");
    if (strcmp(r.dir, gUpdaterDir) != 0) {
        r.state = Record::State::kOthers;
        return r;
    }
    char current[kPatchIdSize];
    PatchIdentity(current);
    if (r.patch[0]) {
        r.state = strcmp(r.patch, current) == 0 ? Record::State::kOurs : Record::State::kOtherPatch;
        return r;
    }
    // Another build's marks cannot be judged: its patch is told by its
    // build number alone.
    const size_t len = strlen(r.build);
    r.state = strncmp(current, r.build, len) == 0 && current[len] == ' '
                  ? Record::State::kOtherBuild
                  : Record::State::kOtherPatch;
    return r;
}

// Makes the volume's directory entries durable.
void SyncVolume()
{
    UniqueFd dir(RetryEintr([] { return open(gVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dir || fsync(dir.get()) != 0)
        VLOG(LOG_ERR, "Failed to sync %s [%m]", gVolume);
}

// Removes the record; false (logged) when it stays.
bool DropRecord(const char *path)
{
    if (unlink(path) != 0 && errno != ENOENT) {
        VLOG(LOG_ERR, "Failed to remove %s [%m]", path);
        return false;
    }
    SyncVolume();
    return true;
}

// Clears the way for the record at path: a regular file is ours to
// replace; a link, a FIFO or an empty directory is removed (never
// followed); anything else stays and the record cannot be written (false,
// logged).
bool ClearRecordName(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT)
            return true;
        VLOG(LOG_ERR, "cannot examine %s [%m]", path);
        return false;
    }
    if (S_ISREG(st.st_mode))
        return true;
    if (S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISDIR(st.st_mode)) {
        int rc = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
        if (rc == 0 || errno == ENOENT) {
            VLOG(LOG_ERR, "remove %s: it is %s, not a record of moves", path,
                 EntryKind(st.st_mode));
            return true;
        }
        if (S_ISDIR(st.st_mode) && (errno == ENOTEMPTY || errno == EEXIST)) {
            VLOG(LOG_ERR, "leave %s: it is a directory that is not empty", path);
            return false;
        }
        VLOG(LOG_ERR, "Failed to remove %s [%m]", path);
        return false;
    }
    VLOG(LOG_ERR, "leave %s: it is %s", path, EntryKind(st.st_mode));
    errno = EEXIST;
    return false;
}

// Writes the record whole: a temporary file beside it, synced, renamed
// over it. false (errno tells why, logged where it is not enough) when the
// record on the volume is unchanged.
bool WriteRecord(const char *path, const Record &r)
{
    // A line end in the directory's name would make another record.
    if (strchr(gUpdaterDir, '\n')) {
        errno = EINVAL;
        return false;
    }
    char text[kRecordMax];
    size_t used = 0;
    auto add = [&](int n) {
        if (!Formatted(n, sizeof(text) - used))
            return false;
        used += static_cast<size_t>(n);
        return true;
    };
    bool fits = add(snprintf(text, sizeof(text), "dir=%s\n%s\npatch=%s\n", gUpdaterDir,
                             kRecordFormat, r.patch));
    for (int i = 0; fits && i < kStagedItemCount; ++i) {
        if (r.moved[i])
            fits = add(snprintf(text + used, sizeof(text) - used, "moved=%s %s %lld %lld %016llx\n",
                                kItems[i].origin, kItems[i].staged, r.id[i].files,
                                r.id[i].bytes, r.id[i].mark));
        else if (r.found[i])
            fits = add(snprintf(text + used, sizeof(text) - used, "found=%s %s\n",
                                kItems[i].origin, kItems[i].staged));
    }
    Path temp;
    if (!fits || !JoinPath(temp, gVolume, kRecordTemp)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (!ClearRecordName(path) || !ClearRecordName(temp))
        return false;
    const char *step = "";
    UniqueFd fd = CreateFresh(temp, 0, &step);
    if (!fd)
        return false;
    TempPath guard;
    guard.arm(temp);
    if (!WriteAll(fd.get(), text, used) || fsync(fd.get()) != 0 || close(fd.release()) != 0 ||
        rename(temp, path) != 0)
        return false;
    guard.commit();
    SyncVolume();
    return true;
}

// ---- judging one item -------------------------------------------------------

// Removes the archive's list beside a staged archive that went.
void RemoveArchiveList()
{
    Path list;
    if (JoinPath(list, gVolume, UPDT_ARCHIVE_LIST) && unlink(list) != 0 && errno != ENOENT)
        VLOG(LOG_ERR, "Failed to remove %s [%m]", list);
}

// Removes the staged entry of an item that is whole elsewhere (logged by
// the caller), and the archive's list with the archive. false (logged)
// when it stays.
bool RemoveStagedEntry(StagedItem which, const char *staged)
{
    if (!RemoveEntry(staged)) {
        VLOG(LOG_ERR, "Failed to remove %s [%m]", staged);
        return false;
    }
    if (which == StagedItem::kArchive)
        RemoveArchiveList();
    return true;
}

// Whether the file at path holds the item of the patch named origin as the
// patch's own list records it.
bool ListedBytes(const char *origin, const char *path)
{
    CKSUM_ENTRY e;
    return PatchListEntry(origin, e) && HoldsListedBytes(path, e);
}

// Whether the entry at path is the item whole: of the item's kind, as it
// was when the record was written. The archive that the patch's list
// records was identified by that entry.
bool Whole(const char *path, StagedItem which, const Identity &recorded)
{
    const StagedItemNames &item = NamesOf(which);
    CKSUM_ENTRY listed;
    if (which == StagedItem::kArchive && PatchListEntry(item.origin, listed) &&
        ListedIdentity(listed) == recorded)
        return HoldsListedBytes(path, listed);
    Taken t = TakeIdentity(path, item.type, false);
    return t.shape == Shape::kIdentified && t.id == recorded;
}

// Puts the whole staged entry back at its origin, after the part of it
// left there (partAtOrigin: a removal of the source that did not finish),
// and the archive's list goes with the archive. false (logged) when it
// stays staged.
bool PutBack(StagedItem which, const char *staged, const char *origin, bool partAtOrigin)
{
    if (partAtOrigin) {
        VLOG(LOG_ERR, "remove %s: a part of what was moved to %s", origin, staged);
        if (!RemoveEntry(origin)) {
            VLOG(LOG_ERR, "Failed to remove %s [%m]", origin);
            return false;
        }
    }
    if (!MoveWhole(staged, origin)) {
        VLOG(LOG_ERR, "Failed to put %s back as %s [%m]", staged, origin);
        return false;
    }
    VLOG(LOG_ERR, "put %s back as %s", staged, origin);
    if (which == StagedItem::kArchive)
        RemoveArchiveList();
    return true;
}

// Judges one recorded move and acts on it. true when the line is settled:
// the item is whole at its origin and nothing of it is staged. Judging a
// settled line again does nothing. Else `why` tells what keeps it, when
// that is not a step that failed.
bool SettleLine(StagedItem which, const Identity &recorded, Unsettled &why)
{
    const StagedItemNames &item = NamesOf(which);
    Path origin, staged;
    if (!JoinPath(origin, gUpdaterDir, item.origin) || !JoinPath(staged, gVolume, item.staged)) {
        VLOG(LOG_ERR, "path too long: %s", item.origin);
        return false;
    }
    if (Whole(origin, which, recorded)) {
        // The move did not happen or did not finish, or the patch was
        // copied there again (the same bytes): the staged entry, if any,
        // is a part or a copy of it (an entry of an earlier run was
        // removed before the record was written).
        if (!EntryExists(staged))
            return true;
        VLOG(LOG_ERR, "remove %s: its move from %s did not finish", staged, origin);
        return RemoveStagedEntry(which, staged);
    }
    // A move removes its source last, and a put-back its staged entry:
    // with nothing staged, nothing of the item was moved and nothing is
    // there to put back. The origin stays as it is (the patch unpacked
    // again may hold the item otherwise than it was recorded).
    if (!EntryExists(staged) && errno == ENOENT) {
        VLOG(LOG_ERR, "settle the move of %s: nothing of it is staged as %s", origin, staged);
        return true;
    }
    const bool originThere = EntryExists(origin);
    if (originThere && item.type != S_IFDIR) {
        // A moved file leaves its origin whole or absent: a file there that
        // is not the one moved came with another patch, unless it holds
        // the bytes this patch's own list records for it (the moved one
        // did not: the run goes on from the copy in the update directory).
        if (ListedBytes(item.origin, origin)) {
            if (!EntryExists(staged))
                return true;
            VLOG(LOG_ERR, "remove %s: %s holds the file as the patch lists it", staged, origin);
            return RemoveStagedEntry(which, staged);
        }
        VLOG(LOG_ERR, "leave %s and %s: %s is not the file that was moved", origin, staged,
             origin);
        why = Whole(staged, which, recorded) ? Unsettled::kOriginInTheWay
                                             : Unsettled::kNeitherWhole;
        return false;
    }
    if (!Whole(staged, which, recorded)) {
        VLOG(LOG_ERR, "neither %s nor %s is whole: left as they are", origin, staged);
        why = Unsettled::kNeitherWhole;
        return false;
    }
    if (originThere && !PartOfTree(origin, staged)) {
        VLOG(LOG_ERR, "leave %s and %s: %s is not a part of what was moved", origin, staged,
             origin);
        why = Unsettled::kOriginInTheWay;
        return false;
    }
    // What is left at the origin is a part of the staged tree (a removal
    // of the source that did not finish).
    return PutBack(which, staged, origin, originThere);
}

// SettleLine, keeping why the line stays unsettled for the run's refusal.
bool SettleItem(StagedItem which, const Identity &recorded)
{
    Unsettled &why = gUnsettled[static_cast<int>(which)];
    why = Unsettled::kNo;
    if (SettleLine(which, recorded, why))
        return true;
    if (why == Unsettled::kNo)
        why = Unsettled::kFailed;
    return false;
}

// One "moved=" line of a record that another build of the engine wrote
// for this update directory and this patch's build number: its marks
// cannot be judged here, so the item cannot be told from another patch's
// of that build. Nothing it names is lost either way. What is staged goes
// back where the update directory holds nothing under its name (the patch,
// run again, then finds it as before it was moved); where the update
// directory holds a part of the staged tree (the move did not finish
// removing its source), that part goes first. Where it holds something
// else (or the whole item: the move did not finish), the staged entry is
// superseded. true when the line is settled.
bool SettleOtherBuildItem(StagedItem which)
{
    const StagedItemNames &item = NamesOf(which);
    Path origin, staged;
    if (!JoinPath(origin, gUpdaterDir, item.origin) || !JoinPath(staged, gVolume, item.staged)) {
        VLOG(LOG_ERR, "path too long: %s", item.origin);
        return false;
    }
    struct stat ss, so;
    if (lstat(staged, &ss) != 0) {
        if (errno == ENOENT)
            return true; // nothing of it was moved, or it went back
        VLOG(LOG_ERR, "cannot examine %s [%m]", staged);
        return false;
    }
    // Only an entry of the item's kind can be what was moved.
    if ((ss.st_mode & S_IFMT) != item.type)
        return true;
    if (lstat(origin, &so) == 0) {
        if (item.type != S_IFDIR || !S_ISDIR(so.st_mode) || PartOfTree(staged, origin) ||
            !PartOfTree(origin, staged)) {
            VLOG(LOG_ERR, "remove %s: %s stands in its place", staged, origin);
            return RemoveStagedEntry(which, staged);
        }
        return PutBack(which, staged, origin, true);
    }
    if (errno != ENOENT) {
        VLOG(LOG_ERR, "cannot examine %s [%m]", origin);
        return false;
    }
    return PutBack(which, staged, origin, false);
}

// Removes what a put-back across file systems left under its temporary
// name when it was interrupted (in the update directory, and on the
// volume), an archive whose decompression by an earlier run did not end
// (under its temporary name: no process of that run writes it while this
// one holds the run lock), and a new record that was never renamed into
// place.
void RemoveMovingLeftovers()
{
    Path temp;
    struct stat st;
    // Only a file (or a link, never followed): nothing of this engine makes
    // a directory under that name.
    if (!gDecompressionBegun && JoinPath(temp, gVolume, UPDT_ARCHIVE_TAR_TEMP) &&
        lstat(temp, &st) == 0 && !S_ISDIR(st.st_mode)) {
        VLOG(LOG_ERR, "remove %s: left by an interrupted decompression", temp);
        if (unlink(temp) != 0 && errno != ENOENT)
            VLOG(LOG_ERR, "Failed to remove %s [%m]", temp);
    }
    if (JoinPath(temp, gVolume, kRecordTemp) && lstat(temp, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            (void)ClearRecordName(temp); // not ours: only what is safe to remove goes
        } else {
            VLOG(LOG_ERR, "remove %s: left by an interrupted run", temp);
            if (unlink(temp) != 0 && errno != ENOENT)
                VLOG(LOG_ERR, "Failed to remove %s [%m]", temp);
        }
    }
    for (const auto &item : kItems) {
        Path path;
        const char *dirs[2] = {gUpdaterDir, gVolume};
        const char *names[2] = {item.origin, item.staged};
        for (int i = 0; i < 2; ++i) {
            if (!MovingPath(path, dirs[i], names[i]) || !EntryExists(path))
                continue;
            VLOG(LOG_ERR, "remove %s: left by an interrupted put-back", path);
            if (!RemoveEntry(path))
                VLOG(LOG_ERR, "Failed to remove %s [%m]", path);
        }
    }
}

bool OtherUpdates(const Record &r)
{
    return r.state == Record::State::kOthers || r.state == Record::State::kOtherPatch;
}

// What another update (the record `old`, of another directory or another
// patch) staged or found and this run does not name: that update was killed
// before it ended, and this one, which has passed its checks and written
// the boot partition, supersedes it. Its items would otherwise be
// installed at the next start beside this update's boot files, and once
// this run replaces or removes its record nothing could put them back.
// Whatever stands under their staged names goes (with the archive's list
// when the archive goes), and so does an archive decompressed onto the
// volume: a decompression is no move and has no line, and this run has
// decompressed nothing yet (an earlier run's archive under either name is
// gone before a run with an archive of its own records its moves). What
// this run found staged as its own patch's stays. Only a file (or
// a link, never followed) goes there: nothing of this engine makes a
// directory under that name. false (logged) when something stays.
bool RemoveSuperseded(const Record &old, const Record &ours)
{
    bool gone = true;
    for (int i = 0; i < kStagedItemCount; ++i) {
        const auto which = static_cast<StagedItem>(i);
        Path staged;
        if (!old.Names(i) || ours.Names(i))
            continue;
        if (!JoinPath(staged, gVolume, kItems[i].staged)) {
            VLOG(LOG_ERR, "path too long: %s/%s", gVolume, kItems[i].staged);
            gone = false;
            continue;
        }
        if (!EntryExists(staged))
            continue;
        VLOG(LOG_ERR, "remove %s: staged by the update in %s, which this one supersedes", staged,
             old.dir);
        if (!RemoveStagedEntry(which, staged))
            gone = false;
    }
    Path decompressed;
    struct stat st;
    if (!JoinPath(decompressed, gVolume, UPDT_ARCHIVE_TAR) || lstat(decompressed, &st) != 0 ||
        S_ISDIR(st.st_mode))
        return gone;
    VLOG(LOG_ERR, "remove %s: staged by the update in %s, which this one supersedes",
         decompressed, old.dir);
    if (unlink(decompressed) != 0 && errno != ENOENT) {
        VLOG(LOG_ERR, "Failed to remove %s [%m]", decompressed);
        return false;
    }
    // The list of an archive this run found staged is its own.
    if (!ours.found[kArchive])
        RemoveArchiveList();
    return gone;
}

// Another update's record `old` at path names nothing this run stages:
// what it names goes, then the record. false (logged) when something
// stays.
bool SupersedeWhole(const char *path, const Record &old, const Record &ours)
{
    if (!RemoveSuperseded(old, ours))
        return false;
    VLOG(LOG_ERR, "remove %s: written by the update in %s, which this one supersedes", path,
         old.dir);
    return DropRecord(path);
}

// Whether the record r, read at path, is this update's (another's is
// logged as left).
bool Ours(const char *path, const Record &r)
{
    switch (r.state) {
    case Record::State::kNone:
        return false;
    case Record::State::kOthers:
        VLOG(LOG_ERR, "leave %s: written by the update in %s", path, r.dir);
        return false;
    case Record::State::kOtherPatch:
        VLOG(LOG_ERR, "leave %s: written by another patch in %s", path, r.dir);
        return false;
    case Record::State::kOtherBuild:
        VLOG(LOG_ERR, "leave %s: written by another build of the engine in %s", path, r.dir);
        return false;
    case Record::State::kGarbled:
        VLOG(LOG_ERR, "leave %s: it %s", path, r.why);
        return false;
    case Record::State::kOurs:
        break;
    }
    return true;
}

// The record of this update, or nothing (another's is logged as left).
bool LoadOurRecord(Path &path, Record &r)
{
    if (!RecordPath(path))
        return false;
    r = LoadRecord(path);
    return Ours(path, r);
}

// This update's own record, still naming moves that the start of the run
// could not settle (logged there): it is the only way back for those
// items, and a run that went on without them would stage less than its
// patch holds. Each line that stays is named with its two entries and
// what settles it.
bool OwnRecordUnsettled(const char *path, const Record &old)
{
    if (old.state != Record::State::kOurs)
        return false;
    bool told = false;
    for (int i = 0; i < kStagedItemCount; ++i) {
        Path origin, staged;
        if (!old.moved[i] || gUnsettled[i] == Unsettled::kNo ||
            !JoinPath(origin, gUpdaterDir, kItems[i].origin) ||
            !JoinPath(staged, gVolume, kItems[i].staged))
            continue;
        if (gUnsettled[i] == Unsettled::kOriginInTheWay)
            VLOG(LOG_ERR,
                 "Failed to record the moves in %s: %s holds what was moved from %s, where "
                 "something else stands; it goes back once that is moved away",
                 path, staged, origin);
        else if (gUnsettled[i] == Unsettled::kFailed)
            VLOG(LOG_ERR,
                 "Failed to record the moves in %s: the move of %s to %s could not be settled, "
                 "as logged above; it settles once that step succeeds",
                 path, origin, staged);
        else
            VLOG(LOG_ERR,
                 "Failed to record the moves in %s: neither %s nor %s holds what was moved; it "
                 "settles once %s holds it again, or without it once %s is removed",
                 path, origin, staged, origin, staged);
        told = true;
    }
    if (!told)
        VLOG(LOG_ERR, "Failed to record the moves in %s: the moves it names are not settled",
             path);
    return true;
}

// Names in r what the run takes as staged by an earlier run of its patch:
// an item the update directory no longer holds, staged under its name and
// of its kind, that no other update's record (`old`) names. Such an item
// cannot be told from one of another update that completed; it is named
// so that an update that supersedes this one removes it, and a failed run
// of this one leaves it.
void FindStaged(Record &r, const Record &old)
{
    for (int i = 0; i < kStagedItemCount; ++i) {
        if (i == kArchive || r.Names(i) || (OtherUpdates(old) && old.Names(i)))
            continue;
        Path origin, staged;
        struct stat st;
        if (!JoinPath(origin, gUpdaterDir, kItems[i].origin) ||
            !JoinPath(staged, gVolume, kItems[i].staged) || EntryExists(origin) ||
            errno != ENOENT || lstat(staged, &st) != 0 ||
            (st.st_mode & S_IFMT) != kItems[i].type)
            continue;
        VLOG(LOG_ERR, "keep %s: staged by an earlier run of the patch in %s", staged,
             gUpdaterDir);
        r.found[i] = true;
    }
}

// What PrepareStagingMoves took, for RecordStagingMoves.
Record gPrepared;
bool gPreparedValid = false;

} // namespace

void NotThePatchsArchive(const char *path)
{
    VLOG(LOG_ERR, "%s is not the %s that the patch in %s lists: the patch must be unpacked again",
         path, kItems[kArchive].origin, gUpdaterDir);
}

bool CheckOwnArchive()
{
    const StagedItemNames &item = kItems[kArchive];
    CKSUM_ENTRY listed;
    if (!PatchListEntry(item.origin, listed))
        return true; // the patch lists no archive: nothing to check
    Path source, staged;
    if (!JoinPath(source, gUpdaterDir, item.origin) || !JoinPath(staged, gVolume, item.staged)) {
        VLOG(LOG_ERR, "path too long: %s", item.origin);
        return false;
    }
    struct stat st;
    const int seen = lstat(source, &st);
    // What is not a regular file of the patch fails the steps that would
    // use it.
    if ((seen != 0 && errno != ENOENT) || (seen == 0 && !S_ISREG(st.st_mode)))
        return true;
    if (seen == 0) {
        if (HoldsListedBytes(source, listed))
            return true;
        NotThePatchsArchive(source);
        return false;
    }
    // An earlier run of this patch moved it onto the volume.
    if (lstat(staged, &st) != 0 || !S_ISREG(st.st_mode)) {
        VLOG(LOG_ERR, "%s is neither in %s nor staged on %s: the patch must be unpacked again",
             item.origin, gUpdaterDir, gVolume);
        return false;
    }
    if (HoldsListedBytes(staged, listed))
        return true;
    NotThePatchsArchive(staged);
    return false;
}

void NoteDecompressionBegun()
{
    gDecompressionBegun = true;
}

bool DecompressionBegun()
{
    return gDecompressionBegun;
}

bool SyncStaged()
{
    UniqueFd dir(RetryEintr([] { return open(gVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (dir && syncfs(dir.get()) == 0)
        return true;
    VLOG(LOG_ERR, "Failed to sync %s [%m]", gVolume);
    return false;
}

const StagedItemNames &NamesOf(StagedItem item)
{
    return kItems[static_cast<int>(item)];
}

bool PrepareStagingMoves()
{
    gRecordedMoves = 0;
    gPreparedValid = false;
    Path record;
    if (!RecordPath(record))
        return false;
    Record r;
    for (int i = 0; i < kStagedItemCount; ++i) {
        const StagedItemNames &item = kItems[i];
        Path origin;
        if (!JoinPath(origin, gUpdaterDir, item.origin)) {
            VLOG(LOG_ERR, "path too long: %s/%s", gUpdaterDir, item.origin);
            return false;
        }
        // Moved only as the patch's own entries (a broken one is logged
        // and left; the archive's step fails on a broken archive before).
        if (JudgePatchEntry(origin, item.type) != PatchEntry::kUsable)
            continue;
        // The archive that the patch's list records is known by that
        // entry: checked before the run's first change, it is not read
        // again unless it changed since.
        CKSUM_ENTRY listed;
        if (i == kArchive && PatchListEntry(item.origin, listed)) {
            if (!HoldsListedBytes(origin, listed)) {
                NotThePatchsArchive(origin);
                return false;
            }
            r.moved[i] = true;
            r.id[i] = ListedIdentity(listed);
            continue;
        }
        // An item that would be staged but cannot be told whole later is
        // not moved, and nothing else is: the run fails before any move.
        Taken t = TakeIdentity(origin, item.type, true);
        if (t.shape != Shape::kIdentified) {
            VLOG(LOG_ERR, "%s is not moved: it cannot be identified", origin);
            return false;
        }
        r.moved[i] = true;
        r.id[i] = t.id;
    }
    if (OwnRecordUnsettled(record, LoadRecord(record)))
        return false;
    gPrepared = r;
    gPreparedValid = true;
    return true;
}

bool RecordStagingMoves(ArchiveStaging archiveStaging)
{
    gRecordedMoves = 0;
    Path record;
    if (!gPreparedValid || !RecordPath(record))
        return false;
    gPreparedValid = false;
    Record r = gPrepared;
    if (archiveStaging != ArchiveStaging::kMoved)
        r.moved[kArchive] = false;
    else if (!r.moved[kArchive])
        return false; // not there to be moved when the moves were prepared
    r.found[kArchive] = archiveStaging == ArchiveStaging::kStaged;

    Record old = LoadRecord(record);
    if (OwnRecordUnsettled(record, old))
        return false;
    FindStaged(r, old);
    if (r.Empty() && archiveStaging != ArchiveStaging::kDecompressed) {
        // Nothing to record: another update's record goes with what it
        // names.
        return (!OtherUpdates(old) && old.state != Record::State::kOtherBuild) ||
               SupersedeWhole(record, old, r);
    }
    if (OtherUpdates(old) && !RemoveSuperseded(old, r))
        return false;

    // Superseded; and "/bin/mv -f" would move into a directory left there.
    for (int i = 0; i < kStagedItemCount; ++i) {
        Path staged;
        if (!r.moved[i])
            continue;
        if (!JoinPath(staged, gVolume, kItems[i].staged)) {
            VLOG(LOG_ERR, "path too long: %s/%s", gVolume, kItems[i].staged);
            return false;
        }
        if (!EntryExists(staged))
            continue;
        VLOG(LOG_ERR, "remove %s: left by an earlier run", staged);
        if (!RemoveEntry(staged)) {
            VLOG(LOG_ERR, "Failed to remove %s [%m]", staged);
            return false;
        }
    }

    if (old.state == Record::State::kOthers)
        VLOG(LOG_ERR, "replace %s: written by the update in %s", record, old.dir);
    else if (old.state == Record::State::kOtherPatch)
        VLOG(LOG_ERR, "replace %s: written by another patch in %s", record, old.dir);
    else if (old.state == Record::State::kOtherBuild)
        VLOG(LOG_ERR, "replace %s: written by another build of the engine in %s", record, old.dir);
    else if (old.state == Record::State::kGarbled)
        VLOG(LOG_ERR, "replace %s: it %s", record, old.why);
    PatchIdentity(r.patch);
    if (!WriteRecord(record, r)) {
        VLOG(LOG_ERR, "Failed to record the moves in %s [%m]", record);
        return false;
    }
    for (int i = 0; i < kStagedItemCount; ++i) {
        if (r.moved[i])
            gRecordedMoves |= 1u << i;
    }
    return true;
}

bool SupersedeOtherUpdate()
{
    Path record;
    if (!RecordPath(record))
        return false;
    Record old = LoadRecord(record);
    return !OtherUpdates(old) || SupersedeWhole(record, old, Record{});
}

bool StagedCopyOfOrigin(StagedItem which)
{
    const StagedItemNames &item = NamesOf(which);
    Path origin, staged;
    struct stat so, ss;
    if (!JoinPath(origin, gUpdaterDir, item.origin) || !JoinPath(staged, gVolume, item.staged) ||
        lstat(origin, &so) != 0 || lstat(staged, &ss) != 0 ||
        (so.st_mode & S_IFMT) != item.type || (ss.st_mode & S_IFMT) != item.type)
        return false;
    return item.type == S_IFDIR ? PartOfTree(staged, origin) : SameContent(staged, ss, origin, so);
}

bool MoveRecorded(StagedItem item)
{
    return (gRecordedMoves & ItemBit(item)) != 0;
}

unsigned SettleMoveRecord()
{
    RemoveMovingLeftovers();
    Path record;
    if (!RecordPath(record))
        return 0;
    const Record r = LoadRecord(record);
    // Another build's record for this update directory and this patch's
    // build number is settled by its names alone (SettleOtherBuildItem).
    const bool otherBuild = r.state == Record::State::kOtherBuild;
    if (otherBuild)
        VLOG(LOG_ERR, "settle %s: written by another build of the engine for build %s in %s",
             record, r.build, r.dir);
    else if (!Ours(record, r))
        return 0;
    // A "found=" line is settled as it is: nothing of it was moved.
    bool settled = true;
    for (int i = 0; i < kStagedItemCount; ++i) {
        const auto which = static_cast<StagedItem>(i);
        if (r.moved[i] && !(otherBuild ? SettleOtherBuildItem(which) : SettleItem(which, r.id[i])))
            settled = false;
    }
    if (settled)
        (void)DropRecord(record);
    return r.Named();
}

unsigned OtherUpdateRecordedItems()
{
    Path record;
    if (!JoinPath(record, gVolume, kMoveRecord))
        return 0;
    Record r = LoadRecord(record);
    return OtherUpdates(r) ? r.Named() : 0;
}

void SettleFailedMove(StagedItem item)
{
    Path record;
    Record r;
    int i = static_cast<int>(item);
    if (LoadOurRecord(record, r) && r.moved[i])
        (void)SettleItem(item, r.id[i]);
}

void RemoveMoveRecord()
{
    Path record;
    gRecordedMoves = 0;
    if (RecordPath(record) && LoadRecord(record).state == Record::State::kOurs)
        (void)DropRecord(record);
}

} // namespace vx
