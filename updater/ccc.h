/* Cluster compatibility check: before the operating system of a host of a
 * virtualization cluster is upgraded, the cluster tools are told that an
 * incompatible upgrade comes, or, when the new release is compatible with
 * the running cluster, the guests are shut down.
 *
 * Files: "/usr/vexo/etc/ccc/cccinfo.conf" (key "runccc"),
 * "/usr/vexo/etc/ccc/incompatible.upgrading" (marker), "/etc.defaults/VERSION"
 * ("buildnumber", "smallfixnumber"), "/tmp/ccc.compatibility.record.overwrite.qc"
 * ("vernum_compatible", "critnum_compatible": the oldest compatible pair
 * instead of the built-in 15126 / 0) and "/tmp/.ccc.force.incompatible.upgrade"
 * (marker: handle the upgrade as incompatible). Files and tools count as
 * present when they are regular files.
 *
 * Tools: "/usr/vexo/bin/vexocccupgradeprepare",
 * "/var/packages/Virtualization/target/bin/vexocccupgradeprepare",
 * "/var/packages/Virtualization/target/bin/vexoccctool" and
 * "/var/packages/Virtualization/target/bin/vexocccguest". */
#ifndef UPDATER_CCC_H
#define UPDATER_CCC_H

#ifdef __cplusplus
extern "C" {
#endif

/* A version pair: build number and small-fix number. */
typedef struct _tag_COMPATIBILITY_RECORD_ {
    int vernum;
    int critnum;
} COMPATIBILITY_RECORD;

/* 1 when "runccc" is "yes" (any case), else 0 (also when the file or the key
 * is missing). Read with the effective ids of root. */
int CCCIsRunning(void);
/* 1 when "/usr/vexo/etc/ccc/incompatible.upgrading" is a regular file, else
 * 0. Looked at with the effective ids of root. */
int CCCIsIncompatibleUpgrading(void);
/* The installed build and small-fix numbers: 0, or -1 (null argument,
 * unreadable build number). A missing small-fix number counts as 0. */
int CCCGetCurrentVersion(int *vernum, int *critnum);
/* The oldest compatible pair: the override file's when it has both keys,
 * else 15126 / 0. 0, or -1 for a null argument. */
int CCCGetCompatibleVersion(int *vernum, int *critnum);
/* 0 compatible, 2 incompatible (installed pair older than the oldest
 * compatible one), 1 when a pair cannot be read. */
int CCCCheckCompatibility(void);
/* Prepares this host for the upgrade: 0 prepared (or guests handled), 1 an
 * incompatible upgrade is already under way, 4 no preparation tool could be
 * run, a positive exit status of the preparation tool unchanged, -1 the
 * compatibility cannot be checked. */
int CCCHostUpgradePrepare(void);
/* Undoes the preparation: 0 (whatever the tool's exit status), or -1 when
 * the tool is missing or cannot be run. */
int CCCUpgradePrepareRollback(void);

/* The engine's exit code for a result of CCCHostUpgradePrepare: 0 and 1 give
 * 0 (go on), 2 gives UPDT_ERR_CCC_RESULT2 (56), 3 gives UPDT_ERR_CCC_RESULT3
 * (58), anything else UPDT_ERR_CCC_FAILED (57). */
int UPDTCCCExitCode(int result);
/* UPDTCCCExitCode(CCCHostUpgradePrepare()). */
int UPDTAnalyzeCCC(void);

#ifdef __cplusplus
}
#endif

#endif
