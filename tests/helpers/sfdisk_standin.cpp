// The partition tool "/sbin/sfdisk" for tests: it answers the one question
// the system asks of it from a partition table the test writes.
//
//   sfdisk_standin --table FILE -l -uS -N<n> /dev/<disk>
//
// FILE holds one row per partition: the disk device, the partition number
// and, after one blank, the exact line the tool prints for it:
//
//   /dev/sda 3 /dev/sda3      1333332   1598483    265152  83  Linux
//
// The first row of that device and number is printed with a line end, and
// the status is 0. No such row: "No partition <n> on <device>" on standard
// error, status 1, nothing printed. Any other argument list, or a table that
// cannot be read: a message on standard error, status 2.
//
// Self-contained: only the C library.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 7 || strcmp(argv[1], "--table") != 0 || strcmp(argv[3], "-l") != 0 ||
        strcmp(argv[4], "-uS") != 0 || strncmp(argv[5], "-N", 2) != 0 ||
        strncmp(argv[6], "/dev/", 5) != 0) {
        fprintf(stderr, "sfdisk stand-in: unexpected arguments\n");
        return 2;
    }
    char *end = nullptr;
    long number = strtol(argv[5] + 2, &end, 10);
    if (end == argv[5] + 2 || *end != '\0') {
        fprintf(stderr, "sfdisk stand-in: bad partition option %s\n", argv[5]);
        return 2;
    }
    const char *device = argv[6];

    FILE *table = fopen(argv[2], "re");
    if (!table) {
        fprintf(stderr, "sfdisk stand-in: cannot read %s\n", argv[2]);
        return 2;
    }
    char *row = nullptr;
    size_t cap = 0;
    ssize_t len;
    int status = 1;
    while ((len = getline(&row, &cap, table)) >= 0) {
        if (len > 0 && row[len - 1] == '\n')
            row[--len] = '\0';
        // "<device> <number> <line>"
        char *sep = strchr(row, ' ');
        if (!sep)
            continue;
        *sep = '\0';
        char *numEnd = nullptr;
        long rowNumber = strtol(sep + 1, &numEnd, 10);
        if (strcmp(row, device) != 0 || rowNumber != number || *numEnd != ' ')
            continue;
        printf("%s\n", numEnd + 1);
        status = 0;
        break;
    }
    free(row);
    fclose(table);
    if (status != 0)
        fprintf(stderr, "No partition %ld on %s\n", number, device);
    return status;
}
