#include "Messages.h"

#include "ExitCodes.h"
#include "StringUtils.h"

#include <cerrno>

namespace
{
// The message of each operation, in the order of Operation.
constexpr const char* kOperationMessages[] = {
    kOpenFolderError,
    kCreateDirectoryError,
    "refusing to follow symbolic link '%s': %s",
    kCopyError,
    "failed to move the files of '%s': %s",
    kDeleteError,
    "failed to hand over '%s': %s",
    "failed to examine '%s': %s",
    "failed to list folder '%s': %s",
};

// What "it changed" means for each operation, in the order of Operation.
constexpr const char* kChangedReasons[] = {
    "it changed while it was being resolved",
    "it changed while it was being resolved",
    "it changed while it was being resolved",
    "it changed while its files were being moved",
    "it changed while its files were being moved",
    "it changed while it was being deleted",
    "it changed while it was being handed over",
    "it changed while it was being deleted",
    "it changed while it was being deleted",
};

std::string describeReason(const FileSystemError& error)
{
    if (error.code().category() == getConditionCategory()
        && error.code() == make_error_code(Condition::Changed))
        return kChangedReasons[static_cast<int>(error.operation())];
    if (error.code().category() == getConditionCategory())
        return error.code().message();
    return describeError(error.code().value());
}
} // namespace

std::string wordFileSystemError(const FileSystemError& error)
{
    const std::string reason = describeReason(error);
    if (error.operation() == Operation::HandOver
        && (error.code() == make_error_code(Condition::HardLinked)
            || error.code() == make_error_code(Condition::OtherUser)))
        return formatString(kNotHandedOver, error.path().c_str(), reason.c_str());
    const char* format = kOperationMessages[static_cast<int>(error.operation())];
    if (error.operation() == Operation::Copy)
        return formatString(format, error.path().c_str(), error.target().c_str(), reason.c_str());
    return formatString(format, error.path().c_str(), reason.c_str());
}

int getExitCodeFor(const FileSystemError& error)
{
    if (error.operation() == Operation::CreateFolder
        && error.code() == std::error_code(EPERM, std::generic_category()))
        return kExitPermissionDenied;
    return kExitError;
}

void throwCommandError(const FileSystemError& error)
{
    throw CommandError(wordFileSystemError(error), getExitCodeFor(error));
}
