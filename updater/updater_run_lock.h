// One update at a time: the run lock that every mode changing the appliance
// holds from before its first change to its end.
#pragma once

#include "core/internal/raii.h"

// The lock's file. It is never removed: its name is what every run agrees
// on, and a run that removed it could leave the next one locking another
// file than the holder.
#define UPDT_RUN_LOCK_FILE "/run/vexoupdate.lock"

namespace updt {

// An exclusive POSIX record lock (fcntl) over the whole lock file, held
// through the open descriptor:
// - the kernel drops it when the holder dies, however it dies, so a killed
//   run never blocks the next one and no stale lock has to be guessed at;
// - record locks are not inherited across fork, so no child of the holder
//   (the decompression child, a fork that runs xz through the shell, or any
//   other) keeps it alive after the holder has ended;
// - F_GETLK names the holder's pid.
// Caveat: a record lock is dropped as soon as its process closes ANY
// descriptor of the file, not only the one it was taken through. Nothing
// else in this process may therefore open UPDT_RUN_LOCK_FILE.
class RunLock {
public:
    RunLock() = default;
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;
    ~RunLock() = default; // closing the descriptor releases the lock

    // Takes the lock without waiting. false when another process holds it
    // ("another update is running") or when it cannot be taken at all (a
    // link, a FIFO or anything but a regular file at its path, an I/O
    // error, ...): either is logged to the system log and on standard
    // error, and the run must end without changing anything.
    [[nodiscard]] bool Take();

private:
    vx::UniqueFd fd_;
};

} // namespace updt
