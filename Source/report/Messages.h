#pragma once

#include "Error.h"

#include <stdexcept>
#include <string>

// The commands' words for what failed, each message defined once, and the
// error a command ends with.

constexpr const char* kOpenFolderError = "failed to open folder '%s': %s";
constexpr const char* kCreateDirectoryError = "failed to create directory '%s': %s";
constexpr const char* kCopyError = "failed to copy file '%s' to '%s': %s";
constexpr const char* kDeleteError = "failed to delete '%s': %s";
constexpr const char* kNotHandedOver = "not handing over '%s': %s";

/// The error that ends a command: its message as the user reads it and the
/// exit code the driver returns for it.
class CommandError : public std::runtime_error
{
public:
    CommandError(const std::string& message, int exitCode)
        : std::runtime_error(message), code(exitCode)
    {
    }
    int exitCode() const { return code; }

private:
    int code;
};

/// The message a user reads for |error|.
std::string wordFileSystemError(const FileSystemError& error);

/// The exit code for |error|, from its kind: a folder creation refused for
/// lack of permission is the one failure the caller tells apart.
int getExitCodeFor(const FileSystemError& error);

/// |error| as the command's error: worded, with its exit code.
[[noreturn]] void throwCommandError(const FileSystemError& error);

/// Runs |action|; a FileSystemError leaving it ends the command as a
/// CommandError.
template <typename Action>
auto runWordingErrors(Action action) -> decltype(action())
{
    try
    {
        return action();
    }
    catch (const FileSystemError& error)
    {
        throwCommandError(error);
    }
}

// Refusals before anything changes: a product name that is not one name,
// a content folder or shared folder the caller's user could not have filled
// herself, a product beyond the tool's bounds, a run that waited too long.
constexpr const char* kInvalidProductName = "invalid product name %s: %s";
constexpr const char* kContentFolderRefused =
    "refusing content folder '%s': '%s' is not the caller's user's and not in a folder she may write";
constexpr const char* kSharedFolderNotQualified =
    "it is not the caller's user's and not in a folder she may write";
constexpr const char* kProductTooDeep = "product '%s' is deeper than %s levels: '%s'";
constexpr const char* kProductPathTooLong =
    "product '%s' would place a path longer than %s bytes: '%s'";
constexpr const char* kProductTooManyEntries = "product '%s' has more than %s entries";
constexpr const char* kWaitingForRun =
    "Waiting for another run of stowhand to finish (at most %s seconds)...";
constexpr const char* kRunLockTimeout =
    "another run of stowhand still runs after %s seconds: giving up";
constexpr const char* kRunLockError = "failed to take the run lock '%s': %s";
