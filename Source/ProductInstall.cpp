#include "ProductInstall.h"

#include "ArgumentList.h"
#include "AuditTrail.h"
#include "FileDescriptor.h"
#include "ActualUser.h"
#include "ExitCodes.h"
#include "FileSystem/Error.h"
#include "FileSystem/HandOver.h"
#include "FileSystem/Move.h"
#include "FileSystem/NameFolding.h"
#include "FileSystem/Names.h"
#include "FileSystem/Remove.h"
#include "FileSystem/Resolve.h"
#include "FileSystem/Trust.h"
#include "Journal.h"
#include "Messages.h"
#include "Receipts.h"
#include "Vendor.h"
#include "StringUtils.h"
#include "SystemFolders.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Fixed destinations of the install-products command, spelled exactly as the
// caller and the other vendors' software expect them.
constexpr const char* kVSTFolder = "/Library/Audio/Plug-Ins/VST/";
constexpr const char* kVST3Folder = "/Library/Audio/Plug-Ins/VST3";
constexpr const char* kComponentsFolder = "/Library/Audio/Plug-Ins/Components";
constexpr const char* kAAXFolder = "/Library/Application Support/Avid/Audio/Plug-Ins";
constexpr const char* kPreferencesFolder = "/Library/Preferences/";
constexpr const char* kNksServiceCenterFolder =
    "/Library/Application Support/Native Instruments/Service Center";
constexpr const char* kNksDatabaseFolder = "/Users/Shared/NI Resources/dist_database/";
constexpr const char* kNksImageFolder = "/Users/Shared/NI Resources/image/";
constexpr const char* kDefaultPluginFormats = "vst2_vst3_au_aax";

// The product folder's own sub-folders.
constexpr const char* kResourcesFolderName = "NKS_Resources";
constexpr const char* kNksDatabaseFolderName = "dist_database";
constexpr const char* kNksImageFolderName = "image";
constexpr const char* kNksFolderName = "NKS";
constexpr const char* kPreferencesExtension = ".plist";
constexpr const char* kBlobExtension = ".blob";

// The plug-in formats installed after the content step (VST2 comes before
// it): the product sub-folder moved when the selection holds the token.
struct PluginFormatFolder
{
    const char* token;
    const char* folderName;
    const char* destination;
};
constexpr PluginFormatFolder kLaterPluginFormats[] = {
    {"vst3", "VST3", kVST3Folder},
    {"au", "AU", kComponentsFolder},
    {"aax", "AAX", kAAXFolder},
};

// Ownership repair.
constexpr const char* kStaffGroup = "staff";

// Preferences of the platform's own, never replaced by a product's: files
// whose names begin with these, and everything below first-level folders
// named so.
constexpr const char* kPlatformPreferencePrefixes[] = {"com.apple.", ".GlobalPreferences"};
constexpr const char* kPlatformPreferenceFolders[] = {"SystemConfiguration", "OpenDirectory",
                                                      "DirectoryService", "Logging"};

// The receipt of the product being installed: every move reports to it.
ReceiptRecorder* activeRecorder = nullptr;
// The journal of the product being installed: moves into the folders a later
// install empties are written down in it before they start.
InstallJournal* activeJournal = nullptr;

// Records each folder a resolution creates, while a product is installed.
const CreatedFolderHook kRecordCreatedFolder = [](int parent, const std::string& name,
                                                   const std::string& walked) {
    struct stat status{};
    if (activeRecorder != nullptr && getEntryStatus(parent, name, status, false))
        activeRecorder->record(walked, status, false);
};

// While alive, the product's moves are recorded in |recorder|; its receipt
// is written when the scope ends, as incomplete after an error.
class RecordingScope
{
public:
    explicit RecordingScope(ReceiptRecorder& recorder) : exceptions(std::uncaught_exceptions())
    {
        activeRecorder = &recorder;
    }
    ~RecordingScope()
    {
        activeRecorder->finish(std::uncaught_exceptions() == exceptions);
        activeRecorder = nullptr;
    }
    RecordingScope(const RecordingScope&) = delete;
    RecordingScope& operator=(const RecordingScope&) = delete;

private:
    int exceptions;
};

// While alive, moves are written down in |journal|; when the scope ends
// without an error (after the receipt is written), the journal goes.
class JournalScope
{
public:
    explicit JournalScope(InstallJournal& journal) : exceptions(std::uncaught_exceptions())
    {
        activeJournal = &journal;
    }
    ~JournalScope()
    {
        if (std::uncaught_exceptions() == exceptions)
            activeJournal->finish();
        activeJournal = nullptr;
    }
    JournalScope(const JournalScope&) = delete;
    JournalScope& operator=(const JournalScope&) = delete;

private:
    int exceptions;
};

bool startsWithIgnoreCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && stringEqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Whether a preference file at |relative| (its names below the resources
// folder) would replace one of the platform's. Names are compared ignoring
// ASCII letter case, and, when |foldsNames| (the preferences folder's volume
// folds names, as APFS does when case-insensitive), also as that volume
// compares them: "Syſtemconfiguration" is "SystemConfiguration" there.
bool isPlatformPreference(const std::vector<std::string>& relative, bool foldsNames)
{
    const auto startsWith = [&](const std::string& name, const char* prefix) {
        return startsWithIgnoreCase(name, prefix) || (foldsNames && nameStartsWithWhenFolded(name, prefix));
    };
    const auto equals = [&](const std::string& name, const char* folder) {
        return stringEqualsIgnoreCase(name, folder) || (foldsNames && namesAreEqualWhenFolded(name, folder));
    };
    for (const char* prefix : kPlatformPreferencePrefixes)
        if (startsWith(relative.back(), prefix) || (relative.size() > 1 && startsWith(relative.front(), prefix)))
            return true;
    if (relative.size() > 1)
        for (const char* folder : kPlatformPreferenceFolders)
            if (equals(relative.front(), folder))
                return true;
    return false;
}

// Whether the preferences folder's volume folds names (Trust.h); a folder
// that is not there yet tells nothing: taken to fold.
bool doPreferencesFoldNames()
{
    try
    {
        const Resolved folder = resolvePath(kPreferencesFolder, kResolveNoFolderIsMissing);
        return !folder.folder.isOpen() || foldsNames(folder.folder.get());
    }
    catch (const FileSystemError&)
    {
        return true;
    }
}

bool isSystemFolder(const std::string& walked)
{
    if (walked.rfind('/') == 0)
        return true; // "/" itself and every folder directly in it
    for (const char* folder : kSystemFolders)
        if (stringEqualsIgnoreCase(walked, folder))
            return true;
    for (const char* folder : kFoldersOfOthers)
    {
        const std::string prefix = std::string(folder) + "/";
        if (startsWithIgnoreCase(walked, prefix)
            && walked.find('/', prefix.size()) == std::string::npos)
            return true;
    }
    return false;
}

// The running command's audit record, while runInstallProductsCommand runs
// for main: the moves and the hand-over count into it what they did.
AuditRecord* runningRecord = nullptr;
constexpr const char* kMovedCount = "moved";
constexpr const char* kCopiedCount = "copied";
constexpr const char* kHandedOverCount = "handed-over";

void countInRecord(const char* name, long long value)
{
    if (runningRecord != nullptr)
        runningRecord->addCount(name, value);
}

// The move's report of each entry it placed: files and links, renamed or
// copied into place (folders it made are not counted).
void notePlaced(const PlacedEntry& entry)
{
    if (entry.kind != PlacedEntry::Kind::Folder)
        countInRecord(entry.copied ? kCopiedCount : kMovedCount, 1);
}

// Lends |record| to the steps below for one run of the command; its counts
// are there, at 0, even when nothing was moved.
class RecordInUse
{
public:
    explicit RecordInUse(AuditRecord* record)
    {
        runningRecord = record;
        for (const char* count : {kMovedCount, kCopiedCount, kHandedOverCount})
            countInRecord(count, 0);
    }
    ~RecordInUse() { runningRecord = nullptr; }
    RecordInUse(const RecordInUse&) = delete;
    RecordInUse& operator=(const RecordInUse&) = delete;
};

// One folder of the product (or the product itself), resolved once: the
// folder that holds it, its name there and, when it is a folder, the folder
// itself, opened through that descriptor.
struct ProductPart
{
    int parent = -1;
    std::string name;
    std::string path;
    FileDescriptor folder;
};

ProductPart openPart(const ProductPart& above, const std::string& name);

ProductPart openPart(int parent, const std::string& parentPath, const std::string& name)
{
    ProductPart part;
    part.parent = parent;
    part.name = name;
    part.path = appendPath(parentPath, name);
    if (part.parent < 0)
        return part;
    std::string walked = parentPath;
    part.folder = resolveName(part.parent, name, walked, kResolveNoFolderIsMissing, part.path);
    return part;
}

ProductPart openPart(const ProductPart& above, const std::string& name)
{
    return openPart(above.folder.get(), above.path, name);
}

bool exists(const ProductPart& part)
{
    struct stat status{};
    return part.parent >= 0 && getEntryStatus(part.parent, part.name, status, true);
}

// Moves the files of |part| to |destination| by |rules|; a part that is
// missing or no folder has nothing to move.
void moveTreeOf(const ProductPart& part, const MoveDestination& destination, const MoveRules& rules)
{
    if (!part.folder.isOpen())
        return;
    const bool journaled = activeJournal != nullptr && activeJournal->covers(destination.path);
    if (activeRecorder == nullptr && !journaled)
        return moveTree(part.folder.get(), part.path, destination, rules);
    MoveRules recorded = rules;
    if (activeRecorder != nullptr)
        recorded.placed = [&rules](const PlacedEntry& entry) {
            if (rules.placed)
                rules.placed(entry);
            activeRecorder->record(entry);
        };
    if (journaled)
        recorded.planned = [&](const std::vector<std::string>& files) {
            activeJournal->recordPlan(part.path, destination.path, files);
        };
    moveTree(part.folder.get(), part.path, destination, recorded);
}

// Removes |part| with everything in it (a link itself); nothing when it is
// missing. With |walked|, only the folders a move walked are removed: a
// folder put in since stays, and the install stops.
void removePart(const ProductPart& part, const WalkedFolders* walked = nullptr)
{
    if (part.parent >= 0 && !part.name.empty())
        removeTree(part.parent, part.name, part.path, nullptr, Interruptible::Yes, walked);
}

// Moves every file of |part|, then removes what is left of it. A move that
// stops early throws first: nothing of the part is removed then.
void moveFilesAndRemoveSource(const ProductPart& part, const MoveDestination& destination)
{
    MoveRules rules;
    rules.placed = notePlaced;
    rules.removeEmptiedFolders = true;
    WalkedFolders walked;
    rules.walkedFolders = &walked;
    moveTreeOf(part, destination, rules);
    removePart(part, part.folder.isOpen() ? &walked : nullptr);
}

// The product's service-center file |name| of the resources folder goes to
// the service-center folder by one rename; the folder is not created.
void moveServiceCenterFile(const ProductPart& resources, const std::string& name)
{
    struct stat status{};
    if (!resources.folder.isOpen() || !getEntryStatus(resources.folder.get(), name, status, true))
        return;
    const std::string target = appendPath(getNksServiceCenterPath(), name);
    const Resolved to = resolvePath(getNksServiceCenterPath(), 0);
    int error = !to.folder.isOpen()
                    ? ENOENT
                    : renameEntry(resources.folder.get(), name, to.folder.get(), name);
    // The service folder is root's: what lands there is not writable by others.
    if (error == 0 && (status.st_mode & S_IWOTH) != 0)
        error = dropWriteForOthers(to.folder.get(), name);
    if (error != 0)
        throw fs::filesystem_error("cannot rename", fs::path(appendPath(resources.path, name)),
                                   fs::path(target), std::error_code(error, std::generic_category()));
    countInRecord(kMovedCount, 1);
    if (activeRecorder != nullptr && getEntryStatus(to.folder.get(), name, status, false))
        activeRecorder->record(target, status, false);
}

// Whether |path| names the file-system root in any spelling ("/", "//",
// "/.", a link to it). A path that cannot be resolved is not the root.
bool isFileSystemRoot(const std::string& path)
{
    try
    {
        const Resolved resolved = resolvePath(path, kResolveNoFolderIsMissing);
        return resolved.folder.isOpen() && resolved.path == "/";
    }
    catch (const FileSystemError&)
    {
        return false;
    }
}

// Hands |sharedFolder| to |user| (or only to the group when |user| is
// empty), unless it is a link, a system folder or the names are unknown;
// every refusal and every entry left alone is one line on standard error.
void handOverSharedFolder(const std::string& sharedFolder, const std::string& user)
{
    const auto refuse = [&](const std::string& reason) {
        std::cerr << formatString(kNotHandedOver, sharedFolder.c_str(), reason.c_str()) << std::endl;
    };
    const Resolved entry = resolvePath(sharedFolder, kResolveEntry);
    if (entry.name.empty() || isSystemFolder(entry.path))
        return refuse("it is a system folder");
    if (!entry.folder.isOpen())
        return refuse(describeError(ENOENT));
    struct stat status{};
    if (!getEntryStatus(entry.folder.get(), entry.name, status, false))
        return refuse(describeError(errno));
    if (S_ISLNK(status.st_mode))
        return refuse("it is a symbolic link");
    // Also in another spelling (/System/Volumes/Data/Users/Shared is
    // /Users/Shared on macOS): judged by device and inode.
    struct stat above{};
    if (getSystemFolderIdentities().contains(status)
        || (fstat(entry.folder.get(), &above) == 0 && getFoldersOfOthersIdentities().contains(above)))
        return refuse("it is a system folder");

    uid_t owner = static_cast<uid_t>(-1);
    if (!user.empty())
    {
        const passwd* account = getpwnam(user.c_str());
        if (account == nullptr)
            return refuse("unknown user '" + user + "'");
        owner = account->pw_uid;
    }
    const group* staff = getgrnam(kStaffGroup);
    if (staff == nullptr)
        return refuse(std::string("unknown group '") + kStaffGroup + "'");
    const size_t handedOver =
        handOverTree(entry.folder.get(), entry.name, sharedFolder, owner, staff->gr_gid,
                     [](const FileSystemError& error) {
                         std::cerr << wordFileSystemError(error) << std::endl;
                     });
    countInRecord(kHandedOverCount, static_cast<long long>(handedOver));
}
// The entry |path| names, resolved; nothing when a folder on the way is
// missing or no folder.
Resolved resolveEntryIfThere(const std::string& path)
{
    try
    {
        return resolvePath(path, kResolveEntry);
    }
    catch (const FileSystemError& error)
    {
        if (error.code() != makeErrnoCode(ENOENT) && error.code() != makeErrnoCode(ENOTDIR))
            throw;
        return Resolved();
    }
}

// Whether anything is at |path|, a link followed.
bool entryExists(const std::string& path)
{
    return runWordingErrors([&] {
        const Resolved entry = resolveEntryIfThere(path);
        struct stat status{};
        return isRootEntry(entry)
               || (entry.folder.isOpen() && getEntryStatus(entry.folder.get(), entry.name, status, true));
    });
}
} // namespace

void runInstallProductsCommand(const ArgumentList& arguments, int& runResultCode,
                               AuditRecord* record)
{
    const RecordInUse counting(record);
    std::cout << "--install-products..." << std::endl;
    rememberCallerUser();
    const auto items = splitString(arguments.getValueForOption("--install-products"), '|');
    if (items.size() % 2 != 0)
        throw std::runtime_error("Invalid number of product arguments");

    const std::string vstInstallationPath = getVSTInstallationPath(arguments);
    const std::string blobInstallationPath = getBlobInstallationPath(arguments);
    const std::string pluginFormats = getPluginFormats(arguments);
    const std::string installationPath = arguments.getValueForOption("--installationPath");
    const std::string sharedUserPath = arguments.getValueForOption("--sharedUserPath");

    for (std::size_t i = 0; i < items.size(); i += 2)
    {
        const std::string& productFolder = items[i];
        if (productFolder.empty())
            continue;
        if (!entryExists(productFolder))
            throw std::runtime_error(
                formatString("directory '%s' does not exist", productFolder.c_str()));
        runResultCode = installExtractedProduct(productFolder, items[i + 1], vstInstallationPath,
                                                blobInstallationPath, pluginFormats,
                                                installationPath, sharedUserPath);
    }
    std::cout << "Installation of zips finished with code " << runResultCode << std::endl;
}

std::vector<ProductDestination> getProductDestinations(const std::string& productName,
                                                       const std::string& installationPath,
                                                       const std::string& contentFolder)
{
    std::vector<ProductDestination> destinations = {
        {kVSTFolder + VENDOR, false},
        {kVST3Folder, false},
        {kComponentsFolder, false},
        {kAAXFolder, false},
        {getNksServiceCenterPath(), false},
        {getNksDbPath(VENDOR, productName), true},
        {getNksImagePath(VENDOR, productName), true},
        {kPreferencesFolder, false},
    };
    destinations.back().path.pop_back(); // the trailing separator
    if (!installationPath.empty())
        destinations.push_back({installationPath, true});
    if (!contentFolder.empty())
        destinations.push_back({contentFolder, true});
    return destinations;
}

std::string getVSTInstallationPath(const ArgumentList&)
{
    return kVSTFolder + VENDOR;
}

std::string getBlobInstallationPath(const ArgumentList& arguments)
{
    if (!arguments.containsOption("--blobPath"))
        return {};
    return arguments.getValueForOption("--blobPath");
}

std::string getPluginFormats(const ArgumentList& arguments)
{
    if (!arguments.containsOption("--pluginFormats"))
        return kDefaultPluginFormats;
    return arguments.getValueForOption("--pluginFormats");
}

std::string getNksDbPath(const std::string& vendor, const std::string& productName)
{
    return kNksDatabaseFolder + vendor + "/" + productName;
}

std::string getNksImagePath(const std::string& vendor, const std::string& productName)
{
    return kNksImageFolder + vendor + "/" + productName;
}

std::string getNksServiceCenterPath()
{
    return kNksServiceCenterFolder;
}

FileDescriptor createDirectory(const std::string& directory)
{
    return runWordingErrors([&] {
        return resolvePath(directory, kResolveCreate, nullptr, &kRecordCreatedFolder).folder;
    });
}

FileDescriptor getDirectoryAndCreate(const std::string& directory)
{
    return runWordingErrors([&] {
        if (!entryExists(directory))
            return resolvePath(directory, kResolveCreate, nullptr, &kRecordCreatedFolder).folder;
        // Something is there: opened when it may be, else whoever needs it
        // resolves it again and says why not.
        try
        {
            return resolvePath(directory, kResolveNoFolderIsMissing).folder;
        }
        catch (const FileSystemError&)
        {
            return FileDescriptor();
        }
    });
}

void moveHelper(int product, const std::string& productFolder, const std::string& folderName,
                const std::string& baseDirectory, const std::string& extension)
{
    runWordingErrors([&] {
        const FileDescriptor base = getDirectoryAndCreate(baseDirectory);
        const MoveDestination destination{base.get(), baseDirectory};
        const ProductPart source = openPart(product, productFolder, folderName);
        if (extension.empty())
            return moveFilesAndRemoveSource(source, destination);
        MoveRules rules;
        rules.placed = notePlaced;
        rules.extension = extension;
        moveTreeOf(source, destination, rules);
    });
}

namespace
{
int installProduct(const std::string& productFolder, const std::string& productName,
                   const std::string& vstInstallationPath, const std::string& blobInstallationPath,
                   const std::string& pluginFormats, const std::string& installationPath,
                   const std::string& sharedUserPath)
{
    if (isFileSystemRoot(productFolder))
        throw std::runtime_error(formatString(
            "Product folder '%s' is the file-system root: refusing to move it", productFolder.c_str()));
    // Before the first change: what a cut-off install of this product left in
    // the installation path goes back into the product folder first.
    InstallJournal journal(productName, productFolder, installationPath);
    const JournalScope journaling(journal);

    std::vector<std::string> destinations;
    for (const auto& destination :
         getProductDestinations(productName, installationPath, blobInstallationPath))
        destinations.push_back(destination.path);
    ReceiptRecorder recorder(productName, installationPath, blobInstallationPath,
                             std::move(destinations));

    // 1. The installation path is emptied and made anew before anything moves.
    {
        const Resolved entry = resolveEntryIfThere(installationPath);
        struct stat status{};
        if (isRootEntry(entry)
            || (entry.folder.isOpen() && getEntryStatus(entry.folder.get(), entry.name, status, true)))
        {
            if (isRootEntry(entry) || isFileSystemRoot(installationPath))
                throw std::runtime_error(formatString(
                    "Installation path '%s' is the file-system root: refusing to empty it",
                    installationPath.c_str()));
            if (!S_ISDIR(status.st_mode))
                throw std::runtime_error("Installation path exists but is not a directory");
            removeTree(entry.folder.get(), entry.name, installationPath);
        }
    }
    // From here on the install places things: its receipt says which (the
    // installation path, made anew, first).
    const RecordingScope recording(recorder);
    ProductPart installation;
    installation.path = installationPath;
    installation.folder =
        resolvePath(installationPath, kResolveCreate, nullptr, &kRecordCreatedFolder).folder;

    // The product folder is resolved once; every step works below it.
    Resolved productEntry = resolvePath(productFolder, kResolveEntry);
    ProductPart product;
    product.parent = productEntry.folder.get();
    product.name = productEntry.name;
    product.path = productFolder;
    if (product.parent >= 0)
    {
        std::string walked = productEntry.path.substr(0, productEntry.path.size() - productEntry.name.size());
        product.folder = resolveName(product.parent, product.name, walked,
                                     kResolveNoFolderIsMissing, productFolder);
    }

    // 2.-8. NKS resources; whatever they hold beyond these is dropped.
    const ProductPart resources = openPart(product, kResourcesFolderName);
    moveServiceCenterFile(resources, productName + ".xml");

    const ProductPart database = openPart(resources, kNksDatabaseFolderName);
    if (exists(database))
        moveFilesAndRemoveSource(database, {-1, getNksDbPath(VENDOR, productName)});
    const ProductPart images = openPart(resources, kNksImageFolderName);
    if (exists(images))
        moveFilesAndRemoveSource(images, {-1, getNksImagePath(VENDOR, productName)});
    const ProductPart nks = openPart(resources, kNksFolderName);
    if (exists(nks))
        moveFilesAndRemoveSource(
            nks, {-1, appendPath(installationPath, kNksFolderName)});
    WalkedFolders resourcesWalked;
    if (exists(resources))
    {
        // The platform's own preferences are never replaced: such files stay
        // and go with the rest of the resources folder.
        MoveRules rules;
        rules.placed = notePlaced;
        rules.walkedFolders = &resourcesWalked;
        rules.extension = kPreferencesExtension;
        const bool foldsNames = doPreferencesFoldNames();
        rules.keep = [&](const std::vector<std::string>& relative) {
            if (!isPlatformPreference(relative, foldsNames))
                return false;
            std::string path = resources.path;
            for (const auto& name : relative)
                path = appendPath(path, name);
            std::cerr << "SKIPPED: platform preference file not installed: " << path << std::endl;
            return true;
        };
        moveTreeOf(resources, {-1, kPreferencesFolder}, rules);
    }
    if (exists(resources))
        removePart(resources, resources.folder.isOpen() ? &resourcesWalked : nullptr);

    // 9.-13. VST2 first, then the content files (also those inside the other
    // format folders, which are still in place), then the other formats.
    if (stringContains(pluginFormats, "vst2"))
        moveHelper(product.folder.get(), productFolder, "VST", vstInstallationPath, {});
    if (!blobInstallationPath.empty())
        moveHelper(product.folder.get(), productFolder, {}, blobInstallationPath, kBlobExtension);
    for (const auto& format : kLaterPluginFormats)
        if (stringContains(pluginFormats, format.token))
            moveHelper(product.folder.get(), productFolder, format.folderName, format.destination, {});

    // 14. Everything left belongs to the installation path.
    moveFilesAndRemoveSource(product, {installation.folder.get(), installationPath});

    // 15.
    if (!sharedUserPath.empty())
        repairOwnershipAndPermissions(sharedUserPath);
    return kExitSuccess;
}

} // namespace

int installExtractedProduct(const std::string& productFolder, const std::string& productName,
                            const std::string& vstInstallationPath,
                            const std::string& blobInstallationPath,
                            const std::string& pluginFormats,
                            const std::string& installationPath,
                            const std::string& sharedUserPath)
{
    return runWordingErrors([&] {
        return installProduct(productFolder, productName, vstInstallationPath,
                              blobInstallationPath, pluginFormats, installationPath,
                              sharedUserPath);
    });
}

void repairOwnershipAndPermissions(const std::string& sharedUserPath)
{
    const std::string sharedFolder = fs::path(sharedUserPath).parent_path().native();
    getDirectoryAndCreate(sharedFolder);
    const std::string user = getActualUser();
    if (!user.empty())
        std::cout << "Setting ownership to user: " << user << " for: " << sharedFolder
                  << std::endl;
    else
        std::cout << "Warning: Could not determine actual user, using group-only permissions for: "
                  << sharedFolder << std::endl;
    // Done here, through descriptors, rather than by chown, chmod and find:
    // those follow names that the user may swap while they run.
    runWordingErrors([&] { handOverSharedFolder(sharedFolder, user); });
    std::cout << "chmod/chown cmd result: " << std::endl;
}
