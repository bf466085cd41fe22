/* Case-insensitive handling of UTF-8 text (ICU). */
#ifndef VLIBC_UNICODE_H
#define VLIBC_UNICODE_H

#include <unicode/ucol.h>
#include <unicode/umachine.h>

#ifdef __cplusplus
extern "C" {
#endif

/* -1, 0 or 1 as the upper-cased a sorts before, equal to or after the
 * upper-cased b under the root collator; -2 on failure. */
int VLIBCUnicodeUtf8strCaseCmp(const char *a, const char *b);
/* The cached root collator, opened on first use; NULL on failure. */
UCollator *VLIBCUnicodeOpenCollator(void);
/* Upper-cases src into the heap block *pdst of capacity units, growing it
 * once when needed; the result's length in units, or -1. */
int VLIBCUnicodeUtf16strUpper(const UChar *src, UChar **pdst, int capacity);
/* Upper-cases the UTF-8 string src into dst when it fits; the result's
 * length in bytes, or -1. */
int VLIBCUnicodeUtf8strUpper(const char *src, char *dst, int size);

#ifdef __cplusplus
}
#endif

#endif
