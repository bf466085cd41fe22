// The record of the items a full update moves onto the data volume, and how
// a later run, or the removal of a failed run's results, puts them back.
#include "updater_staging.h"

#include "core/internal/key_value.h"
#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "updater.h"
#include "updater/internal/engine_util.h"
#include "updater_post_action.h"
#include "sysinfo/internal/cksum_list.h"
#include "vexo/cksum.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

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

// The patch's version record in the update directory.
constexpr char kPatchVersion[] = "VERSION";
// The record is written under this name beside it, then renamed.
constexpr char kRecordTemp[] = ".VexoUpgrade.moved.new";
// Five lines of names and numbers and the update directory: a longer
// record is not one of ours.
constexpr size_t kRecordMax = 2048;
// Directories below the packages directory that a walk descends.
constexpr int kMaxTreeDepth = 32;
// "<build> <16 hex digits>".
constexpr size_t kPatchIdSize = 64;

// The items recorded by this run's RecordStagingMoves.
unsigned gRecordedMoves = 0;

// ---- digests ------------------------------------------------------------

// 64-bit FNV-1a.
struct Fnv {
    unsigned long long h = 14695981039346656037ull;
    void Add(const void *data, size_t n)
    {
        const auto *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < n; ++i) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    }
    void Add(const char *text) { Add(text, strlen(text) + 1); }
    void Add(long long v)
    {
        char word[32];
        int n = snprintf(word, sizeof(word), "%lld", v);
        Add(word, static_cast<size_t>(n) + 1);
    }
};

// ---- identities -----------------------------------------------------------

// What identifies a moved item, by its bytes (a copy of the patch made
// again re-dates its files, and a size does not tell a good copy from one
// whose data never reached the disk): a file by 1, its size and the digest
// of its bytes; a tree by the entries below it that are not directories,
// their sizes added up and the digest of its sorted relative names, types,
// sizes and contents (the bytes of a file, the target of a link).
struct Identity {
    long long files = 0;
    long long bytes = 0;
    unsigned long long mark = 0;
    bool operator==(const Identity &) const = default;
};

// Adds the bytes of the regular file open as fd to the digest, through a
// fixed buffer. false when it cannot be read to its end.
bool AddBytes(int fd, Fnv &digest)
{
    char buf[65536];
    for (;;) {
        ssize_t n = RetryEintr([&] { return read(fd, buf, sizeof(buf)); });
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        digest.Add(buf, static_cast<size_t>(n));
    }
}

// Opens name in the directory dirfd for reading its bytes, never through a
// link and never blocking on what is not a regular file; seen is what
// lstat saw there, and what took its place since is not opened.
UniqueFd OpenSeenFile(int dirfd, const char *name, const struct stat &seen)
{
    UniqueFd fd(RetryEintr([&] {
        return openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    struct stat st;
    if (fd && (fstat(fd.get(), &st) != 0 || st.st_dev != seen.st_dev ||
               st.st_ino != seen.st_ino || !S_ISREG(st.st_mode))) {
        errno = EAGAIN;
        return UniqueFd();
    }
    return fd;
}

// Adds what an entry that is not a directory holds to the digest: a
// regular file's bytes, a link's target (never followed); nothing for a
// FIFO or device node (never opened).
bool AddContent(int dirfd, const char *name, const struct stat &st, Fnv &digest)
{
    if (S_ISREG(st.st_mode)) {
        UniqueFd fd = OpenSeenFile(dirfd, name, st);
        return fd && AddBytes(fd.get(), digest);
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlinkat(dirfd, name, target, sizeof(target));
        if (n < 0 || static_cast<size_t>(n) == sizeof(target))
            return false;
        digest.Add(target, static_cast<size_t>(n));
    }
    return true;
}

// Walks the tree below the directory open as dirfd (taken over), in
// sorted order, adding every entry to the identity; links are never
// followed. false when the tree cannot be read or is nested too deep
// (logged when `log` is set; path names the directory, rel its place in
// the tree).
bool WalkTree(int dirfd, const char *path, const std::string &rel, int depth, Identity &id,
              Fnv &digest, bool log)
{
    UniqueDir dir(fdopendir(dirfd));
    if (!dir) {
        if (log)
            VLOG(LOG_ERR, "cannot read %s [%m]", path);
        close(dirfd);
        return false;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(dir.get());
        if (!e) {
            if (errno == 0)
                break;
            if (log)
                VLOG(LOG_ERR, "cannot read %s [%m]", path);
            return false;
        }
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        Path sub;
        const char *shown = JoinPath(sub, path, name.c_str()) ? sub : name.c_str();
        const std::string relName = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (log)
                VLOG(LOG_ERR, "cannot examine %s [%m]", shown);
            return false;
        }
        digest.Add(relName.c_str());
        if (!S_ISDIR(st.st_mode)) {
            // A file, or a link, FIFO or device node as the patch holds it:
            // "/bin/mv" and "/bin/cp -a" move it as it is, and it is judged
            // by its type, size and content (a link never followed, a FIFO
            // or device never opened).
            digest.Add(static_cast<long long>(st.st_mode & S_IFMT));
            digest.Add(static_cast<long long>(st.st_size));
            if (!AddContent(dirfd, name.c_str(), st, digest)) {
                if (log)
                    VLOG(LOG_ERR, "cannot read %s [%m]", shown);
                return false;
            }
            ++id.files;
            if (__builtin_add_overflow(id.bytes, static_cast<long long>(st.st_size), &id.bytes))
                return false;
            continue;
        }
        if (depth >= kMaxTreeDepth) {
            if (log)
                VLOG(LOG_ERR, "%s is a directory nested too deep", shown);
            return false;
        }
        digest.Add("d");
        int fd = RetryEintr([&] {
            return openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
        if (fd < 0) {
            if (log)
                VLOG(LOG_ERR, "cannot read %s [%m]", shown);
            return false;
        }
        if (!WalkTree(fd, shown, relName, depth + 1, id, digest, log))
            return false;
    }
    return true;
}

enum class Shape {
    kAbsent,     // no such entry
    kIdentified, // of the item's kind, identified
    kOther,      // another kind, or a tree that cannot be read
};

struct Taken {
    Shape shape = Shape::kAbsent;
    Identity id;
};

// The identity of the entry at path as an item of the given kind, judged by
// lstat (a link is never followed).
Taken TakeIdentity(const char *path, mode_t type, bool log)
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
    t.shape = Shape::kOther;
    if ((st.st_mode & S_IFMT) != type) {
        if (log)
            VLOG(LOG_ERR, "%s is %s", path, EntryKind(st.st_mode));
        return t;
    }
    if (S_ISREG(st.st_mode)) {
        Fnv digest;
        UniqueFd fd = OpenSeenFile(AT_FDCWD, path, st);
        if (!fd || !AddBytes(fd.get(), digest)) {
            if (log)
                VLOG(LOG_ERR, "cannot read %s [%m]", path);
            return t;
        }
        t.id = {1, static_cast<long long>(st.st_size), digest.h};
        t.shape = Shape::kIdentified;
        return t;
    }
    int fd = RetryEintr(
        [&] { return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
        if (log)
            VLOG(LOG_ERR, "cannot read %s [%m]", path);
        return t;
    }
    Fnv digest;
    try {
        if (!WalkTree(fd, path, std::string(), 0, t.id, digest, log))
            return t;
    } catch (const std::bad_alloc &) {
        VLOG(LOG_ERR, "out of memory reading %s", path);
        return t;
    }
    t.id.mark = digest.h;
    t.shape = Shape::kIdentified;
    return t;
}

// Whether the entry at path is the item whole: of the item's kind, as it
// was when the record was written.
bool Whole(const char *path, const StagedItemNames &item, const Identity &recorded)
{
    Taken t = TakeIdentity(path, item.type, false);
    return t.shape == Shape::kIdentified && t.id == recorded;
}

// Whether the regular files (or links) a and b, as lstat saw them, hold
// the same bytes (the same target); compared through fixed buffers, never
// through a link.
bool SameContent(const char *a, const struct stat &sa, const char *b, const struct stat &sb)
{
    if (sa.st_size != sb.st_size)
        return false;
    if (S_ISLNK(sa.st_mode)) {
        char ta[4096], tb[4096];
        ssize_t na = readlink(a, ta, sizeof(ta)), nb = readlink(b, tb, sizeof(tb));
        // A target that fills the buffer may have been cut: never the same.
        return na >= 0 && na == nb && static_cast<size_t>(na) < sizeof(ta) &&
               memcmp(ta, tb, static_cast<size_t>(na)) == 0;
    }
    if (!S_ISREG(sa.st_mode))
        return true; // a FIFO or device node has no content to compare
    UniqueFd fa = OpenSeenFile(AT_FDCWD, a, sa), fb = OpenSeenFile(AT_FDCWD, b, sb);
    if (!fa || !fb)
        return false;
    char ba[32768], bb[32768];
    for (;;) {
        ssize_t na = ReadFull(fa.get(), ba, sizeof(ba));
        ssize_t nb = ReadFull(fb.get(), bb, sizeof(bb));
        if (na < 0 || na != nb || memcmp(ba, bb, static_cast<size_t>(na)) != 0)
            return false;
        if (static_cast<size_t>(na) < sizeof(ba))
            return true;
    }
}

// Whether the tree at `part` is a part of the tree at `whole`: every entry
// below it is there too, of the same type, and with the same content when
// it is not a directory (names, types and sizes do not tell a good copy
// from one whose data never reached the disk). Links are never followed.
bool PartOfTree(const char *part, const char *whole, int depth)
{
    if (depth > kMaxTreeDepth)
        return false;
    int fd = RetryEintr(
        [&] { return open(part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0)
        return false;
    UniqueDir dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(dir.get());
        if (!e)
            return errno == 0;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        Path from, to;
        struct stat a, b;
        if (!JoinPath(from, part, e->d_name) || !JoinPath(to, whole, e->d_name) ||
            lstat(from, &a) != 0 || lstat(to, &b) != 0 ||
            (a.st_mode & S_IFMT) != (b.st_mode & S_IFMT))
            return false;
        if (!S_ISDIR(a.st_mode)) {
            if (!SameContent(from, a, to, b))
                return false;
        } else if (!PartOfTree(from, to, depth + 1)) {
            return false;
        }
    }
}

// Adds a file of the patch to the digest, read through a fixed buffer:
// only a regular file's bytes count (never through a link, never blocking
// on a FIFO); an absent or unusable file adds a fixed marker.
void AddPatchFile(Fnv &digest, const char *name)
{
    digest.Add(name);
    Path path;
    if (!JoinPath(path, gUpdaterDir, name)) {
        digest.Add("\x01unusable");
        return;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        digest.Add(errno == ENOENT ? "\x01missing" : "\x01unusable");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        digest.Add("\x01unusable");
        return;
    }
    UniqueFd fd = OpenSeenFile(AT_FDCWD, path, st);
    if (!fd) {
        digest.Add("\x01unusable");
        return;
    }
    if (!AddBytes(fd.get(), digest))
        digest.Add("\x01unreadable");
    digest.Add("\x01end");
}

// The patch in the update directory as it is now: its build number and a
// digest of its "VERSION" and "checksum.vexo".
void PatchIdentity(char (&out)[kPatchIdSize])
{
    char build[16] = "";
    Path version;
    // Only the patch's own regular file is read, never through a link.
    if (JoinPath(version, gUpdaterDir, kPatchVersion) &&
        FileGetKeyValueNoFollow(version, "buildnumber", build, sizeof(build), 0) > 0) {
        for (const char *c = build; *c; ++c) {
            if (*c < '0' || *c > '9') {
                build[0] = '\0';
                break;
            }
        }
    } else {
        build[0] = '\0';
    }
    Fnv digest;
    AddPatchFile(digest, kPatchVersion);
    AddPatchFile(digest, CKSUM_LIST_NAME);
    snprintf(out, sizeof(out), "%s %016llx", build[0] ? build : "0", digest.h);
}

// ---- the record -----------------------------------------------------------

struct Record {
    enum class State {
        kNone,       // no record on the volume
        kOurs,       // written by this update: its directory and its patch
        kOthers,     // written by the update in another directory
        kOtherPatch, // written by another patch in this directory
        kGarbled,    // not a record of moves, or unreadable
    } state = State::kNone;
    char dir[sizeof(gUpdaterDir)] = "";
    char patch[kPatchIdSize] = "";
    char why[128] = ""; // why it is garbled
    bool moved[kStagedItemCount] = {};
    Identity id[kStagedItemCount];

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

// Sixteen hex digits.
bool ParseMark(const char *word, unsigned long long &value)
{
    if (strlen(word) != 16 || strspn(word, "0123456789abcdef") != 16)
        return false;
    value = strtoull(word, nullptr, 16);
    return true;
}

// One "moved=" line (without its key): the item's two names and its
// identity. false when it names no item of ours or is malformed.
bool ParseMoved(char *text, Record &r)
{
    char *save = nullptr;
    char *words[5];
    int n = 0;
    for (char *w = strtok_r(text, " ", &save); w; w = strtok_r(nullptr, " ", &save)) {
        if (n == 5)
            return false;
        words[n++] = w;
    }
    if (n != 5)
        return false;
    for (int i = 0; i < kStagedItemCount; ++i) {
        if (strcmp(words[0], kItems[i].origin) != 0 || strcmp(words[1], kItems[i].staged) != 0)
            continue;
        Identity id;
        if (r.moved[i] || !ParseCount(words[2], id.files) || !ParseCount(words[3], id.bytes) ||
            !ParseMark(words[4], id.mark) || (kItems[i].type == S_IFREG && id.files != 1))
            return false;
        r.moved[i] = true;
        r.id[i] = id;
        return true;
    }
    return false;
}

// The patch's identity as written: a build number and sixteen hex digits.
bool ParsePatch(const char *text, Record &r)
{
    const char *blank = strchr(text, ' ');
    unsigned long long digest;
    long long build;
    if (!blank || strlen(text) >= sizeof(r.patch) || !ParseMark(blank + 1, digest))
        return false;
    std::string number(text, static_cast<size_t>(blank - text));
    if (!ParseCount(number.c_str(), build))
        return false;
    CopyCut(r.patch, text);
    return true;
}

// The record's text: "dir=", "patch=", then "moved=" lines, every line
// ended.
bool ParseRecord(char *text, Record &r)
{
    size_t len = strlen(text);
    if (len == 0 || text[len - 1] != '\n')
        return false;
    int n = 0;
    char *save = nullptr;
    for (char *line = strtok_r(text, "\n", &save); line;
         line = strtok_r(nullptr, "\n", &save), ++n) {
        if (n == 0) {
            if (strncmp(line, "dir=", 4) != 0 || line[4] != '/' ||
                strlen(line + 4) >= sizeof(r.dir))
                return false;
            CopyCut(r.dir, line + 4);
        } else if (n == 1) {
            if (strncmp(line, "patch=", 6) != 0 || !ParsePatch(line + 6, r))
                return false;
        } else if (strncmp(line, "moved=", 6) != 0 || !ParseMoved(line + 6, r)) {
            return false;
        }
    }
    return n >= 2;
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
    if (strcmp(r.dir, gUpdaterDir) != 0) {
        r.state = Record::State::kOthers;
        return r;
    }
    char current[kPatchIdSize];
    PatchIdentity(current);
    r.state = strcmp(r.patch, current) == 0 ? Record::State::kOurs : Record::State::kOtherPatch;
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
    bool fits = add(snprintf(text, sizeof(text), "dir=%s\npatch=%s\n", gUpdaterDir, r.patch));
    for (int i = 0; fits && i < kStagedItemCount; ++i) {
        if (r.moved[i])
            fits = add(snprintf(text + used, sizeof(text) - used, "moved=%s %s %lld %lld %016llx\n",
                                kItems[i].origin, kItems[i].staged, r.id[i].files,
                                r.id[i].bytes, r.id[i].mark));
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
    return PatchListEntry(origin, e) && CksumFileMatches(path, e);
}

// Judges one recorded move and acts on it. true when the line is settled:
// the item is whole at its origin and nothing of it is staged. Judging a
// settled line again does nothing.
bool SettleItem(StagedItem which, const Identity &recorded)
{
    const StagedItemNames &item = NamesOf(which);
    Path origin, staged;
    if (!JoinPath(origin, gUpdaterDir, item.origin) || !JoinPath(staged, gVolume, item.staged)) {
        VLOG(LOG_ERR, "path too long: %s", item.origin);
        return false;
    }
    if (Whole(origin, item, recorded)) {
        // The move did not happen or did not finish, or the patch was
        // copied there again (the same bytes): the staged entry, if any,
        // is a part or a copy of it (an entry of an earlier run was
        // removed before the record was written).
        if (!EntryExists(staged))
            return true;
        VLOG(LOG_ERR, "remove %s: its move from %s did not finish", staged, origin);
        return RemoveStagedEntry(which, staged);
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
        return false;
    }
    if (!Whole(staged, item, recorded) || (originThere && !PartOfTree(origin, staged, 0))) {
        VLOG(LOG_ERR, "neither %s nor %s is whole: left as they are", origin, staged);
        return false;
    }
    // What is left at the origin is a part of the staged tree (a removal
    // of the source that did not finish).
    if (originThere) {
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

// Removes what a put-back across file systems left under its temporary
// name when it was interrupted (in the update directory, and on the
// volume), and a new record that was never renamed into place.
void RemoveMovingLeftovers()
{
    Path temp;
    struct stat st;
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
// patch) staged and this run does not stage anew: that update was killed
// before it ended, and this one, which has passed its checks and written
// the boot partition, supersedes it. Its items would otherwise be
// installed at the next start beside this update's boot files, and once
// this run replaces or removes its record nothing could put them back.
// Whatever stands under their staged names goes (with the archive's list
// when the archive goes), and so does an archive decompressed onto the
// volume: a decompression is no move and has no line, and this run has
// decompressed nothing yet (an earlier run's archive under either name is
// gone before a run with an archive of its own records its moves). An
// archive this run found staged as its own patch's stays. Only a file (or
// a link, never followed) goes there: nothing of this engine makes a
// directory under that name. false (logged) when something stays.
bool RemoveSuperseded(const Record &old, const Record &ours, ArchiveStaging archive)
{
    bool gone = true;
    for (int i = 0; i < kStagedItemCount; ++i) {
        const auto which = static_cast<StagedItem>(i);
        Path staged;
        if (!old.moved[i] || ours.moved[i] ||
            (which == StagedItem::kArchive && archive == ArchiveStaging::kStaged))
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
    if (archive != ArchiveStaging::kStaged)
        RemoveArchiveList();
    return gone;
}

// Another update's record `old` at path names nothing this run stages:
// what it names goes, then the record. false (logged) when something
// stays.
bool SupersedeWhole(const char *path, const Record &old, const Record &ours,
                    ArchiveStaging archive)
{
    if (!RemoveSuperseded(old, ours, archive))
        return false;
    VLOG(LOG_ERR, "remove %s: written by the update in %s, which this one supersedes", path,
         old.dir);
    return DropRecord(path);
}

// The record of this update, or nothing (another's is logged as left).
bool LoadOurRecord(Path &path, Record &r)
{
    if (!RecordPath(path))
        return false;
    r = LoadRecord(path);
    switch (r.state) {
    case Record::State::kNone:
        return false;
    case Record::State::kOthers:
        VLOG(LOG_ERR, "leave %s: written by the update in %s", path, r.dir);
        return false;
    case Record::State::kOtherPatch:
        VLOG(LOG_ERR, "leave %s: written by another patch in %s", path, r.dir);
        return false;
    case Record::State::kGarbled:
        VLOG(LOG_ERR, "leave %s: it %s", path, r.why);
        return false;
    case Record::State::kOurs:
        break;
    }
    return true;
}

// This update's own record, still naming moves that the start of the run
// could not settle (logged there): it is the only way back for those
// items, and a run that went on without them would stage less than its
// patch holds. Whatever the record names is whole nowhere this run can
// tell: unpacked again, the patch's items settle it.
bool OwnRecordUnsettled(const char *path, const Record &old)
{
    if (old.state != Record::State::kOurs)
        return false;
    VLOG(LOG_ERR,
         "Failed to record the moves in %s: the moves it names are not settled; the patch in %s "
         "must be unpacked again",
         path, gUpdaterDir);
    return true;
}

// What PrepareStagingMoves took, for RecordStagingMoves.
Record gPrepared;
bool gPreparedValid = false;

} // namespace

const StagedItemNames &NamesOf(StagedItem item)
{
    return kItems[static_cast<int>(item)];
}

bool PatchListEntry(const char *name, CKSUM_ENTRY &e)
{
    Path list;
    return JoinPath(list, gUpdaterDir, CKSUM_LIST_NAME) && CksumListEntryOf(list, name, &e);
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
    const int archive = static_cast<int>(StagedItem::kArchive);
    if (archiveStaging != ArchiveStaging::kMoved)
        r.moved[archive] = false;
    else if (!r.moved[archive])
        return false; // not there to be moved when the moves were prepared

    Record old = LoadRecord(record);
    if (OwnRecordUnsettled(record, old))
        return false;
    if (r.Empty() && archiveStaging != ArchiveStaging::kDecompressed) {
        // Nothing to record: another update's record goes with what it
        // names.
        return !OtherUpdates(old) || SupersedeWhole(record, old, r, archiveStaging);
    }
    if (OtherUpdates(old) && !RemoveSuperseded(old, r, archiveStaging))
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
    return !OtherUpdates(old) || SupersedeWhole(record, old, Record{}, ArchiveStaging::kNone);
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
    return item.type == S_IFDIR ? PartOfTree(staged, origin, 0)
                                : SameContent(staged, ss, origin, so);
}

bool MoveRecorded(StagedItem item)
{
    return (gRecordedMoves & ItemBit(item)) != 0;
}

unsigned SettleMoveRecord()
{
    RemoveMovingLeftovers();
    Path record;
    Record r;
    if (!LoadOurRecord(record, r))
        return 0;
    unsigned named = 0;
    bool settled = true;
    for (int i = 0; i < kStagedItemCount; ++i) {
        if (!r.moved[i])
            continue;
        named |= 1u << i;
        if (!SettleItem(static_cast<StagedItem>(i), r.id[i]))
            settled = false;
    }
    if (settled)
        (void)DropRecord(record);
    return named;
}

unsigned OtherUpdateRecordedItems()
{
    Path record;
    if (!JoinPath(record, gVolume, kMoveRecord))
        return 0;
    Record r = LoadRecord(record);
    if (!OtherUpdates(r))
        return 0;
    unsigned named = 0;
    for (int i = 0; i < kStagedItemCount; ++i) {
        if (r.moved[i])
            named |= 1u << i;
    }
    return named;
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
