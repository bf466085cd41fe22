// The main job, shown: a full update of a simulated QRX appliance by the
// real updater, in the appliance sandbox of the tests.
//
//     full_update_demo <path of the updater program>
//
// Builds an appliance (installed release 6.2.1-7321, old boot files, an
// empty system partition, a data volume), writes an update patch for
// 6.2.2-7400 with the patch builder into /volume1/upd@te, runs the updater
// from there as the update front end does (real time: the 5-second pause
// before the verification is taken), and prints its exit status, progress
// lines, update log, system log and the files it left. The sandbox lives in
// private namespaces and is torn down at the end: nothing is left behind.
// Needs root. Exit status: 0 when the update succeeded, 1 when it failed,
// 2 when the demo could not run.
#include "appliance.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace {

using testsupport::Appliance;
using testsupport::Sandbox;

void Heading(const std::string &text)
{
    printf("\n== %s\n", text.c_str());
}

// A file's content when it is short text, else its size.
std::string Show(const std::string &content)
{
    bool text = content.size() <= 200;
    for (unsigned char c : content)
        text = text && (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f));
    if (!text)
        return std::to_string(content.size()) + " bytes";
    std::string shown = content;
    while (!shown.empty() && shown.back() == '\n')
        shown.pop_back();
    for (size_t i = 0; (i = shown.find('\n', i)) != std::string::npos; i += 6)
        shown.replace(i, 1, "\n      ");
    return "\"" + shown + "\"";
}

void ListFiles(const std::map<std::string, std::string> &files)
{
    if (files.empty())
        printf("  (empty)\n");
    for (const auto &[name, content] : files) {
        if (!name.empty() && name.back() == '/')
            printf("  %s\n", name.c_str());
        else
            printf("  %-40s %s\n", name.c_str(), Show(content).c_str());
    }
}

// The files under dir inside the sandbox, relative to it, recursively.
std::map<std::string, std::string> Tree(Sandbox &box, const std::string &dir,
                                        const std::string &prefix = "")
{
    std::map<std::string, std::string> files;
    for (const auto &name : box.ListDir(dir)) {
        std::string path = dir + "/" + name;
        mode_t mode = box.Stat(path, false).st_mode;
        if (S_ISDIR(mode)) {
            files[prefix + name + "/"] = "";
            for (auto &[sub, content] : Tree(box, path, prefix + name + "/"))
                files[sub] = content;
        } else if (S_ISREG(mode)) {
            files[prefix + name] = box.ReadFile(path);
        } else {
            files[prefix + name] = S_ISLNK(mode) ? "(symbolic link)" : "(special file)";
        }
    }
    return files;
}

int Demo(const std::string &updater)
{
    Heading("The appliance: QRX 6.2.1-7321 installed, boot partition /dev/vexoboot2");
    Appliance a(updater);
    ListFiles(a.box.BootPartFiles());

    Heading("The update patch for 6.2.2-7400 in " + std::string(testsupport::kApplianceUpdateDir));
    a.Build();
    ListFiles(Tree(a.box, testsupport::kApplianceUpdateDir));

    Heading(std::string("Running ") + testsupport::kApplianceProgram + " (real time)");
    testsupport::StartProgressTap(a.box);
    testsupport::RunOptions real;
    real.realSleeps = true;
    real.timeoutSeconds = 300;
    auto start = std::chrono::steady_clock::now();
    Sandbox::Result r = a.Run({}, "/", real);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("  exit status %d after %.1f s\n", r.status, seconds);
    if (!r.out.empty())
        printf("  standard output:\n%s", r.out.c_str());
    if (!r.err.empty())
        printf("  standard error:\n%s", r.err.c_str());

    Heading("Progress lines written to /tmp/update.progress, in order");
    std::string line;
    std::string last;
    int repeated = 0;
    // Runs of the same line (the decompression's share) are shown once.
    auto flush = [&] {
        if (last.empty())
            return;
        line += "  " + last + (repeated > 1 ? " (x" + std::to_string(repeated) + ")" : "");
        last.clear();
    };
    for (const auto &p : testsupport::TakeProgress(a.box)) {
        if (p == last) {
            ++repeated;
            continue;
        }
        flush();
        last = p;
        repeated = 1;
    }
    flush();
    printf("%s\n", line.c_str());

    Heading("Update log /var/log/vexoupdate.log");
    printf("%s", a.box.TryReadFile("/var/log/vexoupdate.log").value_or("").c_str());

    Heading("System log");
    for (const auto &l : a.box.SyslogLines())
        printf("  %s\n", l.c_str());

    Heading("Boot partition /dev/vexoboot2 after the update");
    ListFiles(a.box.BootPartFiles());
    Heading("Data volume /volume1 after the update");
    ListFiles(Tree(a.box, "/volume1"));
    Heading("System partition /dev/md0: the copy for system migration");
    ListFiles(a.box.DeviceFiles("md0"));
    return r.status == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <path of the updater program>\n", argv[0]);
        return 2;
    }
    if (geteuid() != 0) {
        fprintf(stderr, "%s: must run as root (the appliance sandbox mounts file systems)\n",
                argv[0]);
        return 2;
    }
    // The sandbox links the program into the update directory: by its
    // absolute path.
    char *updater = realpath(argv[1], nullptr);
    if (!updater) {
        fprintf(stderr, "%s: %s: %m\n", argv[0], argv[1]);
        return 2;
    }
    std::string path = updater;
    free(updater);
    try {
        int rc = Demo(path);
        fflush(stdout);
        return rc;
    } catch (const std::exception &e) {
        fflush(stdout);
        fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 2;
    }
}
