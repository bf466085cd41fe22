/* The per-thread table of the system-wide lock files. */
#ifndef VLIBC_LOCK_TABLE_H
#define VLIBC_LOCK_TABLE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One lock file: the stream the thread holds open on it (or NULL), its
 * path, its bit in the lock mask (0 only in the end entry), a count and a
 * state. */
typedef struct _tag_LOCK_ENTRY_ {
    FILE *fp;
    const char *path;
    unsigned int bit;
    int count;
    int state;
} LOCK_ENTRY;

/* A table is one heap block of LOCK_TABLE_ROWS entries: the named lock
 * files in their fixed order, then an end entry with path "" and bit 0.
 * A LOCK_TABLE* points to the first entry. */
typedef LOCK_ENTRY LOCK_TABLE;

#define LOCK_TABLE_FILES 28
#define LOCK_TABLE_ROWS  (LOCK_TABLE_FILES + 1)

/* The calling thread's table, built on the thread's first call; NULL on
 * failure (logged and recorded). */
LOCK_TABLE *VLIBCFileLockTableGet(void);
/* Closes every lock file the calling thread's table holds open and resets
 * the counts; builds the table when the thread has none. 0, or -1 when the
 * table is not available or a close failed. */
int VLIBCFileLockTableCloseAll(void);
/* Fork child handler: resets the forking thread's table in the new child. */
void VLIBCFileLockTableForkChild(void);
/* Thread-exit destructor: closes the table's open lock files and frees it. */
void VLIBCFileLockTableFree(LOCK_TABLE *table);
/* Start-up: creates the thread key and registers the fork handler. Runs
 * before main; later calls do nothing. */
void VLIBCFileLockTableInit(void);

#ifdef __cplusplus
}
#endif

#endif
