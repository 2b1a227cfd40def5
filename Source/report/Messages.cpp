/*
 * Turns errors into the text and exit code a run ends with. A FileSystemError is worded from two
 * tables indexed by its operation, with a reason taken from its cause, its condition or its error
 * code. describeFailure does this for a caught exception of whatever type, while throwCommandError
 * wraps the same text and code in a CommandError for callers further up.
 */
#include "Messages.h"

#include "ExitCodes.h"
#include "Interruption.h"
#include "StringUtils.h"

#include <cerrno>
#include <iterator>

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
    "unusable receipt folder '%s': %s",
    "untrusted receipt folder '%s': %s",
    "untrusted receipt '%s': %s",
    kOpenFolderError,
    "failed to write a receipt in '%s': %s",
    "failed to write receipt '%s': %s",
    "failed to write journal '%s': %s",
};
// The operation's value is the index, so a new Operation needs its row at the same position in
// both tables. This check catches a missing row, since 16 messages require WriteJournal to be 15,
// but not two rows in the wrong order.
static_assert(std::size(kOperationMessages) == static_cast<std::size_t>(Operation::WriteJournal) + 1);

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
    "it changed while it was being resolved",
    "it changed while it was being resolved",
    "it changed while it was read",
    "it changed while it was read",
    "it changed while it was written",
    "it changed while it was written",
    "it changed while it was written",
};
static_assert(std::size(kChangedReasons) == std::size(kOperationMessages));

// The reasons a record or its folder is not trusted, as the user reads them.
std::string describeCondition(const FileSystemError& error)
{
    // The cast is meaningful only for codes of the condition category, which describeReason checks
    // before it calls this.
    switch (static_cast<Condition>(error.code().value()))
    {
    case Condition::Changed:
        return kChangedReasons[static_cast<int>(error.operation())];
    case Condition::NotAFolder: return "it is not a folder";
    case Condition::NotRootsOwn: return "it is not root's";
    case Condition::OthersMayWrite: return "others may write it";
    case Condition::NotAFile: return "it is not a regular file";
    case Condition::SymbolicLink: return "it is a symbolic link";
    case Condition::MoreThanOneName: return "it has more than one name";
    case Condition::TooLarge: return "it is too large";
    case Condition::ChangedWhileRead: return "it changed while it was read";
    case Condition::OtherProduct: return "it is named for another product";
    // The wording comes from the error itself, as the condition alone does not say what is wrong
    // with the record.
    case Condition::NotARecord: return error.detail();
    case Condition::UnplainPaths:
        return "the installation path and the content folder must be absolute, without '.' or '..'";
    // Conditions without a case, such as HardLinked and OtherUser, take the message of their own
    // category.
    default: return error.code().message();
    }
}

std::string describeReason(const FileSystemError& error)
{
    // A cause outranks the error's own code. It is worded in full by recursion, so the outer
    // message ends with the whole inner one, and a chain of causes nests the same way.
    if (error.cause() != nullptr)
        return wordFileSystemError(*error.cause());
    if (error.code().category() == getConditionCategory())
        return describeCondition(error);
    return describeError(error.code().value());
}
} // namespace

std::string wordFileSystemError(const FileSystemError& error)
{
    const std::string reason = describeReason(error);
    // A receipt's own paths are its reason: there is no path to name.
    if (error.code() == make_error_code(Condition::UnplainPaths))
        return reason;
    const std::string path = escapeName(error.path());
    // Only these two conditions get the separate wording; a hand-over that failed for another
    // reason uses the table's message.
    if (error.operation() == Operation::HandOver
        && (error.code() == make_error_code(Condition::HardLinked)
            || error.code() == make_error_code(Condition::OtherUser)))
        return formatString(kNotHandedOver, path.c_str(), reason.c_str());
    const char* format = kOperationMessages[static_cast<int>(error.operation())];
    // Copy is the one operation that passes three texts, source, target and reason, so its format
    // must take them in that order; the other formats take path and reason.
    if (error.operation() == Operation::Copy)
        return formatString(format, path.c_str(), escapeName(error.target()).c_str(), reason.c_str());
    return formatString(format, path.c_str(), reason.c_str());
}

int getExitCodeFor(const FileSystemError& error)
{
    switch (error.operation())
    {
    case Operation::CreateFolder:
        // EPERM alone gives the permission exit code here; another errno, EACCES included, gives
        // the general one.
        return isErrno(error, EPERM) ? kExitPermissionDenied : kExitError;
    case Operation::OpenRecordFolder:
    case Operation::TrustRecordFolder:
    case Operation::ReadReceipt:
    case Operation::ListReceipts:
        // These operations share one exit code whatever the reason, so even an I/O error while
        // reading a receipt counts as an untrusted receipt.
        return kExitUntrustedReceipt;
    default:
        return kExitError;
    }
}

void throwCommandError(const FileSystemError& error)
{
    throw CommandError(wordFileSystemError(error), getExitCodeFor(error));
}

Failure describeFailure(std::exception_ptr error)
{
    try
    {
        // Rethrowing lets the handlers below sort the error by type. The pointer must not be null,
        // as rethrowing a null exception_ptr is undefined.
        std::rethrow_exception(error);
    }
    catch (const CommandError& failure)
    {
        return {failure.what(), failure.exitCode()};
    }
    catch (const FileSystemError& failure)
    {
        return {wordFileSystemError(failure), getExitCodeFor(failure)};
    }
    catch (const InterruptedError& failure)
    {
        // InterruptedError is a std::runtime_error, so this handler has to stand before the one
        // for std::exception.
        return {failure.what(), kExitError};
    }
    // Nothing else is meant to get here; what does (memory exhausted, the
    // caller's credentials that cannot be left) still ends the run cleanly.
    catch (const std::exception& failure)
    {
        return {failure.what(), kExitError};
    }
    catch (...)
    {
        return {"unknown error", kExitError};
    }
}

std::string describeSpaceShortage(const std::string& volume, const std::string& product,
                                  std::uint64_t needed, std::uint64_t available)
{
    // Both amounts are printed as plain byte counts, such as "2048 bytes needed, 1024 available";
    // the comparison itself is left to the caller.
    return "not enough space on the volume of '" + escapeName(volume) + "' for '"
           + escapeName(product) + "': " + std::to_string(needed) + " bytes needed, "
           + std::to_string(available) + " available";
}
