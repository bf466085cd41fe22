// Drives the Unicode functions from a fresh process (one that has not
// opened the collator yet), with ICU's ucol_open, ucol_close, ucol_strcoll
// and u_strToUpper wrapped so the test can make them fail, hold several
// opens at once, or see what the comparison was given.
//
//   unicode_icu_probe retry       - opens fail until allowed; each
//                                   comparison tries again, then the
//                                   collator is opened once and kept
//   unicode_icu_probe race        - threads make their first comparison at
//                                   the same time; all end up with one
//                                   collator and the others are closed
//   unicode_icu_probe upper-fail  - the case mapping fails, before or after
//                                   the block was grown
//
// Exit status 0 when everything held; a message on stderr otherwise. The
// sanitized build's checkers catch a collator or block left unfreed, or a
// block freed twice.
#include "vlibc/error.h"
#include "vlibc/unicode.h"

#include <dlfcn.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#define STR2(x) #x
#define STR(x) STR2(x) // ICU names are macros for the versioned symbols

namespace {

using OpenFn = UCollator *(*)(const char *, UErrorCode *);
using CloseFn = void (*)(UCollator *);
using StrcollFn = UCollationResult (*)(const UCollator *, const UChar *, int32_t, const UChar *,
                                       int32_t);
using UpperFn = int32_t (*)(UChar *, int32_t, const UChar *, int32_t, const char *, UErrorCode *);

std::atomic<bool> gFailOpen{false};
std::atomic<int> gOpens{0};
std::atomic<int> gCloses{0};

// The lengths of the last comparison.
int32_t gCollLengths[2] = {0, 0};

// Case mappings counted from 1; the one numbered gFailUpper fails.
int gUpperCalls = 0;
int gFailUpper = 0;

// Opens wait here until gHoldCount callers have arrived (or a deadline
// passed, so a serialising cache cannot hang the test).
std::mutex gHoldMutex;
std::condition_variable gHoldCv;
int gHoldCount = 0;
int gHeld = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                \
        }                                                                            \
    } while (0)

int Retry()
{
    gFailOpen = true;
    for (int i = 1; i <= 3; ++i) {
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        CHECK(VLIBCUnicodeUtf8strCaseCmp("a", "A") == -2);
        CHECK(VLIBCErrorCodeGet() == ERR_OPEN_FAILED);
        CHECK(strcmp(VLIBCErrorFileGet(), "unicode_open_collator.cpp") == 0);
        CHECK(gOpens == i);
    }
    CHECK(VLIBCUnicodeOpenCollator() == nullptr);
    CHECK(gOpens == 4);

    gFailOpen = false;
    CHECK(VLIBCUnicodeUtf8strCaseCmp("a", "A") == 0);
    CHECK(gOpens == 5);
    UCollator *first = VLIBCUnicodeOpenCollator();
    CHECK(first != nullptr);
    CHECK(VLIBCUnicodeUtf8strCaseCmp("a", "B") == -1);
    CHECK(VLIBCUnicodeOpenCollator() == first);
    CHECK(gOpens == 5);
    CHECK(gCloses == 0);

    // A single character whose upper case fills its block of three units:
    // no terminator, so the comparison must be told the lengths.
    CHECK(VLIBCUnicodeUtf8strCaseCmp("\xEF\xAC\x83", "ffi") == 0);
    CHECK(gCollLengths[0] == 3 && gCollLengths[1] == 3);
    return 0;
}

int Race()
{
    constexpr int kThreads = 8;
    gHoldCount = kThreads;
    std::vector<std::thread> threads;
    std::vector<UCollator *> seen(kThreads, nullptr);
    std::vector<int> results(kThreads, 99);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &seen, &results] {
            results[i] = VLIBCUnicodeUtf8strCaseCmp("straße", "STRASSE");
            seen[i] = VLIBCUnicodeOpenCollator();
        });
    }
    for (auto &t : threads)
        t.join();

    for (int i = 0; i < kThreads; ++i) {
        CHECK(results[i] == 0);
        CHECK(seen[i] != nullptr);
        CHECK(seen[i] == seen[0]);
    }
    fprintf(stderr, "opens %d closes %d\n", gOpens.load(), gCloses.load());
    CHECK(gOpens == kThreads); // all of them were held in the open at once
    CHECK(gCloses == kThreads - 1);
    CHECK(VLIBCUnicodeUtf8strCaseCmp("b", "A") == 1);
    return 0;
}

bool RecordIs(int code)
{
    return VLIBCErrorCodeGet() == code &&
           strcmp(VLIBCErrorFileGet(), "unicode_utf16str_upper.cpp") == 0;
}

int UpperFail()
{
    const UChar src[] = u"\uFB03\uFB03"; // upper case "FFIFFI"

    // A failure that is not a lack of room: the block is left as it was.
    gUpperCalls = 0;
    gFailUpper = 1;
    UChar *block = static_cast<UChar *>(malloc(16 * sizeof(UChar)));
    UChar *before = block;
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    CHECK(VLIBCUnicodeUtf16strUpper(src, &block, 16) == -1);
    CHECK(RecordIs(ERR_CONVERSION_FAILED));
    CHECK(block == before);
    CHECK(gUpperCalls == 1);
    free(block);

    // The second mapping, into the grown block, fails: *pdst is the grown
    // block, which the caller frees.
    gUpperCalls = 0;
    gFailUpper = 2;
    block = static_cast<UChar *>(malloc(2 * sizeof(UChar)));
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    CHECK(VLIBCUnicodeUtf16strUpper(src, &block, 2) == -1);
    CHECK(RecordIs(ERR_CONVERSION_FAILED));
    CHECK(block != nullptr);
    CHECK(gUpperCalls == 2);
    block[6] = 0; // the grown block has room for 7 units
    free(block);

    // The callers fail with the record the upper-casing left; their
    // buffers are released (checked by the leak checker).
#define FFI2 "\xEF\xAC\x83\xEF\xAC\x83" // two ligatures: the block is grown
    struct {
        const char *src;
        int fail;
    } upperCases[] = {{"ab", 1}, {FFI2, 1}, {FFI2, 2}};
    for (const auto &c : upperCases) {
        gUpperCalls = 0;
        gFailUpper = c.fail;
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        char out[32];
        CHECK(VLIBCUnicodeUtf8strUpper(c.src, out, sizeof(out)) == -1);
        CHECK(RecordIs(ERR_CONVERSION_FAILED));
    }
    struct {
        const char *a, *b;
        int fail;
    } cmpCases[] = {
        {"ab", "cd", 1}, // a's mapping
        {"ab", "cd", 2}, // b's mapping, a's buffers already held
        {FFI2, "x", 2},  // a's mapping into the grown block
        {"x", FFI2, 3},  // b's mapping into the grown block
    };
    for (const auto &c : cmpCases) {
        gUpperCalls = 0;
        gFailUpper = c.fail;
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        CHECK(VLIBCUnicodeUtf8strCaseCmp(c.a, c.b) == -2);
        CHECK(RecordIs(ERR_CONVERSION_FAILED));
        CHECK(gUpperCalls == c.fail);
    }
    gFailUpper = 0;
    CHECK(VLIBCUnicodeUtf8strCaseCmp(FFI2, "ffiffi") == 0);
    return 0;
}

} // namespace

extern "C" int32_t u_strToUpper(UChar *dest, int32_t destCapacity, const UChar *src,
                                int32_t srcLength, const char *locale, UErrorCode *status)
{
    static auto real = reinterpret_cast<UpperFn>(dlsym(RTLD_NEXT, STR(u_strToUpper)));
    if (++gUpperCalls == gFailUpper) {
        *status = U_INVALID_CHAR_FOUND;
        return 0;
    }
    return real(dest, destCapacity, src, srcLength, locale, status);
}

extern "C" UCollationResult ucol_strcoll(const UCollator *coll, const UChar *source,
                                         int32_t sourceLength, const UChar *target,
                                         int32_t targetLength)
{
    static auto real = reinterpret_cast<StrcollFn>(dlsym(RTLD_NEXT, STR(ucol_strcoll)));
    gCollLengths[0] = sourceLength;
    gCollLengths[1] = targetLength;
    return real(coll, source, sourceLength, target, targetLength);
}

extern "C" UCollator *ucol_open(const char *loc, UErrorCode *status)
{
    static auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, STR(ucol_open)));
    ++gOpens;
    if (gFailOpen) {
        *status = U_FILE_ACCESS_ERROR;
        return nullptr;
    }
    {
        std::unique_lock<std::mutex> lock(gHoldMutex);
        if (gHoldCount > 0) {
            ++gHeld;
            gHoldCv.notify_all();
            gHoldCv.wait_for(lock, std::chrono::seconds(5), [] { return gHeld >= gHoldCount; });
        }
    }
    return real(loc, status);
}

extern "C" void ucol_close(UCollator *coll)
{
    static auto real = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, STR(ucol_close)));
    ++gCloses;
    real(coll);
}

int main(int argc, char **argv)
{
    // The wrappers above replace every collation function the library calls;
    // this call keeps ICU's collation library linked, so that they can reach
    // the real ones.
    if (ucol_countAvailable() < 0)
        return 3;
    for (const char *name : {STR(ucol_open), STR(ucol_close), STR(ucol_strcoll), STR(u_strToUpper)}) {
        if (!dlsym(RTLD_NEXT, name)) {
            fprintf(stderr, "%s not found\n", name);
            return 3;
        }
    }
    if (argc == 2 && strcmp(argv[1], "retry") == 0)
        return Retry();
    if (argc == 2 && strcmp(argv[1], "race") == 0)
        return Race();
    if (argc == 2 && strcmp(argv[1], "upper-fail") == 0)
        return UpperFail();
    fprintf(stderr, "usage: %s retry|race|upper-fail\n", argv[0]);
    return 2;
}
