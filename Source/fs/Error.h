#pragma once

#include <memory>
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
    // The tool's own records (receipts, journals) in its root-only folder.
    OpenRecordFolder,  ///< resolving the receipt folder
    TrustRecordFolder, ///< judging the receipt folder (root's, only root may write)
    ReadReceipt,       ///< opening, judging and reading a receipt
    ListReceipts,      ///< listing the receipt folder
    CreateReceipt,     ///< starting a receipt under a temporary name
    WriteReceipt,      ///< writing, committing or removing a receipt
    WriteJournal,      ///< writing a journal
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
    // Why a record or its folder is not trusted.
    NotAFolder,      ///< the record folder is no folder
    NotRootsOwn,     ///< its owner is not root
    OthersMayWrite,  ///< group or others may write it
    NotAFile,        ///< a record is no regular file
    SymbolicLink,    ///< a record is a symbolic link
    MoreThanOneName, ///< a record has more than one hard link
    TooLarge,        ///< a record is larger than any the tool writes
    ChangedWhileRead,///< a record changed size while it was read
    OtherProduct,    ///< a receipt is named for another product
    NotARecord,      ///< the text is not a record: the detail says why
    UnplainPaths,    ///< a receipt could not name its destinations plainly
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
    /// An error with the reader's |detail| (Condition::NotARecord), or one
    /// whose reason is the earlier error |cause|.
    FileSystemError(Operation operation, std::string path, std::error_code reason,
                    std::string detail, std::shared_ptr<const FileSystemError> cause);

    Operation operation() const { return op; }
    /// The entry, as the caller named it (the source, for a copy).
    const std::string& path() const { return entryPath; }
    /// The destination of a copy; empty otherwise.
    const std::string& target() const { return targetPath; }
    /// What a reader found wrong in a record's text; empty otherwise.
    const std::string& detail() const { return readerDetail; }
    /// The earlier error this one stems from; nullptr when none.
    const FileSystemError* cause() const { return earlier.get(); }

private:
    Operation op;
    std::string entryPath;
    std::string targetPath;
    std::string readerDetail;
    std::shared_ptr<const FileSystemError> earlier;
};

/// The error code of the errno value |error|.
std::error_code makeErrnoCode(int error);

[[noreturn]] void throwFileSystemError(Operation operation, const std::string& path, int error);
[[noreturn]] void throwFileSystemError(Operation operation, const std::string& path,
                                       Condition condition);

/// Whether |error| is the errno value |value|.
bool isErrno(const FileSystemError& error, int value);

/// The platform's text for an errno value, e.g. "Operation not permitted".
std::string describeError(int error);
