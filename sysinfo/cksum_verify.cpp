// The checksum-list verifier: every entry of a directory's "checksum.vexo"
// is checked against the file it names (check text of the checksum tool,
// size, sample), and an optional trailer against the running sums.
//
// The check text of each file is kept in memory and compared there: it is
// never written to a shared file, so two verifications at the same time
// cannot see each other's text and nothing in /tmp is written as root.
#include "core/internal/file_rewrite.h"
#include "core/internal/raii.h"
#include "core/internal/formatted.h"
#include "sysinfo/internal/cksum_list.h"
#include "sysinfo/internal/cksum_sample.h"
#include "vexo/cksum.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A field ends at a blank, at the line end or at the end of the text.
bool IsEnd(char c)
{
    return c == '\n' || c == '\0';
}

const char *SkipBlanks(const char *p)
{
    while (IsBlank(*p))
        ++p;
    return p;
}

// Reads the next field of a line into out (limit characters and a NUL).
// Leading blanks are skipped; false when the line ends before the field
// begins. A field longer than limit is cut there, and *pos is left on its
// next character, which begins the following field.
[[nodiscard]] bool TakeField(const char **pos, char *out, size_t limit)
{
    const char *p = SkipBlanks(*pos);
    if (IsEnd(*p))
        return false;
    size_t n = 0;
    while (n < limit && !IsBlank(p[n]) && !IsEnd(p[n])) {
        out[n] = p[n];
        ++n;
    }
    out[n] = '\0';
    *pos = p + n;
    return true;
}

long Number(const char *field)
{
    return strtol(field, nullptr, 10);
}

[[nodiscard]] bool ParseEntry(const char *line, CKSUM_ENTRY *e)
{
    const char *p = line;
    return TakeField(&p, e->crc, CKSUM_FIELD_MAX) && TakeField(&p, e->size, CKSUM_FIELD_MAX) &&
           TakeField(&p, e->name, CKSUM_NAME_MAX) && TakeField(&p, e->offset, CKSUM_FIELD_MAX) &&
           TakeField(&p, e->sample, CKSUM_FIELD_MAX);
}

// line starts with "#".
[[nodiscard]] bool ParseTrailer(const char *line, CKSUM_TRAILER *t)
{
    const char *p = line + 1;
    if (!TakeField(&p, t->keyword, CKSUM_FIELD_MAX))
        return false;
    if (strcmp(t->keyword, CKSUM_TRAILER_KEYWORD) != 0 || !IsBlank(*p))
        return false;
    return TakeField(&p, t->size_sum, CKSUM_FIELD_MAX) &&
           TakeField(&p, t->offset_sum, CKSUM_FIELD_MAX) &&
           TakeField(&p, t->sample_sum, CKSUM_FIELD_MAX);
}

// The first two words of a check text's first line against crc and size.
int CompareCheckLine(const char *line, const char *crc, const char *size)
{
    char word[CKSUM_FIELD_MAX + 1];
    const char *p = line;
    if (!TakeField(&p, word, CKSUM_FIELD_MAX) || strcmp(word, crc) != 0)
        return ERR_CHECKSUM_MISMATCH;
    if (!TakeField(&p, word, CKSUM_FIELD_MAX) || strcmp(word, size) != 0)
        return ERR_CHECKSUM_MISMATCH;
    return 0;
}

// "%s/%s" into out; false when it does not fit.
[[nodiscard]] bool JoinPath(char (&out)[CKSUM_PATH_SIZE], const char *dir, const char *name)
{
    return vx::Formatted(snprintf(out, sizeof out, "%s/%s", dir, name), sizeof out);
}

// Reads a line of at most CKSUM_LINE_SIZE - 1 characters, like fgets, but
// a read interrupted by a signal is tried again without losing the part of
// the line already read. The result is false at the end of the stream and
// on a read error; *failed tells the two apart.
[[nodiscard]] bool ReadLine(char (&buf)[CKSUM_LINE_SIZE], FILE *fp, bool *failed)
{
    size_t n = 0;
    while (n < sizeof buf - 1) {
        errno = 0;
        int c = getc(fp);
        if (c == EOF) {
            if (ferror(fp) && errno == EINTR) {
                clearerr(fp);
                continue;
            }
            break;
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    if (ferror(fp)) {
        *failed = true;
        return false;
    }
    return n > 0;
}

// Reads a checksum list line by line, the one way every reader of a list
// takes it. The list ends at its trailer (a line that starts with "#"), at
// an empty line or any other line that is not an entry, at a read error
// and at the end of the file. Nothing after that end is read: once the
// list has ended, Next returns how it ended again without reading on.
class ListReader {
public:
    enum Kind {
        Entry,     // entry() holds the line's fields
        Trailer,   // line() holds the line, for ParseTrailer
        NotEntry,  // an empty line, a line of blanks, fewer than five fields
        EndOfFile,
        ReadError,
    };

    explicit ListReader(FILE *fp) : fp_(fp) {}
    ListReader(const ListReader &) = delete;
    ListReader &operator=(const ListReader &) = delete;

    [[nodiscard]] Kind Next()
    {
        if (kind_ != Entry)
            return kind_;
        bool failed = false;
        // An entry that ended at the end of the file was the last line:
        // no read is tried after it.
        if (feof(fp_))
            kind_ = EndOfFile;
        else if (!ReadLine(line_, fp_, &failed))
            kind_ = failed ? ReadError : EndOfFile;
        else if (line_[0] == '#')
            kind_ = Trailer;
        else if (!ParseEntry(line_, &entry_))
            kind_ = NotEntry;
        return kind_;
    }

    const CKSUM_ENTRY &entry() const { return entry_; }
    const char *line() const { return line_; }

private:
    FILE *fp_;
    Kind kind_ = Entry;
    char line_[CKSUM_LINE_SIZE] = {};
    CKSUM_ENTRY entry_ = {};
};

// The first line of path's check text, decided by its type as lstat gave
// it: "0 0" for FIFOs and devices, "0 <length>" for a symbolic link, else
// what the checksum tool prints. The tool's whole output is read, and the
// tool waited for; it must end normally with status 0.
[[nodiscard]] int CheckLine(const char *path, const struct stat &st,
                            char (&line)[CKSUM_LINE_SIZE])
{
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        snprintf(line, sizeof line, "0 0\n");
        return 0;
    }
    if (S_ISLNK(st.st_mode)) {
        snprintf(line, sizeof line, "0 %ld\n", static_cast<long>(st.st_size));
        return 0;
    }

    FILE *fp = VLIBCProcPopen(CKSUM_TOOL_PATH, "re", "-o", "3", "--", path, nullptr);
    if (!fp)
        return ERR_SYSTEM;
    // Only the first line is compared; the rest is read so that the tool
    // can finish its output.
    bool failed = false;
    char rest[CKSUM_LINE_SIZE];
    if (ReadLine(line, fp, &failed)) {
        while (ReadLine(rest, fp, &failed)) {
        }
    }
    int status = VLIBCProcPclose(fp);
    if (status != 0 || failed)
        return ERR_SYSTEM;
    return 0;
}

// Sums of the trailer. They wrap like the machine's registers instead of
// overflowing: only equality with the trailer's fields matters.
struct Sums {
    unsigned long size = 0;
    unsigned long offset = 0;
    unsigned long sample = 0;

    bool Match(const CKSUM_TRAILER &t) const
    {
        return static_cast<long>(size) == Number(t.size_sum) &&
               static_cast<long>(offset) == Number(t.offset_sum) &&
               static_cast<long>(sample) == Number(t.sample_sum);
    }
};

// Checks the file at path against an entry and adds it to the sums.
[[nodiscard]] int CheckFile(const char *path, const CKSUM_ENTRY &e, Sums *sums)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return ERR_STAT_FAILED;

    char line[CKSUM_LINE_SIZE];
    int rc = CheckLine(path, st, line);
    if (rc != 0)
        return rc;

    // The offset field is the file's size plus the sample offset. Below
    // the size there is no offset to sample at; files without content
    // (devices, FIFOs, empty files) take their fixed sample whatever it is.
    const long field = Number(e.offset);
    sums->offset += static_cast<unsigned long>(field);
    long offset = 0;
    if (__builtin_sub_overflow(field, static_cast<long>(st.st_size), &offset) || offset < 0) {
        if (st.st_size > 0)
            return ERR_OUT_OF_RANGE;
        offset = 0;
    }
    long value = 0, size = 0;
    rc = vx::CksumSampleOf(path, st, &offset, &value, &size);
    if (rc != 0)
        return rc;

    if (Number(e.sample) != value || Number(e.size) != size)
        return ERR_CHECKSUM_MISMATCH;
    sums->sample += static_cast<unsigned long>(value);

    rc = CompareCheckLine(line, e.crc, e.size);
    if (rc != 0)
        return rc;
    sums->size += static_cast<unsigned long>(size);
    return 0;
}

// Checks one entry against its file and adds it to the sums.
[[nodiscard]] int CheckEntry(const char *dir, const CKSUM_ENTRY &e, Sums *sums)
{
    char path[CKSUM_PATH_SIZE];
    if (!JoinPath(path, dir, e.name))
        return ERR_BAD_NAME;
    return CheckFile(path, e, sums);
}

} // namespace

namespace vx {

bool CksumListEntryOf(const char *listPath, const char *name, CKSUM_ENTRY *e)
{
    if (!listPath || !name || !e)
        return false;
    UniqueFd fd(RetryEintr([&] {
        return open(listPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    UniqueFile list(fdopen(fd.get(), "r"));
    if (!list)
        return false;
    fd.release();
    // Only up to where the verifier stops: an entry after the trailer, an
    // empty line or garbage was never verified and is not trusted.
    ListReader reader(list.get());
    while (reader.Next() == ListReader::Entry) {
        if (strcmp(reader.entry().name, name) == 0) {
            *e = reader.entry();
            return true;
        }
    }
    return false;
}

bool CksumLineMatches(const char *line, const CKSUM_ENTRY &e)
{
    return line && ::CompareCheckLine(line, e.crc, e.size) == 0;
}

bool CksumFileMatches(const char *path, const CKSUM_ENTRY &e)
{
    struct stat st;
    if (!path || lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    Sums sums;
    return ::CheckFile(path, e, &sums) == 0;
}

} // namespace vx

extern "C" int VEXOCksumTmpCompare(const char *crc, const char *size)
{
    if (!crc || !size)
        return ERR_BAD_PARAMETER;
    // A fixed name in "/tmp": only a regular file there is read, never
    // through a link.
    vx::UniqueFd fd = vx::OpenRegularNoFollow(CKSUM_TMP_PATH);
    vx::UniqueFile fp(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!fp)
        return ERR_OPEN_FAILED;
    fd.release();
    char line[CKSUM_LINE_SIZE];
    bool failed = false;
    if (!ReadLine(line, fp.get(), &failed))
        return ERR_CHECKSUM_MISMATCH;
    return CompareCheckLine(line, crc, size);
}

extern "C" int VEXOCksumListVerify(const char *dir, int need_trailer)
{
    if (!dir || !*dir)
        return ERR_BAD_NAME;

    char listPath[CKSUM_PATH_SIZE];
    if (!JoinPath(listPath, dir, CKSUM_LIST_NAME))
        return ERR_BAD_NAME;
    vx::UniqueFile list(fopen(listPath, "re"));
    if (!list)
        return ERR_OPEN_FAILED;

    // The end of the list without a trailer: it verifies when it held an
    // entry and no trailer is required. A list that could not be read to
    // its end does not verify.
    auto finish = [&](bool checked) {
        return checked && !need_trailer ? 0 : ERR_CHECKSUM_MISMATCH;
    };

    Sums sums;
    bool checked = false;
    ListReader reader(list.get());
    for (;;) {
        switch (reader.Next()) {
        case ListReader::Entry: {
            int rc = CheckEntry(dir, reader.entry(), &sums);
            if (rc != 0)
                return rc;
            checked = true;
            break;
        }
        case ListReader::Trailer: {
            CKSUM_TRAILER t;
            if (!ParseTrailer(reader.line(), &t) || !sums.Match(t) || !checked)
                return ERR_CHECKSUM_MISMATCH;
            return 0; // lines after a matching trailer are not read
        }
        case ListReader::NotEntry:
            return ERR_CHECKSUM_MISMATCH;
        case ListReader::EndOfFile:
            return finish(checked);
        case ListReader::ReadError:
            return ERR_READ_FAILED;
        }
    }
}

extern "C" int VEXOCksumVerify(const char *dir)
{
    // The verifier refuses a NULL or empty dir itself.
    return VEXOCksumListVerify(dir, 0);
}
