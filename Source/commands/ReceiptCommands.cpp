#include "DryRun.h"
#include "ReceiptCommands.h"

#include "ArgumentList.h"
#include "Journal.h"
#include "Json.h"
#include "RunContext.h"
#include "ExitCodes.h"
#include "Error.h"
#include "Escape.h"
#include "Names.h"
#include "Remove.h"
#include "Resolve.h"
#include "Walker.h"
#include "Messages.h"
#include "ProductLayout.h"
#include "Receipts.h"
#include "StringUtils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace
{
// The version of the JSON listing (not of the receipts).
constexpr int kListingFormatVersion = 1;

// Receipt paths deeper than this are resolved from "/" each time rather
// than through the open folders of the previous path (descriptor bound).
constexpr std::size_t kMaxCachedDepth = 64;

// The kinds of entries as lines name them.
constexpr const char* kKindWords[] = {"file", "symbolic link", "folder"};

std::size_t countComponents(const std::string& path)
{
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

bool isBelow(const std::string& path, const std::string& folder)
{
    return stringStartsWith(path, addTrailingSeparator(folder));
}

// Whether |entry| lies in one of |destinations| (a folder may be one).
bool isInDestinations(const ReceiptEntry& entry, const std::vector<ProductDestination>& destinations)
{
    return std::any_of(destinations.begin(), destinations.end(), [&](const ProductDestination& to) {
        return isBelow(entry.path, to.path)
               || (entry.path == to.path && entry.kind == ReceiptEntry::Kind::Folder);
    });
}

std::vector<ProductDestination> getDestinationsOf(const Receipt& receipt)
{
    return getProductDestinations(receipt.product, receipt.installationPath, receipt.contentFolder);
}

// The destinations |receipt| may name entries below: those of its product,
// with the installation path and content folder the install accepted and
// wrote into it. Throws (untrusted) when it names an entry outside them.
// What is removed within them is decided by each entry's identity.
std::vector<ProductDestination> checkReceiptPaths(const Receipt& receipt)
{
    const auto destinations = getDestinationsOf(receipt);
    for (const ReceiptEntry& entry : receipt.entries)
        if (!isInDestinations(entry, destinations))
            throw CommandError(formatString(kReceiptNamesOutside, escapeName(receipt.product).c_str(),
                                            escapeName(entry.path).c_str()),
                               kExitUntrustedReceipt);
    return destinations;
}

// The receipts of every product but |except|; each that cannot be read is
// one line on standard error and is left out.
std::vector<Receipt> readOtherReceipts(const ReceiptStore& store, const std::string& except = {})
{
    std::vector<FileSystemError> unreadable;
    std::vector<Receipt> receipts = store.readAll(unreadable, except);
    for (const FileSystemError& error : unreadable)
        std::cerr << formatString(kSkippedReceipt, wordFileSystemError(error).c_str()) << std::endl;
    return receipts;
}

std::string getName(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// Opens the folders that hold receipt paths one name at a time from "/",
// never following a link, keeping the folders of the last one open: the
// entries of one folder cost one open of it.
class FolderCursor
{
public:
    enum class Outcome { Open, Missing, ThroughLink };

    /// The folder |path|, open, or why not; throws the layer's errors (a
    /// file on the way, a folder that may not be opened).
    Outcome open(const std::string& path)
    {
        // Entries of one folder come one after another: the same folder.
        if (lastOutcome == Outcome::Open && path == lastPath && !uncached.isOpen())
            return Outcome::Open;
        lastPath = path;
        lastOutcome = openAnew(path);
        return lastOutcome;
    }

    int get() const { return uncached.isOpen() ? uncached.get() : folders.back().get(); }

private:
    Outcome openAnew(const std::string& path)
    {
        uncached.reset();
        const std::vector<std::string> components = splitString(path.substr(1), '/');
        if (components.size() > kMaxCachedDepth)
            return openUncached(path);
        if (folders.empty())
            folders.push_back(resolvePath("/", 0).folder);
        std::size_t common = 0;
        while (common < names.size() && common < components.size()
               && names[common] == components[common])
            ++common;
        names.resize(common);
        folders.resize(common + 1);
        std::string walked = "/";
        for (const auto& name : names)
            walked = appendPath(walked, name);
        for (std::size_t i = common; i < components.size(); ++i)
        {
            const std::string expected = appendPath(walked, components[i]);
            FileDescriptor next = resolveName(folders.back().get(), components[i], walked,
                                              kResolveNoFolderIsMissing, expected);
            if (!next.isOpen())
                return Outcome::Missing;
            if (walked != expected)
                return Outcome::ThroughLink;
            folders.push_back(std::move(next));
            names.push_back(components[i]);
        }
        return Outcome::Open;
    }

    Outcome openUncached(const std::string& path)
    {
        Resolved folder = resolvePath(path, kResolveNoFolderIsMissing);
        uncached = std::move(folder.folder);
        if (!uncached.isOpen())
            return Outcome::Missing;
        return folder.path == path ? Outcome::Open : Outcome::ThroughLink;
    }

    std::vector<std::string> names;
    std::vector<FileDescriptor> folders; // "/" and then one per name
    FileDescriptor uncached;
    std::string lastPath;
    Outcome lastOutcome = Outcome::Missing;
};

ReceiptEntry::Kind getKind(const struct stat& status, bool& other)
{
    other = false;
    if (S_ISREG(status.st_mode))
        return ReceiptEntry::Kind::File;
    if (S_ISLNK(status.st_mode))
        return ReceiptEntry::Kind::Link;
    if (S_ISDIR(status.st_mode))
        return ReceiptEntry::Kind::Folder;
    other = true;
    return ReceiptEntry::Kind::File;
}

std::int64_t getModificationTime(const struct stat& status)
{
#ifdef __APPLE__
    return static_cast<std::int64_t>(status.st_mtimespec.tv_sec) * 1000000000
           + status.st_mtimespec.tv_nsec;
#else
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
#endif
}

std::optional<std::string> readLinkText(int folder, const std::string& name)
{
    char text[PATH_MAX];
    const ssize_t length = readlinkat(folder, name.c_str(), text, sizeof text);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof text)
        return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length));
}

// Whether the entry is another than the one placed: kind, size, time and
// text can be copied, the identity (device and inode) cannot.
std::string describeChangedIdentity(const ReceiptEntry& entry, const struct stat& status)
{
    if (static_cast<std::uint64_t>(status.st_dev) == entry.device
        && static_cast<std::uint64_t>(status.st_ino) == entry.inode)
        return {};
    return std::string("replaced by another ") + kKindWords[static_cast<int>(entry.kind)];
}

// How an entry on disk differs from what the receipt recorded: empty when
// it is still the one placed. Kind, size, a link's text, modification time
// (nanoseconds) and identity are compared; the content is not read
// (doc/receipts-and-journal.md).
std::string describeChange(const ReceiptEntry& entry, int folder, const std::string& name,
                           const struct stat& status)
{
    bool other = false;
    const ReceiptEntry::Kind kind = getKind(status, other);
    if (other)
        return "replaced by something that is neither file, link nor folder";
    if (kind != entry.kind)
        return std::string("replaced by a ") + kKindWords[static_cast<int>(kind)];
    if (kind == ReceiptEntry::Kind::Folder)
        return describeChangedIdentity(entry, status);
    if (static_cast<std::uint64_t>(status.st_size) != entry.size)
        return "changed size (" + std::to_string(entry.size) + " bytes recorded, "
               + std::to_string(status.st_size) + " now)";
    if (kind == ReceiptEntry::Kind::Link)
    {
        const auto text = readLinkText(folder, name);
        if (!text || *text != entry.target)
            return "changed target";
    }
    if (getModificationTime(status) != entry.modified)
        return "changed content (modification time differs)";
    return describeChangedIdentity(entry, status);
}

std::string getProductOption(const ArgumentList& arguments, const char* option)
{
    const std::string product = arguments.getValueForOption(option);
    if (product.empty() || product == "true")
        throw CommandError(formatString(kNeedsProductName, option), kExitError);
    return product;
}

// The receipt of |product|; a command without one ends with kExitNoReceipt.
Receipt readReceipt(const ReceiptStore& store, const std::string& product)
{
    auto receipt = store.find(product);
    if (!receipt)
        throw CommandError(formatString(kNoReceipt, escapeName(product).c_str()), kExitNoReceipt);
    return std::move(*receipt);
}

std::uint64_t getTotalSize(const Receipt& receipt)
{
    std::uint64_t total = 0;
    for (const auto& entry : receipt.entries)
        total += entry.size;
    return total;
}

// Whether |owner| may own an entry that is removed: root, whoever owned it
// when it was placed, or the caller's user (the shared folder is handed to
// them after the install). Another user's entry is never removed.
class OwnerRule
{
public:
    explicit OwnerRule(RunContext& runContext) : context(runContext) {}

    bool allows(uid_t owner, const ReceiptEntry& entry)
    {
        if (owner == 0 || owner == entry.owner)
            return true;
        if (!callerKnown)
        {
            callerKnown = true;
            const std::string& user = context.getHandOverUser();
            const passwd* account = user.empty() ? nullptr : getpwnam(user.c_str());
            if (account != nullptr)
                caller = account->pw_uid;
        }
        return caller != kNoUser && owner == caller;
    }

private:
    RunContext& context;
    bool callerKnown = false;
    uid_t caller = kNoUser;
};
// One product's removal by its receipt: files and links first, then the
// folders, deepest first, once emptied. What another receipt names stays;
// a folder this product made that keeps another product's entries goes
// over to that product's receipt, so that its uninstall removes it.
class ProductRemoval
{
public:
    ProductRemoval(const ReceiptStore& receiptStore, Receipt productReceipt, RunContext& runContext)
        : context(runContext), store(receiptStore), receipt(std::move(productReceipt)),
          destinations(checkReceiptPaths(receipt)), others(readOtherReceipts(store, receipt.product)),
          owners(runContext)
    {
        for (const Receipt& other : others)
            for (const ReceiptEntry& entry : other.entries)
                shared.emplace(entry.path, other.product);
    }

    void run()
    {
        std::vector<const ReceiptEntry*> folders;
        for (const ReceiptEntry& entry : receipt.entries)
        {
            if (entry.kind == ReceiptEntry::Kind::Folder)
                folders.push_back(&entry);
            else
                removeFileOrLink(entry);
        }
        std::stable_sort(folders.begin(), folders.end(), [](const ReceiptEntry* a, const ReceiptEntry* b) {
            return countComponents(a->path) > countComponents(b->path);
        });
        for (const ReceiptEntry* entry : folders)
            removeFolder(*entry);
        if (context.dryRun)
            printPlannedAction("remove the receipt of " + quotePath(receipt.product));
        else
        {
            for (const Receipt* other : changedOthers)
                store.write(*other);
            store.remove(receipt.product);
        }
        std::cout << "Uninstalled product '" << escapeName(receipt.product) << "': " << removed
                  << " entries removed, " << kept << " kept" << std::endl;
    }

private:
    // Why an entry that changed stays, from describeChange's words.
    static std::string describeKeptChange(const std::string& change)
    {
        return (stringStartsWith(change, "replaced") ? "it was " : "it ") + change
               + " since it was installed";
    }

    void keep(const std::string& path, const std::string& reason)
    {
        ++kept;
        std::cerr << "kept '" << escapeName(path) << "': " << reason << std::endl;
    }

    // The folder of |entry|, open in the cursor; false (kept or gone) when
    // another receipt names it or it cannot be reached as recorded.
    bool reach(const ReceiptEntry& entry)
    {
        const auto other = shared.find(entry.path);
        if (other != shared.end())
        {
            keep(entry.path, "the receipt of '" + escapeName(other->second) + "' names it too");
            return false;
        }
        const FolderCursor::Outcome outcome = cursor.open(getParentPath(entry.path));
        if (outcome == FolderCursor::Outcome::ThroughLink)
            keep(entry.path, "it is reached through a symbolic link");
        return outcome == FolderCursor::Outcome::Open;
    }

    void removeFileOrLink(const ReceiptEntry& entry)
    {
        if (!reach(entry))
            return;
        const std::string name = getName(entry.path);
        struct stat status{};
        if (!getEntryStatus(cursor.get(), name, status, false))
        {
            if (errno == ENOENT)
                return;
            throwFileSystemError(Operation::Delete, entry.path, errno);
        }
        const std::string change = describeChange(entry, cursor.get(), name, status);
        if (!change.empty())
            keep(entry.path, describeKeptChange(change));
        else if (!owners.allows(status.st_uid, entry))
            keep(entry.path, "it belongs to another user");
        else if (context.dryRun)
        {
            printPlannedAction("remove " + quotePath(entry.path));
            plannedRemovals.insert(entry.path);
            ++removed;
        }
        else if (removeTree(cursor.get(), name, entry.path, &status))
            ++removed;
    }

    void removeFolder(const ReceiptEntry& entry)
    {
        // A destination shared by all products (a plug-in folder) stays.
        if (std::any_of(destinations.begin(), destinations.end(), [&](const ProductDestination& to) {
                return to.path == entry.path && !to.ownedByProduct;
            }))
            return;
        if (!reach(entry))
            return;
        const std::string name = getName(entry.path);
        struct stat status{};
        if (!getEntryStatus(cursor.get(), name, status, false))
            return;
        if (!S_ISDIR(status.st_mode))
            return keep(entry.path, "it is no longer a folder");
        const std::string change = describeChange(entry, cursor.get(), name, status);
        if (!change.empty())
            return keep(entry.path, describeKeptChange(change));
        if (!owners.allows(status.st_uid, entry))
            return keep(entry.path, "it belongs to another user");
        if (context.dryRun)
        {
            // As the real run finds it: empty once what it removes is gone.
            if (!wouldBeEmpty(cursor.get(), name, entry.path))
                return keepNonEmptyFolder(entry);
            printPlannedAction("remove folder " + quotePath(entry.path) + " when empty");
            plannedRemovals.insert(entry.path);
            ++removed;
            return;
        }
        // Only an empty folder goes: one call, so nothing put into it
        // meanwhile is ever removed with it.
        try
        {
            if (removeEntry(cursor.get(), name, entry.path))
                ++removed;
        }
        catch (const FileSystemError& failure)
        {
            if (!isErrno(failure, ENOTEMPTY) && !isErrno(failure, EEXIST))
                throw;
            keepNonEmptyFolder(entry);
        }
    }

    // A dry run's folder |name| of |parent|: whether each entry in it is one
    // the run would remove. A folder that cannot be listed counts as empty:
    // the real run's removal tells.
    bool wouldBeEmpty(int parent, const std::string& name, const std::string& path) const
    {
        FileDescriptor folder(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::vector<ListedEntry> entries;
        if (!folder.isOpen() || !listFolderEntries(std::move(folder), entries))
            return true;
        return std::all_of(entries.begin(), entries.end(), [&](const ListedEntry& listed) {
            return plannedRemovals.count(appendPath(path, listed.name)) > 0;
        });
    }

    void keepNonEmptyFolder(const ReceiptEntry& entry)
    {
        // Only a folder within the other product's own destinations becomes
        // its: no uninstall writes another path into another's receipt.
        Receipt* holder = findHolder(entry.path);
        if (holder == nullptr || !isInDestinations(entry, getDestinationsOf(*holder)))
            return keep(entry.path, "it is not empty");
        keep(entry.path, "it holds entries of '" + escapeName(holder->product)
                             + "', whose receipt names it now");
        holder->entries.push_back(entry);
        if (std::find(changedOthers.begin(), changedOthers.end(), holder) == changedOthers.end())
            changedOthers.push_back(holder);
    }

    // The other product whose entries lie below |folder|, or nullptr.
    Receipt* findHolder(const std::string& folder)
    {
        if (holders.empty())
            for (std::size_t i = 0; i < others.size(); ++i)
                for (const ReceiptEntry& entry : others[i].entries)
                    for (std::string above = getParentPath(entry.path);
                         above != "/" && holders.emplace(above, i).second;
                         above = getParentPath(above))
                        ;
        const auto found = holders.find(folder);
        return found == holders.end() ? nullptr : &others[found->second];
    }

    RunContext& context;
    const ReceiptStore& store;
    const Receipt receipt;
    const std::vector<ProductDestination> destinations;
    // What other receipts name stays; one that cannot be trusted stops all.
    std::vector<Receipt> others;
    std::unordered_map<std::string, std::string> shared;  // path -> product
    std::unordered_map<std::string, std::size_t> holders; // folder -> index in others
    std::vector<Receipt*> changedOthers;
    // A dry run: what it would remove, so that its folders are judged as the
    // real run would find them.
    std::unordered_set<std::string> plannedRemovals;
    OwnerRule owners;
    FolderCursor cursor;
    std::size_t removed = 0;
    std::size_t kept = 0;
};
} // namespace

bool isJsonListing(const ArgumentList& arguments)
{
    return arguments.containsOption("--list-products") && arguments.containsOption("--json");
}

void runListProductsCommand(const ArgumentList& arguments, int& runResultCode)
{
    const ReceiptStore store(ReceiptStore::Missing::Accept);
    const std::vector<Receipt> receipts = readOtherReceipts(store);
    if (isJsonListing(arguments))
    {
        JsonWriter writer;
        writer.beginObject();
        writer.key("formatVersion");
        writer.integer(kListingFormatVersion);
        writer.key("products");
        writer.beginArray();
        for (const Receipt& receipt : receipts)
        {
            writer.beginObject();
            writer.key("product");
            writer.string(receipt.product);
            writer.key("installationPath");
            writer.string(receipt.installationPath);
            writer.key("installed");
            writer.string(receipt.installed);
            writer.key("entries");
            writer.integer(static_cast<std::int64_t>(receipt.entries.size()));
            writer.key("size");
            writer.integer(static_cast<std::int64_t>(getTotalSize(receipt)));
            writer.key("complete");
            writer.boolean(receipt.complete);
            writer.endObject();
        }
        writer.endArray();
        writer.endObject();
        std::cout << writer.text() << std::endl;
    }
    else
    {
        std::cout << "--list-products" << std::endl;
        for (const Receipt& receipt : receipts)
            std::cout << escapeName(receipt.product) << '\t'
                      << escapeName(receipt.installationPath) << '\t' << receipt.installed
                      << '\t' << receipt.entries.size() << " entries\t" << getTotalSize(receipt)
                      << " bytes" << (receipt.complete ? "" : "\tincomplete") << std::endl;
    }
    runResultCode = kExitSuccess;
}

void runVerifyProductCommand(const ArgumentList& arguments, int& runResultCode)
{
    std::cout << "--verify-product" << std::endl;
    const std::string product = getProductOption(arguments, "--verify-product");
    const ReceiptStore store(ReceiptStore::Missing::Accept);
    const Receipt receipt = readReceipt(store, product);
    checkReceiptPaths(receipt);

    std::size_t problems = 0;
    const auto report = [&](const std::string& path, const std::string& what) {
        ++problems;
        std::cout << what << ": " << escapeName(path) << std::endl;
    };
    if (!receipt.complete)
        report(receipt.installationPath, "the install did not finish");
    FolderCursor cursor;
    for (const ReceiptEntry& entry : receipt.entries)
    {
        FolderCursor::Outcome outcome;
        try
        {
            outcome = cursor.open(getParentPath(entry.path));
        }
        catch (const FileSystemError& error)
        {
            report(entry.path, std::string("cannot be reached (") + error.what() + ")");
            continue;
        }
        if (outcome == FolderCursor::Outcome::Missing)
        {
            report(entry.path, "missing");
            continue;
        }
        if (outcome == FolderCursor::Outcome::ThroughLink)
        {
            report(entry.path, "reached through a symbolic link");
            continue;
        }
        const std::string name = getName(entry.path);
        struct stat status{};
        if (!getEntryStatus(cursor.get(), name, status, false))
        {
            report(entry.path, errno == ENOENT ? std::string("missing") : describeError(errno));
            continue;
        }
        const std::string change = describeChange(entry, cursor.get(), name, status);
        if (!change.empty())
            report(entry.path, change);
    }
    std::cout << "Product '" << escapeName(product) << "': " << receipt.entries.size()
              << " entries, " << problems << (problems == 1 ? " problem" : " problems")
              << " (kinds, identities, sizes, modification times and link targets checked; contents not read)"
              << std::endl;
    runResultCode = problems == 0 ? kExitSuccess : kExitProductNotWhole;
}

void runUninstallProductCommand(const ArgumentList& arguments, int& runResultCode,
                                RunContext& context)
{
    std::cout << "--uninstall-product" << std::endl;
    const std::string product = getProductOption(arguments, "--uninstall-product");
    // An unfinished install of the product (any user's): its files go back
    // where its journal says first, so that nothing of it is lost.
    const auto putBack = InstallJournal::putBackPending(product, context.dryRun);
    for (const PutBackJournal& journal : putBack)
    {
        if (context.dryRun)
            printPlannedAction("put back " + std::to_string(journal.files) + " files named in "
                               + quotePath(journal.journal) + " into "
                               + quotePath(journal.productFolder));
        else
            std::cerr << formatString(kPutBackFiles, std::to_string(journal.files).c_str(),
                                      escapeName(product).c_str(),
                                      escapeName(journal.productFolder).c_str())
                      << std::endl;
    }
    const ReceiptStore store(ReceiptStore::Missing::Accept);
    if (!putBack.empty() && !store.find(product))
    {
        runResultCode = kExitSuccess;
        return;
    }
    ProductRemoval(store, readReceipt(store, product), context).run();
    runResultCode = kExitSuccess;
}
