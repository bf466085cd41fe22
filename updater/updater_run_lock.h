// One update at a time: the run lock that every mode changing the appliance
// holds from before its first change to its end.
#pragma once

#include "core/internal/raii.h"

// The lock's file. It is never removed: its name is what every run agrees
// on, and a run that removed it could leave the next one locking another
// file than the holder.
#define UPDT_RUN_LOCK_FILE "/run/vexoupdate.lock"

namespace updt {

// An exclusive open-file-description lock (fcntl F_OFD_SETLK) over the
// whole lock file:
// - it belongs to the open file description, not to a process: every
//   process that holds a descriptor of it keeps the lock until the last of
//   them is closed. The kernel closes them when their processes die,
//   however they die, so no stale lock has to be guessed at;
// - a forked child shares the description and so the lock, until it closes
//   its copy or ends. A child that runs another program keeps it only when
//   the descriptor was handed to it (RunLockToChildren): the descriptor is
//   close-on-exec otherwise. The children that change the volume, the
//   update directory or the boot partition are handed it, so that none of
//   them works on behind a killed run while the next one judges what it
//   writes; the next run ends with "another update is running" until the
//   last of them has ended;
// - closing another descriptor of the file does not drop it;
// - it conflicts with classic POSIX record locks on the file as well.
// The holder writes its pid into the file ("<pid>\n"), so that a run that
// finds the lock held can name it: the kernel names no holder of such a
// lock.
class RunLock {
public:
    RunLock() = default;
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;
    ~RunLock(); // closing the descriptor releases the lock (once no child holds it)

    // Takes the lock without waiting. false when another process holds it
    // ("another update is running") or when it cannot be taken at all (a
    // link, a FIFO or anything but a regular file at its path, an I/O
    // error, ...): either is logged to the system log and on standard
    // error, and the run must end without changing anything.
    [[nodiscard]] bool Take();

private:
    vx::UniqueFd fd_;
};

// In a forked child that must not keep the lock alive (one that runs on
// without exec, such as a hook action): closes the child's copy of the
// descriptor. The parent holds the lock as before.
void LeaveRunLockInChild();

// While an object of this class lives, the programs this process starts
// inherit the run lock's descriptor (its close-on-exec flag is cleared):
// they hold the lock until they end, also when this process is killed.
// For the steps whose children change the volume, the update directory or
// the boot partition. Scopes nest; each puts back the flag it found. Does
// nothing when no lock is held.
class RunLockToChildren {
public:
    RunLockToChildren();
    ~RunLockToChildren();
    RunLockToChildren(const RunLockToChildren &) = delete;
    RunLockToChildren &operator=(const RunLockToChildren &) = delete;

private:
    int saved_ = -1; // the descriptor flags found, -1 when none were changed
};

// While an object of this class lives, the programs this process starts do
// not inherit the run lock (close-on-exec set), inside a RunLockToChildren
// scope as well: for the programs that must never hold it (the patch's own
// tools, the cluster tools, anything that may start a daemon that lives
// on). Scopes nest; each puts back the flag it found.
class RunLockKeptFromChildren {
public:
    RunLockKeptFromChildren();
    ~RunLockKeptFromChildren();
    RunLockKeptFromChildren(const RunLockKeptFromChildren &) = delete;
    RunLockKeptFromChildren &operator=(const RunLockKeptFromChildren &) = delete;

private:
    int saved_ = -1;
};

} // namespace updt
