/*
 * Tests the key-value configuration file helpers: reading a key's value, checking it against an
 * expected text, testing lines for keys and section headers, listing sections, setting a key by
 * rewriting the file, and replacing substrings. Most tests write a file into a fresh TempDir, call
 * one function, then check the return value, the thread's error record (code and recording
 * module), the file text and the directory listing. Calls whose failure code is checked are
 * preceded by ClearError so the code read back belongs to that call. Tests that mount, drop
 * capabilities or chown run those steps inside testsupport helpers whose lambda returns the number
 * of the first failed step, and count open descriptors before and after failing calls.
 */
#include "core/internal/key_value.h"
#include "testsupport.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

using testsupport::DirNames;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

using namespace std::string_literals;

// Resets the error record to ERR_NONE with no recording file, so an ERR_NONE or a specific code
// read right after a call comes from that call and not from an earlier case.
void ClearError()
{
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
}

// ---------------------------------------------------------------- reading

TEST(GetKeyValue, FormatCases)
{
    // Each row is a file text, a key and flags with the expected outcome. On success the return is
    // the value's length plus one for its NUL, so "value" gives 6 and "a=b" gives 4; an empty
    // value in quotes gives 1. Every row expecting 0 here expects ERR_NOT_FOUND too: absent key,
    // comment line, nothing after '=', empty file.
    struct Case {
        const char *name;
        std::string text;
        const char *key;
        // FILE_GET_LAST_MATCH makes the last line with the key decide instead of the first; the
        // row with 0x100 shows that bit alone is ignored.
        int flags;
        int want;
        const char *value; // when want > 0
        // Checked only when want <= 0; a success row's code field is unused.
        int code;          // when want <= 0
    } cases[] = {
        {"plain", "key=value\n", "key", 0, 6, "value", 0},
        {"blanks around key, '=' and value", "  key \t=  value  \n", "key", 0, 6, "value", 0},
        {"carriage return trimmed", "key=value\r\n", "key", 0, 6, "value", 0},
        {"last line without newline", "a=1\nkey=value", "key", 0, 6, "value", 0},
        {"quoted value keeps inner blank", "key=\"a b\"\n", "key", 0, 4, "a b", 0},
        {"blanks inside quotes stay", "key= \" a \" \n", "key", 0, 4, " a ", 0},
        {"quoted key", "\"key\"=v\n", "key", 0, 2, "v", 0},
        {"one quote is not a pair", "key=\"\n", "key", 0, 2, "\"", 0},
        {"empty quotes give the empty value", "key=\"\"\n", "key", 0, 1, "", 0},
        {"nothing after '='", "key=\n", "key", 0, 0, nullptr, ERR_NOT_FOUND},
        {"'=' at end of file", "key=", "key", 0, 0, nullptr, ERR_NOT_FOUND},
        {"key alone", "key\n", "key", 0, 0, nullptr, ERR_NOT_FOUND},
        {"only a blank after '='", "key= \n", "key", 0, 1, "", 0},
        {"further '=' belong to the value", "key=a=b\n", "key", 0, 4, "a=b", 0},
        {"leading '=' skipped", "=key=v\n", "key", 0, 2, "v", 0},
        {"run of '=' before and after", "==key==v\n", "key", 0, 3, "=v", 0},
        {"'#' comment", "#key=v\n", "key", 0, 0, nullptr, ERR_NOT_FOUND},
        {"';' comment", ";key=v\n", "key", 0, 0, nullptr, ERR_NOT_FOUND},
        {"blank before '#' is no comment", " #key=v\n", "#key", 0, 2, "v", 0},
        {"'#' inside the value", "key=a # b\n", "key", 0, 6, "a # b", 0},
        {"case matters", "Key=v\n", "key", 0, 0, nullptr, ERR_NOT_FOUND},
        {"prefix of another key", "keys=v\nke=w\n", "key", 0, 0, nullptr, ERR_NOT_FOUND},
        {"sections do not scope", "[a]\nkey=1\n[b]\nkey=2\n", "key", 0, 2, "1", 0},
        {"first of two", "key=a\nkey=b\n", "key", 0, 2, "a", 0},
        {"last of two", "key=a\nkey=b\n", "key", FILE_GET_LAST_MATCH, 2, "b", 0},
        {"other flag bits ignored", "key=a\nkey=b\n", "key", 0x100, 2, "a", 0},
        {"first matching line decides", "key\nkey=b\n", "key", 0, 0, nullptr, ERR_NOT_FOUND},
        {"last matching line decides", "key=a\nkey=\n", "key", FILE_GET_LAST_MATCH, 0, nullptr,
         ERR_NOT_FOUND},
        {"last match past other keys", "key=a\nx=1\n", "key", FILE_GET_LAST_MATCH, 2, "a", 0},
        {"empty file", "", "key", 0, 0, nullptr, ERR_NOT_FOUND},
        {"long line", "key=" + std::string(100000, 'v') + "\n", "other", 0, 0, nullptr,
         ERR_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per row, so no file carries over between cases.
        TempDir dir;
        std::string path = dir / "conf";
        WriteFile(path, c.text);
        char buf[64];
        // Filling with 'X' shows exactly which bytes the call wrote, and that a failed lookup
        // writes none.
        memset(buf, 'X', sizeof buf);
        ClearError();
        int r = VLIBCFileGetKeyValue(path.c_str(), c.key, buf, sizeof buf, c.flags);
        EXPECT_EQ(r, c.want);
        if (c.want > 0) {
            EXPECT_STREQ(buf, c.value);
            // Byte want is the first one past the NUL: for "value" bytes 0 to 5 are written and
            // byte 6 stays 'X', so the rest of the buffer is not zero-filled.
            EXPECT_EQ(buf[c.want], 'X'); // exactly length + 1 bytes written
            EXPECT_EQ(VLIBCErrorCodeGet(), ERR_NONE);
            // A null buffer with size 0 is a length query: it returns the same count without
            // writing, letting a caller size a buffer first.
            EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), c.key, nullptr, 0, c.flags), c.want);
        } else {
            EXPECT_EQ(VLIBCErrorCodeGet(), c.code);
            // A lookup that finds nothing leaves the caller's buffer as it was.
            EXPECT_EQ(buf[0], 'X'); // untouched
        }
    }
}

TEST(GetKeyValue, BufferSize)
{
    TempDir dir;
    std::string path = dir / "conf";
    WriteFile(path, "key=abcd\n");
    char buf[8] = "zzzzzzz";
    // Size 5 holds "abcd" plus its NUL exactly, so it succeeds and returns 5.
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", buf, 5, 0), 5);
    EXPECT_STREQ(buf, "abcd");

    memcpy(buf, "zzzzzzz", 8);
    ClearError();
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", buf, 4, 0), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_VALUE_TOO_LONG);
    EXPECT_STREQ(buf, "zzzzzzz");

    // The length query still reports 5 regardless of the buffer sizes tried before.
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", nullptr, 0, 0), 5);
}

TEST(GetKeyValue, Failures)
{
    TempDir dir;
    std::string path = dir / "conf";
    WriteFile(path, "key=v\n");
    char buf[8];
    std::string missing = dir / "missing";
    // Each row carries one bad input and expects -1 with its code. A null buffer is refused only
    // when paired with a nonzero size, unlike the (nullptr, 0) length query; negative flags are
    // refused although unknown positive bits are ignored.
    struct Case {
        const char *name;
        const char *path, *key;
        char *buf;
        int size, flags, code;
    } cases[] = {
        {"negative flags", path.c_str(), "key", buf, 8, -1, ERR_BAD_PARAMETER},
        {"no path", nullptr, "key", buf, 8, 0, ERR_BAD_PARAMETER},
        {"no key", path.c_str(), nullptr, buf, 8, 0, ERR_BAD_PARAMETER},
        {"no buffer with a size", path.c_str(), "key", nullptr, 8, 0, ERR_BAD_PARAMETER},
        {"missing file", missing.c_str(), "key", buf, 8, 0, ERR_OPEN_FAILED},
        // A directory opens but cannot be read: a failure, not an absent key.
        {"directory", dir.path().c_str(), "key", buf, 8, 0, ERR_READ_FAILED},
    };
    // Counted before the loop and compared after it, so a descriptor left open on a failure path,
    // such as the directory that opens but cannot be read, shows up as a difference.
    int fds = testsupport::CountOpenFds();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearError();
        EXPECT_EQ(VLIBCFileGetKeyValue(c.path, c.key, c.buf, c.size, c.flags), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), c.code);
    }
    EXPECT_EQ(testsupport::CountOpenFds(), fds);
}

// The check returns 1 only when the value read equals the expected text ignoring ASCII case; a
// mismatch, an empty value, an absent key, a missing file and a null argument all give 0. The
// 600-character value is too long for the check's own buffer, so it reads as 0 rather than being
// compared.
TEST(CheckKeyValue, ComparesIgnoringAsciiCase)
{
    TempDir dir;
    std::string path = dir / "conf";
    WriteFile(path, "support=Yes\nempty=\nlong=" + std::string(600, 'y') + "\n");
    struct Case {
        const char *path, *key, *expected;
        int want;
    } cases[] = {
        {path.c_str(), "support", "yes", 1},
        {path.c_str(), "support", "YES", 1},
        {path.c_str(), "support", "no", 0},
        {path.c_str(), "empty", "", 0},        // no value: not set
        {path.c_str(), "absent", "yes", 0},
        {path.c_str(), "long", "y", 0},        // too long for the check's buffer
        {"/nonexistent/conf", "support", "yes", 0},
        {nullptr, "support", "yes", 0},
        {path.c_str(), nullptr, "yes", 0},
        {path.c_str(), "support", nullptr, 0},
    };
    for (const auto &c : cases) {
        // Null key or expected text is printed as "(null)" because building a std::string from a
        // null pointer is undefined.
        SCOPED_TRACE(std::string(c.key ? c.key : "(null)") + "/" + (c.expected ? c.expected : "(null)"));
        EXPECT_EQ(VLIBCFileCheckKeyValue(c.path, c.key, c.expected, 12345), c.want);
    }
}

// A value that cannot be read is a debug line naming the key and the
// reader's record; a key that is merely absent or without value is silent.
TEST(CheckKeyValue, ReadFailuresAreDebugLines)
{
    // Root is needed for the private mounts in which the log tap runs; if StartOnFreshDev fails,
    // the ASSERT ends the test before any case.
    REQUIRE_ROOT();
    TempDir dir;
    std::string path = dir / "conf";
    WriteFile(path, "support=Yes\nempty=\nlong=" + std::string(600, 'y') + "\n");
    std::string missing = dir / "missing";
    testsupport::CheckInPrivateMounts([&] {
        testsupport::LogCatcher tap;
        ASSERT_TRUE(tap.StartOnFreshDev());
        struct Case {
            const char *name;
            const char *path, *key;
            // The pattern requires the checker's module and line, the key in parentheses, then in
            // brackets the reader's error code in hex and the reader's module and line; the
            // missing file and the too-long value differ only in that code.
            const char *line; // regular expression, or nullptr: silent
        } cases[] = {
            {"missing file", missing.c_str(), "support",
             R"(file_check_key_value\.cpp:[0-9]+ VLIBCFileGetKeyValue\(support\) failed )"
             R"(\[0x0900 file_get_key_value\.cpp:[0-9]+\])"},
            {"value too long", path.c_str(), "long",
             R"(file_check_key_value\.cpp:[0-9]+ VLIBCFileGetKeyValue\(long\) failed )"
             R"(\[0x0100 file_get_key_value\.cpp:[0-9]+\])"},
            {"absent key", path.c_str(), "absent", nullptr},
            {"no value", path.c_str(), "empty", nullptr},
            {"set", path.c_str(), "support", nullptr},
            {"NULL path", nullptr, "support", nullptr},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            (void)VLIBCFileCheckKeyValue(c.path, c.key, "yes", 0);
            // Taking the messages empties the tap, so each row sees only the lines its own call
            // produced.
            std::vector<testsupport::SyslogMessage> got = tap.TakeMessages();
            // Absent key, empty value, a match and even a null path produce no line; only a failed
            // read of the value is logged.
            ASSERT_EQ(got.size(), c.line ? 1u : 0u);
            if (c.line) {
                EXPECT_TRUE(testsupport::MessageMatches(got[0], LOG_USER, LOG_DEBUG, c.line))
                    << got[0];
            }
        }
    });
}

// A link to a regular file counts as regular, so the check follows links; a dangling link, a FIFO,
// a directory and a null path give 0.
TEST(IsRegular, FollowsLinks)
{
    TempDir dir;
    WriteFile(dir / "file", "x");
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("nothing", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(VLIBCFileIsRegular((dir / "file").c_str()), 1);
    EXPECT_EQ(VLIBCFileIsRegular((dir / "link").c_str()), 1);
    EXPECT_EQ(VLIBCFileIsRegular((dir / "dangling").c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular((dir / "fifo").c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(dir.path().c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(nullptr), 0);
}

// ------------------------------------------------------ line and string

TEST(StringTrimSpace, Cases)
{
    // Trimming removes space, tab, CR and LF from both ends, then one surrounding pair of double
    // quotes; "\"a\" " loses its trailing blank first and then the quotes, giving "a". A lone
    // quote is not a pair, "\"\"a\"\"" loses only the outer pair, and \v is not stripped.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"  abc \t\r\n", "abc"},
        {"\t\"\"\n", ""},
        {"\"", "\""},
        {"\" a b \"", " a b "},
        {"\"a\" ", "a"},
        {"\"\"a\"\"", "\"a\""}, // one pair only
        {"\va\v", "\va\v"},      // only the four blanks
        {"", ""},
        {" \n ", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        // A writable copy with its NUL, since trimming in place writes into the string and
        // literals are read-only.
        std::vector<char> inplace(s.begin(), s.end());
        inplace.push_back('\0');
        // A null destination trims in place; the return is the new length, 3 for "  abc \t\r\n".
        EXPECT_EQ(VLIBCStringTrimSpace(inplace.data(), nullptr), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(inplace.data(), c.out);

        std::vector<char> src(s.begin(), s.end());
        src.push_back('\0');
        char dst[32];
        memset(dst, 'X', sizeof dst);
        EXPECT_EQ(VLIBCStringTrimSpace(src.data(), dst), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(dst, c.out);
        EXPECT_STREQ(src.data(), c.in); // source left alone
    }
}

TEST(StringTrimSpace, OverlapAndRefusals)
{
    // dst before src within one buffer: copied from the front.
    char buf[] = "xx  abc ";
    // The destination lies two bytes before the source in one buffer; copying front to back never
    // overwrites a source byte before it is read, so "  abc " becomes "abc" at the start.
    EXPECT_EQ(VLIBCStringTrimSpace(buf + 2, buf), 3);
    EXPECT_STREQ(buf, "abc");

    char s[] = "  abc";
    // Destinations after the source start are refused with ERR_BAD_PARAMETER and the source stays
    // intact; offset 5 equals strlen(s), pointing at the NUL itself.
    for (size_t off : {size_t{1}, size_t{3}, strlen(s)}) {
        SCOPED_TRACE(off);
        ClearError();
        EXPECT_EQ(VLIBCStringTrimSpace(s, s + off), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        EXPECT_STREQ(s, "  abc");
    }
    // The same pointer for both is accepted and behaves like the in-place form.
    EXPECT_EQ(VLIBCStringTrimSpace(s, s), 3); // dst == src is in place
    EXPECT_STREQ(s, "abc");
    ClearError();
    // A null source is refused with ERR_BAD_PARAMETER.
    EXPECT_EQ(VLIBCStringTrimSpace(nullptr, s), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
}

// Runs of separators yield no empty tokens: "==a=b==c=" gives only a, b and c. After the last
// token the cursor becomes null and further calls return null.
TEST(StringSep, SkipsEmptyTokens)
{
    char text[] = "==a=b==c=";
    char *p = text;
    std::vector<std::string> toks;
    while (char *t = VLIBCStringSep(&p, "="))
        toks.emplace_back(t);
    EXPECT_EQ(toks, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(VLIBCStringSep(&p, "="), nullptr);

    char two[] = "a b,c";
    p = two;
    // The separator argument is a set: either a blank or a comma ends a token, and after two
    // tokens the cursor points at the rest, "c".
    EXPECT_STREQ(VLIBCStringSep(&p, " ,"), "a");
    EXPECT_STREQ(VLIBCStringSep(&p, " ,"), "b");
    EXPECT_STREQ(p, "c");
    // A null cursor pointer or a null separator set returns null.
    EXPECT_EQ(VLIBCStringSep(nullptr, "="), nullptr);
    EXPECT_EQ(VLIBCStringSep(&p, nullptr), nullptr);
}

TEST(LineKeyMatch, MatchesAndCutsTheLine)
{
    // A line matches when its key, after leading blanks, a leading run of '=' and surrounding
    // quotes, equals the key; "key" with no '=' matches too. A '#' or ';' in the first column
    // marks a comment, but after a blank "#key" is an ordinary key; "===" and "" have no key.
    struct Case {
        const char *line, *key;
        int want;
    } cases[] = {
        {" key = v\n", "key", 1}, {"\"key\"=v\n", "key", 1}, {"=key=v\n", "key", 1},
        {"key\n", "key", 1},      {"#key=v\n", "key", 0},    {";key=v\n", "key", 0},
        {" #key=v\n", "#key", 1}, {"keyx=v\n", "key", 0},    {"===\n", "key", 0},
        {"", "key", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string copy = c.line;
        EXPECT_EQ(VLIBCFileLineKeyMatch(copy.data(), c.key), c.want);
    }
    char line[] = "key=value\n";
    // A match cuts the line in place with a NUL at the '=' that ends the key, so line then reads
    // "key".
    EXPECT_EQ(VLIBCFileLineKeyMatch(line, "key"), 1);
    EXPECT_STREQ(line, "key"); // cut at the '=' that ends the key
    ClearError();
    // A null line returns 0 like a mismatch; only the ERR_BAD_PARAMETER in the error record tells
    // the refusal apart.
    EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "key"), 0);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
}

TEST(LineIsSection, Cases)
{
    // A section line starts with '[' in the first column and its last ']' is followed only by
    // whitespace, including \v and \f here, which trimming keeps. So "[a]b]" counts, while "[ ]x",
    // " [d]", "[abc" and "[" do not.
    struct Case {
        const char *line;
        int want;
    } cases[] = {
        {"[general]\n", 1}, {"[ x ]  \t\n", 1}, {"[a]b]\n", 1}, {"[]", 1},
        {"[]\v\f\n", 1},    {"[abc\n", 0},      {" [d]\n", 0},  {"[", 0},
        {"[ ]x\n", 0},      {"]\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The length is passed explicitly; the string's NUL is not what bounds the scan.
        EXPECT_EQ(VLIBCFileLineIsSection(c.line, static_cast<int>(strlen(c.line))), c.want);
    }
    EXPECT_EQ(VLIBCFileLineIsSection(nullptr, 3), 0);
    // A zero length gives 0 even though the text holds a valid header; a null line also gives 0.
    EXPECT_EQ(VLIBCFileLineIsSection("[a]", 0), 0);
}

// ---------------------------------------------------------------- sections

TEST(EnumSection, NamesAreAppended)
{
    TempDir dir;
    std::string path = dir / "conf";
    // Five headers count: general, " x " with its blanks kept, "a]b" up to the last ']', the empty
    // "[]" and "[last]" without a final newline. "top=1", "[abc", " [d]" and "#[e]" are skipped.
    WriteFile(path, "top=1\n[general]\nk=v\n[ x ]  \n[a]b]\n[]\n[abc\n [d]\n#[e]\n[last]");
    STR_LIST *list = VLIBCListAlloc(512);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(VLIBCListAppend(&list, "before"), 0);
    // 6 is the list's size after appending: the earlier "before" plus five names, so the return
    // counts the whole list, not just this file's headers.
    EXPECT_EQ(VLIBCFileEnumSection(path.c_str(), &list), 6);
    EXPECT_EQ(testsupport::ListItems(list),
              (std::vector<std::string>{"before", "general", " x ", "a]b", "", "last"}));
    VLIBCListFree(list);
}

TEST(EnumSection, Failures)
{
    TempDir dir;
    std::string longsec = dir / "long";
    // "[" plus 1021 characters, "]" and a newline make 1024 bytes, one more than the 1023-byte
    // line in fits, which is the longest that passes.
    WriteFile(longsec, "[ok]\n[" + std::string(1021, 's') + "]\n"); // 1024 bytes with newline
    std::string fits = dir / "fits";
    WriteFile(fits, "[" + std::string(1020, 's') + "]\n"); // 1023 bytes
    STR_LIST *list = VLIBCListAlloc(512);
    ASSERT_NE(list, nullptr);
    int fds = testsupport::CountOpenFds();

    ClearError();
    EXPECT_EQ(VLIBCFileEnumSection(longsec.c_str(), &list), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_VALUE_TOO_LONG);
    // The failed call may already have appended "ok" from the first line; the reset makes index 0
    // below the name from fits.
    VLIBCListReset(list);
    EXPECT_EQ(VLIBCFileEnumSection(fits.c_str(), &list), 1);
    // The stored name is the 1020 characters between the brackets.
    EXPECT_EQ(strlen(VLIBCListGet(list, 0)), 1020u);

    ClearError();
    EXPECT_EQ(VLIBCFileEnumSection((dir / "missing").c_str(), &list), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_OPEN_FAILED);
    ClearError();
    // A directory opens but cannot be read, giving ERR_READ_FAILED rather than ERR_OPEN_FAILED.
    EXPECT_EQ(VLIBCFileEnumSection(dir.path().c_str(), &list), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_READ_FAILED);
    STR_LIST *none = nullptr;
    ClearError();
    // A pointer to a null list is refused, not given a new list.
    EXPECT_EQ(VLIBCFileEnumSection(fits.c_str(), &none), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    ClearError();
    EXPECT_EQ(VLIBCFileEnumSection(nullptr, &list), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    // No failure above left a descriptor open.
    EXPECT_EQ(testsupport::CountOpenFds(), fds);
    VLIBCListFree(list);
}

// ---------------------------------------------------------------- setting

TEST(SetKeyValue, RewriteCases)
{
    // A format takes the key and then the value; with a null format the tests below show plain
    // "key=value\n" lines.
    const char *quoted = "%s=\"%s\"\n";
    // The rewrite keeps the key text of the first matching line as written, including blanks,
    // quotes and a leading '=', replaces everything after its '=' with the value without blanks,
    // and drops later lines with the same key. A bare key or a CRLF line becomes "key=new\n". An
    // absent key is appended at the end, after adding a missing newline. The value is written
    // literally, so "%s%d" in it stays text, and bytes after a NUL in the file are kept.
    struct Case {
        const char *name;
        std::string before;
        const char *key, *value, *fmt;
        std::string after;
    } cases[] = {
        {"middle line", "a=1\nkey=old\nb=2\n", "key", "new", nullptr, "a=1\nkey=new\nb=2\n"},
        {"key text kept as written", "  key = old\n", "key", "new", nullptr, "  key =new\n"},
        {"quoted key kept", "\"key\"=old\n", "key", "new", nullptr, "\"key\"=new\n"},
        {"leading '=' kept", "=key=old\n", "key", "new", nullptr, "=key=new\n"},
        {"key alone gets a value", "key\nb=2\n", "key", "new", nullptr, "key=new\nb=2\n"},
        {"key alone, CRLF", "key\r\n", "key", "new", nullptr, "key=new\n"},
        {"duplicates dropped", "key=1\nx=2\nkey=3\nkey=4\n", "key", "new", nullptr,
         "key=new\nx=2\n"},
        {"append after a line without newline", "a=1", "key", "new", nullptr, "a=1\nkey=new\n"},
        {"append after newline", "a=1\n", "key", "new", nullptr, "a=1\nkey=new\n"},
        {"empty file", "", "key", "new", nullptr, "key=new\n"},
        {"comment and section lines kept", "# c\n[s]\n#key=old\n;key=x\n", "key", "new",
         nullptr, "# c\n[s]\n#key=old\n;key=x\nkey=new\n"},
        {"quoted format", "key=old\n", "key", "a b", quoted, "key=\"a b\"\n"},
        {"quoted format appended", "", "key", "a b", quoted, "key=\"a b\"\n"},
        {"percent signs in the value", "", "key", "100%s%d", nullptr, "key=100%s%d\n"},
        {"literal percent in the format", "", "key", "v", "%s=%s%%\n", "key=v%\n"},
        {"empty value", "key=old\n", "key", "", nullptr, "key=\n"},
        {"bytes after a NUL kept", "a\0b=1\nkey=old\n"s, "key", "new", nullptr,
         "a\0b=1\nkey=new\n"s},
        {"long lines", std::string(70000, 'x') + "\nkey=old\n", "key", "new", nullptr,
         std::string(70000, 'x') + "\nkey=new\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir / "conf";
        WriteFile(path, c.before);
        ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), c.key, c.value, c.fmt), 1);
        EXPECT_EQ(ReadFile(path), c.after);
        // Only conf is left, so the temporary file used for the rewrite was renamed over it or
        // removed.
        EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"conf"}); // no temp left
        // Reads back (an empty value is "no value"; the format may add text).
        std::string reads = c.value;
        // A "%%" in the format writes one literal '%' after the value, so "%s=%s%%\n" with "v"
        // writes "key=v%" and reads back "v%", returning 3. An empty value reads back as no value,
        // 0.
        if (c.fmt && strstr(c.fmt, "%%"))
            reads += "%";
        char buf[64];
        // A quoted format still reads back without the quotes: "a b" gives 4.
        EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), c.key, buf, sizeof buf, 0),
                  reads.empty() ? 0 : static_cast<int>(reads.size()) + 1);
        if (!reads.empty()) {
            EXPECT_EQ(buf, reads);
        }
    }
}

TEST(SetKeyValue, CreatesAMissingFile)
{
    TempDir dir;
    std::string path = dir / "new.conf";
    // The umask is set just around the call and restored right after, so the test process keeps
    // its own mask. With 027 the new file comes out 0640, a regular file owned by the effective
    // user.
    mode_t old = umask(027);
    int r = VLIBCFileSetKeyValue(path.c_str(), "key", "v", nullptr);
    umask(old);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(ReadFile(path), "key=v\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, geteuid());
}

// Creating through a dangling link fails with ERR_OPEN_FAILED: nothing appears at the link's
// target, the link stays a link, and no temporary file remains.
TEST(SetKeyValue, DoesNotFollowALinkWhenCreating)
{
    TempDir dir;
    std::string target = dir / "target";
    std::string link = dir / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ClearError();
    EXPECT_EQ(VLIBCFileSetKeyValue(link.c_str(), "key", "v", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_OPEN_FAILED);
    struct stat st;
    EXPECT_NE(lstat(target.c_str(), &st), 0); // nothing created behind the link
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"link"});
}

TEST(SetKeyValue, KeepsOwnerGroupAndMode)
{
    // Root is needed to give the file to uid 1234 and gid 5678. Mode 07751 includes the setuid,
    // setgid and sticky bits, so the check covers all twelve mode bits.
    REQUIRE_ROOT();
    TempDir dir;
    std::string path = dir / "conf";
    WriteFile(path, "key=old\n");
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(path.c_str(), 07751), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "key", "new", nullptr), 1);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // A new inode at the same name shows the file was written anew and renamed into place; owner,
    // group and full mode are carried over to it.
    EXPECT_NE(after.st_ino, before.st_ino); // replaced, not written in place
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    EXPECT_EQ(after.st_mode & 07777, 07751u);
    EXPECT_EQ(ReadFile(path), "key=new\n");

    // The substring rewrite preserves the same owner, group and mode.
    ASSERT_EQ(VLIBCFileReplaceSubStr(path.c_str(), "new", "newer"), 1);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    EXPECT_EQ(after.st_mode & 07777, 07751u);
}

// The forms for the engine's files at fixed names in "/tmp": whatever
// someone placed at the name is never opened through a link, nor read
// unless it is a regular file of one name and root's own, whatever another
// user placed there gives way, and the new file is root's unless the old
// one was.
TEST(SetKeyValueNoFollow, WhatIsAtTheName)
{
    // Root is needed to plant files owned by uid 1234 and to expect the result owned by root.
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        // Sets up what sits at the name, and possibly at other, before the call; an empty function
        // leaves the name missing.
        std::function<void(const std::string &path, const std::string &other)> plant;
        const char *want;    // the new file
        uid_t uid;
        mode_t mode;
        // The expected text of other afterwards; nullptr means other must not exist, so nothing
        // was created through a link.
        const char *other;   // the other file afterwards (nullptr: absent)
    } cases[] = {
        {"missing", {}, "key=v\n", 0, 0644, nullptr},
        {"a link to a file",
         [](const std::string &p, const std::string &o) {
             WriteFile(o, "secret=1\nkey=old\n");
             ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0);
         },
         "key=v\n", 0, 0644, "secret=1\nkey=old\n"},
        {"a dangling link",
         [](const std::string &p, const std::string &o) {
             ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0);
         },
         "key=v\n", 0, 0644, nullptr},
        {"a FIFO",
         [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); },
         "key=v\n", 0, 0644, nullptr},
        {"a second name of another file",
         [](const std::string &p, const std::string &o) {
             WriteFile(o, "secret=1\n");
             ASSERT_EQ(link(o.c_str(), p.c_str()), 0);
         },
         "key=v\n", 0, 0644, "secret=1\n"},
        // Nothing of another user's is read: their lines would go into
        // root's file.
        {"a regular file of another user",
         [](const std::string &p, const std::string &) {
             WriteFile(p, "a=1\nkey=old\n");
             ASSERT_EQ(chown(p.c_str(), 1234, 5678), 0);
             ASSERT_EQ(chmod(p.c_str(), 0666), 0);
         },
         "key=v\n", 0, 0644, nullptr},
        // Moved aside whole, never looked into: what it holds stays as it
        // is, and what its link points to too.
        {"a directory of another user, with a file and a link inside",
         [](const std::string &p, const std::string &o) {
             WriteFile(o, "secret=1\n");
             ASSERT_EQ(mkdir(p.c_str(), 0777), 0);
             WriteFile(p + "/key", "key=theirs\n");
             ASSERT_EQ(symlink(o.c_str(), (p + "/link").c_str()), 0);
             for (const std::string &e : {p, p + "/key", p + "/link"})
                 ASSERT_EQ(lchown(e.c_str(), 1234, 5678), 0);
         },
         "key=v\n", 0, 0644, "secret=1\n"},
        {"a regular file of root",
         [](const std::string &p, const std::string &) {
             WriteFile(p, "a=1\nkey=old\nkey=older\n");
             ASSERT_EQ(chown(p.c_str(), 0, 5678), 0);
             ASSERT_EQ(chmod(p.c_str(), 0640), 0);
         },
         "a=1\nkey=v\n", 0, 0640, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir / "update.message";
        std::string other = dir / "other";
        // The missing case has no planting function, so the name starts absent.
        if (c.plant)
            c.plant(path, other);
        ASSERT_EQ(vx::FileSetKeyValueNoFollow(path.c_str(), "key", "v", nullptr), 1);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // One link: the name now holds a fresh file, never the hard-linked or linked-to one.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(ReadFile(path), c.want);
        if (c.other) {
            EXPECT_EQ(ReadFile(other), c.other);
        } else {
            EXPECT_NE(lstat(other.c_str(), &st), 0); // nothing made through a link
        }
        // The temporary file went with the rename; another user's
        // directory is beside it, as it was.
        size_t asides = 0;
        for (const auto &name : DirNames(dir.path())) {
            if (name.rfind("update.message.aside.", 0) == 0) {
                ++asides;
                // An aside name is the prefix followed by exactly eight characters; the directory
                // under it is still owned by uid 1234 with its key file and link untouched.
                EXPECT_EQ(name.size(), std::string("update.message.aside.").size() + 8) << name;
                std::string aside = dir / name;
                EXPECT_EQ(lstat(aside.c_str(), &st), 0);
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_uid, 1234u);
                EXPECT_EQ(DirNames(aside), (std::vector<std::string>{"key", "link"}));
                EXPECT_EQ(ReadFile(aside + "/key"), "key=theirs\n");
                continue;
            }
            EXPECT_TRUE(name == "update.message" || name == "other") << name;
        }
        // Exactly one aside appears for the directory case and none otherwise, so nothing else is
        // moved aside.
        EXPECT_EQ(asides, std::string(c.name).find("directory") != std::string::npos ? 1u : 0u);

        // Read back only from a regular file of one name.
        char buf[8] = "";
        // The no-follow reader accepts the new regular file and returns 2, "v" plus its NUL.
        EXPECT_EQ(vx::FileGetKeyValueNoFollow(path.c_str(), "key", buf, sizeof buf, 0), 2);
        EXPECT_STREQ(buf, "v");
    }
}

// A link to a file on which this process holds a record lock: neither form
// opens that file, so the lock stays (closing any descriptor of the file
// would drop it). A FIFO and a directory are refused by the reader, a
// directory by the writer too.
TEST(SetKeyValueNoFollow, RecordLockBehindALinkStaysAndRefusals)
{
    TempDir dir;
    std::string lockPath = dir / "run.lock";
    std::string path = dir / "update.message";
    // POSIX record locks are released when the process closes any descriptor of the file, so this
    // lock only survives if neither helper opens run.lock through the link.
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lockFd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // A zeroed flock with SEEK_SET has start 0 and length 0, locking the whole file.
    ASSERT_EQ(fcntl(lockFd, F_SETLK, &fl), 0);
    auto lockHeld = [&] {
        // The probe runs in a child because F_GETLK reports only locks held by other processes; a
        // lock of the caller's own would not show as F_WRLCK.
        return testsupport::RunInChild([&] {
            int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
            struct flock probe = {};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            return fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK ? 0
                                                                                          : 1;
        }) == 0;
    };
    ASSERT_TRUE(lockHeld());

    ASSERT_EQ(symlink(lockPath.c_str(), path.c_str()), 0);
    char buf[8];
    ClearError();
    // The reader refuses the link with ERR_OPEN_FAILED instead of opening run.lock.
    EXPECT_EQ(vx::FileGetKeyValueNoFollow(path.c_str(), "key", buf, sizeof buf, 0), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_OPEN_FAILED);
    EXPECT_TRUE(lockHeld());
    // The writer replaces the link itself with a new file; the quoted format shows the new text
    // came from this call.
    EXPECT_EQ(vx::FileSetKeyValueNoFollow(path.c_str(), "key", "v", "%s=\"%s\"\n"), 1);
    EXPECT_TRUE(lockHeld());
    EXPECT_EQ(ReadFile(path), "key=\"v\"\n");
    // The lock has served its purpose; later steps use separate names.
    close(lockFd);

    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ClearError();
    // A FIFO is refused by the reader with ERR_OPEN_FAILED rather than blocking on open.
    EXPECT_EQ(vx::FileGetKeyValueNoFollow(fifo.c_str(), "key", buf, sizeof buf, 0), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_OPEN_FAILED);

    std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ClearError();
    EXPECT_EQ(vx::FileSetKeyValueNoFollow(sub.c_str(), "key", "v", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(vx::FileGetKeyValueNoFollow(sub.c_str(), "key", buf, sizeof buf, 0), -1);
    EXPECT_EQ(DirNames(sub), std::vector<std::string>{});
    EXPECT_EQ(DirNames(dir.path()),
              (std::vector<std::string>{"fifo", "run.lock", "sub", "update.message"}));
}

TEST(SetKeyValue, Refusals)
{
    TempDir dir;
    std::string path = dir / "conf";
    const std::string text = "key=old\n";
    WriteFile(path, text);
    std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string nodir = dir / "none/conf";
    // Each row has one bad input. Keys must be nonempty, without '=', newline, a leading '#',
    // surrounding blanks or quotes; a value with a newline or CR would otherwise write a second
    // line such as "evil=1". A format must hold exactly two %s conversions. A directory, a FIFO
    // that would block on open and a missing parent directory give ERR_OPEN_FAILED.
    struct Case {
        const char *name;
        const char *path, *key, *value, *fmt;
        int code;
    } cases[] = {
        {"no path", nullptr, "key", "v", nullptr, ERR_BAD_PARAMETER},
        {"no key", path.c_str(), nullptr, "v", nullptr, ERR_BAD_PARAMETER},
        {"no value", path.c_str(), "key", nullptr, nullptr, ERR_BAD_PARAMETER},
        {"newline in value", path.c_str(), "key", "a\nevil=1", nullptr, ERR_BAD_PARAMETER},
        {"carriage return in value", path.c_str(), "key", "a\rb", nullptr, ERR_BAD_PARAMETER},
        {"newline in key", path.c_str(), "k\ney", "v", nullptr, ERR_BAD_PARAMETER},
        {"'=' in key", path.c_str(), "key=x", "v", nullptr, ERR_BAD_PARAMETER},
        {"empty key", path.c_str(), "", "v", nullptr, ERR_BAD_PARAMETER},
        {"comment key", path.c_str(), "#key", "v", nullptr, ERR_BAD_PARAMETER},
        {"blank around key", path.c_str(), " key", "v", nullptr, ERR_BAD_PARAMETER},
        {"quoted key", path.c_str(), "\"key\"", "v", nullptr, ERR_BAD_PARAMETER},
        {"format with one conversion", path.c_str(), "key", "v", "%s\n", ERR_BAD_PARAMETER},
        {"format with a number", path.c_str(), "key", "v", "%s=%d\n", ERR_BAD_PARAMETER},
        {"format with three", path.c_str(), "key", "v", "%s=%s%s\n", ERR_BAD_PARAMETER},
        {"directory", sub.c_str(), "key", "v", nullptr, ERR_OPEN_FAILED},
        {"fifo (would block)", fifo.c_str(), "key", "v", nullptr, ERR_OPEN_FAILED},
        {"missing directory", nodir.c_str(), "key", "v", nullptr, ERR_OPEN_FAILED},
    };
    int fds = testsupport::CountOpenFds();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearError();
        EXPECT_EQ(VLIBCFileSetKeyValue(c.path, c.key, c.value, c.fmt), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), c.code);
        // The record names the module of the function called, also for a
        // step of the shared rewrite.
        EXPECT_STREQ(VLIBCErrorFileGet(), "file_set_key_value.cpp");
        // The original file, the directory listing and the empty sub are checked after each row,
        // so no refusal wrote or created anything.
        EXPECT_EQ(ReadFile(path), text);
        EXPECT_EQ(DirNames(dir.path()), (std::vector<std::string>{"conf", "fifo", "sub"}));
        EXPECT_TRUE(DirNames(sub).empty());
    }
    // No refusal left a descriptor open.
    EXPECT_EQ(testsupport::CountOpenFds(), fds);
}

// Whether the thread's error record names file as the recording module.
bool RecordedIn(const char *file)
{
    // The recorded file is null after ClearError or a bare VLIBCErrorSet, so it is checked before
    // strcmp.
    const char *recorded = VLIBCErrorFileGet();
    return recorded && strcmp(recorded, file) == 0;
}

// Drops CAP_CHOWN from the calling process (a forked child): root can then
// no longer give a file to another owner.
bool DropChown()
{
    // Version 3 uses two data blocks covering 64 capabilities; pid 0 in the header means the
    // calling process, fetched with capget and written back with capset through raw syscalls.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0)
        return false;
    // CAP_CHOWN is below 32, so its bit is in data[0]; clearing it from permitted as well as
    // effective means the child cannot raise it again.
    data[0].effective &= ~(1u << CAP_CHOWN);
    data[0].permitted &= ~(1u << CAP_CHOWN);
    return syscall(SYS_capset, &hdr, data) == 0;
}

// Each failure comes after the temporary file was made: the old file must
// stay as it was, no temporary file may remain, no descriptor leak.
TEST(RewriteFailure, ChownRefusedLeavesOldFileAndNoTemp)
{
    REQUIRE_ROOT();
    TempDir dir;
    std::string path = dir / "conf";
    WriteFile(path, "key=old\nx=abc\n");
    // The file belongs to 1234, so the rewrite has to give its new copy to 1234, which fails once
    // CAP_CHOWN is dropped.
    ASSERT_EQ(chown(path.c_str(), 1234, 1234), 0);
    // No binds are needed; the helper provides the child in which the capability is dropped, so
    // the test process keeps CAP_CHOWN.
    int rc = testsupport::RunWithBinds({}, [&] {
        if (!DropChown())
            return 10;
        int fds = testsupport::CountOpenFds();
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        if (VLIBCFileSetKeyValue(path.c_str(), "key", "new", nullptr) != -1)
            return 11;
        // The refused chown shows as ERR_WRITE_FAILED, recorded in the setter's module.
        if (VLIBCErrorCodeGet() != ERR_WRITE_FAILED || !RecordedIn("file_set_key_value.cpp"))
            return 12;
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        if (VLIBCFileReplaceSubStr(path.c_str(), "abc", "z") != -1)
            return 13;
        // The substring rewrite fails the same way but records its own module.
        if (VLIBCErrorCodeGet() != ERR_WRITE_FAILED || !RecordedIn("file_replace_sub_str.cpp"))
            return 14;
        if (testsupport::CountOpenFds() != fds)
            return 15;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // Checked in the parent after the child: the old text is intact and no temporary name is left
    // beside conf.
    EXPECT_EQ(ReadFile(path), "key=old\nx=abc\n");
    EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"conf"});
}

TEST(RewriteFailure, RenameRefusedLeavesOldFileAndNoTemp)
{
    REQUIRE_ROOT();
    TempDir dir;
    std::string path = dir / "conf";
    std::string over = dir / "over";
    WriteFile(path, "under=1\n");
    WriteFile(over, "key=old\nx=abc\n");
    // A file mounted over the path cannot be replaced by rename (EBUSY).
    int rc = testsupport::RunWithBinds({{over, path}}, [&] {
        int fds = testsupport::CountOpenFds();
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        if (VLIBCFileSetKeyValue(path.c_str(), "key", "new", nullptr) != -1)
            return 11;
        if (VLIBCErrorCodeGet() != ERR_RENAME_FAILED || !RecordedIn("file_set_key_value.cpp"))
            return 12;
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        if (VLIBCFileReplaceSubStr(path.c_str(), "abc", "z") != -1)
            return 13;
        if (VLIBCErrorCodeGet() != ERR_RENAME_FAILED ||
            !RecordedIn("file_replace_sub_str.cpp"))
            return 14;
        if (testsupport::CountOpenFds() != fds)
            return 15;
        // The temporary file is removed even after the rename failed.
        if (DirNames(dir.path()) != std::vector<std::string>{"conf", "over"})
            return 16;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(over), "key=old\nx=abc\n");
    // Outside the child the bind is gone: the file underneath still reads "under=1", and over
    // keeps its text.
    EXPECT_EQ(ReadFile(path), "under=1\n");
    EXPECT_EQ(DirNames(dir.path()), (std::vector<std::string>{"conf", "over"}));
}

TEST(RewriteFailure, FullFileSystemAndReadOnlyDirectory)
{
    REQUIRE_ROOT();
    TempDir dir;
    std::string mnt = dir / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    std::string path = mnt + "/conf";
    const std::string text = "key=old\n" + std::string(6000, 'x') + "\n";
    int rc = testsupport::RunWithBinds({}, [&] {
        // Four pages: the old file takes two, its copy does not fit.
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0)
            return 10;
        // The old text is 8 + 6001 = 6009 bytes, two 4 KiB pages; the new one is 4 + 5000 + 1 +
        // 6001 = 11006 bytes, three pages, more than the two left.
        WriteFile(path, text);
        int fds = testsupport::CountOpenFds();
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        if (VLIBCFileSetKeyValue(path.c_str(), "key", std::string(5000, 'n').c_str(),
                                 nullptr) != -1)
            return 11;
        if (VLIBCErrorCodeGet() != ERR_WRITE_FAILED)
            return 12;
        if (ReadFile(path) != text || DirNames(mnt) != std::vector<std::string>{"conf"})
            return 13;
        // Read-only: no temporary file can be made at all.
        if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=16k") != 0)
            return 14;
        // On the read-only mount the temporary file cannot be opened, giving ERR_OPEN_FAILED from
        // the setter's module.
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        if (VLIBCFileSetKeyValue(path.c_str(), "key", "new", nullptr) != -1)
            return 15;
        if (VLIBCErrorCodeGet() != ERR_OPEN_FAILED || !RecordedIn("file_set_key_value.cpp"))
            return 16;
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        // A name that does not exist yet fails the same way on the read-only mount.
        if (VLIBCFileSetKeyValue((mnt + "/other").c_str(), "key", "new", nullptr) != -1)
            return 17;
        if (VLIBCErrorCodeGet() != ERR_OPEN_FAILED)
            return 18;
        if (ReadFile(path) != text || DirNames(mnt) != std::vector<std::string>{"conf"})
            return 19;
        // No failure left a descriptor open inside the child.
        if (testsupport::CountOpenFds() != fds)
            return 20;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(RewriteFailure, FullFileSystemWhileCreating)
{
    REQUIRE_ROOT();
    TempDir dir;
    std::string mnt = dir / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    int rc = testsupport::RunWithBinds({}, [&] {
        // 8k is two pages, far below the 20000-byte value, so writing the new file runs out of
        // space.
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8k") != 0)
            return 10;
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        // A half-written new file is not left behind.
        if (VLIBCFileSetKeyValue((mnt + "/conf").c_str(), "key",
                                 std::string(20000, 'n').c_str(), nullptr) != -1)
            return 11;
        if (VLIBCErrorCodeGet() != ERR_WRITE_FAILED)
            return 12;
        // The partly written file is removed, leaving the mount empty rather than holding a
        // truncated conf.
        if (!DirNames(mnt).empty())
            return 13;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------- replacing

TEST(ReplaceSubStr, Cases)
{
    // The return is the number of replacements. Scanning resumes after inserted text, so "aab"
    // with "ab" replaced by "b" gives "ab" and 1. Matches are non-overlapping from the left, so
    // "aaaa" gives "xx" and 2, and they never span a newline.
    struct Case {
        const char *name;
        std::string before;
        const char *old_str, *new_str;
        int want;
        std::string after;
    } cases[] = {
        {"inserted text not searched again", "aab\n", "ab", "b", 1, "ab\n"},
        {"empty new text deletes", "a-b-c\n", "-", "", 2, "abc\n"},
        {"non-overlapping", "aaaa\n", "aa", "x", 2, "xx\n"},
        {"growing text", "x=a\ny=a\n", "a", "aa", 2, "x=aa\ny=aa\n"},
        {"within one line only", "ab\ncd\n", "b\nc", "-", 0, "ab\ncd\n"},
        {"last line without newline", "one\ntwo", "two", "2", 1, "one\n2"},
        {"none", "abc\n", "zz", "y", 0, "abc\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir / "conf";
        WriteFile(path, c.before);
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        ClearError();
        EXPECT_EQ(VLIBCFileReplaceSubStr(path.c_str(), c.old_str, c.new_str), c.want);
        EXPECT_EQ(ReadFile(path), c.after);
        EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"conf"});
        // With no match the call returns 0 with ERR_NOT_FOUND and does not rewrite the file: the
        // inode is unchanged.
        if (c.want == 0) {
            EXPECT_EQ(VLIBCErrorCodeGet(), ERR_NOT_FOUND);
            struct stat after;
            ASSERT_EQ(stat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino); // untouched
        }
    }
}

TEST(ReplaceSubStr, Failures)
{
    TempDir dir;
    std::string path = dir / "conf";
    WriteFile(path, "abc\n");
    std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string missing = dir / "missing";
    struct Case {
        const char *name;
        const char *path, *old_str, *new_str;
        int code;
    } cases[] = {
        {"no path", nullptr, "a", "b", ERR_BAD_PARAMETER},
        {"no old", path.c_str(), nullptr, "b", ERR_BAD_PARAMETER},
        {"no new", path.c_str(), "a", nullptr, ERR_BAD_PARAMETER},
        {"empty old", path.c_str(), "", "b", ERR_BAD_PARAMETER},
        {"missing file is not created", missing.c_str(), "a", "b", ERR_OPEN_FAILED},
        {"directory", sub.c_str(), "a", "b", ERR_OPEN_FAILED},
    };
    int fds = testsupport::CountOpenFds();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearError();
        EXPECT_EQ(VLIBCFileReplaceSubStr(c.path, c.old_str, c.new_str), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), c.code);
        // Every refusal is recorded in the replacer's own module.
        EXPECT_STREQ(VLIBCErrorFileGet(), "file_replace_sub_str.cpp");
        EXPECT_EQ(ReadFile(path), "abc\n");
        // No refusal left a temporary file or a new name behind, and the missing file was not
        // created.
        EXPECT_EQ(DirNames(dir.path()), (std::vector<std::string>{"conf", "sub"}));
        EXPECT_TRUE(DirNames(sub).empty());
    }
    // No refusal left a descriptor open.
    EXPECT_EQ(testsupport::CountOpenFds(), fds);
}

} // namespace
