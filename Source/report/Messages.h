#pragma once

#include "Error.h"
#include "Escape.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

// The tool's words: every message a user or a caller reads, defined once,
// and the one conversion of an error into a message and an exit code.
//
// Rule (errors): a failure of the file-system layer, the receipts or the
// journal is a FileSystemError (what failed, on which path, why); a command
// that refuses to go on throws CommandError with a message worded here and
// its exit code. Nothing else is meant to reach main: describeFailure turns
// whatever does into the message and the exit code, from the error's kind
// (never from its text). InterruptedError (a signal ended the run) stays its
// own kind: the platform layer raises it below every wording, and a caller
// tells it apart from a refusal.
//
// Rule (streams): standard output carries what callers read as the
// command's result: its banner and result lines, dry-run lines, progress
// lines, verify's findings, and the package command's refusals of a
// package (no signature, untrusted signature, no private copy), which its
// callers read there. Every other failure goes to standard error: the one
// that ends a command (written by main), and each entry a command leaves
// alone or cannot handle while it goes on.
//
// Rule (names): every name in a message goes through Escape.h (quotePath,
// escapeName), so that no name can start or end a line.

// Failures of the file-system layer, by operation (see wordFileSystemError).
constexpr const char* kOpenFolderError = "failed to open folder '%s': %s";
constexpr const char* kCreateDirectoryError = "failed to create directory '%s': %s";
constexpr const char* kCopyError = "failed to copy file '%s' to '%s': %s";
constexpr const char* kDeleteError = "failed to delete '%s': %s";
constexpr const char* kNotHandedOver = "not handing over '%s': %s";

// The delete command: an item it leaves alone.
constexpr const char* kSkippedMessage = "SKIPPED: Path not whitelisted for deletion: ";

// The product install's refusals.
constexpr const char* kOddProductArguments = "Invalid number of product arguments";
constexpr const char* kMissingProductFolder = "directory '%s' does not exist";
constexpr const char* kProductFolderIsRoot =
    "Product folder '%s' is the file-system root: refusing to move it";
constexpr const char* kInstallationPathIsRoot =
    "Installation path '%s' is the file-system root: refusing to empty it";
constexpr const char* kInstallationPathNotAFolder = "Installation path exists but is not a directory";
// A product folder that cannot be read ends the command before any change.
constexpr const char* kReadProductError = "failed to read product folder '%s': %s";
#ifdef __APPLE__
constexpr const char* kFullDiskAccessHint =
    "; allow Full Disk Access for the application that starts stowhand (System Settings > "
    "Privacy & Security)";
#endif

// The receipts and the journal, on standard error while an install goes on.
constexpr const char* kNoReceiptWritten = "no receipt written for product '%s': %s";
constexpr const char* kNoJournal = "Cannot install product '%s' without its journal: %s";
constexpr const char* kUnreadableJournal = "Cannot read journal '%s': %s";
constexpr const char* kJournalOfAnotherUser =
    "Journal '%s' belongs to an unfinished install of user %s: only that user's run may go on with it";
constexpr const char* kIgnoringJournal = "ignoring journal '%s': %s";
constexpr const char* kJournalForAnotherInstall = "it is named for another install";
constexpr const char* kNotAJournal = "not a journal: %s";
constexpr const char* kJournalFolderGone =
    "Cannot put back the files of journal '%s': its product folder '%s' is gone";
constexpr const char* kPutBackFiles =
    "put back %s files of an unfinished install of '%s' into '%s'";
constexpr const char* kRecoveredFiles =
    "recovered %s files of an interrupted install of '%s' into '%s'";

// The receipt commands.
constexpr const char* kNoReceipt = "no receipt for product '%s'";
constexpr const char* kNeedsProductName = "%s needs a product name";
constexpr const char* kSkippedReceipt = "skipped %s";
constexpr const char* kReceiptNamesOutside =
    "receipt of product '%s' names '%s', which is not below one of the product's destinations: "
    "nothing changed";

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
/// lack of permission, and a receipt that cannot be trusted, are the
/// failures the caller tells apart.
int getExitCodeFor(const FileSystemError& error);

/// |error| as the command's error: worded, with its exit code.
[[noreturn]] void throwCommandError(const FileSystemError& error);

/// How a failure ends the run: the message for standard error, the exit code.
struct Failure
{
    std::string message;
    int exitCode;
};

/// The failure that |error| (an exception caught by main) is, from its kind.
Failure describeFailure(std::exception_ptr error);

/// The message of a volume that is short.
std::string describeSpaceShortage(const std::string& volume, const std::string& product,
                                  std::uint64_t needed, std::uint64_t available);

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
