// Volume path classification: which kind of volume a path lies on, and the
// root of the volume or share that holds it. Both look at the string only.
#include "vexo/volume.h"

#include "core/internal/log.h"
#include "core/internal/formatted.h"
#include "vlibc/error.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

enum class Read {
    kOk,
    kNoDigit,  // a mismatch
    kTooLarge, // digits whose value is outside int
};

// Reads a decimal int at p: leading blanks, an optional sign, the digits up
// to the first non-digit. Without a digit the value is 0 when
// digitRequired is false (as atoi reads it) and a mismatch otherwise (as
// "%d" of the scanf family reads it). A value outside int is reported
// rather than wrapped into a wrong number. When read, p moves past the
// digits.
[[nodiscard]] Read ReadInt(const char *&p, bool digitRequired, int *out)
{
    const char *s = p;
    while (isspace(static_cast<unsigned char>(*s)))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (digitRequired && !isdigit(static_cast<unsigned char>(*s)))
        return Read::kNoDigit;
    long long value = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); ++s) {
        value = value * 10 + (*s - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            return Read::kTooLarge;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return Read::kTooLarge;
    *out = static_cast<int>(value);
    p = s;
    return Read::kOk;
}

struct Prefix {
    const char *text;
    int type;
    bool numberOnly; // only digits may follow, up to the end or the first '/'
};

// Tested in this order: the longer forms before "/volume" itself.
constexpr Prefix kPrefixes[] = {
    {"/volumeX", VOL_TYPE_X, true},
    {"/volumeUSB", VOL_TYPE_USB, false},
    {"/volumeSATA", VOL_TYPE_SATA, false},
    {"/volumeGluster", VOL_TYPE_GLUSTER, false},
    {"/volume", VOL_TYPE_NORMAL, true},
};

// ---- volume or share root -------------------------------------------------

// The values a pattern converted before its first mismatch.
struct Scan {
    int count = 0;
    int num[3] = {};
    int nums = 0;
    std::string_view word; // the "%[^/]" component
    bool tooLarge = false; // a "%d" met digits outside int
};

// Matches path against a pattern of literal characters, "%d", "%[^/]" (one
// or more characters up to the next '/') and "%*s" (never needed: it only
// follows the last conversion that counts). Like sscanf it stops at the
// first mismatch and reports how many values it converted before it; a
// number outside int also stops it, and is reported.
Scan ScanPath(const char *path, const char *pattern)
{
    Scan r;
    const char *p = path;
    for (const char *f = pattern; *f;) {
        if (strncmp(f, "%d", 2) == 0) {
            if (r.nums == 3)
                break;
            Read read = ReadInt(p, true, &r.num[r.nums]);
            r.tooLarge = read == Read::kTooLarge;
            if (read != Read::kOk)
                break;
            ++r.nums;
            ++r.count;
            f += 2;
        } else if (strncmp(f, "%[^/]", 5) == 0) {
            size_t n = strcspn(p, "/");
            if (n == 0)
                break;
            r.word = std::string_view(p, n);
            p += n;
            ++r.count;
            f += 5;
        } else if (strncmp(f, "%*s", 3) == 0) {
            break;
        } else {
            if (*p != *f)
                break;
            ++p;
            ++f;
        }
    }
    return r;
}

enum class Test { None, WordStartsUsbshare, WordIsSatashare, PathStartsSatashare };

enum class Root {
    NumSnap,     // "%s%d.snap_%d"   prefix N M
    Num,         // "%s%d"           prefix N
    NumShareNum, // "%s%d/%s%d-%d"   prefix N share A B
    NumWord,     // "%s%d/%s"        prefix N component
    ShareNum,    // "%s/%s%d-%d"     prefix share A B
    Share,       // "%s/%s"          prefix share
};

struct BaseRow {
    const char *pattern; // nullptr: no scan
    int count;
    Test test;
    Root root;
    const char *prefix;
    const char *share;
    int type;
};

constexpr const char kSataShare[] = "/volumeSATA/satashare";

// Tried in order; the first row that converts its count and passes its
// test gives the root.
constexpr BaseRow kBaseRows[] = {
    {"/volume%d.snap_%d/%*s", 2, Test::None, Root::NumSnap, "/volume", nullptr,
     VOL_TYPE_NORMAL},
    {"/volume%d/%*s", 1, Test::None, Root::Num, "/volume", nullptr, VOL_TYPE_NORMAL},
    {"/volumeGluster%d/%*s", 1, Test::None, Root::Num, "/volumeGluster", nullptr,
     VOL_TYPE_GLUSTER},
    {"/volumeX%d/%*s", 1, Test::None, Root::Num, "/volumeX", nullptr, VOL_TYPE_X},
    {"/volumeUSB%d/usbshare%d-%d/%*s", 3, Test::None, Root::NumShareNum, "/volumeUSB",
     "usbshare", VOL_TYPE_USB},
    {"/volumeUSB%d/%[^/]*/%*s", 2, Test::WordStartsUsbshare, Root::NumWord, "/volumeUSB",
     nullptr, VOL_TYPE_USB},
    {"/volumeSATA%d/satashare%d-%d/%*s", 3, Test::None, Root::NumShareNum, "/volumeSATA",
     "satashare", VOL_TYPE_SATA},
    {"/volumeSATA%d/%[^/]*/%*s", 2, Test::WordIsSatashare, Root::NumWord, "/volumeSATA",
     nullptr, VOL_TYPE_SATA},
    {"/volumeSATA/satashare%d-%d/%*s", 2, Test::PathStartsSatashare, Root::ShareNum,
     "/volumeSATA", "satashare", VOL_TYPE_SATA},
    {nullptr, 0, Test::PathStartsSatashare, Root::Share, "/volumeSATA", "satashare",
     VOL_TYPE_SATA},
};

bool Passes(Test test, const char *path, const Scan &s)
{
    switch (test) {
    case Test::None:
        return true;
    case Test::WordStartsUsbshare:
        return s.word.starts_with("usbshare");
    case Test::WordIsSatashare:
        return s.word == "satashare";
    case Test::PathStartsSatashare:
        return strncmp(path, kSataShare, sizeof(kSataShare) - 1) == 0;
    }
    return false;
}

// Formats the root of row into buf; the length it needs (like snprintf).
int FormatRoot(const BaseRow &row, const Scan &s, char *buf, size_t size)
{
    switch (row.root) {
    case Root::NumSnap:
        return snprintf(buf, size, "%s%d.snap_%d", row.prefix, s.num[0], s.num[1]);
    case Root::Num:
        return snprintf(buf, size, "%s%d", row.prefix, s.num[0]);
    case Root::NumShareNum:
        return snprintf(buf, size, "%s%d/%s%d-%d", row.prefix, s.num[0], row.share, s.num[1],
                        s.num[2]);
    case Root::NumWord:
        // The component is no longer than the path; one longer than the
        // buffer cannot fit in any case.
        if (s.word.size() >= size)
            return static_cast<int>(size);
        return snprintf(buf, size, "%s%d/%.*s", row.prefix, s.num[0],
                        static_cast<int>(s.word.size()), s.word.data());
    case Root::ShareNum:
        return snprintf(buf, size, "%s/%s%d-%d", row.prefix, row.share, s.num[0], s.num[1]);
    case Root::Share:
        return snprintf(buf, size, "%s/%s", row.prefix, row.share);
    }
    return -1;
}

} // namespace

extern "C" int VEXOVolumePathParse(const char *path, VOL_PATH_INFO *out)
{
    if (!path || !out) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }

    for (const Prefix &prefix : kPrefixes) {
        size_t len = strlen(prefix.text);
        if (strncmp(path, prefix.text, len) != 0)
            continue;
        const char *rest = path + len;
        if (prefix.numberOnly) {
            size_t digits = strspn(rest, "0123456789");
            if (rest[digits] != '\0' && rest[digits] != '/')
                break;
        }
        int number = 0;
        if (ReadInt(rest, false, &number) != Read::kOk)
            break;
        out->number = number;
        out->type = prefix.type;
        return 1;
    }
    VLOG(LOG_DEBUG, "NOT supported volume path: %s", path);
    return 0;
}

extern "C" int VEXOVolumeBasePathParse(const char *path, VOL_BASE_PATH *out)
{
    if (!path || !out) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETER);
        return -1;
    }

    for (const BaseRow &row : kBaseRows) {
        Scan s;
        if (row.pattern) {
            s = ScanPath(path, row.pattern);
            // A number that does not fit refuses the path: a later, shorter
            // row would take a part of it for the root.
            if (s.tooLarge)
                return -1;
            if (s.count != row.count)
                continue;
        }
        if (!Passes(row.test, path, s))
            continue;

        char root[sizeof(out->path)];
        if (!vx::Formatted(FormatRoot(row, s, root, sizeof(root)), sizeof(root))) {
            VLIBC_ERR_SET(ERR_VALUE_TOO_LONG);
            VLOG(LOG_ERR, "Volume root of %s is longer than %zu characters", path,
                 sizeof(root) - 1);
            return -1;
        }
        memcpy(out->path, root, sizeof(root));
        out->type = row.type;
        return 0;
    }
    return -1;
}
