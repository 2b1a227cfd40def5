/*
 * Builds the errors of the file-system layer and the texts they carry. A reason is either an errno
 * value in the generic category or a Condition in a category of its own, and both travel as
 * std::error_code. The throw helpers turn a reason into such a code and pass it to a
 * FileSystemError constructor, which words the operation and path for the std::system_error base
 * and keeps the raw fields for callers to query.
 */
#include "Error.h"

#include "Escape.h"

namespace
{
// Indexed by the numeric value of Operation, so order and length must follow that enum:
// Operation::Copy is 3 and picks "copy". A new enumerator needs its entry at the same position.
constexpr const char* kOperationNames[] = {
    "open folder", "create folder",  "follow link",    "copy",
    "move",        "delete",         "hand over",      "examine",
    "list",        "open records",   "judge records",  "read receipt",
    "list receipts", "create receipt", "write receipt", "write journal",
};

// The conditions' neutral names; the commands word them per operation.
class ConditionCategory : public std::error_category
{
public:
    const char* name() const noexcept override { return "stowhand file system"; }
    std::string message(int value) const override
    {
        switch (static_cast<Condition>(value))
        {
        case Condition::Changed:
            return "it changed meanwhile";
        case Condition::OtherVolume:
            return "it is on another volume";
        case Condition::UnsafeLink:
            return "it belongs to a user and leads to a folder of another owner";
        case Condition::NotRegular:
            return "Not a regular file";
        case Condition::HardLinked:
            return "it has more than one hard link";
        case Condition::OtherUser:
            return "it belongs to another user";
        case Condition::NotAFolder:
            return "not a folder";
        case Condition::NotRootsOwn:
            return "not root's";
        case Condition::OthersMayWrite:
            return "writable by others";
        case Condition::NotAFile:
            return "not a regular file";
        case Condition::SymbolicLink:
            return "a symbolic link";
        case Condition::MoreThanOneName:
            return "more than one name";
        case Condition::TooLarge:
            return "too large";
        case Condition::ChangedWhileRead:
            return "changed while read";
        case Condition::OtherProduct:
            return "named for another product";
        case Condition::NotARecord:
            return "not a record";
        case Condition::UnplainPaths:
            return "paths not plain";
        }
        // Reached for a value that is no enumerator, such as 0: Condition starts at 1 because a
        // zero error_code means success.
        return "unknown condition";
    }
};

std::string describeOperation(Operation operation, const std::string& path)
{
    return std::string(kOperationNames[static_cast<int>(operation)]) + " '" + escapeName(path) + "'";
}
} // namespace

const std::error_category& getConditionCategory()
{
    // One shared instance, since error categories compare by address: a second object would make
    // equal conditions unequal.
    static const ConditionCategory category;
    return category;
}

std::error_code make_error_code(Condition condition)
{
    return {static_cast<int>(condition), getConditionCategory()};
}

// The base is initialised before the members, so describeOperation reads the path before it is
// moved into entryPath.
FileSystemError::FileSystemError(Operation operation, std::string path, std::error_code reason,
                                 std::string target)
    : std::system_error(reason, describeOperation(operation, path)), op(operation),
      entryPath(std::move(path)), targetPath(std::move(target))
{
}

FileSystemError::FileSystemError(Operation operation, std::string path, std::error_code reason,
                                 std::string detail, std::shared_ptr<const FileSystemError> cause)
    : std::system_error(reason, describeOperation(operation, path)), op(operation),
      entryPath(std::move(path)), readerDetail(std::move(detail)), earlier(std::move(cause))
{
}

bool isErrno(const FileSystemError& error, int value)
{
    // Compares category as well as value: Condition::OtherVolume is 2, like ENOENT, yet does not
    // match it.
    return error.code() == makeErrnoCode(value);
}

std::error_code makeErrnoCode(int error)
{
    return {error, std::generic_category()};
}

void throwFileSystemError(Operation operation, const std::string& path, int error)
{
    throw FileSystemError(operation, path, makeErrnoCode(error));
}

// Condition is a scoped enum and does not convert to int, so a condition cannot land in the errno
// overload.
void throwFileSystemError(Operation operation, const std::string& path, Condition condition)
{
    throw FileSystemError(operation, path, make_error_code(condition));
}

std::string describeError(int error)
{
    return std::generic_category().message(error);
}
