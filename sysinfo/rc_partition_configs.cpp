// Geometry of one disk partition, from the partition tool's listing.
#include "vexo/system.h"

#include "core/internal/formatted.h"
#include "vlibc/proc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kSfdisk[] = "/sbin/sfdisk";
constexpr char kDevPrefix[] = "/dev/";
constexpr size_t kDevPrefixLen = sizeof(kDevPrefix) - 1;
constexpr size_t kArgSize = 64;
constexpr int kLineSize = 256;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

const char *SkipBlanks(const char *p)
{
    while (IsBlank(*p))
        ++p;
    return p;
}

// The end of the field at p: the first blank, or the end of the text.
const char *FieldEnd(const char *p)
{
    while (*p && !IsBlank(*p))
        ++p;
    return p;
}

// The fields of a partition line that are used.
struct PartitionLine {
    const char *start = nullptr; // field 2
    const char *size = nullptr;  // field 4
    const char *id = nullptr;    // field 5
};

// Splits a line "device [*] start end sectors id name...". The start, size
// and id fields must each be followed by a blank, and something must follow
// the end field; a line end is not a blank. A lone "*" after the device is
// the bootable flag, not the start sector.
bool ParseLine(const char *line, PartitionLine *out)
{
    const char *p = FieldEnd(line); // device
    p = SkipBlanks(p);
    if (p[0] == '*' && IsBlank(p[1]))
        p = SkipBlanks(p + 1);

    out->start = p;
    p = FieldEnd(p);
    if (!*p)
        return false;
    p = FieldEnd(SkipBlanks(p)); // end sector
    if (!*p)
        return false;
    out->size = p = SkipBlanks(p);
    p = FieldEnd(p);
    if (!*p)
        return false;
    out->id = p = SkipBlanks(p);
    p = FieldEnd(p);
    return *p != '\0';
}

} // namespace

extern "C" long RCPartitionConfigs(int partno, const char *disk, unsigned long *start,
                                   unsigned long *id)
{
    if (partno <= 0 || !disk || !start || !id)
        return -1;
    if (strncmp(disk, kDevPrefix, kDevPrefixLen) == 0)
        disk += kDevPrefixLen;

    // A cut device name would name another disk.
    char partOpt[kArgSize];
    char device[kArgSize];
    if (!vx::Formatted(snprintf(device, sizeof(device), "/dev/%s", disk), sizeof(device)))
        return -1;
    snprintf(partOpt, sizeof(partOpt), "-N%d", partno);

    FILE *fp = VLIBCProcPopen(kSfdisk, "re", "-l", "-uS", partOpt, device, nullptr);
    if (!fp)
        return -1;

    long result = -1;
    char line[kLineSize];
    PartitionLine fields;
    if (VLIBCProcFgets(line, sizeof(line), fp) && ParseLine(line, &fields)) {
        // The fields end at a blank, where the conversions stop.
        *start = strtoul(fields.start, nullptr, 10);
        *id = strtoul(fields.id, nullptr, 16);
        result = strtol(fields.size, nullptr, 10);
    }
    (void)VLIBCProcPclose(fp); // the tool's exit status is not looked at
    return result;
}
