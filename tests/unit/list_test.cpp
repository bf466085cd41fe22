/*
 * Unit tests for a string list kept in one growable block. Item pointers grow up from a header,
 * the strings sit between low and the block's last byte, and that last byte is a shared empty
 * string for gap items. Each test builds its list through the List holder, whose p the insert
 * functions may replace with a larger block. Tests then check item order, the free count and the
 * layout through ExpectConsistent. Errors are read back with VLIBCErrorCodeGet after clearing the
 * code with VLIBCErrorSet, so a stale code from an earlier call cannot satisfy a check.
 */
#include "testsupport.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

using testsupport::ListItems;

namespace {

// Bytes before the first item pointer. An empty list of size bytes therefore has size - kHeader -
// 1 free bytes, the 1 being the reserved byte.
constexpr int kHeader = static_cast<int>(offsetof(STR_LIST, items));

// Owns a list for the test and frees it however the test ends.
struct List {
    // Public so tests can pass &l.p to insert calls, which may store a larger block there. The
    // destructor frees whatever p holds when the test ends.
    STR_LIST *p;
    explicit List(int size = 512) : p(VLIBCListAlloc(size)) {}
    ~List() { VLIBCListFree(p); }
    // Copying is refused because two holders would free the same block.
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    STR_LIST *operator->() const { return p; }
};

// The block's bookkeeping: free matches the gap between the pointers and
// the strings, the shared empty byte is 0 and owned by no inserted string,
// every item points at empty or into the string area.
void ExpectConsistent(const STR_LIST *l)
{
    const char *base = reinterpret_cast<const char *>(l);
    // The shared empty string is the very last byte of the block, so its address is fixed by size
    // alone.
    EXPECT_EQ(l->empty, base + l->size - 1);
    EXPECT_EQ(*l->empty, '\0');
    // free counts the bytes between the end of the pointer array and the lowest string. On a fresh
    // list count is 0, so free is low minus &items[0].
    EXPECT_EQ(l->free, l->low - reinterpret_cast<const char *>(&l->items[l->count]));
    EXPECT_GE(l->free, 0);
    for (int i = 0; i < l->count; i++) {
        const char *s = l->items[i];
        // Gap items point at the reserved byte outside the string area, so the range checks below
        // do not apply to them.
        if (s == l->empty)
            continue;
        EXPECT_GE(s, l->low) << "item " << i;
        // The string's terminator must lie below empty, so no stored string ends on the reserved
        // byte.
        EXPECT_LT(s + strlen(s), l->empty) << "item " << i;
    }
}

// A request below 512, including 0 and negatives, is raised to 512. Larger sizes are kept exactly,
// as 513 shows.
TEST(ListAlloc, SizeIsAtLeast512)
{
    struct Case {
        int asked, got;
    } cases[] = {{0, 512}, {-7, 512}, {511, 512}, {512, 512}, {513, 513}, {1024, 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        List l(c.asked);
        ASSERT_NE(l.p, nullptr);
        EXPECT_EQ(l->size, c.got);
        EXPECT_EQ(l->count, 0);
        EXPECT_EQ(l->kind, LIST_KIND_UNSORTED);
        // The last byte is kept for the gap items' empty string.
        EXPECT_EQ(l->free, c.got - kHeader - 1);
        // With no string stored yet, the lower bound of the string area starts at the reserved
        // byte.
        EXPECT_EQ(l->low, l->empty);
        ExpectConsistent(l.p);
    }
}

// Inserting at index 3 into an empty list fills 0 to 2 with gap items pointing at the reserved
// byte. Find does not match those against "", so it returns -1 until a real "" is appended at 4.
TEST(ListInsert, GapItemsAreNotTheInsertedEmptyString)
{
    List l;
    ASSERT_EQ(VLIBCListInsert(&l.p, 3, "x"), 3);
    EXPECT_EQ(ListItems(l.p), (std::vector<std::string>{"", "", "", "x"}));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(VLIBCListGet(l.p, i), l->empty);
    EXPECT_EQ(VLIBCListFind(l.p, ""), -1);
    EXPECT_EQ(VLIBCListFind(l.p, "x"), 3);

    ASSERT_EQ(VLIBCListAppend(&l.p, ""), 4);
    EXPECT_EQ(VLIBCListFind(l.p, ""), 4);
    EXPECT_NE(VLIBCListGet(l.p, 4), l->empty);
    ExpectConsistent(l.p);

    // Growing keeps the distinction: gaps stay gaps, "" stays an item.
    STR_LIST *grown = VLIBCListExpand(l.p);
    // Expand hands back a block instead of changing l.p. The holder takes it so the later checks
    // and the destructor use the grown block.
    ASSERT_NE(grown, nullptr);
    l.p = grown;
    EXPECT_EQ(VLIBCListFind(l.p, ""), 4);
    EXPECT_EQ(VLIBCListGet(l.p, 0), l->empty);
    EXPECT_NE(VLIBCListGet(l.p, 4), l->empty);
    ExpectConsistent(l.p);
}

TEST(ListInsert, EmptyStringAsFirstItemOfANewList)
{
    // The first string placed sits right below the reserved byte, so even
    // "" inserted first is not taken for a gap item.
    List l;
    // On a fresh 512-byte list, "" costs one pointer plus one byte for its terminator. That gives
    // free = 512 - kHeader - 1 (reserved) - 1 - sizeof(char *).
    ASSERT_EQ(VLIBCListAppend(&l.p, ""), 0);
    EXPECT_NE(VLIBCListGet(l.p, 0), l->empty);
    EXPECT_EQ(VLIBCListFind(l.p, ""), 0);
    EXPECT_EQ(l->free, 512 - kHeader - 1 - 1 - static_cast<int>(sizeof(char *)));
    ExpectConsistent(l.p);
}

// Insert shifts the items at and after the index up by one, and each call returns the index it
// stored at.
TEST(ListInsert, MiddleFrontAndEnd)
{
    List l;
    ASSERT_EQ(VLIBCListAppend(&l.p, "a"), 0);
    ASSERT_EQ(VLIBCListAppend(&l.p, "d"), 1);
    ASSERT_EQ(VLIBCListInsert(&l.p, 1, "c"), 1);
    ASSERT_EQ(VLIBCListInsert(&l.p, 1, "b"), 1);
    ASSERT_EQ(VLIBCListPrepend(&l.p, "0"), 0);
    ASSERT_EQ(VLIBCListInsert(&l.p, 5, "e"), 5); // index == count: no gap
    EXPECT_EQ(ListItems(l.p), (std::vector<std::string>{"0", "a", "b", "c", "d", "e"}));
    ExpectConsistent(l.p);
}

// The 1000-byte string cannot fit in 512 bytes. A 1024-byte block cannot hold it either once the
// header, pointers and "first" are counted, so the expected size is 2048. The new block is stored
// through &l.p, which is why l.p changes.
TEST(ListInsert, GrowsByDoublingAndStoresTheNewBlock)
{
    List l;
    ASSERT_EQ(VLIBCListAppend(&l.p, "first"), 0);
    STR_LIST *before = l.p;
    std::string big(1000, 'x');
    ASSERT_EQ(VLIBCListAppend(&l.p, big.c_str()), 1);
    EXPECT_NE(l.p, before);
    EXPECT_EQ(l->size, 2048);
    EXPECT_EQ(ListItems(l.p), (std::vector<std::string>{"first", big}));
    ExpectConsistent(l.p);
}

TEST(ListInsert, ManyItemsKeepTheirOrder)
{
    List l;
    std::vector<std::string> want;
    // 2000 appends force several doublings; every append must return its own index and keep the
    // earlier items in order.
    for (int i = 0; i < 2000; i++) {
        want.push_back("item-" + std::to_string(i));
        ASSERT_EQ(VLIBCListAppend(&l.p, want.back().c_str()), i);
    }
    EXPECT_EQ(ListItems(l.p), want);
    ExpectConsistent(l.p);
}

TEST(ListInsert, ItemOfTheSameListSurvivesGrowth)
{
    List l;
    std::string big(400, 'q');
    ASSERT_EQ(VLIBCListAppend(&l.p, big.c_str()), 0);
    ASSERT_EQ(VLIBCListAppend(&l.p, "s"), 1);
    // Fits without growing.
    ASSERT_EQ(VLIBCListAppend(&l.p, VLIBCListGet(l.p, 1)), 2);
    // Needs a bigger block, which frees the one the string lies in.
    int size = l->size;
    // Appending the 400-byte item 0 again exceeds the space left. The expected contents show its
    // bytes are read out of the old block before that block is freed.
    ASSERT_EQ(VLIBCListAppend(&l.p, VLIBCListGet(l.p, 0)), 3);
    EXPECT_GT(l->size, size);
    EXPECT_EQ(ListItems(l.p), (std::vector<std::string>{big, "s", "s", big}));
    // The same for a sorted list, whose index is chosen before growing.
    l->kind = LIST_KIND_SORTED;
    // Reset keeps kind and size, so the sorted case runs in the block already grown above.
    VLIBCListReset(l.p);
    ASSERT_EQ(VLIBCListAppend(&l.p, "m"), 0);
    // fill leaves 40 free bytes, so a second copy of fill forces growth. Since "m" sorts before
    // "z...", the copy is placed at index 1, next to the equal string.
    std::string fill(l->free - 40, 'z');
    ASSERT_EQ(VLIBCListAppend(&l.p, fill.c_str()), 1);
    ASSERT_EQ(VLIBCListAppend(&l.p, VLIBCListGet(l.p, 1)), 1);
    EXPECT_EQ(ListItems(l.p), (std::vector<std::string>{"m", fill, fill}));
    ExpectConsistent(l.p);
}

// Each refused call must return -1 and set ERR_BAD_PARAMETER. The code is cleared before each call
// so the check sees this call's result.
TEST(ListInsert, BadArguments)
{
    List l;
    STR_LIST *null = nullptr;
    struct Case {
        const char *name;
        STR_LIST **plist;
        int index;
        const char *s;
    } cases[] = {
        {"no plist", nullptr, 0, "a"},
        {"no list", &null, 0, "a"},
        {"no string", &l.p, 0, nullptr},
        {"negative index", &l.p, -1, "a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        EXPECT_EQ(VLIBCListInsert(c.plist, c.index, c.s), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    }
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    EXPECT_EQ(VLIBCListAppend(&null, "a"), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    EXPECT_EQ(VLIBCListPrepend(&l.p, nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    // None of the refused calls added an item.
    EXPECT_EQ(l->count, 0);
}

TEST(ListInsert, SizeOverflowIsOutOfMemory)
{
    // An index whose gap pointers alone pass INT_MAX: refused before any
    // allocation, the list untouched.
    List l;
    ASSERT_EQ(VLIBCListAppend(&l.p, "a"), 0);
    STR_LIST *before = l.p;
    int freeBefore = l->free;
    // Each index is tried on the same list. After every refusal the block pointer, count and free
    // must be as they were.
    for (int index : {INT_MAX, INT_MAX / 8, INT_MAX / 8 - 3}) {
        SCOPED_TRACE(index);
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        EXPECT_EQ(VLIBCListInsert(&l.p, index, "b"), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_OUT_OF_MEMORY);
        EXPECT_EQ(l.p, before);
        EXPECT_EQ(l->count, 1);
        EXPECT_EQ(l->free, freeBefore);
    }
}

TEST(ListExpand, DoublingPastIntMaxIsOutOfMemory)
{
    // A block just over 1 GiB cannot double within an int. Only its first
    // and last pages are touched.
    List l(INT_MAX / 2 + 1);
    ASSERT_NE(l.p, nullptr);
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    EXPECT_EQ(VLIBCListExpand(l.p), nullptr);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_OUT_OF_MEMORY);

    // An insertion that fits an int but needs that doubling fails the same
    // way and leaves the list as it was.
    STR_LIST *before = l.p;
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    // 0x0C000000 gap items are 201326592 pointers. With 8-byte pointers that is 1610612736 bytes,
    // within an int but more than the block holds, so growth is needed and fails.
    EXPECT_EQ(VLIBCListInsert(&l.p, 0x0C000000, "b"), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(l.p, before);
    EXPECT_EQ(l->count, 0);
    // free is still that of an empty block, so nothing was reserved for the refused insert.
    EXPECT_EQ(l->free, l->size - kHeader - 1);
}

TEST(ListRemove, DropsPointerNowAndStringOnGrowth)
{
    List l;
    std::string gone(100, 'g');
    ASSERT_EQ(VLIBCListAppend(&l.p, gone.c_str()), 0);
    ASSERT_EQ(VLIBCListAppend(&l.p, "kept"), 1);
    int freeBefore = l->free;
    // Remove drops only the pointer. free rises by sizeof(char *), while the string's bytes stay
    // in the block, where the returned pointer still reads them.
    const char *removed = VLIBCListRemove(l.p, 0);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(std::string(removed), gone); // still readable inside the block
    EXPECT_EQ(l->free, freeBefore + static_cast<int>(sizeof(char *)));
    EXPECT_EQ(ListItems(l.p), (std::vector<std::string>{"kept"}));
    ExpectConsistent(l.p);

    STR_LIST *grown = VLIBCListExpand(l.p);
    ASSERT_NE(grown, nullptr);
    l.p = grown;
    EXPECT_EQ(l->size, 1024);
    // Expand copies only the live strings, so the removed 100 bytes are gone. Only "kept" (5 bytes
    // with its terminator) and one pointer remain besides the header and the reserved byte.
    EXPECT_EQ(l->free, 1024 - kHeader - 1 - 5 - static_cast<int>(sizeof(char *)));
    EXPECT_EQ(ListItems(l.p), (std::vector<std::string>{"kept"}));
    ExpectConsistent(l.p);
}

TEST(ListRemove, FirstLastAndRefusals)
{
    List l;
    for (const char *s : {"a", "b", "c"})
        ASSERT_GE(VLIBCListAppend(&l.p, s), 0);
    // RemoveFirst and RemoveLast return the string they took out, so "b" is left alone.
    EXPECT_STREQ(VLIBCListRemoveFirst(l.p), "a");
    EXPECT_STREQ(VLIBCListRemoveLast(l.p), "c");
    EXPECT_EQ(ListItems(l.p), (std::vector<std::string>{"b"}));

    // Each case must return nullptr with ERR_BAD_PARAMETER. With one item left, index 1 is already
    // past the end.
    struct Case {
        const char *name;
        const char *(*fn)(STR_LIST *);
        bool nullList;
    } cases[] = {
        {"index past the end", [](STR_LIST *x) { return VLIBCListRemove(x, 1); }, false},
        {"negative index", [](STR_LIST *x) { return VLIBCListRemove(x, -1); }, false},
        {"remove on NULL", [](STR_LIST *x) { return VLIBCListRemove(x, 0); }, true},
        {"first on NULL", VLIBCListRemoveFirst, true},
        {"last on NULL", VLIBCListRemoveLast, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        EXPECT_EQ(c.fn(c.nullList ? nullptr : l.p), nullptr);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    }
    EXPECT_STREQ(VLIBCListRemoveLast(l.p), "b");
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    EXPECT_EQ(VLIBCListRemoveLast(l.p), nullptr); // empty list
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    EXPECT_EQ(VLIBCListRemoveFirst(l.p), nullptr);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    ExpectConsistent(l.p);
}

// The index must lie in 0 to count - 1. With one item, 1 and 100 are both out of range, and -1 is
// refused too.
TEST(ListGet, Refusals)
{
    List l;
    ASSERT_EQ(VLIBCListAppend(&l.p, "a"), 0);
    for (int index : {-1, 1, 100}) {
        SCOPED_TRACE(index);
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        EXPECT_EQ(VLIBCListGet(l.p, index), nullptr);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    }
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    EXPECT_EQ(VLIBCListGet(nullptr, 0), nullptr);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
}

// Reset empties the list in place. It keeps the 2048-byte block without shrinking it, keeps the
// sorted kind, and returns free to that of a fresh block.
TEST(ListReset, EmptiesInPlaceWithoutShrinking)
{
    List l;
    l->kind = LIST_KIND_SORTED;
    std::string big(1000, 'x');
    ASSERT_GE(VLIBCListAppend(&l.p, big.c_str()), 0);
    ASSERT_GE(VLIBCListAppend(&l.p, "a"), 0);
    STR_LIST *block = l.p;
    VLIBCListReset(l.p);
    EXPECT_EQ(l.p, block);
    EXPECT_EQ(l->size, 2048);
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(l->kind, LIST_KIND_SORTED);
    EXPECT_EQ(l->free, 2048 - kHeader - 1);
    ExpectConsistent(l.p);
    ASSERT_EQ(VLIBCListAppend(&l.p, "b"), 0);
    EXPECT_EQ(ListItems(l.p), (std::vector<std::string>{"b"}));
    VLIBCListReset(nullptr); // ignored
}

// On a sorted list the index passed to Insert is ignored. Each string is placed by byte
// comparison, and an equal string lands next to its twin.
TEST(ListSorted, InsertKeepsByteOrderWhateverTheIndex)
{
    struct Case {
        const char *name;
        std::vector<std::pair<int, const char *>> inserts;
        std::vector<std::string> want;
    } cases[] = {
        {"b a c", {{0, "b"}, {7, "a"}, {0, "c"}}, {"a", "b", "c"}},
        {"second b next to the first", {{0, "b"}, {0, "a"}, {0, "c"}, {9, "b"}}, {"a", "b", "b", "c"}},
        {"byte order puts upper case first", {{0, "b"}, {0, "B"}, {0, "a"}}, {"B", "a", "b"}},
        {"empty string sorts first", {{5, "x"}, {5, ""}}, {"", "x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        List l;
        l->kind = LIST_KIND_SORTED;
        for (const auto &[index, s] : c.inserts)
            ASSERT_GE(VLIBCListInsert(&l.p, index, s), 0);
        EXPECT_EQ(ListItems(l.p), c.want);
        for (size_t i = 0; i < c.want.size(); i++) {
            // With duplicates Find may return either equal entry, so the check compares the string
            // at the returned index rather than the index itself.
            int found = VLIBCListFind(l.p, c.want[i].c_str());
            ASSERT_GE(found, 0);
            EXPECT_EQ(c.want[found], c.want[i]);
        }
        // "d" is in none of the cases, so the search must report -1.
        EXPECT_EQ(VLIBCListFind(l.p, "d"), -1);
        ExpectConsistent(l.p);
    }
}

// A nocase list orders by a case-insensitive comparison, so b and B may end up in either order.
// Find is refused on such a list with ERR_BAD_PARAMETER.
TEST(ListSorted, NocaseInsertsInOrderButFindIsRefused)
{
    List l;
    l->kind = LIST_KIND_SORTED_NOCASE;
    for (const char *s : {"b", "A", "c", "B"})
        ASSERT_GE(VLIBCListInsert(&l.p, 0, s), 0);
    std::vector<std::string> items = ListItems(l.p);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0], "A");
    EXPECT_TRUE((items[1] == "b" && items[2] == "B") || (items[1] == "B" && items[2] == "b"));
    EXPECT_EQ(items[3], "c");

    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    EXPECT_EQ(VLIBCListFind(l.p, "A"), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
}

TEST(ListSorted, NocaseFollowsUnicodeNotBytes)
{
    // "\xc3\xa4" (a with diaeresis) sorts between a and b, where byte order
    // or ASCII case folding would put it last.
    List l;
    l->kind = LIST_KIND_SORTED_NOCASE;
    for (const char *s : {"b", "\xc3\xa4", "A"})
        ASSERT_GE(VLIBCListInsert(&l.p, 0, s), 0);
    EXPECT_EQ(ListItems(l.p), (std::vector<std::string>{"A", "\xc3\xa4", "b"}));

    // A string the comparison cannot handle (not UTF-8) is still inserted
    // where the search stopped, and the list stays whole.
    ASSERT_GE(VLIBCListInsert(&l.p, 0, "\xff"), 0);
    EXPECT_EQ(l->count, 4);
    ExpectConsistent(l.p);
}

TEST(ListFind, UnsortedAndRefusals)
{
    List l;
    for (const char *s : {"b", "a", "b"})
        ASSERT_GE(VLIBCListAppend(&l.p, s), 0);
    // An unsorted list is searched from the front, so of the two "b" entries the first, index 0,
    // is returned.
    EXPECT_EQ(VLIBCListFind(l.p, "b"), 0);
    EXPECT_EQ(VLIBCListFind(l.p, "a"), 1);
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    EXPECT_EQ(VLIBCListFind(l.p, "zz"), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_NONE); // not found records nothing

    // A null list or a null string is a parameter error, unlike a plain miss.
    EXPECT_EQ(VLIBCListFind(nullptr, "a"), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    EXPECT_EQ(VLIBCListFind(l.p, nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);

    // Find then remove drops one named entry.
    ASSERT_NE(VLIBCListRemove(l.p, VLIBCListFind(l.p, "a")), nullptr);
    EXPECT_EQ(ListItems(l.p), (std::vector<std::string>{"b", "b"}));
}

// A hit returns its index, and a miss returns ~p, where p is the place the key would go. For
// example "c" falls between b (0) and d (1), giving ~1 = -2. Every miss is therefore negative,
// even p = 0, which gives -1.
TEST(ListBinarySearch, FoundIndexOrComplementOfInsertionPoint)
{
    List l;
    for (const char *s : {"b", "d", "f"})
        ASSERT_GE(VLIBCListAppend(&l.p, s), 0);
    struct Case {
        const char *key;
        int want;
    } cases[] = {{"a", ~0}, {"b", 0}, {"c", ~1}, {"d", 1}, {"e", ~2}, {"f", 2}, {"g", ~3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(VLIBCListBinarySearch(l.p, l->count - 1, 0, c.key, 0), c.want);
    }
    // hi -1 (an empty range) is insertion point 0; bounds past the items
    // are kept inside them.
    EXPECT_EQ(VLIBCListBinarySearch(l.p, -1, 0, "z", 0), -1);
    // hi 50 is held to the last index 2 and lo -3 to 0, so "z", after "f", gives ~3.
    EXPECT_EQ(VLIBCListBinarySearch(l.p, 50, -3, "z", 0), ~3);
}

// The call joins the items with sep into buf and returns the text length, or -1. Every byte after
// the text up to size becomes 0, and nothing past size is written. "ab" needs 3 bytes with its
// terminator, so size 2 keeps only "a" and fails.
TEST(ListDump2Str, JoinsIntoAZeroFilledBuffer)
{
    struct Case {
        const char *name;
        std::vector<std::pair<int, const char *>> inserts;
        const char *sep;
        int size;
        int want;
        std::string text;
        int code;
    } cases[] = {
        {"empty list", {}, "", 16, 0, "", ERR_NONE},
        {"empty separator", {{0, "a"}, {1, "b"}}, "", 16, 2, "ab", ERR_NONE},
        {"two-character separator", {{0, "a"}, {1, "b"}}, ", ", 16, 4, "a, b", ERR_NONE},
        {"gap items add their separators only", {{2, "c"}}, "/", 16, 3, "//c", ERR_NONE},
        {"exactly one byte short", {{0, "a"}, {1, "b"}}, "", 2, -1, "a", ERR_BUFFER_TOO_SMALL},
        {"just fits", {{0, "a"}, {1, "b"}}, "", 3, 2, "ab", ERR_NONE},
        {"first item too long", {{0, "abcd"}}, "", 4, -1, "", ERR_BUFFER_TOO_SMALL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        List l;
        for (const auto &[index, s] : c.inserts)
            ASSERT_GE(VLIBCListInsert(&l.p, index, s), 0);
        // Eight extra X bytes past size reveal any write beyond the stated buffer.
        std::vector<char> buf(static_cast<size_t>(c.size) + 8, 'X');
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        EXPECT_EQ(VLIBCListDump2Str(l.p, c.sep, buf.data(), c.size), c.want);
        EXPECT_EQ(VLIBCErrorCodeGet(), c.code);
        EXPECT_EQ(std::string(buf.data()), c.text);
        // The zero fill is checked after refusals too, from the end of the text up to size.
        for (int i = static_cast<int>(c.text.size()); i < c.size; i++)
            EXPECT_EQ(buf[i], '\0') << i;
        EXPECT_EQ(buf[c.size], 'X'); // nothing past size
    }
}

TEST(ListDump2Str, LongSeparatorsDoNotWrap)
{
    List l;
    for (int i = 0; i < 300; i++)
        ASSERT_GE(VLIBCListAppend(&l.p, ""), 0);
    // 299 separators of 8388608 bytes add up to 2508193792, past INT_MAX. A length summed in an
    // int would wrap, and the call must still report the buffer as too small.
    std::string sep(8 * 1024 * 1024, ',');
    char buf[64];
    EXPECT_EQ(VLIBCListDump2Str(l.p, sep.c_str(), buf, sizeof buf), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BUFFER_TOO_SMALL);
}

// A refused join is logged; one that does not fit is only recorded.
TEST(ListDump2Str, RefusalIsLoggedTooSmallIsNot)
{
    REQUIRE_ROOT();
    testsupport::CheckInPrivateMounts([] {
        testsupport::LogCatcher tap;
        ASSERT_TRUE(tap.StartOnFreshDev());
        List l;
        ASSERT_EQ(VLIBCListAppend(&l.p, "abc"), 0);
        char buf[2];
        // A null separator is a parameter error and produces exactly one LOG_ERR message naming
        // its source file.
        EXPECT_EQ(VLIBCListDump2Str(l.p, nullptr, buf, sizeof buf), -1);
        std::vector<testsupport::SyslogMessage> got = tap.TakeMessages();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(testsupport::MessageMatches(got[0], LOG_USER, LOG_ERR,
                                                R"(list_dump_2_str\.cpp:[0-9]+ Parameter error)"))
            << got[0];
        // Here a too-small buffer only sets the error code and logs nothing.
        EXPECT_EQ(VLIBCListDump2Str(l.p, "", buf, sizeof buf), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BUFFER_TOO_SMALL);
        EXPECT_TRUE(tap.TakeMessages().empty());
    });
}

TEST(ListDump2Str, Refusals)
{
    List l;
    char buf[8];
    struct Case {
        const STR_LIST *list;
        const char *sep;
        char *buf;
        int size;
    } cases[] = {{nullptr, "", buf, 8}, {l.p, nullptr, buf, 8}, {l.p, "", nullptr, 8},
                 {l.p, "", buf, 0}, {l.p, "", buf, -1}};
    for (const auto &c : cases) {
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        EXPECT_EQ(VLIBCListDump2Str(c.list, c.sep, c.buf, c.size), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    }
}

} // namespace
