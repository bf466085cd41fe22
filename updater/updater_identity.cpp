// Items of a patch told by their bytes: digests, content comparison, and the
// check of a file against the patch's own list.
#include "updater_identity.h"

#include "core/internal/key_value.h"
#include "core/internal/log.h"
#include "core/internal/raii.h"
#include "sysinfo/internal/cksum_list.h"
#include "updater.h"
#include "updater/internal/engine_util.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace vx {

namespace {

constexpr size_t kPathSize = 4096;
using Path = char[kPathSize];

// The patch's version record in the update directory.
constexpr char kPatchVersion[] = "VERSION";
// Directories below a tree that a walk descends.
constexpr int kMaxTreeDepth = 32;
// Bytes read at once.
constexpr size_t kChunk = 1 << 17;

// A running XXH3 digest of bytes, texts and numbers.
class Digest {
public:
    Digest()
    {
        XXH3_INITSTATE(&state_);
        (void)XXH3_64bits_reset(&state_);
    }
    void Add(const void *data, size_t n) { (void)XXH3_64bits_update(&state_, data, n); }
    // A text with its end, so that "ab","c" and "a","bc" differ.
    void Add(const char *text) { Add(text, strlen(text) + 1); }
    void Add(long long v)
    {
        char word[32];
        int n = snprintf(word, sizeof(word), "%lld", v);
        Add(word, static_cast<size_t>(n) + 1);
    }
    unsigned long long Value() const { return XXH3_64bits_digest(&state_); }

private:
    XXH3_state_t state_;
};

// Adds the bytes of the regular file open as fd to the digest, through a
// fixed buffer. false when it cannot be read to its end.
bool AddBytes(int fd, Digest &digest)
{
    static thread_local char buf[kChunk];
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

// The target of the link name in dirfd; false when it cannot be read or
// fills the buffer (it may have been cut: never judged).
bool ReadLinkTarget(int dirfd, const char *name, char (&target)[kPathSize], size_t &len)
{
    ssize_t n = readlinkat(dirfd, name, target, sizeof(target));
    if (n < 0 || static_cast<size_t>(n) == sizeof(target))
        return false;
    len = static_cast<size_t>(n);
    return true;
}

// Adds what an entry that is not a directory holds to the digest: a
// regular file's bytes, a link's target (never followed); nothing for a
// FIFO or device node (never opened).
bool AddContent(int dirfd, const char *name, const struct stat &st, Digest &digest)
{
    if (S_ISREG(st.st_mode)) {
        UniqueFd fd = OpenSeenFile(dirfd, name, st);
        return fd && AddBytes(fd.get(), digest);
    }
    if (S_ISLNK(st.st_mode)) {
        char target[kPathSize];
        size_t len = 0;
        if (!ReadLinkTarget(dirfd, name, target, len))
            return false;
        digest.Add(target, len);
    }
    return true;
}

// Walks the tree below the directory open as dirfd (taken over), in
// sorted order, adding every entry to the identity; links are never
// followed. false when the tree cannot be read or is nested too deep
// (logged when `log` is set; path names the directory, rel its place in
// the tree).
bool WalkTree(int dirfd, const char *path, const std::string &rel, int depth, Identity &id,
              Digest &digest, bool log)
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

// Adds a file of the patch to the digest: only a regular file's bytes
// count (never through a link, never blocking on a FIFO); an absent or
// unusable file adds a fixed marker.
void AddPatchFile(Digest &digest, const char *name)
{
    digest.Add(name);
    Path path;
    struct stat st;
    if (!JoinPath(path, gUpdaterDir, name)) {
        digest.Add("\x01unusable");
        return;
    }
    if (lstat(path, &st) != 0) {
        digest.Add(errno == ENOENT ? "\x01missing" : "\x01unusable");
        return;
    }
    UniqueFd fd = S_ISREG(st.st_mode) ? OpenSeenFile(AT_FDCWD, path, st) : UniqueFd();
    if (!fd) {
        digest.Add("\x01unusable");
        return;
    }
    if (!AddBytes(fd.get(), digest))
        digest.Add("\x01unreadable");
    digest.Add("\x01end");
}

// The last file checked against an entry, and whether it held the entry's
// bytes. A file is the one checked, unchanged, when it is the same inode
// with the same size and change time: nobody can set a change time (a
// modification time is set at will, and copied by "cp -p"), and any write
// moves it on. It is kept only for a file whose last change lies a clock
// tick before the check ended: a file that took the inode's number after
// that shows a later change time.
struct Checked {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec ctime = {};
    Identity entry;
    bool holds = false;
};
Checked gChecked;

bool SameFile(const struct stat &st, dev_t dev, ino_t ino, off_t size, const struct timespec &ctime)
{
    return st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
           st.st_ctim.tv_sec == ctime.tv_sec && st.st_ctim.tv_nsec == ctime.tv_nsec;
}

// The answer kept for the file as st shows it, when it was checked against
// the entry: nullptr when it was not.
const bool *KeptAnswer(const struct stat &st, const Identity &entry)
{
    if (gChecked.valid && gChecked.entry == entry &&
        SameFile(st, gChecked.dev, gChecked.ino, gChecked.size, gChecked.ctime))
        return &gChecked.holds;
    return nullptr;
}

bool Before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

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
    Digest digest;
    if (S_ISREG(st.st_mode)) {
        UniqueFd fd = OpenSeenFile(AT_FDCWD, path, st);
        if (!fd || !AddBytes(fd.get(), digest)) {
            if (log)
                VLOG(LOG_ERR, "cannot read %s [%m]", path);
            return t;
        }
        t.id = {1, static_cast<long long>(st.st_size), digest.Value()};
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
    try {
        if (!WalkTree(fd, path, std::string(), 0, t.id, digest, log))
            return t;
    } catch (const std::bad_alloc &) {
        VLOG(LOG_ERR, "out of memory reading %s", path);
        return t;
    }
    t.id.mark = digest.Value();
    t.shape = Shape::kIdentified;
    return t;
}

bool SameContent(const char *a, const struct stat &sa, const char *b, const struct stat &sb)
{
    if (sa.st_size != sb.st_size)
        return false;
    if (S_ISLNK(sa.st_mode)) {
        char ta[kPathSize], tb[kPathSize];
        size_t na = 0, nb = 0;
        return ReadLinkTarget(AT_FDCWD, a, ta, na) && ReadLinkTarget(AT_FDCWD, b, tb, nb) &&
               na == nb && memcmp(ta, tb, na) == 0;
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

bool PartOfTree(const char *part, const char *whole)
{
    return PartOfTree(part, whole, 0);
}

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
    Digest digest;
    AddPatchFile(digest, kPatchVersion);
    AddPatchFile(digest, CKSUM_LIST_NAME);
    snprintf(out, sizeof(out), "%s %016llx", build[0] ? build : "0", digest.Value());
}

bool PatchListEntry(const char *name, CKSUM_ENTRY &e)
{
    Path list;
    return JoinPath(list, gUpdaterDir, CKSUM_LIST_NAME) && CksumListEntryOf(list, name, &e);
}

Identity ListedIdentity(const CKSUM_ENTRY &e)
{
    Digest digest;
    for (const char *field : {e.crc, e.size, e.offset, e.sample})
        digest.Add(field);
    return {1, strtoll(e.size, nullptr, 10), digest.Value()};
}

bool HoldsListedBytes(const char *path, const CKSUM_ENTRY &e)
{
    const Identity entry = ListedIdentity(e);
    struct stat before, after;
    if (!path || lstat(path, &before) != 0 || !S_ISREG(before.st_mode))
        return false;
    if (const bool *kept = KeptAnswer(before, entry))
        return *kept;
    const bool holds = CksumFileMatches(path, e);
    // File times come from the coarse clock: one read after the check that
    // is past the file's change time lies before any later change.
    struct timespec ended;
    if (lstat(path, &after) == 0 &&
        SameFile(after, before.st_dev, before.st_ino, before.st_size, before.st_ctim) &&
        clock_gettime(CLOCK_REALTIME_COARSE, &ended) == 0 && Before(after.st_ctim, ended))
        gChecked = {true, after.st_dev, after.st_ino, after.st_size, after.st_ctim, entry, holds};
    return holds;
}

bool OpenFileHoldsListedBytes(int fd, const char *path, const CKSUM_ENTRY &e)
{
    struct stat open, seen;
    if (fd < 0 || !path || fstat(fd, &open) != 0 || !S_ISREG(open.st_mode))
        return false;
    auto isOpenFile = [&](const struct stat &st) {
        return SameFile(st, open.st_dev, open.st_ino, open.st_size, open.st_ctim);
    };
    if (const bool *kept = KeptAnswer(open, ListedIdentity(e)))
        return *kept;
    // The path names the open file before and after the check: the inode,
    // held open, is that file's, and its change time says nothing wrote it.
    if (lstat(path, &seen) != 0 || !isOpenFile(seen) || !HoldsListedBytes(path, e))
        return false;
    return lstat(path, &seen) == 0 && isOpenFile(seen);
}

} // namespace vx
