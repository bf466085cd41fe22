// The credentials switches change the ids of the whole process: every case
// that may change them runs in a forked child, which checks what it sees and
// tells the result by its exit status, so the test process stays root.
#include "testsupport.h"
#include "vlibc/credentials.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Inside a child: a failed check prints where and ends the child with 1.
#define CHILD_CHECK(cond)                                                        \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d child check failed: %s\n", __FILE__, __LINE__, \
                    #cond);                                                      \
            return 1;                                                            \
        }                                                                        \
    } while (0)

using testsupport::RunInChild;

// Snapshot of the real, effective and saved user and group ids plus the supplementary groups. The
// group list is kept sorted so that two snapshots compare equal whatever order the kernel reports
// the groups in.
struct Ids {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    std::vector<gid_t> groups; // sorted
};

// Reads all three uids and gids in one call each. getgroups with a size of 0 only returns the
// count. If that count is 0 or the call fails (-1), the group list stays empty and the second call
// is skipped.
Ids CurrentIds()
{
    Ids ids{};
    getresuid(&ids.ruid, &ids.euid, &ids.suid);
    getresgid(&ids.rgid, &ids.egid, &ids.sgid);
    int n = getgroups(0, nullptr);
    ids.groups.resize(n > 0 ? n : 0);
    if (n > 0)
        getgroups(n, ids.groups.data());
    // Sorted to match the order GroupsOf produces, so that a plain vector comparison works.
    std::sort(ids.groups.begin(), ids.groups.end());
    return ids;
}

// Every id and the whole group list must match. The failure tests use this to show that a refused
// call changed nothing at all.
bool SameIds(const Ids &a, const Ids &b)
{
    return a.ruid == b.ruid && a.euid == b.euid && a.suid == b.suid && a.rgid == b.rgid &&
           a.egid == b.egid && a.sgid == b.sgid && a.groups == b.groups;
}

// The supplementary groups initgroups gives the user.
std::vector<gid_t> GroupsOf(const char *user, gid_t gid)
{
    // getgrouplist returns -1 and writes the needed count into n when the buffer is too small. The
    // loop then grows the buffer and tries again. For example, a user in 70 groups fails at n =
    // 64, n becomes 70, and the second call fits. The final resize trims the buffer to the count
    // actually filled.
    int n = 64;
    std::vector<gid_t> groups(n);
    while (getgrouplist(user, gid, groups.data(), &n) < 0)
        groups.resize(n);
    groups.resize(n);
    std::sort(groups.begin(), groups.end());
    return groups;
}

// A uid that the password database does not know.
uid_t UnknownUid()
{
    // Counts upward from 54321 until getpwuid finds no entry. The result has no password entry at
    // the moment of the call, so a lookup of the owner of a file chowned to it fails.
    uid_t uid = 54321;
    while (getpwuid(uid) != nullptr)
        ++uid;
    return uid;
}

class Credentials : public ::testing::Test {
protected:
    // Files are chowned and the children switch ids, so root is required. Both expected group
    // lists are computed here, in the parent, before any child changes its ids. A nobody with uid
    // 0 is refused, because then switching to it would drop nothing.
    void SetUp() override
    {
        REQUIRE_ROOT();
        struct passwd *pw = getpwnam("nobody");
        if (!pw)
            GTEST_SKIP() << "no user nobody";
        nobodyUid_ = pw->pw_uid;
        nobodyGid_ = pw->pw_gid;
        ASSERT_NE(nobodyUid_, 0u);
        nobodyGroups_ = GroupsOf("nobody", nobodyGid_);
        rootGroups_ = GroupsOf("root", 0);
    }

    // A file owned by uid:gid in the test's directory.
    std::string OwnedFile(const std::string &name, uid_t uid, gid_t gid)
    {
        // The file is written executable with mode 0755, then chowned. Its owner and group are
        // what the credential calls read. Group 1 selects an effective-only switch, and any other
        // group selects a switch for good, as the tests below show.
        std::string path = dir_ / name;
        WriteFile(path, "#!/bin/sh\n", 0755);
        EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
        return path;
    }

    TempDir dir_;
    uid_t nobodyUid_ = 0;
    gid_t nobodyGid_ = 0;
    std::vector<gid_t> nobodyGroups_;
    std::vector<gid_t> rootGroups_;
};

// With a group-1 owner, only the effective ids become nobody's. The real and saved ids stay 0,
// which is what lets ResetCredentials bring the child back to root.
TEST_F(Credentials, GroupOneFileSwitchesOnlyEffectiveIdsAndRootComesBack)
{
    std::string prog = OwnedFile("prog", nobodyUid_, 1);
    EXPECT_EQ(RunInChild([&] {
                  // Root's entry is copied by value before the switch, so the later reset has an
                  // entry to pass in.
                  struct passwd root = *getpwnam("root");
                  CHILD_CHECK(ApplyCredentialsByExecutable(prog.c_str(), true));
                  Ids ids = CurrentIds();
                  CHILD_CHECK(ids.ruid == 0 && ids.euid == nobodyUid_ && ids.suid == 0);
                  CHILD_CHECK(ids.rgid == 0 && ids.egid == nobodyGid_ && ids.sgid == 0);
                  CHILD_CHECK(ids.groups == nobodyGroups_);
                  // Still unprivileged: a second switch without the return fails.
                  CHILD_CHECK(!ApplyCredentialsByName("root", false));

                  // The reset restores all six ids to 0 and root's full supplementary group list.
                  CHILD_CHECK(ResetCredentials(true, root));
                  ids = CurrentIds();
                  CHILD_CHECK(ids.ruid == 0 && ids.euid == 0 && ids.suid == 0);
                  CHILD_CHECK(ids.rgid == 0 && ids.egid == 0 && ids.sgid == 0);
                  CHILD_CHECK(ids.groups == rootGroups_);

                  // Down and back again through the name form.
                  CHILD_CHECK(ApplyCredentialsByName("nobody", true));
                  // The name form with true behaves like the group-1 file: the effective uid drops
                  // while the real uid stays 0.
                  CHILD_CHECK(geteuid() == nobodyUid_ && getuid() == 0);
                  // Even with false, resetting by name from an effective-only drop brings the
                  // effective uid and gid back to 0.
                  CHILD_CHECK(ResetCredentialsByName("root", false));
                  CHILD_CHECK(geteuid() == 0 && getegid() == 0);
                  return 0;
              }),
              0);
}

// With an owner group other than 1, all three uids and gids become nobody's, so the saved uid no
// longer holds 0 and nothing can regain root.
TEST_F(Credentials, OtherGroupFileSwitchesForGoodAndResetIsRefused)
{
    std::string prog = OwnedFile("prog", nobodyUid_, 0);
    EXPECT_EQ(RunInChild([&] {
                  struct passwd root = *getpwnam("root");
                  CHILD_CHECK(ApplyCredentialsByExecutable(prog.c_str(), true));
                  Ids ids = CurrentIds();
                  CHILD_CHECK(ids.ruid == nobodyUid_ && ids.euid == nobodyUid_ &&
                              ids.suid == nobodyUid_);
                  CHILD_CHECK(ids.rgid == nobodyGid_ && ids.egid == nobodyGid_ &&
                              ids.sgid == nobodyGid_);
                  CHILD_CHECK(ids.groups == nobodyGroups_);

                  // No way back to root, by any form; nothing changes.
                  CHILD_CHECK(!ResetCredentials(false, root));
                  CHILD_CHECK(!ResetCredentialsByName("root", true));
                  CHILD_CHECK(!ResetCredentialsByExecutable(prog.c_str(), true));
                  // Asking for effective ids 0:0 is refused too, since the saved ids no longer
                  // allow it.
                  CHILD_CHECK(!SetEffectiveIds(0, 0));
                  CHILD_CHECK(SameIds(CurrentIds(), ids));
                  // Already the wanted ids: nothing to do, a success.
                  CHILD_CHECK(SetEffectiveIds(nobodyUid_, nobodyGid_));
                  return 0;
              }),
              0);
}

// The link is owned by nobody with group 1, while its target is owned by root:root. With false,
// the link's owner is used and only the effective ids drop. With true, the target's owner root
// with group 0 is used: a full switch to root that leaves every id at 0 and gives root's groups.
TEST_F(Credentials, FollowDecidesWhetherTheLinkOrItsTargetCounts)
{
    // The link belongs to nobody (group 1), its target to root.
    std::string target = OwnedFile("target", 0, 0);
    std::string link = dir_ / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // lchown changes the link itself; chown would follow it to the target.
    ASSERT_EQ(lchown(link.c_str(), nobodyUid_, 1), 0);

    EXPECT_EQ(RunInChild([&] {
                  CHILD_CHECK(ApplyCredentialsByExecutable(link.c_str(), false));
                  Ids ids = CurrentIds();
                  CHILD_CHECK(ids.ruid == 0 && ids.euid == nobodyUid_ && ids.suid == 0);
                  CHILD_CHECK(ids.egid == nobodyGid_);
                  return 0;
              }),
              0);
    EXPECT_EQ(RunInChild([&] {
                  CHILD_CHECK(ApplyCredentialsByExecutable(link.c_str(), true));
                  Ids ids = CurrentIds();
                  CHILD_CHECK(ids.ruid == 0 && ids.euid == 0 && ids.suid == 0);
                  CHILD_CHECK(ids.rgid == 0 && ids.egid == 0 && ids.sgid == 0);
                  CHILD_CHECK(ids.groups == rootGroups_);
                  return 0;
              }),
              0);
}

// Each case runs in its own child and compares snapshots taken before and after the call. A case
// that wrongly succeeded cannot disturb the cases after it.
TEST_F(Credentials, FailuresLeaveTheIdsAlone)
{
    std::string orphan = OwnedFile("orphan", UnknownUid(), 1);
    std::string dangling = dir_ / "dangling";
    // The dangling link is given a valid owner, so when it is followed the failure comes from the
    // missing target and not from the link.
    ASSERT_EQ(symlink((dir_ / "missing").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(lchown(dangling.c_str(), nobodyUid_, 1), 0);

    struct Case {
        const char *name;
        std::function<bool()> call;
    } cases[] = {
        {"owner without a password entry",
         [&] { return ApplyCredentialsByExecutable(orphan.c_str(), true); }},
        {"reset to an owner without a password entry",
         [&] { return ResetCredentialsByExecutable(orphan.c_str(), false); }},
        {"missing file", [&] { return ApplyCredentialsByExecutable((dir_ / "missing").c_str(), true); }},
        {"dangling link followed", [&] { return ApplyCredentialsByExecutable(dangling.c_str(), true); }},
        {"NULL path", [] { return ApplyCredentialsByExecutable(static_cast<const char *>(nullptr), true); }},
        {"unknown name", [] { return ApplyCredentialsByName("no-such-user.vx", false); }},
        {"unknown name, effective only", [] { return ApplyCredentialsByName("no-such-user.vx", true); }},
        {"reset to an unknown name", [] { return ResetCredentialsByName("no-such-user.vx", false); }},
        {"NULL name", [] { return ApplyCredentialsByName(static_cast<const char *>(nullptr), false); }},
        {"NUL inside a name object",
         [] { return ApplyCredentialsByName(std::string("nobody\0x", 8), false); }},
        {"NUL inside a path object",
         [&] { return ApplyCredentialsByExecutable(dir_.path() + std::string("\0/x", 3), false); }},
        {"NULL user of an entry", [] {
             // Zero-initialised, so pw_name and every other pointer is null while the ids are set.
             struct passwd pw {};
             pw.pw_uid = 65534;
             pw.pw_gid = 65534;
             return ApplyPasswdCredentials(false, pw);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunInChild([&] {
                      Ids before = CurrentIds();
                      CHILD_CHECK(!c.call());
                      CHILD_CHECK(SameIds(CurrentIds(), before));
                      return 0;
                  }),
                  0);
    }
}

// The std::string overloads must act like the char pointer forms. The chain goes: nobody
// effective, back to root, nobody again, then a permanent switch to nobody by name.
TEST_F(Credentials, StringObjectFormsSwitchLikeTheirCharacters)
{
    std::string prog = OwnedFile("prog", nobodyUid_, 1);
    EXPECT_EQ(RunInChild([&] {
                  CHILD_CHECK(ApplyCredentialsByExecutable(prog, false));
                  CHILD_CHECK(geteuid() == nobodyUid_ && getuid() == 0);
                  CHILD_CHECK(ResetCredentialsByName(std::string("root"), true));
                  CHILD_CHECK(geteuid() == 0);
                  CHILD_CHECK(ResetCredentialsByExecutable(prog, true));
                  CHILD_CHECK(geteuid() == nobodyUid_);
                  // With false from root, the real and saved uids also become nobody. The
                  // following effective-only switch to root is therefore refused.
                  CHILD_CHECK(ResetCredentialsByName(std::string("nobody"), false));
                  Ids ids = CurrentIds();
                  CHILD_CHECK(ids.ruid == nobodyUid_ && ids.suid == nobodyUid_);
                  CHILD_CHECK(!ApplyCredentialsByName(std::string("root"), true));
                  return 0;
              }),
              0);
}

// Every refusal goes to the authorization log at error priority, with the
// system's own words and no source location; a switch that works logs
// nothing.
TEST_F(Credentials, LogLinesGoToTheAuthorizationLog)
{
    // The cases below run in order in one place without a fork per case. After "switch for good",
    // every later case runs as nobody, which is why the resets and the group change are expected
    // to be refused there.
    const uid_t unknown = UnknownUid();
    std::string orphan = OwnedFile("orphan", unknown, 1);
    std::string prog = OwnedFile("prog", nobodyUid_, 0);
    std::string missing = dir_ / "missing";
    const gid_t nobodyGid = nobodyGid_;

    testsupport::CheckInPrivateMounts([&] {
        testsupport::LogCatcher tap;
        ASSERT_TRUE(tap.StartOnFreshDev());
        struct passwd root = *getpwnam("root");
        struct Case {
            const char *name;
            std::function<bool()> call;
            bool result;
            std::vector<std::string> lines;
        } cases[] = {
            {"NULL path", [] { return ApplyCredentialsByExecutable(static_cast<const char *>(nullptr), true); },
             false, {"ERROR: path shall NOT be NULL"}},
            {"missing file", [&] { return ApplyCredentialsByExecutable(missing.c_str(), true); },
             false, {"ERROR: stat(" + missing + ") [No such file or directory]"}},
            {"owner without a password entry",
             [&] { return ApplyCredentialsByExecutable(orphan.c_str(), true); }, false,
             {"ERROR: getpwuid(" + std::to_string(unknown) + ") [UID not found]"}},
            {"unknown name", [] { return ApplyCredentialsByName("no-such-user.vx", false); },
             false, {"ERROR: getpwnam(no-such-user.vx) [Name not found]"}},
            // From here on the process is nobody for good.
            {"switch for good", [&] { return ApplyCredentialsByExecutable(prog.c_str(), true); },
             true, {}},
            {"groups refused", [] { return ApplyCredentialsByName("nobody", true); }, false,
             {"ERROR: initgroups(nobody, " + std::to_string(nobodyGid) +
              ") [Operation not permitted]"}},
            {"reset", [&] { return ResetCredentials(false, root); }, false,
             {"ERROR: You shall not pass by ResetCredentials!"}},
            {"reset by name", [] { return ResetCredentialsByName("root", true); }, false,
             {"ERROR: You shall not pass by ResetCredentialsByName!"}},
            {"reset by executable", [&] { return ResetCredentialsByExecutable(prog.c_str(), true); },
             false, {"ERROR: You shall not pass by ResetCredentialsByExecutable!"}},
            {"already the wanted ids", [&] { return SetEffectiveIds(nobodyUid_, nobodyGid); },
             true, {}},
        };
        // Messages are taken after each call, so only that call's lines are counted. The exact
        // size check means a successful call must log nothing.
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.call(), c.result);
            std::vector<testsupport::SyslogMessage> got = tap.TakeMessages();
            ASSERT_EQ(got.size(), c.lines.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].facility, LOG_AUTH) << got[i];
                EXPECT_EQ(got[i].priority, LOG_ERR) << got[i];
                EXPECT_EQ(got[i].text, c.lines[i]);
            }
        }
    });
}

// The first argument is ignored, and only a second argument of exactly 1 gives true.
TEST(IsGidOne, OnlyTheGroupCounts)
{
    EXPECT_TRUE(IsGidOne(0, 1));
    EXPECT_TRUE(IsGidOne(12345, 1));
    EXPECT_FALSE(IsGidOne(1, 0));
    EXPECT_FALSE(IsGidOne(1, 100));
}

} // namespace
