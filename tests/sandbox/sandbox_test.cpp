// The appliance sandbox itself: what the appliance sees, what the test reads
// back, isolation from the host and between sandboxes, and teardown.
#include "sandbox.h"
#include "testsupport.h"

#include "core/internal/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using testsupport::RunOptions;
using testsupport::Sandbox;
using testsupport::SandboxOptions;
using testsupport::SyslogRecord;
using testsupport::VolumeOptions;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Weak declaration: the address is null unless the LeakSanitizer runtime is linked in, so the leak
// check further down runs only in sanitizer builds and the file still links without it.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;

// Where the install flag sits inside the sandbox; the sandbox makes it a FIFO and keeps every byte
// written to it, which the tests read back through InstallFlagWrites.
constexpr char kFlag[] = "/proc/sys/kernel/vexo_install_flag";

double SecondsSince(Clock::time_point t)
{
    // Steady clock, so a change of the wall clock during a test cannot make a measured pause look
    // longer or shorter.
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The host's mount table as "mount point <- source" entries.
std::multiset<std::string> HostMounts()
{
    // A multiset, because one mount point can carry several stacked mounts and each has to be
    // counted for a before/after comparison to catch a stray one.
    std::multiset<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string id, parent, dev, root, point;
        // The first five fields of a mountinfo line are mount id, parent id, major:minor, root
        // within the file system, and mount point.
        ss >> id >> parent >> dev >> root >> point;
        // The optional fields vary in number, so the file system type and source are found after
        // the " - " separator rather than by counting fields; without a separator both stay empty.
        // An entry reads like "/boot <- ext2 /dev/loop3".
        size_t dash = line.find(" - ");
        std::string tail = dash == std::string::npos ? "" : line.substr(dash + 3);
        std::istringstream ts(tail);
        std::string type, source;
        ts >> type >> source;
        out.insert(point + " <- " + type + " " + source);
    }
    return out;
}

// Whether a host loop device is attached to an image of the given sandbox.
bool LoopAttachedTo(const std::string &dev, pid_t holder)
{
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    // A device that cannot be opened counts as not attached, the same as one the status query
    // rejects.
    if (fd < 0)
        return false;
    struct loop_info64 info;
    // Zeroed so that lo_file_name ends in a NUL even if the kernel fills fewer bytes.
    memset(&info, 0, sizeof info);
    int rc = ioctl(fd, LOOP_GET_STATUS64, &info);
    close(fd);
    if (rc != 0)
        return false;  // ENXIO: not attached
    // The trailing colon keeps holder 12 from matching an image of holder 123: "vxsandbox:12:" is
    // not a prefix of "vxsandbox:123:...".
    std::string prefix = "vxsandbox:" + std::to_string(holder) + ":";
    return strncmp(reinterpret_cast<const char *>(info.lo_file_name), prefix.c_str(),
                   prefix.size()) == 0;
}

bool WaitFor(const std::function<bool()> &cond, double seconds)
{
    auto start = Clock::now();
    // The condition is checked before any pause, so a condition that already holds returns true at
    // once; otherwise it is polled every 20 ms until it holds or the limit has passed.
    while (!cond()) {
        if (SecondsSince(start) > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool HostHas(const std::string &path)
{
    // Checked from the test process, which sees the host's file systems; access follows links, so
    // a dangling link counts as absent.
    return access(path.c_str(), F_OK) == 0;
}

std::string Unique(const std::string &base)
{
    // The process id keeps probe names apart when several test processes share the host, e.g.
    // "vxsandbox-probe-4242".
    return base + "-" + std::to_string(getpid());
}

} // namespace

TEST(Sandbox, ApplianceFilesFollowTheOptions)
{
    REQUIRE_ROOT();
    // Both boot modes are checked: a box with /initrd counts as installed, one without it as a
    // network install.
    for (bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "installed" : "network install");
        SandboxOptions o;
        o.installed = installed;
        o.unique = "qrx_test_model";
        // Set opposite to installed, so the expected support_emmc_boot value differs between the
        // two iterations.
        o.supportEmmcBoot = !installed;
        o.version["buildnumber"] = "7000";
        // A key set to nullopt is left out of VERSION entirely: the expected text below has no
        // smallfixnumber line.
        o.version["smallfixnumber"] = std::nullopt;
        o.version["extra"] = "x y";
        o.vexoinfoEtc["runha"] = "yes";
        Sandbox box(o);
        auto r = box.Shell("if test -e /initrd; then echo installed; else echo network; fi");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, installed ? "installed\n" : "network\n");
        EXPECT_EQ(box.Exists("/initrd"), installed);
        // The built-in defaults come first and the given keys follow, each value in double quotes,
        // including the one with a space.
        EXPECT_EQ(box.ReadFile("/etc.defaults/VERSION"),
                  "majorversion=\"6\"\nminorversion=\"2\"\nproductversion=\"6.2.1\"\n"
                  "buildphase=\"1\"\nbuildnumber=\"7000\"\nextra=\"x y\"\n");
        std::string info = std::string("unique=\"qrx_test_model\"\nos_name=\"QRX\"\n") +
                           "supportraid=\"yes\"\nsupport_emmc_boot=\"" +
                           (installed ? "no" : "yes") + "\"\n";
        EXPECT_EQ(box.ReadFile("/etc.defaults/vexoinfo.conf"), info);
        // The /etc copy is the defaults file with the vexoinfoEtc entries appended after it.
        EXPECT_EQ(box.ReadFile("/etc/vexoinfo.conf"), info + "runha=\"yes\"\n");
        // What a program inside reads is what the test wrote.
        r = box.Run({"cat", "/etc.defaults/vexoinfo.conf"});
        EXPECT_EQ(r.out, info);
    }
}

TEST(Sandbox, WritesStayInside)
{
    REQUIRE_ROOT();
    Sandbox box;
    std::string name = Unique("vxsandbox-probe");
    // One command writes into /tmp, /etc, /var/log and /run; the chain stops at the first failure,
    // so status 0 means every write was made.
    auto r = box.Shell("echo inside > /tmp/" + name + " && echo etc > /etc/" + name +
                       " && mkdir -p /var/log/vx && echo log > /var/log/vx/l && echo run > /run/" +
                       name);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.ReadFile("/tmp/" + name), "inside\n");
    EXPECT_EQ(box.ReadFile("/etc/" + name), "etc\n");
    EXPECT_EQ(box.ReadFile("/var/log/vx/l"), "log\n");
    EXPECT_THAT(box.ListDir("/tmp"), Contains(name));
    // None of those paths may show up on the host, which is what the test process sees.
    for (const char *dir : {"/tmp/", "/etc/", "/run/"})
        EXPECT_FALSE(HostHas(dir + name)) << dir;
    EXPECT_FALSE(HostHas("/var/log/vx"));
    // The sandbox root has mode 0755 like a real root directory.
    EXPECT_EQ(box.Stat("/").st_mode & 07777, 0755u);

    // Files the test writes are what programs inside read; links inside
    // never lead to the host.
    box.WriteFile("/usr/local/share/" + name + "/file", "from the test", 0600);
    r = box.Run({"cat", "/usr/local/share/" + name + "/file"});
    EXPECT_EQ(r.out, "from the test");
    EXPECT_EQ(box.Stat("/usr/local/share/" + name + "/file").st_mode & 07777, 0600u);
    EXPECT_FALSE(HostHas("/usr/local/share/" + name));
    // The link points to /etc as resolved inside the sandbox, so a write through it lands in the
    // sandbox's /etc.
    box.Symlink("/etc", "/tmp/etc-link");
    box.WriteFile("/tmp/etc-link/" + name + ".via-link", "x");
    EXPECT_EQ(box.ReadFile("/etc/" + name + ".via-link"), "x");
    EXPECT_FALSE(HostHas("/etc/" + name + ".via-link"));
    box.Symlink("/" + name + ".target", "/tmp/replaced");
    box.WriteFile("/tmp/replaced", "file now");  // replaces the link itself
    // The false argument makes Stat look at the entry itself instead of following a link.
    EXPECT_TRUE(S_ISREG(box.Stat("/tmp/replaced", false).st_mode));
    // The link's target was never created by the write.
    EXPECT_FALSE(box.Exists("/" + name + ".target"));

    box.Remove("/etc/" + name);
    box.Remove("/usr/local/share/" + name);
    EXPECT_FALSE(box.Exists("/etc/" + name));
    EXPECT_FALSE(box.Exists("/usr/local/share/" + name));
    // TryReadFile reports a missing file as nullopt, while ReadFile throws.
    EXPECT_EQ(box.TryReadFile("/etc/" + name), std::nullopt);
    EXPECT_THROW(box.ReadFile("/etc/" + name), std::runtime_error);
    box.Remove("/no/such/thing");  // absent is fine

    // The project's trees are there, read-only.
    r = box.Shell(std::string("test -x ") + TEST_HELPERS_DIR + "/sleep_probe && touch " +
                  TEST_BINARY_DIR + "/" + name);
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("Read-only file system"));
    EXPECT_FALSE(HostHas(std::string(TEST_BINARY_DIR) + "/" + name));
}

TEST(Sandbox, RunReportsStatusOutputAndSignals)
{
    REQUIRE_ROOT();
    Sandbox box;
    auto r = box.Shell("echo out; echo err >&2; exit 7");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.signal, 0);

    // The shell kills itself; the status is reported as a shell would report it, 128 + 9, with the
    // signal itself in its own field.
    r = box.Shell("kill -KILL $$");
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(r.signal, SIGKILL);

    RunOptions in;
    in.input = "standard input";
    // The input string arrives on standard input and is read to its end.
    r = box.Run({"cat"}, in);
    EXPECT_EQ(r.out, "standard input");
    // Without input, standard input gives end-of-file at once, so cat exits 0 with no output.
    r = box.Run({"cat"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    // Only the three standard descriptors are open in a program.
    int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec
    r = box.Shell("ls /proc/self/fd");
    // Closed only after the run, so the run happens while the descriptor is open in the test
    // process.
    close(leaked);
    EXPECT_EQ(r.out, "0\n1\n2\n3\n");  // 3: the directory ls reads

    // The second argument is the working directory; a directory that does not exist makes Run
    // throw instead of returning a status.
    r = box.Run({"pwd"}, "/etc");
    EXPECT_EQ(r.out, "/etc\n");
    EXPECT_THROW(box.Run({"pwd"}, "/no/such/dir"), std::runtime_error);

    r = box.Run({"no-such-program-here"});
    // 127 is what a shell reports for a program it cannot run.
    EXPECT_EQ(r.status, 127);
    EXPECT_THAT(r.err, HasSubstr("cannot run no-such-program-here"));

    RunOptions env;
    env.env = {"FOO=bar", "HOME=/tmp"};
    // The given variables replace the defaults (HOME) and add to them (FOO); LANG, not given, is
    // still set to C.
    r = box.Shell("echo \"$FOO $HOME $LANG\"", env);
    EXPECT_EQ(r.out, "bar /tmp C\n");

    // Its own PID namespace: the holder is process 1, runs get small numbers.
    r = box.Shell("echo $$; ls /proc | grep -c '^[0-9]'");
    ASSERT_EQ(r.status, 0) << r.err;
    int pid = 0, count = 0;
    std::istringstream(r.out) >> pid >> count;
    EXPECT_GT(pid, 1);
    EXPECT_LT(pid, 100);
    // The holder, the shell and the commands of the pipeline leave room for only a handful of
    // processes.
    EXPECT_LE(count, 5);

    // A run that does not end is killed after its time.
    RunOptions slow;
    // Without real sleeps the sleep would return at once, and the time limit would never be
    // reached.
    slow.realSleeps = true;
    slow.timeoutSeconds = 1;
    auto t0 = Clock::now();
    r = box.Run({"sleep", "60"}, slow);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    // A loose upper bound: the kill has to come near the one second, far below the sixty seconds
    // asked for.
    EXPECT_LT(SecondsSince(t0), 10);
    // The sandbox is still usable.
    EXPECT_EQ(box.Shell("true").status, 0);
}

// The lowest free descriptor number from `from` on.
int FreeFdFrom(int from)
{
    // F_DUPFD_CLOEXEC returns the lowest free descriptor number at or above from; it is closed
    // right away, since only the number matters; -1 means none could be had.
    int fd = fcntl(0, F_DUPFD_CLOEXEC, from);
    if (fd >= 0)
        close(fd);
    return fd;
}

TEST(Sandbox, RunWithoutRoomForItsPipesLeavesNothingOpen)
{
    REQUIRE_ROOT();
    Sandbox box;
    // The baseline taken before the limit is lowered, to prove the failed run leaked nothing.
    const int fds = testsupport::CountOpenFds();
    // Room for the two ends of one pipe: a capturing run cannot make its
    // second one.
    const int first = FreeFdFrom(0);
    const int second = FreeFdFrom(first + 1);
    const int third = FreeFdFrom(second + 1);
    ASSERT_GE(first, 0);
    ASSERT_GT(third, second);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // With the limit at third, only descriptors below it can be opened: if 0..5 are taken, first
    // is 6, second 7, third 8, and a limit of 8 leaves room for one pipe only.
    rlimit tight = {static_cast<rlim_t>(third), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Looked at once the limit is back (the sanitizers' checks need room for
    // descriptors of their own).
    std::exception_ptr failure;
    try {
        box.Run({"/bin/true"});
    } catch (...) {
        failure = std::current_exception();
    }
    // Restored before any assertion, so a failing assertion cannot leave the process with the
    // tight limit.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error &e) {
        EXPECT_THAT(e.what(), HasSubstr("pipe"));
    }
    // The pipe end that was made must have been closed again when the second pipe failed.
    EXPECT_EQ(testsupport::CountOpenFds(), fds);
    // The failure did not break the sandbox.
    EXPECT_EQ(box.Run({"/bin/true"}).status, 0);
}

namespace {
// A global, because the statement given to EXPECT_NONFATAL_FAILURE cannot refer to local variables
// of the test.
Sandbox *gLeakBox;

// Kept out of line, and the pointer kept volatile, so the allocation is really made; the pointer
// is lost on return, which LeakSanitizer reports as a leak.
__attribute__((noinline)) void LoseMemory()
{
    volatile char *p = static_cast<char *>(malloc(4321));
    p[0] = 1;
}
} // namespace

TEST(Sandbox, RunFunctionRunsInside)
{
    REQUIRE_ROOT();
    Sandbox box;
    box.WriteFile("/etc/vx-fn", "hello");
    pid_t testPid = getpid();
    // The test's pid is captured to check that the function runs in another process; each return
    // value names the check that failed.
    int rc = box.RunFunction([testPid] {
        if (testsupport::ReadFile("/etc/vx-fn") != "hello")
            return 1;
        // Inside the sandbox the function sees /initrd and gets a small pid from the sandbox's own
        // PID namespace.
        if (access("/initrd", F_OK) != 0 || getpid() == testPid || getpid() > 100)
            return 2;
        testsupport::WriteFile("/tmp/vx-fn-out", "written");
        return 42;
    });
    EXPECT_EQ(rc, 42);
    EXPECT_EQ(box.ReadFile("/tmp/vx-fn-out"), "written");
    // An exit value of -1 arrives as 255, since only the low eight bits of an exit status are
    // kept.
    EXPECT_EQ(box.RunFunction([] { return -1; }), 255);

    // Unlike RunFunction, CallFunction also captures what the function writes to stdout and
    // stderr.
    auto r = box.CallFunction([] {
        printf("to stdout\n");
        fprintf(stderr, "to stderr\n");
        return 3;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "to stdout\n");
    EXPECT_EQ(r.err, "to stderr\n");

    // An uncaught exception ends in std::terminate and abort, so the status is 128 + SIGABRT and
    // the message shows up on stderr.
    r = box.CallFunction([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(r.status, 128 + SIGABRT);
    EXPECT_THAT(r.err, HasSubstr("boom"));

    if (__lsan_do_recoverable_leak_check) {
        // A leak in the function fails the test that ran it.
        gLeakBox = &box;
        // The sandbox must report the leak as a failure of this test; the expected failure is
        // caught here so the test itself still passes.
        EXPECT_NONFATAL_FAILURE(
            {
                auto leak = gLeakBox->CallFunction([] {
                    LoseMemory();
                    return 0;
                });
                EXPECT_THAT(leak.err, HasSubstr("LeakSanitizer"));
            },
            "leaked memory");
        gLeakBox = nullptr;
    }
}

TEST(Sandbox, SyslogCatcherKeepsExactLines)
{
    REQUIRE_ROOT();
    Sandbox box;
    // The test process's own connection (to the host's log, if there is
    // one) must not carry the lines of a function run inside.
    openlog("vxhost", LOG_NDELAY, LOG_USER);
    auto r = box.Run({"logger", "-t", "vxtest", "-p", "daemon.warning", "hello from logger"});
    EXPECT_EQ(r.status, 0) << r.err;
    int rc = box.RunFunction([] {
        openlog("vxfn", LOG_PID, LOG_USER);
        // The trailing newline is part of the message and has to survive as it is.
        syslog(LOG_ERR, "exact text %d\n", 42);
        syslog(LOG_AUTHPRIV | LOG_INFO, "second: with colon");
        closelog();
        // Called after closelog: the library's own path to syslog has to reach the catcher as
        // well.
        VLIBCLogPrintf(LOG_ERR, "%s", "through the library");
        return 0;
    });
    closelog();
    EXPECT_EQ(rc, 0);
    auto records = box.SyslogRecords();
    // Exactly four: nothing from the host connection, and nothing lost or doubled.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].ident, "vxtest");
    EXPECT_EQ(records[0].text, "hello from logger");
    EXPECT_EQ(records[0].facility, LOG_DAEMON);
    EXPECT_EQ(records[0].priority, LOG_WARNING);
    EXPECT_EQ(records[1].ident, "vxfn");
    EXPECT_GT(records[1].pid, 1);
    EXPECT_EQ(records[1].text, "exact text 42\n");
    EXPECT_EQ(records[1].facility, LOG_USER);
    EXPECT_EQ(records[1].priority, LOG_ERR);
    EXPECT_EQ(records[2].facility, LOG_AUTHPRIV);
    EXPECT_EQ(records[2].priority, LOG_INFO);
    EXPECT_EQ(records[2].text, "second: with colon");
    EXPECT_EQ(records[3].priority, LOG_ERR);
    // SyslogLines gives only the message texts, in arrival order.
    EXPECT_THAT(box.SyslogLines(), ElementsAre("hello from logger", "exact text 42\n",
                                               "second: with colon", "through the library"));
    box.ClearSyslog();
    EXPECT_TRUE(box.SyslogLines().empty());
    // logger without -t: the line is caught after a clear just as before it.
    box.Shell("logger after-clear");
    EXPECT_THAT(box.SyslogLines(), ElementsAre("after-clear"));
}

TEST(Sandbox, InstallFlagKeepsEveryWriteInOrder)
{
    REQUIRE_ROOT();
    {
        Sandbox box;
        // The flag is a FIFO, so each write can be caught as it happens instead of being
        // overwritten.
        EXPECT_TRUE(S_ISFIFO(box.Stat(kFlag).st_mode));
        // As the boot lock writes it: open read-write, one byte, close.
        int rc = box.RunFunction([] {
            for (const char *v : {"1", "0"}) {
                int fd = open(kFlag, O_RDWR | O_CLOEXEC);
                if (fd < 0)
                    return 1;
                if (write(fd, v, 1) != 1)
                    return 2;
                close(fd);
            }
            return 0;
        });
        EXPECT_EQ(rc, 0);
        // The bytes are kept in order, one after the other: "1" then "0" gives "10".
        EXPECT_EQ(box.InstallFlagWrites(), "10");
        // The shell's redirections open the FIFO in their own way; those writes are appended after
        // the earlier ones.
        auto r = box.Shell(std::string("printf 1 > ") + kFlag + "; printf 0 > " + kFlag);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(box.InstallFlagWrites(), "1010");
        box.ClearInstallFlagWrites();
        EXPECT_EQ(box.InstallFlagWrites(), "");

        // The default hardware version entry, with its trailing newline.
        EXPECT_EQ(box.ReadFile("/proc/sys/kernel/vexo_hw_version"), "VX2000\n");
        // The rest of the kernel's entries are still there (as copies).
        EXPECT_EQ(box.ReadFile("/proc/sys/kernel/ostype"), "Linux\n");
        r = box.Run({"cat", "/proc/sys/kernel/vexo_hw_version"});
        EXPECT_EQ(r.out, "VX2000\n");
    }
    {
        SandboxOptions o;
        // Turning both options off removes the two entries altogether rather than leaving them
        // empty.
        o.installFlag = false;
        o.hwVersion = std::nullopt;
        Sandbox box(o);
        EXPECT_FALSE(box.Exists(kFlag));
        EXPECT_FALSE(box.Exists("/proc/sys/kernel/vexo_hw_version"));
        EXPECT_EQ(box.InstallFlagWrites(), "");
    }
}

TEST(Sandbox, BootPartitionsAreExt2BlockDevices)
{
    REQUIRE_ROOT();
    SandboxOptions o;
    // bootFiles fill the image behind /dev/vexoboot2 and factoryFiles the one behind
    // /dev/vexoboot1, as the checks below show.
    o.bootFiles = {{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}};
    o.factoryFiles = {{"EFI/boot/grubx64.efi", "old loader"}};
    Sandbox box(o);
    EXPECT_TRUE(S_ISBLK(box.Stat("/dev/vexoboot2").st_mode));
    EXPECT_TRUE(S_ISBLK(box.Stat("/dev/vexoboot1").st_mode));
    // The listings are maps keyed by path within the partition, so their order is sorted.
    EXPECT_EQ(box.BootPartFiles(),
              (std::map<std::string, std::string>{{"rd.gz", "old ramdisk"},
                                                  {"zImage", "old kernel"}}));
    // Directories are listed too, with a trailing slash and empty content.
    EXPECT_EQ(box.FactoryPartFiles(),
              (std::map<std::string, std::string>{
                  {"EFI/", ""}, {"EFI/boot/", ""}, {"EFI/boot/grubx64.efi", "old loader"}}));

    // A mount inside, a write and an unmount: the write has to reach the image that the test reads
    // back.
    auto r = box.Shell("mkdir -p /tmp/bootmnt && mount -t ext2 /dev/vexoboot2 /tmp/bootmnt && "
                       "cat /tmp/bootmnt/zImage && echo new > /tmp/bootmnt/zImage && "
                       "grep ' /tmp/bootmnt ' /proc/mounts && umount /tmp/bootmnt");
    ASSERT_EQ(r.status, 0) << r.err;
    // cat prints "old kernel" without a newline, so the /proc/mounts line follows it directly; the
    // partition is mounted read-write as ext2.
    EXPECT_THAT(r.out, HasSubstr("old kernel/dev/vexoboot2 /tmp/bootmnt ext2 rw"));
    EXPECT_EQ(box.BootPartFile("zImage"), "new\n");
    // A leading slash on the path is accepted.
    EXPECT_EQ(box.BootPartFile("/rd.gz"), "old ramdisk");
    EXPECT_THROW(box.BootPartFile("missing"), std::runtime_error);

    // As the library mounts it, left mounted: the test still reads it.
    int rc = box.RunFunction([] {
        mkdir("/tmp/bootmnt", 0755);
        if (mount("/dev/vexoboot1", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr) != 0)
            return 1;
        testsupport::WriteFile("/tmp/bootmnt/EFI/boot/new.efi", "new loader");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    // Readable while the partition is still mounted inside.
    EXPECT_EQ(box.FactoryPartFile("EFI/boot/new.efi"), "new loader");
    EXPECT_EQ(box.Shell("umount /tmp/bootmnt").status, 0);
    // And again after the unmount.
    EXPECT_EQ(box.FactoryPartFile("EFI/boot/new.efi"), "new loader");

    // WriteDeviceFile makes the subdirectory it needs; the mount below names no type, so it is
    // detected.
    box.WriteDeviceFile("vexoboot2", "sub/checksum.vexo", "list");
    r = box.Shell("mount /dev/vexoboot2 /tmp/bootmnt && cat /tmp/bootmnt/sub/checksum.vexo; "
                  "umount /tmp/bootmnt");
    EXPECT_EQ(r.out, "list");
    box.RemoveDeviceFile("vexoboot2", "zImage");
    // RemoveDeviceFile takes the entry out of the image.
    EXPECT_EQ(box.BootPartFiles().count("zImage"), 0u);

    // More devices: a file system with files, and a raw disk.
    box.AddBlockDevice("md0", 32 << 20, "ext4", {{"etc.defaults/VERSION", "buildnumber=1\n"}});
    box.AddBlockDevice("sda", 8 << 20, "");
    // BLKGETSIZE64, as the engine asks it of /dev/md0.
    rc = box.RunFunction([] {
        int fd = open("/dev/md0", O_RDONLY | O_CLOEXEC);
        uint64_t size = 0;
        if (fd < 0 || ioctl(fd, BLKGETSIZE64, &size) != 0)
            return 1;
        close(fd);
        // 32u << 20 is 33554432, the exact size given when the device was added.
        return size == (32u << 20) ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    r = box.Shell("blockdev --getsize64 /dev/md0 /dev/sda");
    // blockdev prints one size per device, in the order given.
    EXPECT_EQ(r.out, std::to_string(32 << 20) + "\n" + std::to_string(8 << 20) + "\n");
    EXPECT_EQ(box.DeviceFile("md0", "etc.defaults/VERSION"), "buildnumber=1\n");
    // A raw disk has no files to list.
    EXPECT_THROW(box.DeviceFiles("sda"), std::runtime_error);
    // A device name already in use is refused.
    EXPECT_THROW(box.AddBlockDevice("md0", 1 << 20, ""), std::runtime_error);
    // The three default loop devices plus md0 and sda.
    EXPECT_EQ(box.LoopDevices().size(), 5u);
}

TEST(Sandbox, VolumesHaveTheRequestedFreeSpace)
{
    REQUIRE_ROOT();
    SandboxOptions o;
    o.volumeBytes = 96 << 20;
    VolumeOptions tmp;
    tmp.path = "/volume2";
    tmp.bytes = 8 << 20;
    tmp.fsType = "tmpfs";
    VolumeOptions ro;
    ro.path = "/volume3";
    ro.bytes = 32 << 20;
    ro.readOnly = true;
    ro.files = {{"readme", "read only"}};
    VolumeOptions usb;
    usb.path = "/volumeUSB1/usbshare";
    // 4096 above a whole number of MiB: free space has to come out exact to the block, not
    // rounded.
    usb.bytes = (16 << 20) + 4096;
    usb.location = "loc-usb";
    usb.container = "cnr-other";
    o.extraVolumes = {tmp, ro, usb};
    Sandbox box(o);

    // Per volume: the path, the free bytes asked for, and the line it has to show in /proc/mounts.
    struct Want {
        std::string path;
        uint64_t bytes;
        std::string mount;
    } wants[] = {{"/volume1", 96 << 20, "/dev/md2 /volume1 ext4 rw"},
                 {"/volume2", 8 << 20, "tmpfs /volume2 tmpfs rw"},
                 {"/volume3", 32 << 20, "/dev/md3 /volume3 ext4 ro"},
                 {"/volumeUSB1/usbshare", (16 << 20) + 4096,
                  "/dev/md4 /volumeUSB1/usbshare ext4 rw"}};
    auto mounts = box.Shell("cat /proc/mounts").out;
    for (const auto &w : wants) {
        SCOPED_TRACE(w.path);
        EXPECT_EQ(box.FreeBytes(w.path), w.bytes);
        // statfs inside says the same.
        auto r = box.Run({"stat", "-f", "-c", "%a %S", w.path});
        uint64_t blocks = 0, size = 0;
        std::istringstream(r.out) >> blocks >> size;
        // %a is the count of free blocks open to ordinary users and %S the block size, so their
        // product is the free space inside.
        EXPECT_EQ(blocks * size, w.bytes) << r.out << r.err;
        EXPECT_THAT(mounts, HasSubstr(w.mount));
    }
    // A fresh ext4 volume holds only lost+found.
    EXPECT_EQ(box.ListDir("/volume1"), std::vector<std::string>{"lost+found"});
    EXPECT_EQ(box.ReadFile("/volume3/readme"), "read only");
    auto r = box.Shell("touch /volume3/x");
    EXPECT_NE(r.status, 0);
    // One line per volume: device, path, then location and container, which default to
    // loc-internal and cnr-internal.
    EXPECT_EQ(box.ReadFile("/run/vexostorage/volumetab"),
              "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
              "tmpfs /volume2 normal none loc-internal cnr-internal\n"
              "/dev/md3 /volume3 normal none loc-internal cnr-internal\n"
              "/dev/md4 /volumeUSB1/usbshare normal none loc-usb cnr-other\n");

    // Free space follows what is written, and can be set again.
    box.WriteFile("/volume1/upd@te/hda1.tgz", std::string(1 << 20, 'x'));
    // sync makes the written megabyte count as used before free space is asked.
    box.Shell("sync");
    EXPECT_LE(box.FreeBytes("/volume1"), (95u << 20));
    box.SetFreeBytes("/volume1", 10 << 20);
    EXPECT_EQ(box.FreeBytes("/volume1"), 10u << 20);
    // Free space can be set above what the volume had at the start.
    box.SetFreeBytes("/volume1", 200 << 20);  // more than at the start
    EXPECT_EQ(box.FreeBytes("/volume1"), 200u << 20);
    box.SetFreeBytes("/volume1", 4 << 20);
    // With 4 MiB free, 8 MiB cannot be written, and dd fails on the full volume.
    r = box.Shell("dd if=/dev/zero of=/volume1/fill bs=1M count=8");
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("No space left"));
    box.SetFreeBytes("/volume2", 1 << 20);
    EXPECT_EQ(box.FreeBytes("/volume2"), 1u << 20);
    // Too small a value is refused with an exception.
    EXPECT_THROW(box.SetFreeBytes("/volume1", 1000), std::runtime_error);
}

TEST(Sandbox, SleepsReturnAtOnceAndAreRecorded)
{
    REQUIRE_ROOT();
    Sandbox box;
    auto t0 = Clock::now();
    // sleep 5 goes through nanosleep, and the pause it asked for is recorded with nine decimals.
    auto r = box.Run({"sleep", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Less than the pause itself: it was not taken, however busy the machine.
    EXPECT_LT(SecondsSince(t0), 5);
    EXPECT_THAT(box.Sleeps(), ElementsAre("nanosleep 5.000000000"));
    box.ClearSleeps();

    // Preloaded into a program built with the sanitizers.
    r = box.Run({std::string(TEST_HELPERS_DIR) + "/sleep_probe", "7", "250000"});
    ASSERT_EQ(r.status, 0) << r.err;
    int ms = -1;
    // If the output does not match, ms stays -1 and the check below fails.
    sscanf(r.out.c_str(), "slept %d", &ms);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
    EXPECT_THAT(box.Sleeps(), ElementsAre("sleep 7", "usleep 250000"));
    box.ClearSleeps();

    // In a function run inside.
    t0 = Clock::now();
    int rc = box.RunFunction([] {
        sleep(9);
        usleep(5);
        struct timespec ts = {1, 500000000};
        nanosleep(&ts, nullptr);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // The three pauses add up to 10.5 seconds (9 + 1.5 + 5 microseconds); finishing in less shows
    // none was taken.
    EXPECT_LT(SecondsSince(t0), 10.5);
    EXPECT_THAT(box.Sleeps(), ElementsAre("sleep 9", "usleep 5", "nanosleep 1.500000000"));
    box.ClearSleeps();

    // Real pauses when asked, and always in the test process itself.
    RunOptions real;
    real.realSleeps = true;
    t0 = Clock::now();
    r = box.Run({"sleep", "0.3"}, real);
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(SecondsSince(t0), 0.3);
    t0 = Clock::now();
    // RunFunction takes RunOptions as well.
    EXPECT_EQ(box.RunFunction([] { return usleep(200000); }, real), 0);
    EXPECT_GE(SecondsSince(t0), 0.2);
    t0 = Clock::now();
    usleep(100000);
    EXPECT_GE(SecondsSince(t0), 0.1);
    // Neither the real pauses of the runs nor the test process's own are recorded.
    EXPECT_TRUE(box.Sleeps().empty());
}

// A wait for a child through a pidfd with a time limit returns at once and
// is recorded: as if the time had passed while the child runs, with the
// child's end once it has ended. A pause taken while an ended child has not
// been waited for is marked; other waits go to the C library.
TEST(Sandbox, ChildWaitsReturnAtOnceAndAreRecorded)
{
    REQUIRE_ROOT();
    Sandbox box;
    int rc = box.RunFunction([] {
        // The child blocks on the gate pipe until the parent closes its write end; read then
        // returns 0 and the child exits with 0.
        int gate[2];
        if (pipe(gate) != 0)
            return 1;
        pid_t child = fork();
        if (child < 0)
            return 2;
        if (child == 0) {
            char c;
            close(gate[1]);
            _exit(read(gate[0], &c, 1) == 0 ? 0 : 1);
        }
        close(gate[0]);
        // pidfd_open is called through syscall directly.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        if (pidfd < 0)
            return 3;
        struct pollfd p = {pidfd, POLLIN, 0};
        struct timespec limit = {30, 0};
        // The child still runs, so both waits with a time limit report that the time ran out (0)
        // at once.
        if (poll(&p, 1, 30000) != 0 || ppoll(&p, 1, &limit, nullptr) != 0)
            return 4; // the child still runs: the time passed
        // Recorded, but not marked: no ended child is waiting to be reaped yet.
        sleep(1);
        close(gate[1]); // the child ends
        // With no time limit the poll is a real wait that returns once the child has exited, and
        // it is not recorded.
        if (poll(&p, 1, -1) != 1)
            return 5; // no time limit: not recorded
        // revents is cleared so the next check sees only what that poll reports.
        p.revents = 0;
        if (poll(&p, 1, 30000) != 1 || !(p.revents & POLLIN))
            return 6;
        // These two pauses come while the ended child has not been waited for, so they are marked.
        sleep(1);
        usleep(300);
        int status = -1;
        if (waitpid(child, &status, 0) != child || status != 0)
            return 7;
        // After the child is reaped, pauses are no longer marked.
        sleep(1);
        // A pipe is no pidfd: a real wait, not recorded.
        int quiet[2];
        if (pipe(quiet) != 0)
            return 8;
        struct pollfd q = {quiet[0], POLLIN, 0};
        // A real 1 ms wait on an empty pipe times out with 0.
        if (poll(&q, 1, 1) != 0)
            return 9;
        close(quiet[0]);
        close(quiet[1]);
        close(pidfd);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_THAT(box.Sleeps(), ElementsAre("poll pidfd 30000", "ppoll pidfd 30.000000000",
                                          "sleep 1", "poll pidfd 30000 ready", "sleep 1",
                                          "usleep 300", "sleep 1"));
    // Only the two pauses between the child's end and its reaping.
    EXPECT_THAT(box.SleepsAfterAChildEnded(), ElementsAre("sleep 1", "usleep 300"));
}

TEST(Sandbox, StandInToolsRecordTheirArguments)
{
    REQUIRE_ROOT();
    std::string hostCksum = testsupport::ReadFile("/usr/bin/cksum");
    Sandbox box;
    // The script body prints its third argument and exits with 3; its arguments are recorded.
    box.InstallTool("/usr/bin/cksum", "echo \"123 45 $3\"\nexit 3");
    auto r = box.Run({"cksum", "-o", "3", "a file"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "123 45 a file\n");
    EXPECT_EQ(box.Run({"/usr/bin/cksum"}).status, 3);
    EXPECT_EQ(box.ToolCalls("/usr/bin/cksum"),
              (std::vector<std::vector<std::string>>{{"-o", "3", "a file"}, {}}));
    EXPECT_EQ(testsupport::ReadFile("/usr/bin/cksum"), hostCksum);

    // A tool whose path is a link on the host replaces the link only.
    struct stat hostInsmod;
    // lstat looks at the host entry itself, which may be a link; whether it exists decides which
    // check follows.
    bool hasInsmod = lstat("/sbin/insmod", &hostInsmod) == 0;
    box.InstallTool("/sbin/insmod", "exit 0");
    EXPECT_EQ(box.Run({"/sbin/insmod", "vexo.ko", "x=1"}).status, 0);
    EXPECT_EQ(box.ToolCalls("/sbin/insmod"),
              (std::vector<std::vector<std::string>>{{"vexo.ko", "x=1"}}));
    struct stat after;
    if (hasInsmod) {
        ASSERT_EQ(lstat("/sbin/insmod", &after), 0);
        // The host link is unchanged in mode and size.
        EXPECT_EQ(after.st_mode, hostInsmod.st_mode);
        EXPECT_EQ(after.st_size, hostInsmod.st_size);
    } else {
        EXPECT_FALSE(HostHas("/sbin/insmod"));
    }
    // A tool that was never installed has no calls, and asking does not throw.
    EXPECT_TRUE(box.ToolCalls("/sbin/rmmod").empty());
}

TEST(Sandbox, TeardownLeavesNothingBehind)
{
    REQUIRE_ROOT();
    auto mountsBefore = HostMounts();
    int fdsBefore = testsupport::CountOpenFds();
    std::vector<std::string> loops;
    pid_t holder = -1;
    {
        Sandbox box;
        // Kept past the box's lifetime so teardown can be checked after the destructor has run.
        loops = box.LoopDevices();
        holder = box.HolderPid();
        ASSERT_EQ(loops.size(), 3u);
        for (const auto &l : loops)
            EXPECT_TRUE(LoopAttachedTo(l, holder)) << l;
        // Something mounted inside, and a run killed halfway with a child
        // of it still running.
        auto r = box.Shell("mkdir -p /tmp/bootmnt && mount /dev/vexoboot2 /tmp/bootmnt");
        ASSERT_EQ(r.status, 0) << r.err;
        RunOptions o;
        o.realSleeps = true;
        o.timeoutSeconds = 1;
        // The background sleep outlives the killed shell; teardown has to deal with it too.
        r = box.Shell("sleep 60 & sleep 60", o);
        EXPECT_TRUE(r.timedOut);
        // The mount inside does not reach the host's mount table.
        EXPECT_EQ(HostMounts(), mountsBefore);
    }
    // Signal 0 only probes for the process: the holder is gone once the destructor returns.
    EXPECT_EQ(kill(holder, 0), -1);
    for (const auto &l : loops)
        EXPECT_TRUE(WaitFor([&] { return !LoopAttachedTo(l, holder); }, 10)) << l;
    EXPECT_EQ(HostMounts(), mountsBefore);
    EXPECT_EQ(testsupport::CountOpenFds(), fdsBefore);
}

TEST(Sandbox, KilledTestProcessLeavesNothingBehind)
{
    REQUIRE_ROOT();
    auto mountsBefore = HostMounts();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Buffers are flushed before fork so their contents are not written twice.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(p[0]);
        try {
            Sandbox box;
            // Sent as "<holder pid> <loop> <loop> <loop>".
            std::string info = std::to_string(box.HolderPid());
            for (const auto &l : box.LoopDevices())
                info += " " + l;
            if (write(p[1], info.data(), info.size()) < 0)
                _exit(1);
            // Closing the write end lets the parent's read loop end at end-of-file.
            close(p[1]);
            RunOptions o;
            o.realSleeps = true;
            // The run holds a mount inside and pauses for real, so the child is still inside it
            // when it is killed.
            box.Shell("mkdir -p /tmp/bootmnt && mount /dev/vexoboot2 /tmp/bootmnt && sleep 60", o);
        } catch (...) {
        }
        // _exit skips the exit handlers of the test framework in the forked copy.
        _exit(1);
    }
    close(p[1]);
    std::string info;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        info.append(buf, static_cast<size_t>(n));
    close(p[0]);
    std::istringstream ss(info);
    pid_t holder = 0;
    ss >> holder;
    std::vector<std::string> loops;
    for (std::string l; ss >> l;)
        loops.push_back(l);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(loops.size(), 3u);
    // Let the run start, then kill the process that owns the sandbox.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // SIGKILL runs no destructor, so the cleanup cannot come from the Sandbox object.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // The holder has to notice on its own that its owner is gone, and exit.
    EXPECT_TRUE(WaitFor([&] { return kill(holder, 0) != 0; }, 10)) << "the holder lives on";
    for (const auto &l : loops)
        EXPECT_TRUE(WaitFor([&] { return !LoopAttachedTo(l, holder); }, 10)) << l;
    EXPECT_EQ(HostMounts(), mountsBefore);
}

TEST(Sandbox, SandboxesAreIndependent)
{
    REQUIRE_ROOT();
    Sandbox a, b;
    a.WriteFile("/tmp/who", "a");
    b.WriteFile("/tmp/who", "b");
    EXPECT_EQ(a.Run({"cat", "/tmp/who"}).out, "a");
    EXPECT_EQ(b.Run({"cat", "/tmp/who"}).out, "b");

    // System V IPC is private to each (the boot lock's semaphore lives there).
    key_t key = static_cast<key_t>(0x7e570000 | (getpid() & 0xffff));
    // With IPC_EXCL, semget fails if the key already exists in the IPC namespace of the caller.
    auto create = [key] { return semget(key, 1, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1; };
    EXPECT_EQ(a.RunFunction(create), 0);
    // b can still create it, so a's semaphore is not seen in b.
    EXPECT_EQ(b.RunFunction(create), 0);
    EXPECT_EQ(a.RunFunction(create), 1);  // it is still there in a
    // Nor on the host.
    EXPECT_EQ(semget(key, 1, 0), -1);
    EXPECT_EQ(errno, ENOENT);

    for (auto *box : {&a, &b}) {
        std::string who = box == &a ? "A" : "B";
        auto r = box->Shell("mkdir -p /tmp/bootmnt && mount /dev/vexoboot2 /tmp/bootmnt && echo " +
                            who + " > /tmp/bootmnt/who && umount /tmp/bootmnt && logger only-" +
                            who + " && printf " + (box == &a ? "1" : "0") + " > " + kFlag);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(a.BootPartFile("who"), "A\n");
    EXPECT_EQ(b.BootPartFile("who"), "B\n");
    EXPECT_THAT(a.SyslogLines(), ElementsAre("only-A"));
    EXPECT_THAT(b.SyslogLines(), ElementsAre("only-B"));
    EXPECT_EQ(a.InstallFlagWrites(), "1");
    EXPECT_EQ(b.InstallFlagWrites(), "0");
    // A process left running in one is not seen in the other.
    RunOptions bg;
    bg.realSleeps = true;
    // Output is redirected so the shell returns while the sleep goes on in the background.
    a.Shell("sleep 30 > /dev/null 2>&1 &", bg);
    EXPECT_THAT(a.Shell("ps -e -o comm=").out, HasSubstr("sleep"));
    // b's process list does not show a's sleep.
    EXPECT_THAT(b.Shell("ps -e -o comm=").out, Not(HasSubstr("sleep")));
}

TEST(Sandbox, ManySandboxesComeUpAtOnce)
{
    REQUIRE_ROOT();
    // Separate processes, as under ctest -j: they race for loop devices.
    constexpr int kCount = 6;
    std::vector<pid_t> children;
    fflush(nullptr);
    for (int i = 0; i < kCount; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 0;
            try {
                // Each child builds its own sandbox at the same time as the others.
                Sandbox box;
                std::string me = std::to_string(i);
                box.WriteFile("/tmp/me", me);
                auto r = box.Shell("mkdir -p /tmp/bootmnt && mount /dev/vexoboot2 /tmp/bootmnt && "
                                   "cp /tmp/me /tmp/bootmnt/me && umount /tmp/bootmnt");
                // Reading back its own index shows that no two sandboxes got the same boot
                // partition.
                if (r.status != 0 || box.BootPartFile("me") != me) {
                    fprintf(stderr, "sandbox %d: %s\n", i, r.err.c_str());
                    rc = 1;
                }
            } catch (const std::exception &e) {
                fprintf(stderr, "sandbox %d: %s\n", i, e.what());
                rc = 2;
            }
            // _exit does not flush stdio, so the message is flushed here.
            fflush(nullptr);
            _exit(rc);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Any child that failed, crashed or was killed fails the test.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST(Sandbox, BindsHostTreesFromOtherFileSystems)
{
    REQUIRE_ROOT();
    testsupport::TempDir dir;
    // In a mount namespace of its own, a tmpfs under /tmp: not on the root
    // file system, and under the directory the holder covers.
    int rc = testsupport::RunWithBinds({}, [&dir] {
        // A 1 MiB tmpfs over the temporary directory, so the bind source lies on another file
        // system.
        if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0)
            return 10;
        testsupport::WriteFile(dir / "data", "on tmpfs");
        try {
            SandboxOptions o;
            // As the checks below show, the first bind is seen read-only at its own path, the
            // second writable at /srv/rw.
            o.binds = {{dir.path(), "", true}, {dir.path(), "/srv/rw", false}};
            Sandbox box(o);
            if (box.Run({"cat", dir / "data"}).out != "on tmpfs")
                return 1;
            if (box.Shell("touch " + dir / "x").status == 0)
                return 2;
            if (box.Shell("echo w > /srv/rw/new").status != 0)
                return 3;
            // The write through /srv/rw reaches the tmpfs outside the sandbox.
            if (testsupport::ReadFile(dir / "new") != "w\n")
                return 4;
        } catch (const std::exception &e) {
            fprintf(stderr, "%s\n", e.what());
            return 9;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Sandbox, WorksWhenTheTestIgnoresSigchld)
{
    REQUIRE_ROOT();
    struct sigaction ignore, old;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    // With SIGCHLD ignored the kernel reaps children on its own, yet the sandbox has to keep
    // working.
    sigaction(SIGCHLD, &ignore, &old);
    std::vector<std::string> loops;
    pid_t holder = -1;
    {
        Sandbox box;
        loops = box.LoopDevices();
        holder = box.HolderPid();
        // Programs start with the default actions; a function keeps the test's.
        auto r = box.Shell("sh -c 'exit 3'; echo $?; exit 5");
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.out, "3\n");
        // A function is a fork of the test process and keeps its signal actions.
        EXPECT_EQ(box.RunFunction([] {
            struct sigaction cur;
            sigaction(SIGCHLD, nullptr, &cur);
            return cur.sa_handler == SIG_IGN ? 0 : 1;
        }),
                  0);
    }
    // Restored before the checks, so a failure cannot leave SIGCHLD ignored.
    sigaction(SIGCHLD, &old, nullptr);
    for (const auto &l : loops)
        EXPECT_FALSE(LoopAttachedTo(l, holder)) << l;
}

namespace {
// Loop devices still attached to an image of a sandbox whose holder is gone.
std::vector<std::string> StaleSandboxLoops()
{
    std::vector<std::string> stale;
    DIR *d = opendir("/sys/block");
    if (!d)
        return stale;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // Only loop entries in /sys/block are looked at.
        if (name.rfind("loop", 0) != 0)
            continue;
        std::string dev = "/dev/" + name;
        int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct loop_info64 info;
        memset(&info, 0, sizeof info);
        int rc = ioctl(fd, LOOP_GET_STATUS64, &info);
        close(fd);
        int holder = 0;
        // sscanf skips loop devices whose backing name has no sandbox prefix; an image counts as
        // stale only when the pid it names is no longer running.
        if (rc == 0 && sscanf(reinterpret_cast<const char *>(info.lo_file_name), "vxsandbox:%d:",
                              &holder) == 1 &&
            kill(holder, 0) != 0)
            stale.push_back(dev);
    }
    closedir(d);
    return stale;
}
} // namespace

TEST(Sandbox, FailedSetupLeavesNothingBehind)
{
    REQUIRE_ROOT();
    auto mountsBefore = HostMounts();
    int fdsBefore = testsupport::CountOpenFds();
    SandboxOptions missing;
    missing.binds = {{"/no/such/host/dir", "", true}};
    try {
        // A bind source that does not exist must make the constructor throw, naming the path.
        Sandbox box(missing);
        ADD_FAILURE() << "a missing bind source was accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_THAT(e.what(), HasSubstr("/no/such/host/dir"));
    }
    // Fails after the boot partitions' loop devices are attached.
    SandboxOptions clash;
    VolumeOptions v;
    v.path = "/volume2";
    // The name vexoboot2 is already taken by a boot partition, so setup fails after the boot
    // partitions' loop devices were made.
    v.device = "vexoboot2";
    clash.extraVolumes = {v};
    try {
        Sandbox box(clash);
        ADD_FAILURE() << "a device name was used twice";
    } catch (const std::runtime_error &e) {
        EXPECT_THAT(e.what(), HasSubstr("vexoboot2"));
    }
    // Waited for, since loop devices can be released after the exception.
    EXPECT_TRUE(WaitFor([] { return StaleSandboxLoops().empty(); }, 10));
    EXPECT_EQ(HostMounts(), mountsBefore);
    EXPECT_EQ(testsupport::CountOpenFds(), fdsBefore);
}

namespace {
// The host's loop devices attached to an image of the sandbox whose holder
// is given.
std::set<std::string> LoopsOf(pid_t holder)
{
    std::set<std::string> loops;
    for (const auto &name : testsupport::DirNames("/sys/block")) {
        // Each loop entry in /sys/block is checked against the holder's image names.
        if (name.rfind("loop", 0) == 0 && LoopAttachedTo("/dev/" + name, holder))
            loops.insert("/dev/" + name);
    }
    return loops;
}
} // namespace

// A device or volume that cannot be added takes back what it took (its
// loop device, mounts, node and image), so that its name can be used again.
TEST(Sandbox, FailedAddsTakeBackWhatTheyTook)
{
    REQUIRE_ROOT();
    Sandbox box;
    const pid_t holder = box.HolderPid();
    // What the sandbox itself reports, compared below with what the host shows for the same
    // holder.
    auto known = [&box] {
        auto loops = box.LoopDevices();
        return std::set<std::string>(loops.begin(), loops.end());
    };
    // The mount table inside before the failed adds, to compare with afterwards.
    const std::string mounts = box.Shell("cat /proc/mounts").out;

    // A file of the new file system that is no file name.
    EXPECT_THROW(box.AddBlockDevice("md5", 1 << 20, "ext2", {{"../x", "y"}}),
                 std::runtime_error);
    // The same name works right after the refusal, so nothing of the failed try was left.
    box.AddBlockDevice("md5", 1 << 20, "ext2", {{"a", "b"}});
    EXPECT_EQ(box.DeviceFile("md5", "a"), "b");
    // A node that is there already.
    EXPECT_THROW(box.AddBlockDevice("null", 1 << 20, ""), std::runtime_error);
    // A volume path that is a file: the mount fails after the device is made.
    box.WriteFile("/notadir", "x");
    VolumeOptions v;
    v.path = "/notadir";
    v.device = "md7";
    v.bytes = 8 << 20;
    EXPECT_THROW(box.AddVolume(v), std::runtime_error);
    // The device node made for the failed volume is gone again.
    EXPECT_FALSE(box.Exists("/dev/md7"));
    EXPECT_EQ(box.Shell("cat /proc/mounts").out, mounts);
    EXPECT_TRUE(WaitFor([&] { return LoopsOf(holder) == known(); }, 10))
        << ::testing::PrintToString(LoopsOf(holder));

    // The same device name at a valid path now works.
    v.path = "/volume2";
    box.AddVolume(v);
    EXPECT_EQ(box.FreeBytes("/volume2"), 8u << 20);
    EXPECT_EQ(LoopsOf(holder), known());
    // No image or staged file stays in the holder's scratch area: the loop
    // devices hold their images open.
    const std::string scratch = "/proc/" + std::to_string(holder) + "/root/tmp/";
    EXPECT_THAT(testsupport::DirNames(scratch + "img"), ::testing::IsEmpty());
    EXPECT_THAT(testsupport::DirNames(scratch + "stage"), ::testing::IsEmpty());
}

TEST(Sandbox, VolumesOfSmallBlocksTakeFreeSpaceToTheKilobyte)
{
    REQUIRE_ROOT();
    SandboxOptions o;
    // No default volume, so /volume1 can be given here with small blocks.
    o.volumeBytes = 0;
    VolumeOptions v;
    v.path = "/volume1";
    v.bytes = (16 << 20) + 1024;
    v.blockSize = 1024;
    v.files = {{"upd@te/VERSION", "x"}};
    o.extraVolumes = {v};
    Sandbox box(o);
    EXPECT_EQ(box.FreeBytes("/volume1"), (16u << 20) + 1024);
    auto r = box.Run({"stat", "-f", "-c", "%a %S", "/volume1"});
    // 16 MiB of 1024-byte blocks is 16384 blocks, plus the extra one: 16385.
    EXPECT_EQ(r.out, std::to_string((16 << 20) / 1024 + 1) + " 1024\n");
    // 3 KiB is a whole number of 1 KiB blocks and is accepted.
    box.SetFreeBytes("/volume1", 3 * 1024);
    EXPECT_EQ(box.FreeBytes("/volume1"), 3u * 1024);
    EXPECT_THROW(box.SetFreeBytes("/volume1", 1000), std::runtime_error);
    // Block sizes other than these, or on tmpfs, are refused.
    VolumeOptions bad;
    bad.path = "/volume2";
    bad.blockSize = 512;
    EXPECT_THROW(box.AddVolume(bad), std::runtime_error);
    bad.blockSize = 1024;
    // Giving a block size for tmpfs is refused.
    bad.fsType = "tmpfs";
    EXPECT_THROW(box.AddVolume(bad), std::runtime_error);
}

TEST(Sandbox, PartitionToolListsTheGivenPartitions)
{
    REQUIRE_ROOT();
    Sandbox box;
    testsupport::PartitionOptions boot;
    boot.number = 1;
    boot.start = 2048;
    boot.sectors = 530082;
    // Marked bootable with "*"; with no disk and id given, the partition is on sda with id 83,
    // Linux.
    boot.bootable = true;
    testsupport::PartitionOptions data;
    data.disk = "sdb";
    data.number = 3;
    // The end sector is start + sectors - 1: 1333332 + 100 - 1 = 1333431; for the boot partition,
    // 2048 + 530082 - 1 = 532129.
    data.start = 1333332;
    data.sectors = 100;
    data.id = 0xfd;
    data.name = "Linux raid autodetect";
    testsupport::PartitionOptions odd;
    odd.number = 5;
    // A given line is printed as it stands, instead of being built from the fields.
    odd.line = "/dev/sda5 x";
    box.InstallPartitionTool({boot, data, odd});

    auto r = box.Run({"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "/dev/sda1  *       2048     532129     530082  83  Linux\n");
    r = box.Run({"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sdb"});
    EXPECT_EQ(r.out, "/dev/sdb3       1333332    1333431        100  fd  Linux raid autodetect\n");
    r = box.Run({"/sbin/sfdisk", "-l", "-uS", "-N5", "/dev/sda"});
    EXPECT_EQ(r.out, "/dev/sda5 x\n");
    r = box.Run({"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sda"});
    // A partition number that is not on the disk gives status 1 and no output.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    r = box.Run({"/sbin/sfdisk", "-l", "/dev/sda"});
    // A call without -N gives status 2.
    EXPECT_EQ(r.status, 2);
    // All five calls are recorded, the failed ones too.
    EXPECT_EQ(box.ToolCalls("/sbin/sfdisk").size(), 5u);
}

TEST(Sandbox, SystemFilesAreThoseOfTheSandboxRoot)
{
    REQUIRE_ROOT();
    SandboxOptions o;
    o.version["buildnumber"] = "7100";
    o.unique = "qrx_other";
    Sandbox box(o);
    // SystemFiles builds the files from the options alone; the keys are paths relative to the
    // root, without the leading slash.
    auto files = Sandbox::SystemFiles(o);
    ASSERT_EQ(files.size(), 2u);
    for (const auto &[rel, content] : files)
        EXPECT_EQ(box.ReadFile("/" + rel), content) << rel;
    EXPECT_THAT(files["etc.defaults/VERSION"], HasSubstr("buildnumber=\"7100\"\n"));
    EXPECT_THAT(files["etc.defaults/vexoinfo.conf"], HasSubstr("unique=\"qrx_other\"\n"));
}
