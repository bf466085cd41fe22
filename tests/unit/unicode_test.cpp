/*
 * These tests cover the library's Unicode helpers: a UTF-8 comparison of upper-cased strings, a
 * per-process collator, UTF-8 upper-casing with snprintf-like size rules, and UTF-16 upper-casing
 * into a caller's malloc'ed block that may be replaced. Refused and failed calls are checked
 * through VLIBCErrorCodeGet and VLIBCErrorFileGet; the error is reset before each call so the
 * checked code comes from that call. Behaviour that needs a fresh process, such as a failed
 * collator open, simultaneous first use or a failing case mapping, runs in a separate probe
 * program started by RunProbe.
 */
#include "testsupport.h"
#include "vlibc/error.h"
#include "vlibc/unicode.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>
#include <string>

// environ is passed to posix_spawn so that the probe inherits this process's environment.
extern char **environ;

namespace {

// Characters used below (UTF-8):
//   U+00DF sharp s            "\xC3\x9F"      upper case "SS"
//   U+FB03 ligature ffi       "\xEF\xAC\x83"  upper case "FFI" (3 units)
//   U+0390 iota, dialytika
//          and tonos          "\xCE\x90"      upper case U+0399 U+0308 U+0301
//                                             "\xCE\x99\xCC\x88\xCC\x81"
//   U+0250 turned a           "\xC9\x90"      upper case U+2C6F "\xE2\xB1\xAF"
#define SHARP_S "\xC3\x9F"
#define FFI_LIG "\xEF\xAC\x83"
#define IOTA_DT "\xCE\x90"
#define IOTA_DT_UP "\xCE\x99\xCC\x88\xCC\x81"
#define TURNED_A "\xC9\x90"
#define TURNED_A_UP "\xE2\xB1\xAF"

std::string Repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Invalid UTF-8 of several kinds.
const char *const kInvalidUtf8[] = {
    "\xFF",               // never a UTF-8 byte
    "abc\xC3",            // sequence cut off at the end
    "\xC0\xAF",           // overlong '/'
    "\xED\xA0\x80",       // encoded surrogate
    "ok\x80tail",         // stray continuation byte
};

// Only -1, 0 and 1 are expected. Sharp s upper-cases to "SS", so "straße" equals "STRASSE" and
// "strasse", and a shorter prefix orders first ("abc" < "ABCD"). Ten iotas upper-case to 30 UTF-16
// units and equal ten of IOTA_DT_UP, but they order after nine of them.
TEST(UnicodeUtf8strCaseCmp, OrdersTheUpperCasedStrings)
{
    const std::string manyIota = Repeat(IOTA_DT, 10);
    struct Case {
        std::string a, b;
        int expected;
    } cases[] = {
        {"stra" SHARP_S "e", "STRASSE", 0},
        {"STRASSE", "stra" SHARP_S "e", 0},
        {"stra" SHARP_S "e", "strasse", 0},
        {"a", "B", -1},
        {"B", "a", 1},
        {"", "", 0},
        {"", "a", -1},
        {"abc", "ABC", 0},
        {"abc", "ABCD", -1},
        // Upper cases of three UTF-16 units: one character fills its
        // upper-casing block exactly; ten need a grown block.
        {FFI_LIG, "ffi", 0},
        {FFI_LIG, "FFJ", -1},
        {"ffiz", FFI_LIG, 1},
        {IOTA_DT, IOTA_DT_UP, 0},
        {manyIota, Repeat(IOTA_DT_UP, 10), 0},
        {manyIota, Repeat(IOTA_DT_UP, 9), 1},
        {TURNED_A, TURNED_A_UP, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.a + " <> " + c.b);
        EXPECT_EQ(VLIBCUnicodeUtf8strCaseCmp(c.a.c_str(), c.b.c_str()), c.expected);
    }
}

TEST(UnicodeUtf8strCaseCmp, Failures)
{
    for (const char *bad : kInvalidUtf8) {
        SCOPED_TRACE(bad);
        for (int side = 0; side < 2; ++side) {
            VLIBCErrorSet(ERR_NONE, nullptr, 0);
            // Invalid UTF-8 is tried on each side in turn; both give -2 with
            // ERR_CONVERSION_FAILED.
            int r = side == 0 ? VLIBCUnicodeUtf8strCaseCmp(bad, "abc")
                              : VLIBCUnicodeUtf8strCaseCmp("abc", bad);
            EXPECT_EQ(r, -2);
            EXPECT_EQ(VLIBCErrorCodeGet(), ERR_CONVERSION_FAILED);
            EXPECT_STREQ(VLIBCErrorFileGet(), "unicode_utf8str_case_cmp.cpp");
        }
    }
    const char *nullCases[][2] = {{nullptr, "a"}, {"a", nullptr}, {nullptr, nullptr}};
    for (const auto &c : nullCases) {
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        // Any NULL argument gives -2, but with ERR_BAD_PARAMETER rather than a conversion error.
        EXPECT_EQ(VLIBCUnicodeUtf8strCaseCmp(c[0], c[1]), -2);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    }
}

// The same collator pointer comes back before and after a comparison has used it.
TEST(UnicodeOpenCollator, OpenedOnceAndKept)
{
    UCollator *first = VLIBCUnicodeOpenCollator();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(VLIBCUnicodeOpenCollator(), first);
    EXPECT_EQ(VLIBCUnicodeUtf8strCaseCmp("x", "X"), 0);
    EXPECT_EQ(VLIBCUnicodeOpenCollator(), first);
}

// Runs the ICU probe in a fresh process; its exit status, -1 when it
// did not exit normally (a sanitizer abort, a crash).
int RunProbe(const char *mode)
{
    std::string path = std::string(TEST_HELPERS_DIR) + "/unicode_icu_probe";
    char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>(mode), nullptr};
    pid_t pid = 0;
    // A failed spawn returns -1, just like an abnormal exit.
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    return testsupport::WaitExitStatus(pid);
}

// A fresh process is needed because, once the collator is open, it is kept for the life of the
// process.
TEST(UnicodeOpenCollator, FailedOpenIsRetriedByEveryCall)
{
    EXPECT_EQ(RunProbe("retry"), 0);
}

TEST(UnicodeOpenCollator, SimultaneousFirstUsesShareOneCollator)
{
    EXPECT_EQ(RunProbe("race"), 0);
}

// The full upper-case length is always returned. The text is written only when size exceeds that
// length; otherwise just an empty string is written, never a truncated prefix. For example,
// "straße" (7 bytes) upper-cases to "STRASSE" (7 bytes): size 7 writes only a NUL and returns 7,
// while size 8 writes the whole text.
TEST(UnicodeUtf8strUpper, SizeAndLengthRules)
{
    const std::string manyIota = Repeat(IOTA_DT, 10);
    const std::string manyIotaUp = Repeat(IOTA_DT_UP, 10);
    struct Case {
        const char *name;
        std::string src;
        std::string upper;
    } cases[] = {
        {"ascii", "Hello, World 1!", "HELLO, WORLD 1!"},
        {"sharp s keeps two bytes", "stra" SHARP_S "e", "STRASSE"},
        {"ligature to three letters", FFI_LIG, "FFI"},
        {"capital takes more bytes", "x" TURNED_A "y", "X" TURNED_A_UP "Y"},
        {"one character, three units", IOTA_DT, IOTA_DT_UP},
        {"grown upper-casing block", manyIota, manyIotaUp},
        {"already upper case", "ABC", "ABC"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int len = static_cast<int>(c.upper.size());

        // Size 0: nothing written (dst may be NULL), the length returned.
        EXPECT_EQ(VLIBCUnicodeUtf8strUpper(c.src.c_str(), nullptr, 0), len);

        // Sizes around the length; the buffer beyond size stays untouched.
        for (int size : {1, len - 1, len, len + 1, len + 8}) {
            // This skips sizes below 1, which len - 1 would give for a result shorter than two
            // bytes.
            if (size < 1)
                continue;
            SCOPED_TRACE("size " + std::to_string(size));
            // The 16 '#' past size must survive every call.
            std::string buf(static_cast<size_t>(size) + 16, '#');
            EXPECT_EQ(VLIBCUnicodeUtf8strUpper(c.src.c_str(), buf.data(), size), len);
            if (size > len)
                EXPECT_EQ(std::string(buf.c_str()), c.upper);
            else
                EXPECT_EQ(buf[0], '\0');
            EXPECT_EQ(buf.substr(static_cast<size_t>(size)), std::string(16, '#'));
        }
    }
}

// An empty source with size 1 writes only the terminator and leaves the next byte alone.
TEST(UnicodeUtf8strUpper, EmptySource)
{
    EXPECT_EQ(VLIBCUnicodeUtf8strUpper("", nullptr, 0), 0);
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(VLIBCUnicodeUtf8strUpper("", buf, 1), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');
}

TEST(UnicodeUtf8strUpper, Failures)
{
    char buf[16];
    struct Case {
        const char *name;
        const char *src;
        char *dst;
        int size;
        int code;
    } cases[] = {
        {"NULL source", nullptr, buf, sizeof(buf), ERR_BAD_PARAMETER},
        {"negative size", "abc", buf, -1, ERR_BAD_PARAMETER},
        {"NULL destination with a size", "abc", nullptr, 4, ERR_BAD_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        // A negative size, or a NULL destination with a non-zero size, is refused with -1.
        EXPECT_EQ(VLIBCUnicodeUtf8strUpper(c.src, c.dst, c.size), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), c.code);
        EXPECT_STREQ(VLIBCErrorFileGet(), "unicode_utf8str_upper.cpp");
    }
    for (const char *bad : kInvalidUtf8) {
        SCOPED_TRACE(bad);
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        EXPECT_EQ(VLIBCUnicodeUtf8strUpper(bad, buf, sizeof(buf)), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_CONVERSION_FAILED);
        EXPECT_STREQ(VLIBCErrorFileGet(), "unicode_utf8str_upper.cpp");
        // Invalid input fails even when only the length is asked for.
        EXPECT_EQ(VLIBCUnicodeUtf8strUpper(bad, nullptr, 0), -1);
    }
}

// A malloc'ed UTF-16 block, as the function's caller owns it.
UChar *Block(int units)
{
    // The block is filled with '#' so that a missing terminator or untouched units show.
    auto *p = static_cast<UChar *>(malloc(sizeof(UChar) * static_cast<size_t>(units)));
    for (int i = 0; i < units; ++i)
        p[i] = u'#';
    return p;
}

// The result is always 7 units. A capacity above 7 keeps the same block with a terminator after
// the text. A capacity of exactly 7 fills the block with no terminator, so block[7] is not read. A
// smaller capacity yields a new block holding the 7 units and a terminator.
TEST(UnicodeUtf16strUpper, FitsFillsOrGrows)
{
    const UChar src[] = u"\uFB03a\uFB03"; // upper case "FFIAFFI", 7 units
    const std::u16string upper = u"FFIAFFI";
    struct Case {
        const char *name;
        int capacity;
    } cases[] = {
        {"room to spare", 16},
        {"room for the terminator", 8},
        {"filled exactly, no terminator", 7},
        {"grown", 3},
        {"grown from one unit", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UChar *block = Block(c.capacity);
        UChar *original = block;
        EXPECT_EQ(VLIBCUnicodeUtf16strUpper(src, &block, c.capacity), 7);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(block), 7), upper);
        if (c.capacity > 7) {
            EXPECT_EQ(block, original);
            EXPECT_EQ(block[7], 0);
        } else if (c.capacity < 7) {
            // The grown block holds the terminated result (ASan checks its
            // size: exactly the result and the terminator).
            EXPECT_EQ(block[7], 0);
        }
        // The caller owns whichever block comes back, the original or a grown one.
        free(block);
    }
}

TEST(UnicodeUtf16strUpper, Failures)
{
    const UChar src[] = u"abc";
    UChar *block = Block(4);
    UChar *null = nullptr;
    struct Case {
        const char *name;
        const UChar *src;
        UChar **pdst;
        int capacity;
    } cases[] = {
        {"NULL source", nullptr, &block, 4},
        {"NULL block address", src, nullptr, 4},
        {"NULL block", src, &null, 4},
        {"zero capacity", src, &block, 0},
        {"negative capacity", src, &block, -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        EXPECT_EQ(VLIBCUnicodeUtf16strUpper(c.src, c.pdst, c.capacity), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
        EXPECT_STREQ(VLIBCErrorFileGet(), "unicode_utf16str_upper.cpp");
    }

    // The block is freed here after the refused calls, so none of them may free or replace it.
    free(block);
}

TEST(UnicodeUtf16strUpper, CaseMappingFailures)
{
    // This runs in the probe so that the case-mapping failure is staged in its own process.
    EXPECT_EQ(RunProbe("upper-fail"), 0);
}

} // namespace
