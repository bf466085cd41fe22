/*
 * Checks the two volume path parsers against tables of paths. VEXOVolumePathParse classifies a
 * path by what follows "/volume" and reads its number. VEXOVolumeBasePathParse derives the root of
 * the volume that holds a path. Every case fills the output beforehand with the markers -7 and
 * "untouched", so a refusal can be shown to leave the output as it was. The VLIBC error record,
 * cleared before each call, tells the outcomes apart: an unrecognised path records nothing, a root
 * too long for its buffer records ERR_VALUE_TOO_LONG, and a null argument records
 * ERR_BAD_PARAMETER.
 */
#include "vexo/volume.h"
#include "vlibc/error.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// The value must differ from every number a row expects, such as -4 or INT_MIN, or that row would
// be checked as a refusal.
constexpr int kNotSupported = -100; // marks an expected result of 0

// A recognised path returns 1 and fills both fields; any other returns 0 and writes nothing. For
// "/volume007/" the digits read as 7 and the type is normal, while "/volume1a" is refused because
// a letter follows the digits. After "USB", "SATA" or "Gluster" the text goes through atoi, so
// "/volumeUSB -4/x" skips the blank and gives -4.
TEST(VolumePathParse, ClassifiesByPrefix)
{
    struct Case {
        const char *path;
        int number; // kNotSupported: result 0
        // Compared only for recognised rows; refused rows carry 0 as a filler.
        int type;
    } cases[] = {
        {"/volume", 0, VOL_TYPE_NORMAL},
        {"/volume1", 1, VOL_TYPE_NORMAL},
        {"/volume12/share", 12, VOL_TYPE_NORMAL},
        {"/volume007/", 7, VOL_TYPE_NORMAL},
        {"/volume/", 0, VOL_TYPE_NORMAL},
        {"/volumeX3", 3, VOL_TYPE_X},
        {"/volumeX", 0, VOL_TYPE_X},
        {"/volumeX12/a/b", 12, VOL_TYPE_X},
        // The rest of the external and gluster forms is read as atoi reads it.
        {"/volumeUSB2/usbshare1-1", 2, VOL_TYPE_USB},
        {"/volumeUSB", 0, VOL_TYPE_USB},
        {"/volumeUSBstick", 0, VOL_TYPE_USB},
        {"/volumeUSB -4/x", -4, VOL_TYPE_USB},
        {"/volumeSATA/satashare1-1", 0, VOL_TYPE_SATA},
        {"/volumeSATA3", 3, VOL_TYPE_SATA},
        {"/volumeGluster5/brick", 5, VOL_TYPE_GLUSTER},
        {"/volumeGlusterfoo", 0, VOL_TYPE_GLUSTER},
        // Only digits may follow "/volume" and "/volumeX".
        {"/volume1.snap_2", kNotSupported, 0},
        {"/volumes", kNotSupported, 0},
        {"/volume1a", kNotSupported, 0},
        {"/volume 1", kNotSupported, 0},
        {"/volume-1", kNotSupported, 0},
        {"/volumeXY1", kNotSupported, 0},
        {"/volumeX1x/", kNotSupported, 0},
        {"/tmp", kNotSupported, 0},
        {"", kNotSupported, 0},
        {"volume1", kNotSupported, 0},
        {"/Volume1", kNotSupported, 0},
        // A number that int cannot hold is refused rather than wrapped.
        {"/volume4294967297", kNotSupported, 0},
        {"/volumeUSB99999999999/x", kNotSupported, 0},
        {"/volume2147483647", 2147483647, VOL_TYPE_NORMAL},
        {"/volumeUSB-2147483648", INT_MIN, VOL_TYPE_USB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // -7 is in neither expected column, so a refused parse that wrote anything would show
        // here.
        VOL_PATH_INFO info = {-7, -7};
        int rc = VEXOVolumePathParse(c.path, &info);
        // A refused path must return 0 and leave both markers intact.
        if (c.number == kNotSupported) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(info.number, -7);
            EXPECT_EQ(info.type, -7);
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(info.number, c.number);
            EXPECT_EQ(info.type, c.type);
        }
    }
}

// A recognised path returns 0 and fills the root and type; any other returns -1 and leaves both
// alone. The number is written anew into the root, so "/volume01/x" gives "/volume1" and "/volume
// 3/x" gives "/volume3". A ".snap_" suffix stays only when digits follow, so "/volume2.snapX/x"
// falls back to "/volume2". USB and SATA roots include the share component, and
// "/volumeUSB1/share/x" is refused because that component does not start with "usbshare".
TEST(VolumeBasePathParse, DerivesTheRoot)
{
    struct Case {
        const char *path;
        const char *root; // nullptr: not recognised
        int type;
    } cases[] = {
        {"/volume1/share/dir", "/volume1", VOL_TYPE_NORMAL},
        {"/volume1", "/volume1", VOL_TYPE_NORMAL},
        {"/volume01/x", "/volume1", VOL_TYPE_NORMAL},
        {"/volume 3/x", "/volume3", VOL_TYPE_NORMAL},
        {"/volume2.snap_5/x", "/volume2.snap_5", VOL_TYPE_NORMAL},
        {"/volume2.snap_5", "/volume2.snap_5", VOL_TYPE_NORMAL},
        {"/volume2.snapX/x", "/volume2", VOL_TYPE_NORMAL},
        {"/volumeGluster4/brick", "/volumeGluster4", VOL_TYPE_GLUSTER},
        {"/volumeX2/share", "/volumeX2", VOL_TYPE_X},
        {"/volumeUSB1/usbshare1-2/x", "/volumeUSB1/usbshare1-2", VOL_TYPE_USB},
        {"/volumeUSB1/usbshare1-2", "/volumeUSB1/usbshare1-2", VOL_TYPE_USB},
        {"/volumeUSB1/usbshare1/x", "/volumeUSB1/usbshare1", VOL_TYPE_USB},
        {"/volumeUSB1/usbshareABC", "/volumeUSB1/usbshareABC", VOL_TYPE_USB},
        {"/volumeUSB1/usbshare", "/volumeUSB1/usbshare", VOL_TYPE_USB},
        {"/volumeUSB1/share/x", nullptr, 0},
        {"/volumeUSB1/", nullptr, 0},
        {"/volumeUSB1", nullptr, 0},
        {"/volumeSATA1/satashare2-3/x", "/volumeSATA1/satashare2-3", VOL_TYPE_SATA},
        {"/volumeSATA1/satashare/x", "/volumeSATA1/satashare", VOL_TYPE_SATA},
        {"/volumeSATA1/satashare9/x", nullptr, 0},
        {"/volumeSATA/satashare2-3/x", "/volumeSATA/satashare2-3", VOL_TYPE_SATA},
        {"/volumeSATA/satashareX", "/volumeSATA/satashare", VOL_TYPE_SATA},
        {"/volumeSATA/satashare", "/volumeSATA/satashare", VOL_TYPE_SATA},
        {"/volumeSATA/other", nullptr, 0},
        {"/volume", nullptr, 0},
        {"/volumes/x", nullptr, 0},
        {"/home/x", nullptr, 0},
        {"", nullptr, 0},
        // A number beyond int refuses the path; no later, shorter row takes
        // a part of it.
        {"/volume99999999999/x", nullptr, 0},
        {"/volume1.snap_99999999999/x", nullptr, 0},
        {"/volume1.snap_2147483648/x", nullptr, 0},
        {"/volume1.snap_2147483647/x", "/volume1.snap_2147483647", VOL_TYPE_NORMAL},
        {"/volumeGluster99999999999/x", nullptr, 0},
        {"/volumeUSB99999999999/usbshare1-1/x", nullptr, 0},
        {"/volumeUSB1/usbshare99999999999-1/x", nullptr, 0},
        {"/volumeUSB1/usbshare1-99999999999/x", nullptr, 0},
        {"/volumeSATA1/satashare1-99999999999/x", nullptr, 0},
        {"/volumeSATA/satashare99999999999-1/x", nullptr, 0},
        {"/volumeSATA/satashare1-2147483647/x", "/volumeSATA/satashare1-2147483647",
         VOL_TYPE_SATA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        VOL_BASE_PATH base = {"untouched", -7};
        // Cleared so that ERR_NONE after a refusal shows the call itself recorded nothing.
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        int rc = VEXOVolumeBasePathParse(c.path, &base);
        if (c.root) {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(base.path, c.root);
            EXPECT_EQ(base.type, c.type);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(base.path, "untouched");
            EXPECT_EQ(base.type, -7);
            // Not recognising a path is no failure of the function.
            EXPECT_EQ(VLIBCErrorCodeGet(), ERR_NONE);
        }
    }
}

TEST(VolumeBasePathParse, RootThatDoesNotFitIsRefused)
{
    // 127 characters is the most a root may have.
    const std::string prefix = "/volumeUSB1/";
    // The prefix has 12 characters and "usbshare" has 8, so 107 letters make a root of exactly
    // 127; the appended "/x" shows the root stops at the share component.
    const std::string fits = prefix + "usbshare" + std::string(127 - prefix.size() - 8, 'a');
    VOL_BASE_PATH base = {"untouched", -7};
    // Asserted because the refusals below only mean something if 127 characters are accepted.
    ASSERT_EQ(VEXOVolumeBasePathParse((fits + "/x").c_str(), &base), 0);
    EXPECT_EQ(std::string(base.path), fits);

    struct Case {
        const char *name;
        std::string path;
    } cases[] = {
        {"one character too long", fits + "b/x"},
        {"a component far beyond any buffer", prefix + "usbshare" + std::string(10000, 'c')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VOL_BASE_PATH b = {"untouched", -7};
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        // Both a 128-character root and a 10000-character component fail with -1 and
        // ERR_VALUE_TOO_LONG, leaving the output as it was set.
        EXPECT_EQ(VEXOVolumeBasePathParse(c.path.c_str(), &b), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_VALUE_TOO_LONG);
        EXPECT_STREQ(b.path, "untouched");
        EXPECT_EQ(b.type, -7);
    }

    // A long component that is not a share is simply not recognised.
    VLIBCErrorSet(ERR_NONE, nullptr, 0);
    // "/volumeSATA1/" followed by letters is no satashare component, so length alone raises no
    // error here; base from the first check is reused as the output.
    std::string other = "/volumeSATA1/" + std::string(5000, 'd');
    EXPECT_EQ(VEXOVolumeBasePathParse(other.c_str(), &base), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), ERR_NONE);
}

TEST(VolumePathArguments, NullIsABadParameter)
{
    // Left uninitialised: only their addresses go to the calls, and each call uses at most one of
    // them.
    VOL_PATH_INFO info;
    VOL_BASE_PATH base;
    struct Case {
        const char *name;
        // Captureless lambdas convert to this plain function pointer, letting one table hold calls
        // to both parsers.
        int (*call)(VOL_PATH_INFO *, VOL_BASE_PATH *);
    } cases[] = {
        {"parse, no path", [](VOL_PATH_INFO *i, VOL_BASE_PATH *) {
             return VEXOVolumePathParse(nullptr, i);
         }},
        {"parse, no out", [](VOL_PATH_INFO *, VOL_BASE_PATH *) {
             return VEXOVolumePathParse("/volume1", nullptr);
         }},
        {"base, no path", [](VOL_PATH_INFO *, VOL_BASE_PATH *b) {
             return VEXOVolumeBasePathParse(nullptr, b);
         }},
        {"base, no out", [](VOL_PATH_INFO *, VOL_BASE_PATH *) {
             return VEXOVolumeBasePathParse("/volume1", nullptr);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(ERR_NONE, nullptr, 0);
        // Both parsers return -1 here, although VEXOVolumePathParse otherwise answers 0 or 1.
        EXPECT_EQ(c.call(&info, &base), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), ERR_BAD_PARAMETER);
    }
}

} // namespace
