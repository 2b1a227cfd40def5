#pragma once

#include "FileDescriptor.h"

class ProgressReporter;

#include <string>

// One run at a time.
//
// Rule: every command that changes anything holds an exclusive lock (flock)
// on kRunLockName in the tool's own folder, which only root may change, from
// before it reads a receipt or a journal until it ends. The kernel releases
// the lock when the process ends, however it ends (kill -9, a power cut):
// the file's existence means nothing and it is never removed. A second run
// waits, says so on one line of standard output (and a progress line with
// "phase":"waiting"), and gives up after the wait with exit code 1. Dry runs
// and the commands that only read (verify, list) take no lock.

/// The tool's own folder: root's, no one else may change it.
constexpr const char* kToolFolder = "/Library/Application Support/Stowhand";
constexpr const char* kRunLockName = "run.lock";
/// How long a run waits for another one by default.
constexpr int kDefaultRunLockWaitSeconds = 600;
/// Shortens (or lengthens, up to the default) the wait: whole seconds from 0.
constexpr const char* kRunLockWaitVariable = "STOWHAND_LOCK_WAIT_SECONDS";

/// The wait for the lock: kRunLockWaitVariable when it holds a whole number
/// from 0 to kDefaultRunLockWaitSeconds, else the default.
int getRunLockWait();

/// While alive, this process holds the run lock.
class RunLock
{
public:
    /// Takes the lock in |folder| (made when missing, root's, mode 0755),
    /// waiting at most |seconds| for another run; throws CommandError
    /// (kExitError) when the folder or file cannot be trusted or the wait ends.
    /// The wait is announced to |progress| too, when there is one.
    explicit RunLock(ProgressReporter* progress, const std::string& folder = kToolFolder,
                     int seconds = getRunLockWait());

private:
    FileDescriptor file;
};
