// The record of the items a full update moves onto the data volume, and how
// a later run, or the removal of a failed run's results, puts them back.
#include "updater_staging.h"

#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "updater.h"
#include "updater/internal/engine_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vx {

namespace {

constexpr size_t kPathSize = 4096;
using Path = char[kPathSize];

constexpr StagedItemNames kItems[kStagedItemCount] = {
    {"hda1.tgz", "VexoUpgrade.tar.gz", S_IFREG},
    {"packages", "VexoUpgradePackages", S_IFDIR},
    {"indexdb.txz", "VexoUpgradeIndexdb.txz", S_IFREG},
    {"vexohdpack_img.txz", "VexoUpgradeVexohdpackImg.txz", S_IFREG},
};

// The record is written under this name beside it, then renamed.
constexpr char kRecordTemp[] = ".VexoUpgrade.moved.new";
// Four lines of names and numbers and the update directory: a longer
// record is not one of ours.
constexpr size_t kRecordMax = 2048;
// Directories below the packages directory that a manifest descends.
constexpr int kMaxTreeDepth = 32;

// ---- manifests ----------------------------------------------------------

struct Manifest {
    long long files = 0;
    long long bytes = 0;
    bool operator==(const Manifest &) const = default;
};

enum class Shape {
    kAbsent,  // no such entry
    kCounted, // a regular file, or a tree of regular files and directories
    kOther,   // a link, a device, a tree holding one, or unreadable
};

struct Taken {
    Shape shape = Shape::kAbsent;
    mode_t type = 0;
    Manifest m;
};

bool AddFile(Manifest &m, const struct stat &st)
{
    ++m.files;
    return !__builtin_add_overflow(m.bytes, static_cast<long long>(st.st_size), &m.bytes);
}

// Counts the regular files below the directory open as dirfd (taken over)
// and their bytes; links are never followed. false when something else is
// inside or the tree cannot be read (logged when `log` is set; path names
// the directory).
bool CountTree(int dirfd, const char *path, int depth, Manifest &m, bool log)
{
    UniqueDir dir(fdopendir(dirfd));
    if (!dir) {
        if (log)
            VLOG(LOG_ERR, "cannot read %s [%m]", path);
        close(dirfd);
        return false;
    }
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(dir.get());
        if (!e) {
            if (errno == 0)
                return true;
            if (log)
                VLOG(LOG_ERR, "cannot read %s [%m]", path);
            return false;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        Path sub;
        const char *name = JoinPath(sub, path, e->d_name) ? sub : e->d_name;
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (log)
                VLOG(LOG_ERR, "cannot examine %s [%m]", name);
            return false;
        }
        if (S_ISREG(st.st_mode)) {
            if (!AddFile(m, st))
                return false;
            continue;
        }
        if (!S_ISDIR(st.st_mode) || depth >= kMaxTreeDepth) {
            if (log)
                VLOG(LOG_ERR, "%s is %s", name,
                     S_ISDIR(st.st_mode) ? "a directory nested too deep" : EntryKind(st.st_mode));
            return false;
        }
        int fd = RetryEintr([&] {
            return openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
        if (fd < 0) {
            if (log)
                VLOG(LOG_ERR, "cannot read %s [%m]", name);
            return false;
        }
        if (!CountTree(fd, name, depth + 1, m, log))
            return false;
    }
}

// What an entry holds, judged by lstat (a link is never followed).
Taken TakeManifest(const char *path, bool log)
{
    Taken t;
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT) {
            if (log)
                VLOG(LOG_ERR, "cannot examine %s [%m]", path);
            t.shape = Shape::kOther;
        }
        return t;
    }
    t.type = st.st_mode & S_IFMT;
    t.shape = Shape::kOther;
    if (S_ISREG(st.st_mode)) {
        if (AddFile(t.m, st))
            t.shape = Shape::kCounted;
    } else if (S_ISDIR(st.st_mode)) {
        int fd = RetryEintr(
            [&] { return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
        if (fd < 0) {
            if (log)
                VLOG(LOG_ERR, "cannot read %s [%m]", path);
        } else if (CountTree(fd, path, 0, t.m, log)) {
            t.shape = Shape::kCounted;
        }
    } else if (log) {
        VLOG(LOG_ERR, "%s is %s", path, EntryKind(st.st_mode));
    }
    return t;
}

// Whether the entry at path is the item whole: of the item's kind, holding
// exactly what the record says.
bool Whole(const char *path, const StagedItemNames &item, const Manifest &recorded)
{
    Taken t = TakeManifest(path, false);
    return t.shape == Shape::kCounted && t.type == item.type && t.m == recorded;
}

// ---- the record -----------------------------------------------------------

struct Record {
    enum class State {
        kNone,    // no record on the volume
        kOurs,    // written by the update in gUpdaterDir
        kOthers,  // written by the update in another directory
        kGarbled, // not a record of moves, or unreadable
    } state = State::kNone;
    char dir[sizeof(gUpdaterDir)] = ""; // the directory of another update
    char why[128] = "";                 // why it is garbled
    bool moved[kStagedItemCount] = {};
    Manifest m[kStagedItemCount];

    bool Empty() const
    {
        for (bool b : moved) {
            if (b)
                return false;
        }
        return true;
    }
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

// One "moved=" line (without its key): the item's two names and its
// manifest. false when it names no item of ours or is malformed.
bool ParseMoved(char *text, Record &r)
{
    char *save = nullptr;
    char *words[4];
    int n = 0;
    for (char *w = strtok_r(text, " ", &save); w; w = strtok_r(nullptr, " ", &save)) {
        if (n == 4)
            return false;
        words[n++] = w;
    }
    if (n != 4)
        return false;
    for (int i = 0; i < kStagedItemCount; ++i) {
        if (strcmp(words[0], kItems[i].origin) != 0 || strcmp(words[1], kItems[i].staged) != 0)
            continue;
        Manifest m;
        if (r.moved[i] || !ParseCount(words[2], m.files) || !ParseCount(words[3], m.bytes) ||
            (kItems[i].type == S_IFREG && m.files != 1))
            return false;
        r.moved[i] = true;
        r.m[i] = m;
        return true;
    }
    return false;
}

// The record's text: "dir=" first, then "moved=" lines, every line ended.
bool ParseRecord(char *text, Record &r)
{
    size_t len = strlen(text);
    if (len == 0 || text[len - 1] != '\n')
        return false;
    bool first = true;
    char *save = nullptr;
    for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
        if (first) {
            if (strncmp(line, "dir=", 4) != 0 || line[4] != '/' ||
                strlen(line + 4) >= sizeof(r.dir))
                return false;
            CopyCut(r.dir, line + 4);
            first = false;
        } else if (strncmp(line, "moved=", 6) != 0 || !ParseMoved(line + 6, r)) {
            return false;
        }
    }
    return !first;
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

// Reads the record on the volume; never through a link, never blocking on
// a FIFO.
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
    char text[kRecordMax + 1];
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
    r.state = strcmp(r.dir, gUpdaterDir) == 0 ? Record::State::kOurs : Record::State::kOthers;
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

// Writes the record of this update directory whole (removed when it names
// nothing): a temporary file beside it, synced, renamed over it. false
// (errno tells why) when the record on the volume is unchanged.
bool WriteRecord(const char *path, const Record &r)
{
    if (r.Empty())
        return DropRecord(path);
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
    bool fits = add(snprintf(text, sizeof(text), "dir=%s\n", gUpdaterDir));
    for (int i = 0; fits && i < kStagedItemCount; ++i) {
        if (r.moved[i])
            fits = add(snprintf(text + used, sizeof(text) - used, "moved=%s %s %lld %lld\n",
                                kItems[i].origin, kItems[i].staged, r.m[i].files, r.m[i].bytes));
    }
    Path temp;
    if (!fits || !JoinPath(temp, gVolume, kRecordTemp)) {
        errno = ENAMETOOLONG;
        return false;
    }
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

// Judges one recorded move and acts on it. true when the line is done
// with: nothing of the move is left but the whole item at one place.
bool SettleItem(const StagedItemNames &item, const Manifest &recorded)
{
    Path origin, staged;
    if (!JoinPath(origin, gUpdaterDir, item.origin) || !JoinPath(staged, gVolume, item.staged)) {
        VLOG(LOG_ERR, "path too long: %s", item.origin);
        return false;
    }
    if (Whole(origin, item, recorded)) {
        // The move did not happen or did not finish: the staged entry, if
        // any, is a part of it (an entry of an earlier run was removed
        // before the move started).
        if (EntryExists(staged)) {
            VLOG(LOG_ERR, "remove %s: its move from %s did not finish", staged, origin);
            if (!RemoveEntry(staged)) {
                VLOG(LOG_ERR, "Failed to remove %s [%m]", staged);
                return false;
            }
        }
        return true;
    }
    if (!Whole(staged, item, recorded)) {
        VLOG(LOG_ERR, "neither %s nor %s is whole: left as they are", origin, staged);
        return false;
    }
    // What is left at the origin is a part (a removal of the source that
    // did not finish).
    if (EntryExists(origin)) {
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
    return true;
}

// Removes what a put-back across file systems left under its temporary
// name when it was interrupted (in the update directory, and on the
// volume), and a new record that was never renamed into place.
void RemoveMovingLeftovers()
{
    Path temp;
    if (JoinPath(temp, gVolume, kRecordTemp) && EntryExists(temp)) {
        VLOG(LOG_ERR, "remove %s: left by an interrupted run", temp);
        if (unlink(temp) != 0 && errno != ENOENT)
            VLOG(LOG_ERR, "Failed to remove %s [%m]", temp);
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

} // namespace

const StagedItemNames &NamesOf(StagedItem item)
{
    return kItems[static_cast<int>(item)];
}

bool PrepareStagingMove(StagedItem which)
{
    const StagedItemNames &item = NamesOf(which);
    Path origin, staged, record;
    if (!JoinPath(origin, gUpdaterDir, item.origin) || !JoinPath(staged, gVolume, item.staged) ||
        !RecordPath(record)) {
        VLOG(LOG_ERR, "path too long: %s", item.origin);
        return false;
    }
    Taken t = TakeManifest(origin, true);
    if (t.shape != Shape::kCounted || t.type != item.type) {
        VLOG(LOG_ERR, "%s is not moved: it holds more than files and directories", origin);
        return false;
    }
    // Superseded; and "/bin/mv -f" would move into a directory left there.
    if (EntryExists(staged)) {
        VLOG(LOG_ERR, "remove %s: left by an earlier run", staged);
        if (!RemoveEntry(staged)) {
            VLOG(LOG_ERR, "Failed to remove %s [%m]", staged);
            return false;
        }
    }
    Record r = LoadRecord(record);
    if (r.state == Record::State::kOthers) {
        VLOG(LOG_ERR, "replace %s: written by the update in %s", record, r.dir);
        r = Record{};
    } else if (r.state == Record::State::kGarbled) {
        VLOG(LOG_ERR, "replace %s: it %s", record, r.why);
        r = Record{};
    }
    int i = static_cast<int>(which);
    r.moved[i] = true;
    r.m[i] = t.m;
    if (!WriteRecord(record, r)) {
        VLOG(LOG_ERR, "Failed to record the move of %s in %s [%m]", origin, record);
        return false;
    }
    return true;
}

unsigned SettleMoveRecord(unsigned items)
{
    RemoveMovingLeftovers();
    Path record;
    if (!RecordPath(record))
        return 0;
    Record r = LoadRecord(record);
    switch (r.state) {
    case Record::State::kNone:
        return 0;
    case Record::State::kOthers:
        VLOG(LOG_ERR, "leave %s: written by the update in %s", record, r.dir);
        return 0;
    case Record::State::kGarbled:
        VLOG(LOG_ERR, "leave %s: it %s", record, r.why);
        return 0;
    case Record::State::kOurs:
        break;
    }
    unsigned named = 0;
    bool changed = r.Empty();
    for (int i = 0; i < kStagedItemCount; ++i) {
        if (!r.moved[i] || (items & (1u << i)) == 0)
            continue;
        named |= 1u << i;
        if (SettleItem(kItems[i], r.m[i])) {
            r.moved[i] = false;
            changed = true;
        }
    }
    if (changed && !WriteRecord(record, r))
        VLOG(LOG_ERR, "Failed to rewrite %s [%m]", record);
    return named;
}

void RemoveMoveRecord()
{
    Path record;
    if (RecordPath(record) && LoadRecord(record).state == Record::State::kOurs)
        (void)DropRecord(record);
}

} // namespace vx
