// The per-thread lock-file table: one table of the system-wide lock files
// per thread, reset in every forked child and freed when its thread ends.
//
// This file also holds the library's one start-up constructor, which runs
// both start-up functions in their fixed order: the lock table's first, so
// that its fork handler runs before the popen list's in every child. The
// build pulls this object into every program that links the library.
#include "vlibc/lock_table.h"

#include "core/internal/log.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

struct LockFile {
    const char *path;
    unsigned int bit;
};

// The first eight rows do not follow the order of their bits.
constexpr LockFile kLockFiles[LOCK_TABLE_FILES] = {
    {"/run/dididez/lock/lock_vexoinfo", 0x800},
    {"/run/dididez/lock/lock_pw", 0x10},
    {"/run/dididez/lock/lock_gr", 0x20},
    {"/run/dididez/lock/lock_rc", 0x80},
    {"/run/dididez/lock/lock_host", 0x100},
    {"/run/dididez/lock/lock_smb", 0x40},
    {"/run/dididez/lock/lock_exports", 0x200},
    {"/run/dididez/lock/lock_nw", 0x400},
    {"/run/dididez/lock/lock_apple", 0x1000},
    {"/run/dididez/lock/lock_snmp", 0x2000},
    {"/run/dididez/lock/lock_win", 0x4000},
    {"/run/dididez/lock/lock_tapebkp", 0x8000},
    {"/run/dididez/lock/lock_connect", 0x10000},
    {"/run/dididez/lock/lock_usbidmap", 0x20000},
    {"/run/dididez/lock/lock_duseruid", 0x40000},
    {"/run/dididez/lock/lock_dusergid", 0x80000},
    {"/run/dididez/lock/lock_fstab", 0x100000},
    {"/run/dididez/lock/lock_hotswap", 0x200000},
    {"/run/dididez/lock/lock_space", 0x400000},
    {"/run/dididez/lock/lock_ttys1", 0x800000},
    {"/run/dididez/lock/lock_srvmgr", 0x1000000},
    {"/run/dididez/lock/lock_vexomount", 0x2000000},
    {"/run/dididez/lock/lock_lunbkptask", 0x4000000},
    {"/run/dididez/lock/lock_lunbkp_env", 0x8000000},
    {"/run/dididez/lock/lock_pkg", 0x10000000},
    {"/run/dididez/lock/lock_ftp_currlog", 0x20000000},
    {"/run/dididez/lock/lock_sshd_refernce", 0x40000000},
    {"/run/dididez/lock/lock_sftp_currlog", 0x80000000},
};

pthread_once_t gInitOnce = PTHREAD_ONCE_INIT;
pthread_key_t gKey;
// Set once by the start-up: whether the key exists, and if not, why. A key
// that could not be created is never used; every later request for a table
// reports the failure instead.
bool gKeyReady = false;
int gKeyError = 0;

void FreeAtThreadExit(void *table)
{
    VLIBCFileLockTableFree(static_cast<LOCK_TABLE *>(table));
}

void InitOnce()
{
    int rc = pthread_key_create(&gKey, FreeAtThreadExit);
    if (rc == 0) {
        gKeyReady = true;
    } else {
        gKeyError = rc;
        errno = rc;
        VLOG(LOG_ERR, "Failed to create key (%m)");
    }
    rc = pthread_atfork(nullptr, nullptr, VLIBCFileLockTableForkChild);
    if (rc != 0) {
        errno = rc;
        VLOG(LOG_ERR, "Failed to register fork handler (%m)");
    }
}

void RecordAttachFailure(int err)
{
    errno = err;
    VLOG(LOG_ERR, "Failed to set thread specific data (%m)");
    VLIBC_ERR_SET(err == ENOMEM ? ERR_OUT_OF_MEMORY : ERR_EXEC_FAILED);
}

// Runs before main, before the constructors of the program itself.
[[gnu::constructor(101)]] void LibraryStartUp()
{
    VLIBCFileLockTableInit();
    VLIBCProcPopenInit();
}

} // namespace

extern "C" void VLIBCFileLockTableInit(void)
{
    pthread_once(&gInitOnce, InitOnce);
}

extern "C" LOCK_TABLE *VLIBCFileLockTableGet(void)
{
    // Normally done before main; a caller that runs earlier still gets a key.
    pthread_once(&gInitOnce, InitOnce);
    if (!gKeyReady) {
        RecordAttachFailure(gKeyError);
        return nullptr;
    }

    if (void *existing = pthread_getspecific(gKey))
        return static_cast<LOCK_TABLE *>(existing);

    auto *table = static_cast<LOCK_TABLE *>(calloc(LOCK_TABLE_ROWS, sizeof(LOCK_ENTRY)));
    if (!table) {
        VLOG(LOG_ERR, "Failed to create lock table (%m)");
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    for (int i = 0; i < LOCK_TABLE_FILES; ++i) {
        table[i].path = kLockFiles[i].path;
        table[i].bit = kLockFiles[i].bit;
    }
    table[LOCK_TABLE_FILES].path = "";
    table[LOCK_TABLE_FILES].bit = 0;

    int rc = pthread_setspecific(gKey, table);
    if (rc != 0) {
        RecordAttachFailure(rc);
        VLIBCFileLockTableFree(table);
        return nullptr;
    }
    return table;
}

extern "C" int VLIBCFileLockTableCloseAll(void)
{
    LOCK_TABLE *table = VLIBCFileLockTableGet();
    if (!table)
        return -1;

    int result = 0;
    for (int i = 0; i < LOCK_TABLE_ROWS && table[i].bit != 0; ++i) {
        LOCK_ENTRY &e = table[i];
        e.count = 0;
        if (e.fp) {
            if (fclose(e.fp) == EOF)
                result = -1;
            e.fp = nullptr;
        }
    }
    return result;
}

extern "C" void VLIBCFileLockTableForkChild(void)
{
    if (!gKeyReady)
        return;
    auto *table = static_cast<LOCK_TABLE *>(pthread_getspecific(gKey));
    if (!table)
        return;
    for (int i = 0; i < LOCK_TABLE_FILES; ++i) {
        LOCK_ENTRY &e = table[i];
        if (e.fp) {
            fclose(e.fp);
            e.fp = nullptr;
        }
        e.count = 0;
        e.state = 0;
    }
}

extern "C" void VLIBCFileLockTableFree(LOCK_TABLE *table)
{
    if (!table)
        return;
    for (int i = 0; i < LOCK_TABLE_FILES; ++i) {
        if (table[i].fp)
            fclose(table[i].fp);
    }
    free(table);
}
