/* Child processes: start flags, exec, retried I/O, pid files, and pipes to
 * child programs. */
#ifndef VLIBC_PROC_H
#define VLIBC_PROC_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start flags: what a new child does before it runs a program.
 * VLIBCProcForkWithFlags looks at the low eight bits only. */
#define PROC_FORK_NULL_STDIO     0x01 /* descriptors 0, 1, 2 on "/dev/null" */
#define PROC_FORK_CLOSE_LOCKS    0x02 /* close the thread's lock files */
#define PROC_FORK_CLOSE_FDS      0x04 /* lock files and every descriptor >= 3 */
#define PROC_FORK_CLEAN_ENV      0x08 /* environment reduced to PATH */
#define PROC_FORK_CHDIR_ROOT     0x10 /* working directory "/" */
#define PROC_FORK_SETSID         0x20 /* new session */
#define PROC_FORK_DETACH         0x40 /* second fork; caller waits only for the first */
#define PROC_FORK_RESET_PRIORITY 0x80 /* nice value 0 */
/* VLIBCProcExecl only: take the identity of the program file's owner. */
#define PROC_EXEC_RESET_CRED     0x100

/* Forks; the child applies flags and gets 0. The parent gets the child's
 * pid, or with PROC_FORK_DETACH 1 (started) or -1; -1 when fork fails. */
int VLIBCProcForkWithFlags(int flags);
/* Runs path with {path, arg, ..., NULL} in a child made with flags and
 * waits for it: the exit code (0 to 255), or -1 (not run, not waited for,
 * or ended by a signal). */
int VLIBCProcExecl(const char *path, int flags, const char *arg, ...);
/* VLIBCProcExecl(path, 0xBB, a1, a2, a3, a4, NULL): the vector ends at the
 * first NULL slot. */
int VLIBCProcExec(const char *path, const char *a1, const char *a2, const char *a3,
                  const char *a4);
/* fork whose child has descriptors 0, 1 and 2 on "/dev/null". */
pid_t VLIBCProcFork(void);
/* fgets / write, repeated when interrupted by a signal (at most three
 * calls in all); errno keeps its value from entry. */
char *VLIBCProcFgets(char *buf, int size, FILE *fp);
ssize_t VLIBCProcWrite(int fd, const void *buf, size_t len);
/* The decimal pid at the start of a pid file; 0 when there is none, -1
 * when the file cannot be opened. */
int VLIBCProcPidFileRead(const char *path);
/* 1 when a process with this pid exists, else 0. */
int VLIBCProcAlive(pid_t pid);

/* One open child stream of the popen list. */
typedef struct _tag_POPEN_NODE_ {
    FILE *fp;
    pid_t pid;
    struct _tag_POPEN_NODE_ *next;
} POPEN_NODE;

/* Starts path with {path, arg, ..., NULL} joined by a pipe as mode says:
 *   r  the caller reads the program's standard output
 *   w  the caller writes the program's standard input
 *   e  the caller's end stays close-on-exec
 *   E  with r: read standard error instead (standard output to /dev/null)
 *   B  with r: read standard output and standard error
 *   p  run as the owner of the program file
 * Exactly one of r and w; of E and B the last counts. */
FILE *VLIBCProcPopen(const char *path, const char *mode, const char *arg, ...);
FILE *VLIBCProcPopenArgv(const char *path, const char *mode, char *const argv[]);
/* Closes a stream of VLIBCProcPopen and waits for its program: the raw
 * wait status, 0 when the child was reaped already, -1 on failure. */
int VLIBCProcPclose(FILE *fp);
/* The lock of the popen list. */
void VLIBCProcPopenLock(void);
void VLIBCProcPopenUnlock(void);
/* Start-up: registers the fork handler that frees the popen-list lock in
 * every child. Runs before main; later calls do nothing. */
void VLIBCProcPopenInit(void);

#ifdef __cplusplus
}
#endif

#endif
