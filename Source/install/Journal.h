#pragma once

#include "FileDescriptor.h"
#include "Receipts.h"
#include "Trust.h"

#include <optional>
#include <string>
#include <vector>

// The journal of a product install: the receipt in progress, kept in the
// receipt folder next to the receipts. A later install of the same product
// empties the installation path before anything else; what a cut-off install
// had already moved there from the product folder would go with it. So each
// move into the installation path is written down, durably, before its first
// file moves (write-ahead: the journal names every file that may have left
// the product folder), and a run that finds the unfinished journal of the
// same product and installation path first moves those files back into its
// product folder, where its own steps find them again. When the install
// succeeds its receipt is written and the journal goes.
//
// The journal is a text file of lines, each a keyword and percent-encoded
// fields (README, "The journal"). Only whole lines of whole plans count: a
// plan cut short by a crash had not started to move anything. The journal
// is appended to by every retry until one succeeds, so that recovery can
// itself be cut off and run again.

/// What the administrator's uninstall put back of one pending journal.
struct PutBackJournal
{
    std::string journal;       ///< its path
    std::string productFolder; ///< where its files went back
    std::size_t files = 0;     ///< how many (a dry run: how many it names)
};

/// The journal of one product install, open while the install runs.
class InstallJournal
{
public:
    /// Opens the journal of |product| and |installationPath| in the receipt
    /// folder: recovers what an unfinished one names into |productFolder|
    /// (one line on standard error) and makes it durable, or else starts a
    /// new one, durably, before the install changes anything. Throws when
    /// recovery fails: the install must not go on to empty the installation
    /// path. A receipt folder or journal that cannot be written, read or
    /// trusted, or a pending journal of another caller's user, ends the
    /// command (CommandError, exit 1): no journal, no change.
    /// Recovery moves for the caller's user |caller| (MoveRules::caller).
    InstallJournal(const std::string& product, const std::string& productFolder,
                   const std::string& installationPath, const CallerUser& caller = {},
                   const std::string& receiptFolder = kReceiptFolder);
    ~InstallJournal();
    InstallJournal(const InstallJournal&) = delete;
    InstallJournal& operator=(const InstallJournal&) = delete;

    /// Whether moves to |destination| are written down: it lies in the
    /// installation path, which a later install empties.
    bool covers(const std::string& destination) const;

    /// Writes down, durably, that the files |relativePaths| below |source| (a
    /// folder of the product folder) are about to move to the same places
    /// below |destination|. Throws when the journal cannot be written.
    void recordPlan(const std::string& source, const std::string& destination,
                    const std::vector<std::string>& relativePaths);

    /// The install succeeded and its receipt is written: the journal goes.
    void finish() noexcept;
    /// The install failed before the journal named any file (a refused
    /// run): the journal goes, so that nothing is left behind.
    void discardUnlessNamingFiles() noexcept;

    /// Whether plans are written down at all (not in a dry run).
    bool records() const { return file.isOpen(); }
    /// The files a cut-off run of this install placed outside the
    /// installation path, still there and gone from the product folder.
    const std::vector<std::string>& earlierPlacements() const { return placedEarlier; }
    /// Finds those again, from the pending journal as it stands: after
    /// something else a cut-off run left was settled (BundleExchange.h).
    void findEarlierPlacements();

    /// The files of a pending journal of |product| whose every planned file
    /// is in place (its product folder is gone: the cut came after the last
    /// move); nothing when there is no such journal. Throws CommandError
    /// when the journal cannot be read or belongs to another caller.
    static std::optional<std::vector<std::string>>
    findCompleted(const std::string& product, const std::string& productFolder,
                  const std::string& installationPath, const CallerUser& caller,
                  const std::string& receiptFolder = kReceiptFolder);

    /// The administrator's way out of another user's unfinished install of
    /// |product| (whatever its installation path): the files every pending
    /// journal of it names go back from their destinations into the product
    /// folder it names, read and placed as its user, durably; then the
    /// journal goes. With |dryRun| nothing changes. Throws CommandError
    /// when a journal cannot be read or trusted, or its product folder is
    /// gone (the journal then stays).
    static std::vector<PutBackJournal> putBackPending(const std::string& product, bool dryRun,
                                                      const std::string& receiptFolder = kReceiptFolder);

    /// Removes the journal found by findCompleted once the receipt is written.
    static void removeCompleted(const std::string& product, const std::string& installationPath,
                                const std::string& receiptFolder = kReceiptFolder);

private:
    struct Probe
    {
    };
    InstallJournal(Probe, const std::string& productName, const std::string& folderOfProduct,
                   const std::string& installation, const CallerUser& caller);
    void openFolder(const std::string& receiptFolder);
    void start();
    void append(const std::string& lines);

    std::string product;
    std::string productFolder;
    std::string installationPath;
    std::string name; ///< the journal's file name in the receipt folder
    std::string path; ///< for messages
    FileDescriptor folder;
    FileDescriptor file; ///< open for appending; not open: no journal
    CallerUser owner;
    bool namesFiles = false;
    std::vector<std::string> placedEarlier;
};

/// |path| as every spelling of it that a volume folding names takes for the
/// same place spells it: plain (makePlainPath: no empty or "." components,
/// ".." taking away the name before it), each name in its canonical caseless
/// form (NameFolding.h). A
/// retry that spells the installation path in another letter case or
/// normalisation finds the same journal. On a volume that does not fold
/// names, two installation paths that differ only so share a journal: a
/// cut-off install of one goes back into the product folder of a run of the
/// other, and nothing is lost.
std::string getSpellingKey(const std::string& path);

/// The file name of the journal of |product| installed at |installationPath|:
/// the SHA-256 of the product name and the path's spelling key in hex, and
/// ".journal".
std::string getJournalFileName(const std::string& product, const std::string& installationPath);
