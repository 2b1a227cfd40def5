#pragma once

#include "Error.h"
#include "FileDescriptor.h"
#include "Move.h"
#include "Names.h"

#include "Json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <string>
#include <vector>

// Receipts: what a product install placed where, kept by root so that the
// product can later be listed, verified and removed exactly.
//
// A receipt is one JSON file (format below, and in the README) in a folder
// that only root may change. It is written whole under a temporary name,
// made durable (fsync of the file, rename, fsync of the folder) and renamed
// over the previous receipt of the same product, so a reader sees the old
// receipt or the new one, never a mix. A receipt "in progress" is the same
// document with "complete": false; a later journal writes it in batches.
//
// Nothing here trusts what it reads: the folder must be a plain folder of
// root's that no one else may write, a receipt a plain single-named file of
// root's that no one else may write and that parses strictly; anything else
// is refused with an error naming it.
//
// Rule: failures are FileSystemError values (the record operations and
// conditions of Error.h), worded by the commands; nothing here writes to a
// stream or knows an exit code.

/// The store's folder; every component root's.
constexpr const char* kReceiptFolder = "/Library/Application Support/Stowhand/Receipts";
/// The format this build writes and the only one it reads.
constexpr int kReceiptFormatVersion = 2;
/// The value of "format", so that a stray JSON file is not taken for a receipt.
constexpr const char* kReceiptFormatName = "stowhand-receipt";

/// One entry a product install placed.
struct ReceiptEntry
{
    enum class Kind { File, Link, Folder };
    Kind kind = Kind::File;
    std::string path;      ///< absolute, as the install named it
    bool copied = false;   ///< files and links: copied across volumes, not renamed
    std::uint64_t device = 0; ///< the placed entry's identity: device and inode
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0; ///< modification time, nanoseconds since 1970 (UTC)
    std::uint32_t owner = 0;   ///< owner when placed
    std::string target;        ///< a link's text
};

/// What one install of a product placed.
struct Receipt
{
    std::string product;
    std::string installationPath;
    std::string contentFolder; ///< empty without a content step
    std::string installed;     ///< UTC, "YYYY-MM-DDThh:mm:ssZ"
    std::string toolVersion;
    bool complete = true; ///< false: the install ended with an error
    /// The folders its entries lie in (or are): the file spells each entry
    /// as one of these and the path below it, never its whole path.
    std::vector<std::string> destinations;
    std::vector<ReceiptEntry> entries;
};

/// Whether |path| is absolute and plain: no empty, "." or ".." components,
/// no trailing separator, not "/" itself, no NUL.
bool isPlainAbsolutePath(const std::string& path);
/// Whether |path| is a plain relative path: no empty, "." or ".."
/// component, no NUL; the empty path when |mayBeEmpty|.
bool isPlainRelativePath(const std::string& path, bool mayBeEmpty);

/// The receipt as its JSON text; any bytes in its names are kept (Json.h).
/// Throws FileSystemError (CreateReceipt, UnplainPaths) for an entry that
/// lies in none of its destinations: it could not be read back.
std::string encodeReceipt(const Receipt& receipt);

/// The receipt in |text|; throws JsonError for anything that is not exactly
/// a receipt of kReceiptFormatVersion (a member missing, unknown or of the
/// wrong type, a relative path, a path with "." or ".." or empty components).
Receipt decodeReceipt(const std::string& text);

/// The current time in the receipt's form.
std::string getReceiptTime();

/// A receipt file's name for |product|: the SHA-256 of the name in hex and
/// ".json" (no separators, no dot names, any product name fits).
std::string getReceiptFileName(const std::string& product);

/// The receipt store, open on its folder.
class ReceiptStore
{
public:
    enum class Missing
    {
        Create, ///< made (mode 0755, root's), one component at a time
        Accept  ///< a store without a folder holds no receipts
    };

    /// Opens |folder| (kReceiptFolder but in tests); throws FileSystemError
    /// (OpenRecordFolder, TrustRecordFolder) when it cannot be resolved or it
    /// or its parent is not a plain folder of root's that only root may write.
    explicit ReceiptStore(Missing missing, const std::string& folder = kReceiptFolder);

    /// The receipt of |product|; nothing when there is none; throws
    /// FileSystemError (ReadReceipt) when it cannot be trusted.
    std::optional<Receipt> find(const std::string& product) const;
    /// Every receipt but that of |except|, by product name. One that cannot
    /// be trusted is left out and its error added to |unreadable|.
    std::vector<Receipt> readAll(std::vector<FileSystemError>& unreadable,
                                 const std::string& except = {}) const;
    /// The folders the product's receipt names; none when there is no
    /// receipt or it cannot be trusted.
    std::vector<ReceiptEntry> readFolders(const std::string& product) const;
    /// Puts |receipt| in place of the product's receipt, durably.
    void write(const Receipt& receipt) const;
    /// A new file under a temporary name in the folder, for a receipt
    /// written piece by piece; removed unless committed.
    std::unique_ptr<ReplacementFile> createTemporary() const;
    /// Makes |file| durable and the product's receipt (ReplacementFile).
    void commit(ReplacementFile& file, const std::string& product) const;
    /// Removes the product's receipt, durably; nothing when there is none.
    void remove(const std::string& product) const;

    const std::string& path() const { return folderPath; }
    /// The open folder; -1 when there is no store yet.
    int descriptor() const { return folder.get(); }

private:
    Receipt readFile(const std::string& name) const;
    FileDescriptor openTrusted(const std::string& name) const;
    std::string readTrustedText(const std::string& name) const;

    std::string folderPath;
    FileDescriptor folder; // not open: no store yet
};

/// Writes a product install's receipt as its moves place entries: under a
/// temporary name in the store, a batch of entries at a time, so that its
/// memory does not grow with the product; made the product's receipt at the
/// end (also after an error, as an incomplete receipt). Entries outside
/// |destinations| are not recorded.
class ReceiptRecorder
{
public:
    ReceiptRecorder(const std::string& product, const std::string& installationPath,
                    const std::string& contentFolder, std::vector<std::string> destinations);
    ~ReceiptRecorder();
    ReceiptRecorder(const ReceiptRecorder&) = delete;
    ReceiptRecorder& operator=(const ReceiptRecorder&) = delete;

    /// The move's report (MoveRules::placed).
    void record(const PlacedEntry& entry);
    /// An entry the install placed itself, at |path| with |status|.
    void record(const std::string& path, const struct stat& status, bool copied);

    /// Writes the receipt; returns why there is none when it could not be
    /// written: the install does not fail for it.
    std::optional<FileSystemError> finish(bool complete) noexcept;

    const std::string& product() const { return head.product; }

private:
    /// Entries are written out whenever this much text is waiting.
    static constexpr std::size_t kBatchBytes = 64 * 1024;

    /// The index in |roots| of the destination |path| lies in (the
    /// longest), or nothing.
    std::optional<std::size_t> findDestination(const std::string& path) const;
    void start();
    void append(const ReceiptEntry& entry);
    void flush();

    Receipt head; ///< the receipt's own members; no entries
    std::vector<std::string> roots; ///< the destinations, each with a trailing separator
    std::optional<ReceiptStore> store;
    std::unique_ptr<ReplacementFile> file;
    JsonWriter writer;
    std::unordered_set<std::string> folders; ///< recorded so far
    std::optional<FileSystemError> failure; ///< why no receipt is written
    bool started = false;
    bool finished = false;
};
