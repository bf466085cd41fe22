// Directory listing, line matching, line reading and tokenizing into string
// lists.
#include "core/internal/dir_entry.h"
#include "testsupport.h"
#include "vlibc/error.h"
#include "vlibc/list.h"
#include "vlibc/listing.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

using namespace std::string_literals;
using Items = std::vector<std::string>;

// A list owned by the test; pass &list.p to the functions that may grow it.
struct List {
    // The list is allocated with capacity 0 and freed in the destructor. Copying is deleted, so
    // the pointer is never freed twice. Callers pass &p because a function that grows the list may
    // replace the pointer.
    STR_LIST *p = VLIBCListAlloc(0);
    List() = default;
    explicit List(const Items &items)
    {
        for (const auto &s : items)
            VLIBCListAppend(&p, s.c_str());
    }
    ~List() { VLIBCListFree(p); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;

    // Items come in list order, that is, the order they were appended. sorted() exists for the
    // directory listing, whose order follows the directory and not the names.
    Items items() const { return testsupport::ListItems(p); }
    Items sorted() const
    {
        Items out = items();
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Resets the error code to ERR_NONE, so that each failure case checks the code set by the call
// under test and not one left over from earlier.
void ClearError()
{
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
}

// ---------------------------------------------------------------- listing

// A directory with every kind of entry the listing must judge.
class EnumDirTest : public ::testing::Test {
protected:
    // Builds regular files (including names starting with # and ;), directories, links to a file,
    // to a directory and to nothing, a fifo and a bound Unix socket. Only some of these should be
    // listed.
    void SetUp() override
    {
        WriteFile(dir_ / "file", "x");
        WriteFile(dir_ / "Alpha", "x");
        WriteFile(dir_ / "#comment", "x");
        WriteFile(dir_ / ";semi", "x");
        ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ / "Beta.d").c_str(), 0755), 0);
        WriteFile(dir_ / "sub/nested", "x"); // never listed: not recursive
        ASSERT_EQ(symlink("file", (dir_ / "link-file").c_str()), 0);
        ASSERT_EQ(symlink("sub", (dir_ / "link-dir").c_str()), 0);
        ASSERT_EQ(symlink("missing", (dir_ / "dangling").c_str()), 0);
        ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
        sock_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock_, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string path = dir_ / "sock";
        // The path plus its terminating NUL must fit in sun_path before strcpy copies it.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        strcpy(addr.sun_path, path.c_str());
        // Binding creates the socket file in the directory. The descriptor stays open until
        // TearDown closes it.
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }
    void TearDown() override
    {
        if (sock_ >= 0)
            close(sock_);
    }

    TempDir dir_;
    int sock_ = -1;
};

// The files set is the regular files plus the link to a file, and the dirs set is the directories
// plus the link to a directory. The dangling link, fifo and socket appear in neither. Names
// starting with # or ; are listed only when the pattern is null; any pattern, even an empty one,
// drops them.
TEST_F(EnumDirTest, KindsAndPatterns)
{
    const Items files = {"#comment", ";semi", "Alpha", "file", "link-file"};
    const Items dirs = {"Beta.d", "link-dir", "sub"};
    Items all = files;
    all.insert(all.end(), dirs.begin(), dirs.end());
    std::sort(all.begin(), all.end());

    struct Case {
        const char *name;
        const char *pattern;
        int flags;
        Items want; // sorted
    } cases[] = {
        {"no flags: files and directories", nullptr, 0, all},
        {"both flags", nullptr, FILE_ENUM_DIRS | FILE_ENUM_FILES, all},
        {"files", nullptr, FILE_ENUM_FILES, files},
        {"directories", nullptr, FILE_ENUM_DIRS, dirs},
        {"pattern anywhere", "i", 0, {"file", "link-dir", "link-file"}},
        {"empty pattern drops comment names", "", 0,
         {"Alpha", "Beta.d", "file", "link-dir", "link-file", "sub"}},
        {"prefix", "link", FILE_MATCH_PREFIX, {"link-dir", "link-file"}},
        {"prefix, files only", "link", FILE_MATCH_PREFIX | FILE_ENUM_FILES, {"link-file"}},
        {"suffix", ".d", FILE_MATCH_SUFFIX, {"Beta.d"}},
        {"case matters", "alpha", 0, {}},
        {"no case", "ALPHA", FILE_MATCH_NOCASE, {"Alpha"}},
        {"no case, directories", "b", FILE_MATCH_NOCASE | FILE_ENUM_DIRS, {"Beta.d", "sub"}},
        {"comment names never match", "comment", 0, {}},
    };
    // Each case gets a fresh empty list, so the return value equals the number of names found.
    // Counting open descriptors before and after checks that the directory handle is closed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        List list;
        int fds = testsupport::CountOpenFds();
        EXPECT_EQ(VLIBCFileEnumDir(dir_.path().c_str(), c.pattern, &list.p, c.flags),
                  static_cast<int>(c.want.size()));
        EXPECT_EQ(list.sorted(), c.want);
        EXPECT_EQ(testsupport::CountOpenFds(), fds);
    }
}

// A character device is neither a file nor a directory, so it is not listed even when its name
// matches. mknod needs root.
TEST_F(EnumDirTest, DeviceNodeNotListed)
{
    REQUIRE_ROOT();
    ASSERT_EQ(mknod((dir_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    List list;
    EXPECT_EQ(VLIBCFileEnumDir(dir_.path().c_str(), "null", &list.p, 0), 0);
}

// The return value is the list's length after appending, not the number added. The empty directory
// returns 2 for the two kept items, and one new file then gives 3. The kept items stay first.
TEST(EnumDir, AppendsToTheListItHolds)
{
    TempDir dir;
    List list({"kept", "also"});
    EXPECT_EQ(VLIBCFileEnumDir(dir.path().c_str(), nullptr, &list.p, 0), 2);
    WriteFile(dir / "new", "");
    EXPECT_EQ(VLIBCFileEnumDir(dir.path().c_str(), nullptr, &list.p, 0), 3);
    EXPECT_EQ(list.items(), (Items{"kept", "also", "new"}));
}

// 300 long names force the list to grow repeatedly past its initial capacity.
TEST(EnumDir, ManyEntriesGrowTheList)
{
    TempDir dir;
    Items want;
    for (int i = 0; i < 300; ++i) {
        std::string name = "entry-with-a-longish-name-" + std::to_string(i);
        WriteFile(dir / name, "");
        want.push_back(name);
    }
    std::sort(want.begin(), want.end());
    List list;
    EXPECT_EQ(VLIBCFileEnumDir(dir.path().c_str(), "entry", &list.p, FILE_ENUM_FILES), 300);
    EXPECT_EQ(list.sorted(), want);
}

// The path grows by 201-byte components until it reaches at least 4000 bytes. The file and the
// subdirectory are created relative to a descriptor for the directory, because directory plus name
// would exceed 4096 bytes. With FILE_ENUM_FILES only the file counts, so the subdirectory must
// still be judged as a directory.
TEST(EnumDir, LongNamesInADeepDirectory)
{
    // The directory's path and an entry's name together exceed 4096 bytes:
    // the entry is still judged and listed under its own name.
    TempDir top;
    std::string dir = top.path();
    const std::string part(200, 'd');
    while (dir.size() < 4000) {
        dir += "/" + part;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    const std::string name(250, 'f');
    int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(mkdirat(dfd, "subdir", 0755), 0);
    close(dfd);
    List list;
    EXPECT_EQ(VLIBCFileEnumDir(dir.c_str(), nullptr, &list.p, FILE_ENUM_FILES), 1);
    EXPECT_EQ(list.items(), Items{name});
}

// Every failure returns -1, sets the given error code, leaks no descriptor and leaves the kept
// list as it was. "NULL list" passes a pointer to a null list pointer rather than a null pointer.
TEST(EnumDir, Failures)
{
    TempDir dir;
    WriteFile(dir / "plain", "");
    List list({"kept"});
    STR_LIST *none = nullptr;
    struct Case {
        const char *name;
        std::string path;
        STR_LIST **plist;
        int flags;
        int code;
    } cases[] = {
        {"NULL dir", "", &list.p, 0, ERR_BAD_PARAMETER},
        {"NULL plist", dir.path(), nullptr, 0, ERR_BAD_PARAMETER},
        {"NULL list", dir.path(), &none, 0, ERR_BAD_PARAMETER},
        {"negative flags", dir.path(), &list.p, -1, ERR_BAD_PARAMETER},
        {"missing directory", dir / "none", &list.p, 0, ERR_OPEN_FAILED},
        {"not a directory", dir / "plain", &list.p, 0, ERR_OPEN_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearError();
        int fds = testsupport::CountOpenFds();
        // An empty path in the table stands for a NULL directory argument.
        const char *path = c.path.empty() ? nullptr : c.path.c_str();
        EXPECT_EQ(VLIBCFileEnumDir(path, nullptr, c.plist, c.flags), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), c.code);
        EXPECT_EQ(testsupport::CountOpenFds(), fds);
    }
    EXPECT_EQ(list.items(), Items{"kept"});
}

// Entries whose type the directory does not report are looked at.
TEST(DirEntryKind, UnknownTypeJudgedByTheEntryItself)
{
    // DirEntryKind returns an S_IFMT kind. For DT_UNKNOWN and DT_LNK it looks the entry up and
    // follows links to their target's kind. A dangling link or a missing name gives 0. Any other
    // reported type is returned as given.
    TempDir dir;
    WriteFile(dir / "file", "");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("file", (dir / "link-file").c_str()), 0);
    ASSERT_EQ(symlink("sub", (dir / "link-dir").c_str()), 0);
    ASSERT_EQ(symlink("fifo", (dir / "link-fifo").c_str()), 0);
    ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
    int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    struct Case {
        const char *name;
        unsigned char type; // as a directory would report it
        mode_t want;
    } cases[] = {
        {"file", DT_UNKNOWN, S_IFREG},
        {"sub", DT_UNKNOWN, S_IFDIR},
        {"fifo", DT_UNKNOWN, S_IFIFO},
        {"link-file", DT_UNKNOWN, S_IFREG},
        {"link-dir", DT_UNKNOWN, S_IFDIR},
        {"link-fifo", DT_UNKNOWN, S_IFIFO},
        {"dangling", DT_UNKNOWN, 0},
        {"gone", DT_UNKNOWN, 0},
        {"link-file", DT_LNK, S_IFREG},
        {"link-dir", DT_LNK, S_IFDIR},
        {"dangling", DT_LNK, 0},
        {"file", DT_REG, S_IFREG},
        {"sub", DT_DIR, S_IFDIR},
        {"fifo", DT_FIFO, S_IFIFO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
        EXPECT_EQ(vx::DirEntryKind(dfd, c.name, c.type), c.want);
    }
    close(dfd);
}

// ---------------------------------------------------------------- matching

TEST(LineMatch, Table)
{
    // Returns 1 or 0. A line starting with # or ; never matches, but a leading space makes it an
    // ordinary line. Prefix takes precedence over suffix. The suffix is compared with the text
    // before the last newline: for "abc\nxyz", "bc" matches and "yz" does not. With
    // FILE_MATCH_NOCASE both sides are upper-cased as UTF-8, and the length may change, as with ß
    // to SS.
    struct Case {
        const char *line;
        const char *pattern;
        int flags;
        int want;
    } cases[] = {
        // anywhere
        {"abc", "b", 0, 1},
        {"abc", "x", 0, 0},
        {"abc", "abcd", 0, 0},
        {"abc", "", 0, 1},
        {"", "", 0, 1},
        {"", "a", 0, 0},
        // comment lines never match, whatever the pattern
        {"#abc", "abc", 0, 0},
        {";abc", "", 0, 0},
        {"#abc", "#", FILE_MATCH_PREFIX, 0},
        {" #abc", "#", 0, 1},
        // prefix
        {"abc", "ab", FILE_MATCH_PREFIX, 1},
        {"cab", "ab", FILE_MATCH_PREFIX, 0},
        {"abab", "ab", FILE_MATCH_PREFIX, 1},
        {"a", "ab", FILE_MATCH_PREFIX, 0},
        {"abc", "", FILE_MATCH_PREFIX, 1},
        // suffix: before the last newline
        {"abc", "bc", FILE_MATCH_SUFFIX, 1},
        {"abc\n", "bc", FILE_MATCH_SUFFIX, 1},
        {"abc\nxyz", "bc", FILE_MATCH_SUFFIX, 1},
        {"abc\nxyz", "yz", FILE_MATCH_SUFFIX, 0},
        {"bcx", "bc", FILE_MATCH_SUFFIX, 0},
        {"c", "abc", FILE_MATCH_SUFFIX, 0},
        {"c\n", "\nc", FILE_MATCH_SUFFIX, 0},
        {"abc", "abc", FILE_MATCH_SUFFIX, 1},
        {"\n", "", FILE_MATCH_SUFFIX, 1},
        // prefix wins over suffix
        {"abx", "ab", FILE_MATCH_PREFIX | FILE_MATCH_SUFFIX, 1},
        {"abx", "bx", FILE_MATCH_PREFIX | FILE_MATCH_SUFFIX, 0},
        // the listing's bits are ignored
        {"abc", "b", FILE_ENUM_DIRS | FILE_ENUM_FILES, 1},
        {"abc", "c", FILE_ENUM_FILES | FILE_MATCH_PREFIX, 0},
        // case
        {"abc", "ABC", 0, 0},
        {"abc", "ABC", FILE_MATCH_NOCASE, 1},
        {"xAbCy", "bc", FILE_MATCH_NOCASE, 1},
        {"abc", "AB", FILE_MATCH_NOCASE | FILE_MATCH_PREFIX, 1},
        {"abc", "BC", FILE_MATCH_NOCASE | FILE_MATCH_PREFIX, 0},
        {"abc\n", "BC", FILE_MATCH_NOCASE | FILE_MATCH_SUFFIX, 1},
        {"Ärger", "är", FILE_MATCH_NOCASE | FILE_MATCH_PREFIX, 1},
        {"Ärger", "är", 0, 0},
        // sharp s: upper-cased to SS
        {"straße", "STRASSE", FILE_MATCH_NOCASE, 1},
        {"STRASSE", "straße", FILE_MATCH_NOCASE, 1},
        {"Straße", "sse", FILE_MATCH_NOCASE | FILE_MATCH_SUFFIX, 1},
        {"ß", "ss", FILE_MATCH_NOCASE | FILE_MATCH_PREFIX, 1},
        {"ßx", "sx", FILE_MATCH_NOCASE, 1},
        {"straße", "strasse", 0, 0},
        // upper-case forms longer than the text: U+0250 (2 bytes) becomes
        // U+2C6F (3 bytes); U+0390 (2 bytes) becomes three characters
        {"xɐy", "Ɐ", FILE_MATCH_NOCASE, 1},
        {"abc", "ɐ", FILE_MATCH_NOCASE, 0},
        {"ɐɐɐ", "Ɐ", FILE_MATCH_NOCASE | FILE_MATCH_SUFFIX, 1},
        {"ɐbc", "ⱯB", FILE_MATCH_NOCASE | FILE_MATCH_PREFIX, 1},
        {"ɐbc", "ɐc", FILE_MATCH_NOCASE, 0},
        {"aΐ", "\u0399\u0308\u0301", FILE_MATCH_NOCASE | FILE_MATCH_SUFFIX, 1},
        {"aΐ", "ΐΐ", FILE_MATCH_NOCASE, 0},
        // text that is not UTF-8 cannot be upper-cased
        {"ab\xff", "ab", FILE_MATCH_NOCASE, 0},
        {"ab\xff", "ab", 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("line '"s + c.line + "' pattern '" + c.pattern + "' flags " +
                     std::to_string(c.flags));
        EXPECT_EQ(VLIBCFileLineMatch(c.line, c.pattern, c.flags), c.want);
    }
}

// Null arguments, negative flags and flags with the top bit set all return 0 with
// ERR_BAD_PARAMETER. A comment line also returns 0 but sets no error.
TEST(LineMatch, BadArguments)
{
    struct Case {
        const char *line;
        const char *pattern;
        int flags;
    } cases[] = {
        {nullptr, "a", 0},
        {"a", nullptr, 0},
        {"a", "a", -1},
        {"a", "a", FILE_MATCH_NOCASE | static_cast<int>(0x80000000u)},
    };
    for (const auto &c : cases) {
        ClearError();
        EXPECT_EQ(VLIBCFileLineMatch(c.line, c.pattern, c.flags), 0);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    }
    // A comment line is no failure.
    ClearError();
    EXPECT_EQ(VLIBCFileLineMatch("#a", "a", 0), 0);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_NONE);
}

// ---------------------------------------------------------------- reading lines

TEST(ReadLines, Table)
{
    // No item holds more than 1023 bytes. A 1022-byte line plus its newline fits whole. A
    // 1023-byte line leaves its newline as a separate item. A 1500-byte line splits into 1023
    // bytes and then 477 plus the newline.
    const std::string l1023(1023, 'a');
    const std::string l1500(1500, 'b');
    struct Case {
        const char *name;
        std::string text;
        Items want;
    } cases[] = {
        {"empty file", "", {}},
        {"lines keep their newline", "a\nb\n", {"a\n", "b\n"}},
        {"last line without newline", "a\nb", {"a\n", "b"}},
        {"empty lines", "\n\n", {"\n", "\n"}},
        {"line of 1022 and newline", std::string(1022, 'c') + "\n", {std::string(1022, 'c') + "\n"}},
        {"line of 1023 and newline", l1023 + "\n", {l1023, "\n"}},
        {"line of 1500 and newline", l1500 + "\nz\n",
         {std::string(1023, 'b'), std::string(477, 'b') + "\n", "z\n"}},
        {"line of 2046 without newline", std::string(2046, 'd'),
         {std::string(1023, 'd'), std::string(1023, 'd')}},
        {"carriage returns stay", "a\r\n", {"a\r\n"}},
    };
    // A fresh file per case. The list is seeded with "kept" to show that lines are appended after
    // existing items, and the descriptor count shows the file is closed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "f", c.text);
        List list({"kept"});
        int fds = testsupport::CountOpenFds();
        EXPECT_EQ(VLIBCFileReadLines((dir / "f").c_str(), &list.p), 0);
        EXPECT_EQ(testsupport::CountOpenFds(), fds);
        Items want = {"kept"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(list.items(), want);
    }
}

TEST(ReadLines, ManyLinesGrowTheList)
{
    TempDir dir;
    std::string text;
    Items want;
    for (int i = 0; i < 2000; ++i) {
        want.push_back("row " + std::to_string(i) + "\n");
        text += want.back();
    }
    WriteFile(dir / "f", text);
    List list;
    EXPECT_EQ(VLIBCFileReadLines((dir / "f").c_str(), &list.p), 0);
    EXPECT_EQ(list.items(), want);
}

// Opening a directory succeeds but reading it fails, which gives ERR_READ_FAILED rather than
// ERR_OPEN_FAILED. Every case leaves the list unchanged.
TEST(ReadLines, Failures)
{
    TempDir dir;
    std::string file = dir / "f";
    WriteFile(file, "x\n");
    List list({"kept"});
    STR_LIST *none = nullptr;
    struct Case {
        const char *name;
        const char *path;
        STR_LIST **plist;
        int code;
    } cases[] = {
        {"NULL path", nullptr, &list.p, ERR_BAD_PARAMETER},
        {"NULL plist", file.c_str(), nullptr, ERR_BAD_PARAMETER},
        {"NULL list", file.c_str(), &none, ERR_BAD_PARAMETER},
        {"missing file", "/nonexistent/file", &list.p, ERR_OPEN_FAILED},
        {"directory: the read fails", dir.path().c_str(), &list.p, ERR_READ_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearError();
        int fds = testsupport::CountOpenFds();
        EXPECT_EQ(VLIBCFileReadLines(c.path, c.plist), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), c.code);
        EXPECT_EQ(testsupport::CountOpenFds(), fds);
    }
    EXPECT_EQ(list.items(), Items{"kept"});
}

// ---------------------------------------------------------------- tokens

TEST(StringTok, Table)
{
    // Runs of delimiters act as one separator, and leading and trailing ones yield no empty
    // tokens. Empty delimiters give the whole string as one token. The return value counts only
    // the tokens added; "kept" is not included, unlike the listing's count.
    struct Case {
        const char *str;
        const char *delims;
        Items want;
    } cases[] = {
        {"  a  b\tc\n", " \t\n", {"a", "b", "c"}},
        {"", " ", {}},
        {"   ", " ", {}},
        {"a,,b,", ",", {"a", "b"}},
        {"abc", "", {"abc"}},
        {"a b", ",", {"a b"}},
        {"/volume1 1 ext4 /dev/md2 2 0\n", " \t\n",
         {"/volume1", "1", "ext4", "/dev/md2", "2", "0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("'"s + c.str + "'");
        List list({"kept"});
        EXPECT_EQ(VLIBCStringTok(c.str, c.delims, &list.p), static_cast<int>(c.want.size()));
        Items want = {"kept"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(list.items(), want);
    }
}

// 500 tokens grow the list. The source string compares equal afterwards, so tokenizing does not
// write into the caller's buffer.
TEST(StringTok, ManyTokensGrowTheListAndSourceStaysIntact)
{
    std::string text;
    Items want;
    for (int i = 0; i < 500; ++i) {
        want.push_back("token" + std::to_string(i));
        text += want.back() + " ";
    }
    const std::string before = text;
    List list;
    EXPECT_EQ(VLIBCStringTok(text.c_str(), " ", &list.p), 500);
    EXPECT_EQ(list.items(), want);
    EXPECT_EQ(text, before);
}

// Each bad argument returns -1 with ERR_BAD_PARAMETER and adds nothing to the kept list.
TEST(StringTok, BadArguments)
{
    List list({"kept"});
    STR_LIST *none = nullptr;
    struct Case {
        const char *str;
        const char *delims;
        STR_LIST **plist;
    } cases[] = {
        {nullptr, " ", &list.p},
        {"a", nullptr, &list.p},
        {"a", " ", nullptr},
        {"a", " ", &none},
    };
    for (const auto &c : cases) {
        ClearError();
        EXPECT_EQ(VLIBCStringTok(c.str, c.delims, c.plist), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    }
    EXPECT_EQ(list.items(), Items{"kept"});
}

} // namespace
