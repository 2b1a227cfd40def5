#pragma once

#include "FileDescriptor.h"
#include "Move.h"
#include "Receipts.h"
#include "Trust.h"

#include <string>
#include <sys/stat.h>

// Plug-in bundles replaced whole, in one step.
//
// Rule: a bundle (each entry directly inside a plug-in format folder of the
// product) is never merged into the installed one. It is staged complete
// beside its destination under a temporary name, then exchanged with the
// installed one in one step (exchangeEntries; a plain rename when nothing is
// installed yet), and the old version, now under the temporary name, is
// removed. The bundle is staged by copies (links too) made durable, and its
// sources in the product folder go only once the new bundle is at its name:
// a staged folder is no place of the product's, so at any moment each file
// is installed or still in the product folder. Whoever lists or loads the plug-in folder meanwhile sees the old
// bundle or the new one, never a mix and never none. On a volume that
// cannot exchange two names (EINVAL, ENOTSUP, ENOSYS), the old version is
// renamed aside under a second temporary name, written down first, and the
// new one renamed in: never a mix, but for a moment no bundle at its name.
//
// Each staging is written down first, durably, in the product's exchange
// record (a file in the receipt folder beside the journal): the folder, the
// bundle's name, the temporary name and, once it is made, the staged
// folder's device and inode. A run that finds the record of a cut-off run
// first settles every staging it names: a staged folder not yet exchanged
// is discarded where the product folder still has its files, and whatever
// of it the product folder lacks goes back there (never deleted: the run
// stages it again from there); an old version left
// under the temporary name after the exchange is removed. The record goes
// when the install succeeds.

class BundleExchanges
{
public:
    /// Opens the exchange record of |product| installed at
    /// |installationPath| and settles what a cut-off run left (moving back
    /// into |productFolder| for |caller|). Throws when that fails: the
    /// install must not go on. A receipt folder that cannot be trusted
    /// leaves the install without a record (the journal says so).
    /// |productIdentity|, the status of the product folder this run holds
    /// open, is written beside each staging (none: the record does not say).
    BundleExchanges(const std::string& product, const std::string& productFolder,
                    const std::string& installationPath, const CallerUser& caller,
                    const std::string& receiptFolder = kReceiptFolder,
                    const struct stat* productIdentity = nullptr);
    ~BundleExchanges();
    BundleExchanges(const BundleExchanges&) = delete;
    BundleExchanges& operator=(const BundleExchanges&) = delete;

    /// Replaces the entry |name| of |destination| (the folder at
    /// |destinationPath|) with the bundle |name| of the product's folder
    /// |source| (at |sourcePath|), whose walk is |list| (collectMove, its
    /// top the bundle itself): staged, exchanged, the old one removed.
    /// |rules| report each placed entry under its final path, the bundle
    /// folder itself first.
    void replace(int source, const std::string& sourcePath, const std::string& name,
                 const MoveList& list, int destination, const std::string& destinationPath,
                 const MoveRules& rules);

    /// The install succeeded: the record goes.
    void finish() noexcept;

private:
    void append(const std::string& line);
    int replaceInTwoRenames(int destination, const std::string& staged, const std::string& bundle,
                            const std::string& aside);

    std::string productFolder;
    bool productKnown = false; ///< productIdentity is the product folder's status
    struct stat productIdentity{};
    std::string path; ///< of the record, for messages
    std::string name; ///< of the record in the receipt folder
    FileDescriptor folder; ///< the receipt folder
    FileDescriptor file;   ///< the record, open for appending once written to
};

/// Settles what a cut-off install left of its bundles, as a run of it
/// would (see above), by the exchange record beside its journal
/// |journalName| in the open receipt folder |receipts| (at
/// |receiptsPath|), moving back into |productFolder| for |caller|; then
/// removes the record durably. Nothing when there is none. Throws when
/// settling fails: the record stays.
void settleExchangeRecord(int receipts, const std::string& receiptsPath, const std::string& journalName,
                          const std::string& productFolder, const CallerUser& caller);

/// The record's file name: the journal's with ".exchange".
std::string getExchangeRecordName(const std::string& product, const std::string& installationPath);

/// The walk of the bundle at folder |top| of |list| (a plug-in format
/// folder's walk), as its own walk with the bundle at its top.
MoveList extractBundleMove(const MoveList& list, std::size_t top);
