/*
 * Builds update patches and boot-partition contents inside a sandbox for the end-to-end tests.
 * BuildPatch first gathers the top-level files in a map, with contents from PatchContent
 * (xz-packed for the archives). It then writes checksum.vexo from that map, corrupts a file if
 * asked, and only after that writes everything into the sandbox, so a listed line describes the
 * file before its corruption. Checksum entries are made on the host, each from a temporary copy of
 * the file.
 */
#include "patch_builder.h"

#include "cksum_writer.h"
#include "testsupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

const char kCksumInside[] = "/usr/bin/cksum";

// xz data of `raw` (made by the host's xz).
std::string Xz(const std::string &raw)
{
    TempDir tmp;
    WriteFile(tmp / "raw", raw);
    // The lambda's 126 means the redirection of output to raw.xz failed and 127 that xz could not
    // be run; any nonzero status throws.
    int status = RunInChild([&] {
        int out = open((tmp / "raw.xz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || dup2(out, 1) < 0)
            return 126;
        execlp("xz", "xz", "-z", "-c", "-T1", "-0", (tmp / "raw").c_str(), (char *)nullptr);
        return 127;
    });
    if (status != 0)
        throw std::runtime_error("xz failed, status " + std::to_string(status));
    return ReadFile(tmp / "raw.xz");
}

std::string KiB(size_t bytes)
{
    // Rounds up to whole KiB: 0 gives "0", 1 and 1024 give "1", 1025 gives "2".
    return std::to_string((bytes + 1023) / 1024);
}

std::string VersionFile(const PatchOptions &o)
{
    std::vector<std::pair<std::string, std::string>> keys = {
        {"unique", "qrx_x86_64_vx2000"},
        {"majorversion", "6"},
        {"minorversion", "2"},
        {"productversion", "6.2.2"},
        {"buildphase", "1"},
        {"buildnumber", "7400"},
        {"extractsize", KiB(o.hda1Bytes)},
        {"packageextractsize", KiB(o.packages * 2000)},
        {"indexdbextractsize", KiB(o.indexdbBytes)},
        {"vexohdpackimgextractsize", KiB(o.hdpackImgBytes)},
    };
    std::string text;
    for (auto &[key, value] : keys) {
        // Defaults come out in this fixed order; an override with a value replaces the default's
        // value, and one without a value drops the line.
        auto it = o.version.find(key);
        if (it == o.version.end())
            text += key + "=\"" + value + "\"\n";
        else if (it->second)
            text += key + "=\"" + *it->second + "\"\n";
    }
    // After the defaults come the other keys of o.version, in the map's order, each only when it
    // has a value.
    for (auto &[key, value] : o.version) {
        bool known = false;
        for (auto &k : keys)
            known = known || k.first == key;
        if (!known && value)
            text += key + "=\"" + *value + "\"\n";
    }
    return text;
}

// The entry line for `content` listed as `name`.
std::string EntryFor(const std::string &name, const std::string &content)
{
    // The entry is made from a real file under the listed name, since the line names the file;
    // this is how listedAs gives a line for another name.
    TempDir tmp;
    WriteFile(tmp / name, content);
    return MakeCksumEntry(tmp.path(), name).line;
}

} // namespace

void InstallCksumTool(Sandbox &box)
{
    box.WriteFile(kCksumInside, ReadFile(CksumStandinPath()), 0755);
}

std::string PatchContent(const std::string &name, size_t bytes, const std::string &seed)
{
    // The name and seed, with a newline between them, are folded into h byte by byte (xor, then
    // multiply), so ("ab", "c") and ("a", "bc") give different streams.
    uint64_t h = 1469598103934665603ull;
    for (char c : name + "\n" + seed)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    std::string out(bytes, '\0');
    // Three shift-xor steps advance h for each byte, and the byte taken is bits 24 to 31 of h.
    for (size_t i = 0; i < bytes; ++i) {
        h ^= h << 13;
        h ^= h >> 7;
        h ^= h << 17;
        out[i] = static_cast<char>(h >> 24);
    }
    return out;
}

std::string Patch::Line(const std::string &name) const
{
    // The name is the third space-separated field, so it matches only when another space follows
    // it; a returned line keeps its newline, which the last line may lack.
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        end = end == std::string::npos ? list.size() : end + 1;
        std::string line = list.substr(start, end - start);
        // crc size name ...
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
        if (c != std::string::npos && line.substr(b + 1, c - b - 1) == name)
            return line;
        start = end;
    }
    return "";
}

std::string CksumListFor(const std::map<std::string, std::string> &files)
{
    std::string list;
    for (const auto &[name, content] : files)
        list += EntryFor(name, content);
    return list;
}

Patch BuildPatch(Sandbox &box, const PatchOptions &o)
{
    InstallCksumTool(box);
    Patch patch;
    patch.dir = o.dir;
    auto &files = patch.files;
    auto add = [&](const std::string &name, size_t bytes) {
        if (bytes > 0)
            files[name] = PatchContent(name, bytes, o.seed);
    };
    add("zImage", o.zImageBytes);
    add("rd.gz", o.rdGzBytes);
    add("grub_cksum.vexo", o.grubCksumBytes);
    add("vender", o.venderBytes);
    add("updater", o.updaterBytes);
    if (o.hda1Bytes > 0)
        files["hda1.tgz"] = Xz(PatchContent("hda1", o.hda1Bytes, o.seed));
    if (o.indexdbBytes > 0)
        files["indexdb.txz"] = Xz(PatchContent("indexdb", o.indexdbBytes, o.seed));
    if (o.hdpackImgBytes > 0)
        files["vexohdpack_img.txz"] = Xz(PatchContent("hdpack", o.hdpackImgBytes, o.seed));
    if (o.withVersion)
        files["VERSION"] = VersionFile(o);
    // Extra files come last, so one with a generated file's name replaces its content.
    for (const auto &[name, content] : o.extraFiles)
        files[name] = content;

    // The list covers the files in the map at this point, in name order, minus the unlisted ones;
    // packages/ and checksum.vexo itself are not in it.
    if (o.checksumList) {
        for (const auto &[name, content] : files) {
            if (o.unlisted.count(name))
                continue;
            auto alias = o.listedAs.find(name);
            patch.list += EntryFor(alias == o.listedAs.end() ? name : alias->second, content);
        }
        files["checksum.vexo"] = patch.list;
    }
    // Xor with a nonzero mask changes every byte and keeps the size, which is why an empty file is
    // refused.
    if (!o.corrupt.empty()) {
        auto it = files.find(o.corrupt);
        if (it == files.end() || it->second.empty())
            throw std::runtime_error("no file " + o.corrupt + " to corrupt");
        for (char &c : it->second)
            c = static_cast<char>(c ^ 0x5A);
    }

    // Removing first drops files left by an earlier patch in the same directory.
    box.Remove(o.dir);
    box.Mkdir(o.dir);
    for (const auto &[name, content] : files)
        box.WriteFile(o.dir + "/" + name, content, name == "updater" ? 0755 : 0644);
    if (o.packages > 0) {
        box.Mkdir(o.dir + "/packages");
        for (size_t i = 0; i < o.packages; ++i) {
            std::string name = "pkg" + std::to_string(i) + ".spk";
            box.WriteFile(o.dir + "/packages/" + name, PatchContent(name, 2000, o.seed));
        }
    }
    return patch;
}

std::string PrepareBootPartition(Sandbox &box, const std::map<std::string, std::string> &files)
{
    InstallCksumTool(box);
    // Every file already on the partition goes first, so only these files and the new list remain.
    for (const auto &[name, content] : box.BootPartFiles())
        box.RemoveDeviceFile("vexoboot2", name);
    std::string list = CksumListFor(files);
    for (const auto &[name, content] : files)
        box.WriteDeviceFile("vexoboot2", name, content);
    box.WriteDeviceFile("vexoboot2", "checksum.vexo", list);
    return list;
}

} // namespace testsupport
