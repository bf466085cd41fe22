/* Pre- and post-hooks (-k pre, -k post): the rows of one static table run in
 * order, each action in a child process of its own, and their outcome
 * becomes the exit status of the run. */
#ifndef UPDATER_UPDATER_HOOK_H
#define UPDATER_UPDATER_HOOK_H

#ifdef __cplusplus
extern "C" {
#endif

/* A failing pre-hook of this type stops the pre run; a failure of any other
 * type is passed over. */
#define UPDT_HOOK_HARD 2

/* One row of a hook table; a table ends with an all-zero row. */
typedef struct _tag_UPDT_HOOK_ {
    /* 0: the row always runs; otherwise only when the installed build
     * number is at most this value. */
    unsigned int version;
    /* The hook's work, run in a child whose exit status is its result;
     * NULL marks the end row. */
    int (*action)(void);
    int type; /* UPDT_HOOK_HARD or another value */
} UPDT_HOOK;

/* pre 1 runs the pre-hooks, any other value the post-hooks. 0, or for the
 * pre-hooks the non-zero result of the first failing hard row. */
int UPDTRunHooks(int pre);
/* Runs one row against the installed build number: 0 (also for a skipped
 * row), the action's non-zero result, or -1 (bad row, no child started, or
 * the action's child ended without an exit status). */
int UPDTRunHook(const UPDT_HOOK *hook, unsigned int build);
/* Runs action in a child with its standard streams on "/dev/null" and
 * waits for it: the child's exit status (0 to 255), or -1 when no child
 * could be started, the child was killed by a signal or could not be
 * waited for. */
int UPDTForkHookAction(int (*action)(void));

/* The pre action: prepares the cluster's host for the upgrade when a
 * cluster runs here. 0, UPDT_ERR_CCC_RESULT2 (56), UPDT_ERR_CCC_FAILED (57)
 * or UPDT_ERR_CCC_RESULT3 (58). */
int UPDTHookPrepareCCCUpgrade(void);
/* The post action: rolls that preparation back when a cluster runs here.
 * 0, or -1 (exit status 255) when the rollback could not be run. */
int UPDTHookRollbackCCCUpgrade(void);

#ifdef __cplusplus
}
#endif

#endif
