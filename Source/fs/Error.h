#pragma once

#include <string>
#include <system_error>

// The one error of the file-system layer.
//
// Rule: the layer never words a message and never writes to a stream. It
// reports what failed (the operation), on which entry (the path as the
// caller named it, and a second path where there are two) and why (an errno
// value, or one of the layer's own conditions below). The commands word it
// for the user; the driver maps it to an exit code from these fields.

/// What the layer was doing when it failed.
enum class Operation
{
    OpenFolder,   ///< resolving a folder that must exist
    CreateFolder, ///< resolving a folder, creating what is missing
    FollowLink,   ///< a link on the way that may not be followed
    Copy,         ///< moving a file (a rename, or a copy across volumes)
    Move,         ///< walking the folders of a move
    Delete,       ///< removing an entry or a tree
    HandOver,     ///< changing owner, group or mode of an entry
    Examine,      ///< reading an entry's status
    List,         ///< listing a folder
};

/// The layer's own reasons, beside errno values.
enum class Condition
{
    Changed = 1,  ///< the entry is no longer the one found (device, inode, type)
    OtherVolume,  ///< a removal would have entered another volume
    UnsafeLink,   ///< a user's link that leads to a folder of another owner
    NotRegular,   ///< a file to copy is no regular file
    HardLinked,   ///< a non-folder with more than one link is not handed over or copied
    OtherUser,    ///< an entry of a user other than root and the target is not handed over
};

const std::error_category& getConditionCategory();
std::error_code make_error_code(Condition condition);

namespace std
{
template <>
struct is_error_code_enum<Condition> : true_type
{
};
} // namespace std

class FileSystemError : public std::system_error
{
public:
    FileSystemError(Operation operation, std::string path, std::error_code reason,
                    std::string target = {});

    Operation operation() const { return op; }
    /// The entry, as the caller named it (the source, for a copy).
    const std::string& path() const { return entryPath; }
    /// The destination of a copy; empty otherwise.
    const std::string& target() const { return targetPath; }

private:
    Operation op;
    std::string entryPath;
    std::string targetPath;
};

/// The error code of the errno value |error|.
std::error_code makeErrnoCode(int error);

[[noreturn]] void throwFileSystemError(Operation operation, const std::string& path, int error);
[[noreturn]] void throwFileSystemError(Operation operation, const std::string& path,
                                       Condition condition);

/// The platform's text for an errno value, e.g. "Operation not permitted".
std::string describeError(int error);
