// The gluster role. The functions read fixed paths (the package's
// "/var/packages/DedozozizIrod/etc/vexogluster.conf" and
// "/etc/vexoinfo.conf"), so the cases run in a forked child whose root is a
// private overlay with test files bound over those paths; the child writes
// its results into memory shared with the test.
#include "testsupport.h"
#include "vexo/gluster.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr const char kPackageConf[] = "/var/packages/DedozozizIrod/etc/vexogluster.conf";

// An array of T in memory shared with forked children.
template <class T>
class Shared {
public:
    explicit Shared(size_t n) : n_(n)
    {
        void *p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0);
        p_ = p == MAP_FAILED ? nullptr : static_cast<T *>(p);
        for (size_t i = 0; p_ && i < n; ++i)
            new (&p_[i]) T();
    }
    ~Shared()
    {
        if (p_)
            munmap(p_, n_ * sizeof(T));
    }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;
    T &operator[](size_t i) { return p_[i]; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T *p_ = nullptr;
    size_t n_;
};

// Test files over the fixed paths: a directory over the package's etc
// directory and a file over "/etc/vexoinfo.conf". The child's log lines go
// to its stderr, which is a file the child can read back.
class World {
public:
    World()
    {
        mkdir(PackageEtc().c_str(), 0755);
        WriteFile(SysConf(), "");
    }
    std::string PackageEtc() const { return dir_ / "pkgetc"; }
    std::string SysConf() const { return dir_ / "vexoinfo.conf"; }

    int Run(const std::function<int()> &fn)
    {
        testsupport::ChildLog log(dir_ / "log");
        return testsupport::RunWithRootBinds(
            {{PackageEtc(), "/var/packages/DedozozizIrod/etc"}, {SysConf(), "/etc/vexoinfo.conf"}},
            [&] {
                log.Attach();
                return fn();
            });
    }

private:
    TempDir dir_;
};

// What the child's stderr holds; then empties it.
std::string TakeLog()
{
    return testsupport::ChildLog::Take();
}

int Count(const std::string &text, const std::string &what)
{
    return testsupport::CountOccurrences(text, what);
}

// ---------------------------------------------------------------- role table

TEST(Gluster, RoleTable)
{
    REQUIRE_ROOT();
    const std::string id63(63, 'i');
    const std::string id64(64, 'i');
    struct Case {
        const char *name;
        const char *sys;                 // "/etc/vexoinfo.conf"
        std::optional<std::string> pkg;  // nullopt: no package configuration
        int role, joined, storage, check2;
        int idGet;      // into a buffer of 80 bytes
        std::string id; // when idGet > 0
        int idShort;    // into a buffer of 32 bytes
    } cases[] = {
        {"no package configuration", "join_qrx_cms=yes\n", std::nullopt, 0, 0, 0, 0, 0, "", 0},
        {"storage node", "join_qrx_cms=yes\n", "role=1\ngluster_id=abc\n", 1, 1, 1, 0, 4, "abc",
         -1},
        {"joined in capitals", "join_qrx_cms=YES\n", "role=1\ngluster_id=abc\n", 1, 1, 1, 0, 4,
         "abc", -1},
        {"other role", "join_qrx_cms=yes\n", "role=2\ngluster_id=abc\n", 2, 2, 0, 1, 4, "abc", -1},
        {"two roles", "join_qrx_cms=yes\n", "role=3\ngluster_id=abc\n", 3, 3, 1, 1, 4, "abc", -1},
        {"all roles", "join_qrx_cms=yes\n", "role=15\ngluster_id=x\n", 15, 15, 1, 1, 2, "x", -1},
        {"role 16", "join_qrx_cms=yes\n", "role=16\ngluster_id=x\n", 0, 0, 0, 0, 0, "", 0},
        {"role 0", "join_qrx_cms=yes\n", "role=0\ngluster_id=x\n", 0, 0, 0, 0, 0, "", 0},
        {"role -1", "join_qrx_cms=yes\n", "role=-1\ngluster_id=x\n", 0, 0, 0, 0, 0, "", 0},
        {"role text", "join_qrx_cms=yes\n", "role=abc\ngluster_id=x\n", 0, 0, 0, 0, 0, "", 0},
        {"role of 7 digits", "join_qrx_cms=yes\n", "role=0000001\ngluster_id=x\n", 1, 1, 1, 0, 2,
         "x", -1},
        {"role stops at a non-digit", "join_qrx_cms=yes\n", "role=+5x\ngluster_id=x\n", 5, 5, 1,
         0, 2, "x", -1},
        {"role of 8 characters", "join_qrx_cms=yes\n", "role=00000001\ngluster_id=x\n", -1, -1,
         -1, -1, -1, "", -1},
        {"role absent", "join_qrx_cms=yes\n", "gluster_id=x\n", 0, 0, 0, 0, 0, "", 0},
        {"not joined", "join_qrx_cms=no\n", "role=1\ngluster_id=abc\n", 1, 0, 0, 0, 0, "", 0},
        {"join key absent", "other=yes\n", "role=1\ngluster_id=abc\n", 1, 0, 0, 0, 0, "", 0},
        {"identifier absent", "join_qrx_cms=yes\n", "role=1\n", 1, 0, 0, 0, 0, "", -1},
        {"identifier empty", "join_qrx_cms=yes\n", "role=1\ngluster_id=\n", 1, 0, 0, 0, 0, "",
         -1},
        {"identifier blank", "join_qrx_cms=yes\n", "role=1\ngluster_id= \n", 1, 0, 0, 0, 1, "",
         -1},
        {"identifier of 63", "join_qrx_cms=yes\n", "role=1\ngluster_id=" + id63 + "\n", 1, 1, 1,
         0, 64, id63, -1},
        // Too long for the role test's buffer, not for the caller's.
        {"identifier of 64", "join_qrx_cms=yes\n", "role=1\ngluster_id=" + id64 + "\n", 1, -1,
         -1, -1, 65, id64, -1},
        {"first line wins", "join_qrx_cms=yes\n", "role=2\nrole=1\ngluster_id=a\n", 2, 2, 0, 1,
         2, "a", -1},
        {"quoted and blanks", "join_qrx_cms=yes\n", "role = \"1\" \ngluster_id = \"a b\"\n", 1,
         1, 1, 0, 4, "a b", -1},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    struct Result {
        int role, joined, storage, check2, idGet, idShort;
        int shortLogged; // "Bad Parameter" lines of the 32-byte call
        char id[80];
    };
    Shared<Result> got(kCases);
    ASSERT_TRUE(got);

    World w;
    int rc = w.Run([&] {
        for (size_t i = 0; i < kCases; ++i) {
            const Case &c = cases[i];
            Result &r = got[i];
            WriteFile("/etc/vexoinfo.conf", c.sys);
            unlink(kPackageConf);
            if (c.pkg)
                WriteFile(kPackageConf, *c.pkg);
            r.role = VEXOGlusterfsRoleGet();
            r.joined = VEXOGlusterfsJoinedRoleGet();
            r.storage = VEXOGlusterfsIsStorageNode();
            r.check2 = VEXOGlusterfsRoleCheck(0x2);
            memset(r.id, 'Z', sizeof r.id);
            r.idGet = VEXOGlusterfsIdGet(r.id, sizeof r.id);
            (void)TakeLog();
            char shortBuf[32];
            r.idShort = VEXOGlusterfsIdGet(shortBuf, sizeof shortBuf);
            r.shortLogged = Count(TakeLog(), "Bad Parameter\n");
        }
        return 0;
    });
    ASSERT_EQ(rc, 0);
    for (size_t i = 0; i < kCases; ++i) {
        const Case &c = cases[i];
        const Result &r = got[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.role, c.role);
        EXPECT_EQ(r.joined, c.joined);
        EXPECT_EQ(r.storage, c.storage);
        EXPECT_EQ(r.check2, c.check2);
        EXPECT_EQ(r.idGet, c.idGet);
        if (c.idGet > 0) {
            EXPECT_EQ(std::string(r.id), c.id);
            // The rest of the buffer was zeroed.
            for (size_t k = c.id.size(); k < sizeof r.id; ++k)
                ASSERT_EQ(r.id[k], '\0') << k;
        }
        // A short buffer is refused, with a log line, only after the join
        // and role checks passed.
        EXPECT_EQ(r.idShort, c.idShort);
        EXPECT_EQ(r.shortLogged, c.idShort == -1 && c.role > 0 ? 1 : 0);
    }
}

// ---------------------------------------------------------------- details

TEST(Gluster, ConfValueGet)
{
    REQUIRE_ROOT();
    World w;
    WriteFile(w.PackageEtc() + "/vexogluster.conf", "role=1\nname=ab\nlong=123456789\n");
    int rc = w.Run([&] {
        char buf[8];
        // Found: the value and zero bytes after it.
        memset(buf, 'Z', sizeof buf);
        if (VEXOGlusterfsConfValueGet("name", buf, sizeof buf) != 3 ||
            memcmp(buf, "ab\0\0\0\0\0\0", 8) != 0)
            return 10;
        // Absent key: 0, buffer zeroed.
        memset(buf, 'Z', sizeof buf);
        if (VEXOGlusterfsConfValueGet("none", buf, sizeof buf) != 0 || buf[0] != '\0')
            return 11;
        // Too long for the buffer.
        if (VEXOGlusterfsConfValueGet("long", buf, sizeof buf) != -1)
            return 12;
        // The length alone.
        if (VEXOGlusterfsConfValueGet("long", nullptr, 0) != 10)
            return 13;
        if (!TakeLog().empty())
            return 14;
        // Bad arguments are logged.
        if (VEXOGlusterfsConfValueGet(nullptr, buf, sizeof buf) != -1 ||
            VEXOGlusterfsConfValueGet("role", nullptr, 8) != -1 ||
            VEXOGlusterfsConfValueGet("role", buf, -1) != -1)
            return 15;
        std::string lines = TakeLog();
        if (Count(lines, "vexoglusterfs_int.cpp:") != 3 || Count(lines, " Bad Parameter\n") != 3)
            return 16;
        // Not a regular file: 0, buffer untouched.
        if (unlink(kPackageConf) != 0 || mkdir(kPackageConf, 0755) != 0)
            return 17;
        memset(buf, 'Z', sizeof buf);
        if (VEXOGlusterfsConfValueGet("role", buf, sizeof buf) != 0 || buf[0] != 'Z' ||
            buf[7] != 'Z')
            return 18;
        if (rmdir(kPackageConf) != 0)
            return 19;
        if (VEXOGlusterfsConfValueGet("role", buf, sizeof buf) != 0 || buf[0] != 'Z')
            return 20;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Gluster, IdGetBufferChecks)
{
    REQUIRE_ROOT();
    World w;
    WriteFile(w.PackageEtc() + "/vexogluster.conf", "role=2\ngluster_id=node-7\n");
    WriteFile(w.SysConf(), "join_qrx_cms=yes\n");
    int rc = w.Run([&] {
        char buf[64];
        if (VEXOGlusterfsIdGet(buf, sizeof buf) != 7 || strcmp(buf, "node-7") != 0)
            return 10;
        if (!TakeLog().empty())
            return 11;
        if (VEXOGlusterfsIdGet(nullptr, 64) != -1 || VEXOGlusterfsIdGet(buf, 63) != -1)
            return 12;
        if (Count(TakeLog(), " Bad Parameter\n") != 2)
            return 13;
        // Without "/etc/vexoinfo.conf" there is no join.
        if (umount("/etc/vexoinfo.conf") != 0 || unlink("/etc/vexoinfo.conf") != 0)
            return 14;
        if (VEXOGlusterfsIdGet(nullptr, 0) != 0 || VEXOGlusterfsIsStorageNode() != 0)
            return 15;
        if (Count(TakeLog(), "Bad Parameter") != 0)
            return 16;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
