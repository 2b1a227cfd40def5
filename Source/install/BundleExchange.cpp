#include "BundleExchange.h"

#include "Copy.h"
#include "Error.h"
#include "Journal.h"
#include "Messages.h"
#include "Names.h"
#include "Remove.h"
#include "Resolve.h"
#include "StringUtils.h"
#include "Walker.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char* kRecordExtension = ".exchange";
constexpr const char* kStageKey = "stage";
constexpr const char* kMadeKey = "made";
constexpr const char* kAsideKey = "aside";
constexpr mode_t kRecordMode = 0600;
constexpr int kRecordFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;

// Fields are separated by tabs; '%', tabs, line ends and other control
// bytes in them are written as %XX.
std::string encode(const std::string& text)
{
    std::string encoded;
    for (const char byte : text)
    {
        const auto c = static_cast<unsigned char>(byte);
        if (c < 0x20 || c == '%' || c == 0x7f)
        {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            encoded += escaped;
        }
        else
            encoded += byte;
    }
    return encoded;
}

std::string decode(const std::string& text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size())
        {
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        else
            decoded += text[i];
    }
    return decoded;
}

// One staging a record names.
struct Staging
{
    std::string source;      // the bundle's path below the product folder
    std::string destination; // the plug-in folder
    std::string name;        // the bundle's name there
    std::string temporary;   // the staged folder's name there
    std::string aside;       // where the old version went, on a volume that cannot exchange
    bool made = false;       // the staged folder's identity is known
    dev_t device = 0;
    ino_t inode = 0;
    // The product folder and its bundle folder it was staged from, where
    // the record says (an older record does not).
    bool sourceKnown = false;
    dev_t productDevice = 0;
    ino_t productInode = 0;
    dev_t sourceDevice = 0;
    ino_t sourceInode = 0;
};

std::vector<Staging> readRecord(int file)
{
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = pread(file, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    std::vector<Staging> stagings;
    // Only whole lines count: a line cut short by a crash was never acted on.
    for (const std::string& line : splitString(text, '\n'))
    {
        if (text.find(line + '\n') == std::string::npos || line.empty())
            continue;
        const std::vector<std::string> fields = splitString(line, '\t');
        if (fields[0] == kStageKey && fields.size() == 5)
            stagings.push_back({decode(fields[1]), decode(fields[2]), decode(fields[3]),
                                decode(fields[4]), std::string()});
        else if (fields[0] == kMadeKey && (fields.size() == 3 || fields.size() == 7)
                 && !stagings.empty())
        {
            Staging& staging = stagings.back();
            staging.made = true;
            staging.device = static_cast<dev_t>(std::stoull(fields[1]));
            staging.inode = static_cast<ino_t>(std::stoull(fields[2]));
            if (fields.size() == 7)
            {
                staging.sourceKnown = true;
                staging.productDevice = static_cast<dev_t>(std::stoull(fields[3]));
                staging.productInode = static_cast<ino_t>(std::stoull(fields[4]));
                staging.sourceDevice = static_cast<dev_t>(std::stoull(fields[5]));
                staging.sourceInode = static_cast<ino_t>(std::stoull(fields[6]));
            }
        }
        else if (fields[0] == kAsideKey && fields.size() == 2 && !stagings.empty())
            stagings.back().aside = decode(fields[1]);
    }
    return stagings;
}

// Whether |error| from exchangeEntries says the volume cannot exchange.
bool cannotExchange(int error)
{
#if EOPNOTSUPP != ENOTSUP
    if (error == EOPNOTSUPP)
        return true;
#endif
    return error == EINVAL || error == ENOTSUP || error == ENOSYS;
}

// The text of the link |name| of |folder|; false when it cannot be read.
bool readLinkText(int folder, const std::string& name, std::string& text)
{
    char buffer[PATH_MAX];
    const ssize_t length = readlinkat(folder, name.c_str(), buffer, sizeof buffer);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return false;
    text.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

// Whether the installed entry |there| (|name| of |installed|) is the copy
// a staging made of the product's |here| (|name| of |source|): a file of
// the same length and modification time, or a link with the same text.
bool isCopyOf(int source, const std::string& name, const struct stat& here, int installed,
              const struct stat& there)
{
    if (S_ISREG(here.st_mode) && S_ISREG(there.st_mode))
    {
#if defined(__APPLE__)
        const struct timespec& a = here.st_mtimespec;
        const struct timespec& b = there.st_mtimespec;
#else
        const struct timespec& a = here.st_mtim;
        const struct timespec& b = there.st_mtim;
#endif
        return here.st_size == there.st_size && a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }
    if (!S_ISLNK(here.st_mode) || !S_ISLNK(there.st_mode))
        return false;
    std::string text;
    std::string installedText;
    return readLinkText(source, name, text) && readLinkText(installed, name, installedText)
           && text == installedText;
}

// Removes what of the product's bundle folder |source| the installed bundle
// |installed| holds at the same place as its copy (isCopyOf; a folder for a
// folder, emptied folders after it); the rest stays, so that a record left
// by an earlier run never takes a newer version's files.
void removeInstalledSources(int source, int installed)
{
    std::vector<ListedEntry> entries;
    readFolderEntries(source, entries); // what it lists before any failure
    for (const ListedEntry& entry : entries)
    {
        const std::string& name = entry.name;
        struct stat there{};
        struct stat here{};
        if (!getEntryStatus(installed, name, there, false))
            continue;
        // Only a file's status is compared; of anything else the listing's
        // type is enough, where it gives one.
        if (entry.type != DT_UNKNOWN && entry.type != DT_REG)
            here.st_mode = static_cast<mode_t>(DTTOIF(entry.type));
        else if (!getEntryStatus(source, name, here, false))
            continue;
        if (S_ISDIR(here.st_mode) && S_ISDIR(there.st_mode))
        {
            const FileDescriptor below(openat(source, name.c_str(), kFolderFlags));
            const FileDescriptor belowInstalled(openat(installed, name.c_str(), kFolderFlags));
            if (below.isOpen() && belowInstalled.isOpen())
                removeInstalledSources(below.get(), belowInstalled.get());
            unlinkat(source, name.c_str(), AT_REMOVEDIR);
        }
        else if (isCopyOf(source, name, here, installed, there))
            unlinkat(source, name.c_str(), 0);
    }
}

// The plug-in folder a staging names, resolved as |caller|; not open when
// it is gone.
Resolved openStagingFolder(const Staging& staging, const CallerUser& caller)
{
    try
    {
        return resolvePath(staging.destination, 0, nullptr, nullptr, caller.uid);
    }
    catch (const FileSystemError& error)
    {
        if (error.code() == makeErrnoCode(ENOENT))
            return Resolved();
        throw;
    }
}

// Whether |status| is the staged folder the staging made.
bool isStagedFolder(const Staging& staging, const struct stat& status)
{
    return staging.made && status.st_dev == staging.device && status.st_ino == staging.inode;
}

// The folder at |path| resolved as |caller|; not open when it is missing.
Resolved openFolderIfThere(const std::string& path, const CallerUser& caller)
{
    try
    {
        return resolvePath(path, kResolveNoFolderIsMissing, nullptr, nullptr, caller.uid);
    }
    catch (const FileSystemError& error)
    {
        if (error.code() != makeErrnoCode(ENOENT))
            throw;
    }
    return Resolved();
}

// Whether the open folder |folder| is another one than |device|, |inode|.
bool isAnotherFolder(int folder, dev_t device, ino_t inode)
{
    struct stat status{};
    return fstat(folder, &status) == 0 && (status.st_dev != device || status.st_ino != inode);
}

// Whether |productFolder| (or its bundle folder there) is another folder
// than the one the staging copied: the product unpacked anew, maybe another
// version, maybe without this bundle. What the cut-off run staged or
// installed then says nothing of its files. A folder that is gone, or an
// older record that does not say, counts as the same.
bool isStagedFromElsewhere(const Staging& staging, const std::string& productFolder,
                           const CallerUser& caller)
{
    if (!staging.sourceKnown)
        return false;
    const Resolved product = openFolderIfThere(productFolder, caller);
    if (product.folder.isOpen()
        && isAnotherFolder(product.folder.get(), staging.productDevice, staging.productInode))
        return true;
    const Resolved bundle = openFolderIfThere(appendPath(productFolder, staging.source), caller);
    return bundle.folder.isOpen()
           && isAnotherFolder(bundle.folder.get(), staging.sourceDevice, staging.sourceInode);
}

// Replaced in two renames (a volume that cannot exchange): cut off between
// them, the old version goes back to its name (the staged one then goes
// back below); after them, the old version goes.
void settleAside(int folder, const Staging& staging)
{
    struct stat aside{};
    if (staging.aside.empty() || !getEntryStatus(folder, staging.aside, aside, false))
        return;
    const std::string asidePath = appendPath(staging.destination, staging.aside);
    struct stat installed{};
    if (!getEntryStatus(folder, staging.name, installed, false))
    {
        const int error = renameEntry(folder, staging.aside, folder, staging.name);
        if (error != 0)
            throwFileSystemError(Operation::Move, asidePath, error);
    }
    else
        removeTree(folder, staging.aside, asidePath);
    if (!syncToDisk(folder))
        throwFileSystemError(Operation::Move, asidePath, errno);
}

// The new bundle at its name: cut off while its sources went. What of them
// the product folder still has and the bundle holds goes now, or the retry
// would stage what remains and replace the whole bundle with it; anything
// the bundle lacks stays in the product folder. A product unpacked anew is
// no remainder: all of it stays, staged whole by the retry (taking the
// files it shares with the installed one would install the rest alone).
void settleInstalledSources(int folder, const Staging& staging, const std::string& productFolder,
                            const CallerUser& caller)
{
    struct stat atName{};
    if (!staging.made || !getEntryStatus(folder, staging.name, atName, false)
        || !isStagedFolder(staging, atName))
        return;
    if (isStagedFromElsewhere(staging, productFolder, caller))
        return;
    const FileDescriptor installed(openat(folder, staging.name.c_str(), kFolderFlags));
    const Resolved source = openFolderIfThere(appendPath(productFolder, staging.source), caller);
    if (installed.isOpen() && source.folder.isOpen())
        removeInstalledSources(source.folder.get(), installed.get());
}

// Moves back into the product folder what of the staged folder |staged| (at
// |stagedPath|) it lacks.
void moveStagedBack(int staged, const std::string& stagedPath, const Staging& staging,
                    const std::string& productFolder, const CallerUser& caller)
{
    MoveRules rules;
    rules.caller = caller;
    rules.removeEmptiedFolders = true;
    // The product's own file, still there (its staged copy was made while
    // the sources stayed), wins: the copy goes with the staged folder. Only
    // what is nowhere else goes back.
    rules.keepExistingDestinations = true;
    // So does the folder a link's copy was being staged in.
    rules.skipFolder = [](const std::vector<std::string>& relative) {
        return !relative.empty() && isTemporaryName(relative.back());
    };
    // A copy cut off under its temporary name is no file of the product: it
    // stays, and goes with the staged folder.
    rules.keep = [](const std::vector<std::string>& relative) {
        return !relative.empty() && isTemporaryName(relative.back());
    };
    moveTree(staged, stagedPath, MoveDestination{-1, appendPath(productFolder, staging.source), nullptr},
             rules);
}

// What is under the temporary name goes: the old version after the
// exchange, or the staged folder not yet exchanged, once what of it the
// product folder lacks went back there. Into a product unpacked anew
// nothing goes back: the staged copies would mix the cut-off run's version
// into it.
void settleTemporary(int folder, const Staging& staging, const std::string& productFolder,
                     const CallerUser& caller)
{
    struct stat staged{};
    if (!getEntryStatus(folder, staging.temporary, staged, false))
        return;
    const std::string stagedPath = appendPath(staging.destination, staging.temporary);
    struct stat installed{};
    const bool exchanged = staging.made && !isStagedFolder(staging, staged)
                           && getEntryStatus(folder, staging.name, installed, false)
                           && isStagedFolder(staging, installed);
    if (!exchanged && S_ISDIR(staged.st_mode) && !isStagedFromElsewhere(staging, productFolder, caller))
    {
        const FileDescriptor stagedFolder(openat(folder, staging.temporary.c_str(), kFolderFlags));
        if (!stagedFolder.isOpen())
            throwFileSystemError(Operation::OpenFolder, stagedPath, errno);
        moveStagedBack(stagedFolder.get(), stagedPath, staging, productFolder, caller);
    }
    removeTree(folder, staging.temporary, stagedPath);
    if (!syncToDisk(folder))
        throwFileSystemError(Operation::Delete, stagedPath, errno);
}

// Settles one staging of a cut-off run: an old version under the temporary
// name after the exchange goes; a new bundle at its name takes its sources
// out of the product folder; a staged bundle not yet exchanged goes back
// into the product folder where that lacks its files, where this run finds
// it again, and is discarded.
void settle(const Staging& staging, const std::string& productFolder, const CallerUser& caller)
{
    const Resolved folder = openStagingFolder(staging, caller);
    if (!folder.folder.isOpen())
        return;
    settleAside(folder.folder.get(), staging);
    settleInstalledSources(folder.folder.get(), staging, productFolder, caller);
    settleTemporary(folder.folder.get(), staging, productFolder, caller);
}

// Removes the sources of a bundle now installed: the files of |list|'s
// folder |index| (open as |folder|) and below, and with |emptied| the
// folders that leaves empty. A source that cannot be removed stays (its
// copy is installed), as a move leaves it.
void removeSources(int folder, const MoveList& list, std::size_t index, bool emptied)
{
    for (const CollectedFile& file : list[index].files)
        unlinkat(folder, file.name.c_str(), 0);
    for (const std::size_t child : list[index].children)
    {
        const std::string& name = list[child].name;
        const FileDescriptor below(openat(folder, name.c_str(), kFolderFlags));
        if (!below.isOpen())
            continue;
        removeSources(below.get(), list, child, emptied);
        if (emptied)
            unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
}

// |list|'s folders below and with |top|, numbered anew from 0.
void copySubtree(const MoveList& list, std::size_t top, MoveList& into)
{
    const std::size_t index = into.size();
    into.push_back(list[top]);
    into[index].children.clear();
    for (const std::size_t child : list[top].children)
    {
        into[index].children.push_back(into.size());
        copySubtree(list, child, into);
    }
}

// Settles every staging the record |name| (at |path|) of the receipt
// folder |folder| names, then removes it durably. Nothing when there is
// none; throws when settling fails (the record stays).
void settleRecord(int folder, const std::string& name, const std::string& path,
                  const std::string& productFolder, const CallerUser& caller)
{
    FileDescriptor existing(openat(folder, name.c_str(), kRecordFlags));
    if (!existing.isOpen())
    {
        if (errno != ENOENT)
            throwFileSystemError(Operation::WriteJournal, path, errno);
        return;
    }
    for (const Staging& staging : readRecord(existing.get()))
        settle(staging, productFolder, caller);
    if (unlinkat(folder, name.c_str(), 0) != 0 || !syncToDisk(folder))
        throwFileSystemError(Operation::WriteJournal, path, errno);
}
} // namespace

void settleExchangeRecord(int receipts, const std::string& receiptsPath, const std::string& journalName,
                          const std::string& productFolder, const CallerUser& caller)
{
    const std::string name = journalName + kRecordExtension;
    settleRecord(receipts, name, appendPath(receiptsPath, name), productFolder, caller);
}

std::string getExchangeRecordName(const std::string& product, const std::string& installationPath)
{
    return getJournalFileName(product, installationPath) + kRecordExtension;
}

BundleExchanges::BundleExchanges(const std::string& product, const std::string& folderOfProduct,
                                 const std::string& installationPath, const CallerUser& caller,
                                 const std::string& receiptFolder, const struct stat* identity)
    : productFolder(folderOfProduct), productKnown(identity != nullptr),
      name(getExchangeRecordName(product, installationPath))
{
    if (identity != nullptr)
        productIdentity = *identity;
    try
    {
        const ReceiptStore store(ReceiptStore::Missing::Create, receiptFolder);
        path = appendPath(store.path(), name);
        folder.reset(fcntl(store.descriptor(), F_DUPFD_CLOEXEC, 0));
    }
    catch (const FileSystemError&)
    {
        return; // the journal has said why there is none
    }
    if (!folder.isOpen())
        return;
    // Settled: this run starts a record of its own.
    settleRecord(folder.get(), name, path, productFolder, caller);
}

BundleExchanges::~BundleExchanges() = default;

void BundleExchanges::append(const std::string& line)
{
    if (!folder.isOpen())
        return;
    if (!file.isOpen())
    {
        file.reset(openat(folder.get(), name.c_str(), kRecordFlags | O_CREAT | O_EXCL, kRecordMode));
        if (!file.isOpen() || !syncToDisk(folder.get()))
            throwFileSystemError(Operation::WriteJournal, path, errno);
    }
    if (!writeAll(file.get(), line.data(), line.size()) || !syncToDisk(file.get()))
        throwFileSystemError(Operation::WriteJournal, path, errno);
}

void BundleExchanges::replace(int source, const std::string& sourcePath, const std::string& bundle,
                              const MoveList& list, int destination,
                              const std::string& destinationPath, const MoveRules& rules)
{
    const std::string finalPath = appendPath(destinationPath, bundle);
    std::string relative = sourcePath;
    const std::string prefix = addTrailingSeparator(productFolder);
    if (stringStartsWith(sourcePath, prefix))
        relative = sourcePath.substr(prefix.size());
    // The temporary name is written down before the folder is made under it.
    const std::string temporary = makeTemporaryName();
    append(std::string(kStageKey) + '\t' + encode(relative) + '\t' + encode(destinationPath) + '\t'
           + encode(bundle) + '\t' + encode(temporary) + '\n');
    if (mkdirat(destination, temporary.c_str(), rules.newFilesOfRoot ? kRootsFolderMode : 0777) != 0)
        throwFileSystemError(Operation::CreateFolder, finalPath, errno);
    const FileDescriptor staged(openat(destination, temporary.c_str(), kFolderFlags));
    struct stat identity{};
    if (!staged.isOpen() || fstat(staged.get(), &identity) != 0)
        throwFileSystemError(Operation::CreateFolder, finalPath, errno);
    // With the product folder and its bundle folder it is staged from, where
    // they can be told: a retry acts on the product folder only where they
    // are still there.
    std::string made = std::string(kMadeKey) + '\t' + std::to_string(identity.st_dev) + '\t'
                       + std::to_string(identity.st_ino);
    struct stat from{};
    if (productKnown && fstat(source, &from) == 0)
        made += '\t' + std::to_string(productIdentity.st_dev) + '\t' + std::to_string(productIdentity.st_ino)
                + '\t' + std::to_string(from.st_dev) + '\t' + std::to_string(from.st_ino);
    append(made + '\n');
    // The bundle folder is new: reported first, under its final path, as a
    // move reports a folder it creates.
    if (rules.placed)
        rules.placed(PlacedEntry{PlacedEntry::Kind::Folder, false, destination, temporary, finalPath, identity});
    // Staged complete: every file of the bundle, reported under its final
    // path. Copied, links too, and durable; the sources stay until the new
    // bundle is at its name, so that every file is installed or still in
    // the product folder at any moment (the staged folder is neither).
    MoveRules staging = rules;
    staging.planned = nullptr;
    staging.keepSources = true;
    staging.makeEmptyFolders = true;
    if (rules.moved)
        staging.moved = [&rules, &bundle](const std::string& folderBelow, const std::string& entry,
                                          bool copied) {
            rules.moved(folderBelow.empty() ? bundle : appendPath(bundle, folderBelow), entry, copied);
        };
    performMove(source, sourcePath, list, MoveDestination{staged.get(), finalPath, nullptr}, staging);
    // In one step: the new bundle at its name, the old one (if any) under
    // the temporary name.
    struct stat old{};
    const bool replacing = getEntryStatus(destination, bundle, old, false);
    std::string oldName = temporary;
    int error = replacing ? exchangeEntries(destination, temporary, destination, bundle)
                          : renameEntry(destination, temporary, destination, bundle);
    if (replacing && cannotExchange(error))
    {
        oldName = makeTemporaryName();
        error = replaceInTwoRenames(destination, temporary, bundle, oldName);
    }
    if (error != 0)
        throwFileSystemError(Operation::Copy, appendPath(destinationPath, temporary),
                             error);
    if (!syncToDisk(destination))
        throwFileSystemError(Operation::Copy, finalPath, errno);
    removeSources(source, list, 0, rules.removeEmptiedFolders);
    if (replacing)
        removeTree(destination, oldName, appendPath(destinationPath, oldName));
}

// A volume that cannot exchange two names: the old version is renamed
// aside under |aside| (written down first), then the staged one |staged|
// to its name |bundle|. Never a mix; for a moment no bundle at that name.
// 0 or an errno value; a failed second rename puts the old version back.
int BundleExchanges::replaceInTwoRenames(int destination, const std::string& staged,
                                         const std::string& bundle, const std::string& aside)
{
    append(std::string(kAsideKey) + '\t' + encode(aside) + '\n');
    int error = renameEntry(destination, bundle, destination, aside);
    if (error != 0)
        return error;
    error = renameEntry(destination, staged, destination, bundle);
    if (error != 0)
        renameEntry(destination, aside, destination, bundle);
    return error;
}

void BundleExchanges::finish() noexcept
{
    if (!file.isOpen())
        return;
    file.reset();
    if (unlinkat(folder.get(), name.c_str(), 0) != 0 || !syncToDisk(folder.get()))
        std::cerr << wordFileSystemError(FileSystemError(Operation::Delete, path, makeErrnoCode(errno)))
                  << std::endl;
}

MoveList extractBundleMove(const MoveList& list, std::size_t top)
{
    MoveList bundle;
    copySubtree(list, top, bundle);
    return bundle;
}
