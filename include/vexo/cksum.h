/* Checksum lists: the file "checksum.vexo" that describes the files of its
 * directory, the 4-byte sample its writers and its verifier share, and the
 * verifier.
 *
 * A list holds text lines of two kinds:
 *
 *   entry:    crc size name offset sample
 *             crc and size: the first two words that the checksum tool
 *             prints for the file ("/usr/bin/cksum -o 3 <path>"), or
 *             "0 0" for FIFOs and device nodes and "0 <length>" for a
 *             symbolic link; name: relative to the list's directory;
 *             offset: the file's size plus the sample offset; sample:
 *             what VEXOCksumSampleGet gives for that offset.
 *   trailer:  "#", optional blanks, "Vexocksum", blanks, then the sums of
 *             the sizes, of the offset fields and of the samples of the
 *             entries before it. Optional; when it matches it ends the
 *             list.
 *
 * Blanks are the space and the tab. The numeric fields keep at most 15
 * characters and the name 255: a longer field is cut there and its next
 * character begins the following field. Lines are read 511 characters at a
 * time. Any other line (empty, blanks only, a "#" line that is not a
 * matching trailer) fails the list.
 *
 * The functions return their error code (vlibc/error.h) as their result and
 * never record it; they log nothing.
 */
#ifndef VEXO_CKSUM_H
#define VEXO_CKSUM_H

#ifdef __cplusplus
extern "C" {
#endif

#define CKSUM_LIST_NAME       "checksum.vexo"
#define CKSUM_TRAILER_KEYWORD "Vexocksum"
#define CKSUM_TOOL_PATH       "/usr/bin/cksum"
#define CKSUM_TMP_PATH        "/tmp/cksum.tmp"

#define CKSUM_FIELD_MAX 15  /* characters of a numeric field */
#define CKSUM_NAME_MAX  255 /* characters of a name */
#define CKSUM_LINE_SIZE 512 /* line buffer: 511 characters and the NUL */
#define CKSUM_PATH_SIZE 256 /* joined paths, NUL included */

/* One entry line, split into its fields. */
typedef struct _tag_CKSUM_ENTRY_ {
    char crc[CKSUM_FIELD_MAX + 1];
    char size[CKSUM_FIELD_MAX + 1];
    char name[CKSUM_NAME_MAX + 1];
    char offset[CKSUM_FIELD_MAX + 1];
    char sample[CKSUM_FIELD_MAX + 1];
} CKSUM_ENTRY;

/* The trailer line, split into its fields. */
typedef struct _tag_CKSUM_TRAILER_ {
    char keyword[CKSUM_FIELD_MAX + 1];
    char size_sum[CKSUM_FIELD_MAX + 1];
    char offset_sum[CKSUM_FIELD_MAX + 1];
    char sample_sum[CKSUM_FIELD_MAX + 1];
} CKSUM_TRAILER;

/* The 4-byte sample of path (not following a final symbolic link).
 * On entry *offset is the sample offset asked for, or negative for a
 * random one (writers only). On success stores the offset used (the start
 * of the window actually read, so that asking again for it reads the same
 * bytes), the sample value and the size, and returns 0:
 *   block device      size 0, offset 117, value 2552
 *   character device  size 0, offset 130, value 1814
 *   FIFO              size 0, offset 51,  value 1824
 *   other, size 0     size 0, offset 0,   value 2767
 *   symbolic link     its length, the offset, the offset as the value
 *   other             its size, the window start, the sum of its 4 bytes
 * On failure returns ERR_BAD_PARAMETER (a NULL argument), ERR_STAT_FAILED,
 * ERR_OPEN_FAILED, ERR_SEEK_FAILED or ERR_READ_FAILED and leaves the
 * outputs as they were. */
int VEXOCksumSampleGet(const char *path, long *offset, long *value, long *size);

/* Checks dir's "checksum.vexo" against the files of dir, trailer
 * optional. 0 when it verifies; ERR_BAD_NAME for a NULL or empty dir;
 * else the code of the first failure. dir may end with a slash. */
int VEXOCksumVerify(const char *dir);

/* The verifier. With need_trailer set, a list that ends without a matching
 * trailer fails. Codes: ERR_BAD_NAME (dir NULL or empty, or a joined path
 * longer than CKSUM_PATH_SIZE allows), ERR_OPEN_FAILED (no list),
 * ERR_READ_FAILED (the list cannot be read to its end, or a sample is
 * short), ERR_STAT_FAILED, ERR_SYSTEM (the checksum tool cannot be run,
 * fails or is killed), ERR_OUT_OF_RANGE (an offset field below the file's
 * size), ERR_SEEK_FAILED, ERR_OPEN_FAILED (a sampled file),
 * ERR_CHECKSUM_MISMATCH (any difference, a malformed line, an empty list,
 * a trailer before the first entry). */
int VEXOCksumListVerify(const char *dir, int need_trailer);

/* Compares the first line of "/tmp/cksum.tmp" with crc and size: 0 when
 * its first word is crc and its second word is size (words cut at 15
 * characters as in a list), ERR_CHECKSUM_MISMATCH otherwise (also for a
 * missing or empty first line), ERR_OPEN_FAILED when the file cannot be
 * opened, ERR_BAD_PARAMETER for a NULL argument. */
int VEXOCksumTmpCompare(const char *crc, const char *size);

#ifdef __cplusplus
}
#endif

#endif
