/*
 * Makes runs of the tool take turns by holding an exclusive flock on a lock file in the tool's
 * folder. The constructor opens and checks the folder, opens the lock file relative to that
 * descriptor, then polls for the lock until a deadline. Failures on the way become CommandError
 * with kExitError. The wait in seconds is a parameter, and getRunLockWait derives one from the
 * environment.
 */
#include "RunLock.h"

#include "Error.h"
#include "ExitCodes.h"
#include "Interruption.h"
#include "Messages.h"
#include "Progress.h"
#include "Resolve.h"
#include "StringUtils.h"
#include "Trust.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace
{
constexpr std::chrono::milliseconds kRetryInterval{50};
constexpr mode_t kLockMode = 0600;

[[noreturn]] void throwLockError(const std::string& path, const std::string& reason)
{
    throw CommandError(formatString(kRunLockError, path.c_str(), reason.c_str()), kExitError);
}

// The tool's folder, made when missing; refused unless only root may change it.
FileDescriptor openToolFolder(const std::string& path)
{
    FileDescriptor folder;
    try
    {
        folder = resolvePath(path, kResolveCreate).folder;
    }
    catch (const FileSystemError& error)
    {
        throwLockError(path, wordFileSystemError(error));
    }
    // Checks the open descriptor, not the path, so the folder examined is the one the lock file is
    // then opened in.
    struct stat status{};
    if (fstat(folder.get(), &status) != 0)
        throwLockError(path, describeError(errno));
    if (!canOnlyRootChange(status))
        throwLockError(path, "others may change the folder");
    return folder;
}

// The lock file: a plain single-named file of root's, opened without
// following a link (O_NOFOLLOW) or waiting on a FIFO (O_NONBLOCK).
FileDescriptor openLockFile(int folder, const std::string& path)
{
    FileDescriptor file(openat(folder, kRunLockName,
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockMode));
    if (!file.isOpen())
        throwLockError(path, errno == ELOOP ? std::string("it is a symbolic link") : describeError(errno));
    struct stat status{};
    if (fstat(file.get(), &status) != 0)
        throwLockError(path, describeError(errno));
    // O_CREAT without O_EXCL also opens an existing file, so its type, owner and link count are
    // checked after opening.
    if (!S_ISREG(status.st_mode) || status.st_uid != 0 || status.st_nlink != 1)
        throwLockError(path, "it is not a plain single-named file of root's");
    return file;
}
} // namespace

int getRunLockWait()
{
    const char* text = std::getenv(kRunLockWaitVariable);
    if (text == nullptr || *text == '\0')
        return kDefaultRunLockWaitSeconds;
    char* end = nullptr;
    errno = 0;
    const long seconds = std::strtol(text, &end, 10);
    // Text without digits leaves end at its start, so "abc" and "5s" both give the default, as
    // does a value above it: the variable can only shorten the wait.
    if (errno != 0 || *end != '\0' || seconds < 0 || seconds > kDefaultRunLockWaitSeconds)
        return kDefaultRunLockWaitSeconds;
    return static_cast<int>(seconds);
}

RunLock::RunLock(ProgressReporter* progress, const std::string& folderPath, int seconds)
{
    const std::string path = appendPath(folderPath, kRunLockName);
    const FileDescriptor folder = openToolFolder(folderPath);
    // Kept in the member because the lock lasts only while this open file does; the folder's
    // descriptor is needed only for opening it.
    file = openLockFile(folder.get(), path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool announced = false;
    while (flock(file.get(), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            throwLockError(path, describeError(errno));
        const std::string limit = std::to_string(seconds);
        if (!announced)
        {
            announced = true;
            std::cout << formatString(kWaitingForRun, limit.c_str()) << std::endl;
            if (progress != nullptr)
                progress->announce("waiting", path);
        }
        // Tested after a failed attempt, so a wait of 0 still tries once.
        if (std::chrono::steady_clock::now() >= deadline)
            throw CommandError(formatString(kRunLockTimeout, limit.c_str()), kExitError);
        checkForInterruption();
        std::this_thread::sleep_for(kRetryInterval);
    }
}
