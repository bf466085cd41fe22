// The appliance sandbox of the end-to-end tests: a fabricated QRX appliance
// in private mount, IPC and PID namespaces, in which a test runs programs
// (the real `updater`, shell commands, stand-in tools) or functions of its
// own process, and then looks at what they did.
//
//     testsupport::SandboxOptions o;
//     o.version["buildnumber"] = "7000";
//     testsupport::Sandbox box(o);
//     box.InstallTool("/usr/bin/cksum", "echo '1 2 x'\nexit 0\n");
//     box.WriteFile("/volume1/upd@te/VERSION", "...");
//     auto r = box.Run({TEST_BINARY_DIR "/updater", "-v", "/volume1"}, "/volume1/upd@te");
//     EXPECT_EQ(r.status, 0) << r.err;
//     EXPECT_EQ(box.ReadFile("/tmp/update.progress"), "...");
//     EXPECT_THAT(box.SyslogLines(), Contains("main.cpp:42 Start of the updater..."));
//     EXPECT_EQ(box.InstallFlagWrites(), "10");
//     EXPECT_EQ(box.BootPartFile("zImage"), "new kernel");
//
// What the sandbox is made of:
// - the host's root file system as the read-only lower layer of an overlay,
//   with a private upper layer; the project's source and build trees bound
//   read-only at their own paths (also when they live on another file
//   system);
// - fresh /proc (of its own PID namespace), /sys (read-only), /tmp, /run,
//   /var/log, /dev/shm; a private /dev with null, zero, full, random,
//   urandom, tty, fd, stdin, stdout, stderr and a syslog socket at /dev/log;
// - a tmpfs over /proc/sys/kernel holding a copy of the kernel's entries, the
//   install flag "vexo_install_flag" as a FIFO (every byte written to it is
//   kept in order) and "vexo_hw_version";
// - loop-backed block devices: /dev/vexoboot2 and /dev/vexoboot1 (ext2),
//   and the data volume /volume1 (ext4 on /dev/md2 with exactly the free
//   space asked for), more on request;
// - the appliance's configuration: /etc.defaults/VERSION,
//   /etc.defaults/vexoinfo.conf, /etc/vexoinfo.conf, /initrd (installed
//   system) or its absence (network install), the volume table
//   /run/vexostorage/volumetab.
//
// Everything lives in the namespaces of one holder process; nothing is
// mounted on the host and no temporary directory is made there. The holder
// dies with the test process (also when that is killed), and with it every
// mount; its loop devices detach themselves then.
//
// Runs: Run() starts a program inside (chrooted, in the sandbox's
// namespaces) and captures its exit status and output. RunFunction() calls a
// function of the test process in a forked child inside, so library code
// with fixed paths ("/tmp/bootmnt", "/dev/vexoboot2") works on the sandbox.
// Pauses (sleep, usleep, nanosleep, clock_nanosleep, and poll or ppoll with a
// time limit on pidfds alone, which return at once with the child's end when
// it has ended) return at once inside and are recorded (Sleeps()), unless
// RunOptions::realSleeps is set.
//
// A Sandbox is not thread-safe; use it from one thread. Needs root.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Keys of a key=value file: each entry overrides or adds a key; an entry
// without a value (std::nullopt) leaves the key out.
using ConfKeys = std::map<std::string, std::optional<std::string>>;

// A loop-backed block device, its node made under the sandbox's /dev.
struct BlockDeviceOptions {
    std::string name;              // node name under /dev: "vexoboot2", "md0", "sda"
    uint64_t bytes = 16ull << 20;  // image size
    std::string fsType = "ext2";   // made with mkfs; "" leaves the image zero-filled
    // Files of the new file system: relative path -> content. A path ending
    // in '/' makes a directory. Only for ext2, ext3 and ext4.
    std::map<std::string, std::string> files;
};

// A data volume mounted inside.
struct VolumeOptions {
    std::string path = "/volume1";
    // The free space statfs reports for it (block size times the blocks
    // available to unprivileged users), a multiple of 4096.
    uint64_t bytes = 64ull << 20;
    // "ext4": a loop-backed ext4 mounted from /dev/<device>; the space beyond
    // the requested free space is taken by an unlinked file the holder keeps
    // open, so nothing shows on the volume but "lost+found".
    // "tmpfs": a size-limited tmpfs.
    std::string fsType = "ext4";
    std::string device;            // node under /dev for ext4; "" picks "md2", "md3", ...
    // Block size of the ext4 file system (1024, 2048 or 4096): free space
    // can then be set to a multiple of it. 0 leaves it to mke2fs, and the
    // free space a multiple of 4096 (as for tmpfs).
    uint32_t blockSize = 0;
    bool readOnly = false;         // mounted read-only (after `files` were written)
    std::map<std::string, std::string> files;  // relative to the volume root
    // Columns of its row in the volume table.
    std::string location = "loc-internal";
    std::string container = "cnr-internal";
};

// A host path bound into the sandbox.
struct BindOptions {
    std::string hostPath;
    std::string insidePath;        // "" means the same path
    bool readOnly = true;
};

// One partition as the partition tool "/sbin/sfdisk" lists it
// (Sandbox::InstallPartitionTool).
struct PartitionOptions {
    std::string disk = "sda";      // the disk's node name under /dev
    int number = 1;                // partition number
    uint64_t start = 2048;         // first sector
    uint64_t sectors = 0;          // size in 512-byte sectors
    unsigned id = 0x83;            // type id, listed in hexadecimal
    bool bootable = false;         // a "*" column after the device
    std::string name = "Linux";    // type name, the last column
    // The exact line listed for this partition instead of the columns above
    // (for malformed output).
    std::optional<std::string> line;
};

struct SandboxOptions {
    bool installed = true;                 // "/initrd" exists (else: network install)
    std::string unique = "qrx_x86_64_vx2000";  // model key "unique" in vexoinfo.conf
    bool supportEmmcBoot = false;          // "support_emmc_boot"
    bool supportRaid = true;               // "supportraid" (system partition on /dev/md0)
    // /etc.defaults/VERSION. Defaults: majorversion 6, minorversion 2,
    // productversion 6.2.1, buildphase 1, buildnumber 7321, smallfixnumber 0.
    ConfKeys version;
    // /etc.defaults/vexoinfo.conf. Defaults: unique, os_name "QRX",
    // supportraid, support_emmc_boot from the fields above.
    ConfKeys vexoinfo;
    // /etc/vexoinfo.conf: the same defaults and `vexoinfo`, then these.
    ConfKeys vexoinfoEtc;
    // Values are written as key="value".
    // "/proc/sys/kernel/vexo_hw_version"; nullopt leaves it out.
    std::optional<std::string> hwVersion = std::string("VX2000\n");
    bool installFlag = true;               // "/proc/sys/kernel/vexo_install_flag" (a FIFO)

    uint64_t volumeBytes = 64ull << 20;    // free space of /volume1 (ext4); 0: no /volume1
    std::vector<VolumeOptions> extraVolumes;  // more volumes, after /volume1
    bool volumeTable = true;               // write /run/vexostorage/volumetab

    uint64_t bootPartBytes = 16ull << 20;     // /dev/vexoboot2 (ext2)
    uint64_t factoryPartBytes = 16ull << 20;  // /dev/vexoboot1 (ext2, with "EFI/boot/")
    std::map<std::string, std::string> bootFiles;     // files on vexoboot2
    std::map<std::string, std::string> factoryFiles;  // files on vexoboot1

    std::vector<BindOptions> binds;           // extra host paths to bind
};

struct RunOptions {
    std::string cwd = "/";
    // Extra environment entries "NAME=value" (they override the defaults).
    // Programs get a small fixed environment: PATH, HOME=/root, LANG=C, the
    // sanitizer options of the test process, and the sleep library.
    std::vector<std::string> env;
    std::string input;            // standard input of a program (Run only)
    bool realSleeps = false;      // pauses take their real time (slow tests)
    int timeoutSeconds = 0;       // > 0: kill the run after this long
    // RunFunction only, in sanitizer builds: look for leaks when the function
    // has returned and fail the test when there are any.
    bool leakCheck = true;
};

// One datagram received on the sandbox's /dev/log.
struct SyslogRecord {
    int facility = 0;   // LOG_USER, LOG_AUTHPRIV, ... (already shifted, as in syslog.h)
    int priority = 0;   // LOG_ERR, LOG_INFO, ...
    std::string ident;  // "updater"
    int pid = -1;       // -1 when the line carries none
    std::string text;   // the message after "ident[pid]: ", exactly as sent
    std::string raw;    // the whole datagram
};

class Sandbox {
public:
    struct Result {
        int status = -1;     // exit code, or 128 + signal
        std::string out, err;
        int signal = 0;      // the signal that ended the program, or 0
        bool timedOut = false;
    };

    // Builds everything; throws std::runtime_error when that fails (with
    // nothing left behind).
    explicit Sandbox(const SandboxOptions &options = {});
    ~Sandbox();  // tears everything down
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // ---- Files of the appliance, by their path inside. Symbolic links are
    // resolved inside the sandbox; nothing here can reach the host. Failures
    // throw std::runtime_error.

    // Creates (with missing parent directories) or replaces a file; a
    // symbolic link at the path is replaced, not followed.
    void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
    std::string ReadFile(const std::string &path);  // throws when missing
    std::optional<std::string> TryReadFile(const std::string &path);
    bool Exists(const std::string &path);           // follows links, like access(F_OK)
    void Mkdir(const std::string &path, mode_t mode = 0755);  // with parents
    void Symlink(const std::string &target, const std::string &path);
    void Remove(const std::string &path);           // file, link or whole tree; absent is fine
    std::vector<std::string> ListDir(const std::string &path);  // sorted, without . and ..
    struct stat Stat(const std::string &path, bool followLinks = true);
    uint64_t FreeBytes(const std::string &path);    // statfs: block size x available blocks

    // A stand-in tool: an executable shell script at path that first records
    // its arguments, then runs `script` (plain sh; it decides output and exit
    // status, e.g. "echo 1 2 x\nexit 0\n"). Replaces what was there.
    void InstallTool(const std::string &path, const std::string &script);
    // The argument lists (without argv[0]) of every call of that tool, in order.
    std::vector<std::vector<std::string>> ToolCalls(const std::string &path);
    // The partition tool "/sbin/sfdisk", a stand-in recorded like InstallTool's:
    // asked "-l -uS -N<n> /dev/<disk>", it lists that partition in one line
    // ("/dev/sda1  *  2048  275089  273042  83  Linux": device, bootable flag
    // when set, start, end, sectors, id, name) and exits 0; a partition not
    // given: nothing listed, status 1. Replaces what was there.
    void InstallPartitionTool(const std::vector<PartitionOptions> &partitions);
    // The files of an installed system as the sandbox writes them for its own
    // root from these options ("etc.defaults/VERSION" and
    // "etc.defaults/vexoinfo.conf", relative paths), to put on a system
    // partition: BlockDeviceOptions{"md0", bytes, "ext4", SystemFiles(o)}.
    static std::map<std::string, std::string> SystemFiles(const SandboxOptions &options);

    // ---- Runs.

    // Runs a program inside (argv[0] is looked up in PATH when it has no '/').
    // Throws only when the run could not be set up; a program that cannot
    // be started gives status 127 with a message in err.
    Result Run(const std::vector<std::string> &argv, const RunOptions &options);
    Result Run(const std::vector<std::string> &argv, const std::string &cwd = "/");
    Result Shell(const std::string &script, const RunOptions &options = {});  // sh -c
    // Calls fn in a forked child inside the sandbox and returns its result
    // (fn's return value & 0xff, or 128 + signal). The child writes to the
    // test's own standard output and error. An exception escaping fn aborts
    // the child (134). Assertions in fn do not reach the test: return a code.
    int RunFunction(const std::function<int()> &fn, const RunOptions &options = {});
    // The same, capturing the child's standard output and error.
    Result CallFunction(const std::function<int()> &fn, const RunOptions &options = {});

    // ---- What the appliance did.

    std::vector<SyslogRecord> SyslogRecords();  // everything since the start (or ClearSyslog)
    std::vector<std::string> SyslogLines();     // their texts
    void ClearSyslog();
    std::string InstallFlagWrites();            // every byte written to the install flag, in order
    void ClearInstallFlagWrites();
    std::vector<std::string> Sleeps();          // the sleep library's lines, e.g. "sleep 5"
    // Those of pauses taken while the program had a child that had ended and
    // that it had not waited for yet (such an end goes unnoticed for the
    // pause), in the same form.
    std::vector<std::string> SleepsAfterAChildEnded();
    void ClearSleeps();

    // ---- Block devices and volumes.

    void AddBlockDevice(const BlockDeviceOptions &opts);
    void AddBlockDevice(const std::string &name, uint64_t bytes, const std::string &fsType,
                        const std::map<std::string, std::string> &files = {});
    // Files on a device's file system, read or changed by mounting it aside
    // (also while the appliance has it mounted). Paths are relative to its
    // root; "lost+found" is left out of the listing.
    std::map<std::string, std::string> DeviceFiles(const std::string &device);
    // Throws when missing.
    std::string DeviceFile(const std::string &device, const std::string &path);
    void WriteDeviceFile(const std::string &device, const std::string &path,
                         const std::string &content, mode_t mode = 0644);
    void RemoveDeviceFile(const std::string &device, const std::string &path);
    std::map<std::string, std::string> BootPartFiles() { return DeviceFiles("vexoboot2"); }
    std::string BootPartFile(const std::string &name) { return DeviceFile("vexoboot2", name); }
    std::map<std::string, std::string> FactoryPartFiles() { return DeviceFiles("vexoboot1"); }
    std::string FactoryPartFile(const std::string &name) { return DeviceFile("vexoboot1", name); }

    void AddVolume(const VolumeOptions &opts);
    // Makes statfs report exactly `bytes` free on a volume now (after the
    // test has put files there).
    void SetFreeBytes(const std::string &volumePath, uint64_t bytes);

    // ---- For checks of the sandbox itself.
    std::vector<std::string> LoopDevices() const;  // host paths, e.g. "/dev/loop3"
    pid_t HolderPid() const { return holder_; }    // host pid of the holder (PID 1 inside)

private:
    std::vector<std::string> Request(const std::vector<std::string> &fields);
    void Drain();
    int OpenRoot() const;
    Result RunImpl(const std::vector<std::string> *argv, const std::function<int()> *fn,
                   const RunOptions &options, bool capture);
    void WriteApplianceFiles(const SandboxOptions &options);
    void WriteVolumeTable();
    void Teardown() noexcept;

    pid_t outer_ = -1;   // the intermediate process (host side), parent of the holder
    pid_t holder_ = -1;  // the holder, PID 1 of the sandbox
    int ctl_ = -1;       // request socket to the holder
    bool writeVolumeTable_ = true;
    std::vector<VolumeOptions> volumes_;
    std::vector<std::string> loops_;
    std::vector<SyslogRecord> syslog_;
    std::string flagWrites_;
};

} // namespace testsupport
