#include "ProductInstall.h"

#include "ArgumentList.h"
#include "AuditTrail.h"
#include "BundleRules.h"
#include "FileDescriptor.h"
#include "ActualUser.h"
#include "ExitCodes.h"
#include "Error.h"
#include "HandOver.h"
#include "Move.h"
#include "NameFolding.h"
#include "Names.h"
#include "Remove.h"
#include "Resolve.h"
#include "Trust.h"
#include "Journal.h"
#include "Messages.h"
#include "Receipts.h"
#include "FreeSpace.h"
#include "DryRun.h"
#include "Progress.h"
#include "Vendor.h"
#include "StringUtils.h"
#include "SystemFolders.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <filesystem>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <iterator>
#include <list>
#include <set>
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

// A product folder that cannot be read ends the command before any change.
constexpr const char* kReadProductError = "failed to read product folder '%s': %s";
#ifdef __APPLE__
constexpr const char* kFullDiskAccessHint =
    "; allow Full Disk Access for the application that starts stowhand (System Settings > "
    "Privacy & Security)";
#endif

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
    std::string relative; // below the product folder; empty for the product itself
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
    ProductPart part = openPart(above.folder.get(), above.path, name);
    part.relative = above.relative.empty() ? name : above.relative + "/" + name;
    return part;
}

bool exists(const ProductPart& part)
{
    struct stat status{};
    return part.parent >= 0 && getEntryStatus(part.parent, part.name, status, true);
}

// |rules| with the install's own reports added: each placed entry to the
// receipt, and the files a move into the installation path will place to
// the journal, before the first of them moves. |rules| must outlive them.
MoveRules addInstallReports(const std::string& source, const std::string& destination,
                            const MoveRules& rules)
{
    MoveRules reported = rules;
    if (activeRecorder != nullptr)
        reported.placed = [&rules](const PlacedEntry& entry) {
            if (rules.placed)
                rules.placed(entry);
            activeRecorder->record(entry);
        };
    if (activeJournal != nullptr && activeJournal->covers(destination))
        reported.planned = [source, destination](const std::vector<std::string>& files) {
            activeJournal->recordPlan(source, destination, files);
        };
    return reported;
}

// Moves the files of |part| to |destination| by |rules|; a part that is
// missing or no folder has nothing to move.
void moveTreeOf(const ProductPart& part, const MoveDestination& destination, const MoveRules& rules)
{
    if (!part.folder.isOpen())
        return;
    moveTree(part.folder.get(), part.path, destination,
             addInstallReports(part.path, destination.path, rules));
}

// Removes |part| with everything in it (a link itself); nothing when it is
// missing. With |walked|, only the folders a move walked are removed: a
// folder put in since stays, and the install stops. A dry run shows the
// removal instead.
void removePart(const ProductPart& part, const WalkedFolders* walked = nullptr)
{
    if (part.parent < 0 || part.name.empty())
        return;
    if (!isDryRun())
    {
        removeTree(part.parent, part.name, part.path, nullptr, Interruptible::Yes, walked);
        return;
    }
    struct stat status{};
    if (getEntryStatus(part.parent, part.name, status, false))
        printPlannedAction("remove " + quotePath(part.path));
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
    if (isDryRun())
        return printPlannedAction("move " + quotePath(appendPath(resources.path, name)) + " to "
                                  + quotePath(target));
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
    reportProgress("move", target, 1);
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

void printPlannedHandOver(const std::string& sharedFolder, const std::string& user)
{
    printPlannedAction("hand over " + quotePath(sharedFolder) + " to "
                       + (user.empty() ? std::string("its owner") : user) + ":" + kStaffGroup);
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
    struct stat status{};
    const bool found =
        entry.folder.isOpen() && getEntryStatus(entry.folder.get(), entry.name, status, false);
    // A dry run made no folder: a missing one is judged as the one it would make.
    if (!found && !isDryRun())
        return refuse(describeError(entry.folder.isOpen() ? errno : ENOENT));
    if (found && S_ISLNK(status.st_mode))
        return refuse("it is a symbolic link");
    // Also in another spelling (/System/Volumes/Data/Users/Shared is
    // /Users/Shared on macOS): judged by device and inode.
    struct stat above{};
    if ((found && getSystemFolderIdentities().contains(status))
        || (entry.folder.isOpen() && fstat(entry.folder.get(), &above) == 0 && getFoldersOfOthersIdentities().contains(above)))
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
    reportProgressItem("hand-over", sharedFolder);
    if (isDryRun())
        return printPlannedHandOver(sharedFolder, user);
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
// A destination folder made before its files go there (the plug-in and
// content folders, the shared folder), or in a dry run the line saying so.
FileDescriptor createDestinationFolder(const std::string& path)
{
    if (!isDryRun())
        return getDirectoryAndCreate(path);
    if (!entryExists(path))
        printPlannedAction("create folder " + quotePath(path));
    return runWordingErrors([&] {
        try
        {
            return resolvePath(path, kResolveNoFolderIsMissing).folder;
        }
        catch (const FileSystemError&)
        {
            return FileDescriptor();
        }
    });
}

// The folder nearest to |path| that exists, |path| itself or a folder above
// it: the volume a destination not yet made will be on. Not open when none
// can be opened; a destination that cannot be resolved is left to the move,
// which reports it as it always did.
FileDescriptor openNearestFolder(std::string path)
{
    while (!path.empty())
    {
        try
        {
            Resolved resolved = resolvePath(path, kResolveNoFolderIsMissing);
            if (resolved.folder.isOpen())
                return std::move(resolved.folder);
        }
        catch (const FileSystemError&)
        {
            return FileDescriptor();
        }
        const auto end = path.find_last_not_of('/');
        if (end == std::string::npos)
            return FileDescriptor();
        const auto separator = path.find_last_of('/', end);
        path = separator == std::string::npos ? std::string(".")
               : separator == 0             ? std::string("/")
                                            : path.substr(0, separator);
        if (path == ".")
            return FileDescriptor(open(".", kFolderFlags & ~O_NOFOLLOW));
    }
    return FileDescriptor();
}

// Calls |visit|(folder, file, path below the list's top) for each file of
// |list|, in the order the move takes them: a folder's files before its
// sub-folders'.
template <typename Visit>
void forEachCollectedFile(const MoveList& list, Visit visit)
{
    if (list.empty())
        return;
    struct Frame
    {
        std::size_t folder;
        std::size_t nextChild;
        std::string relative;
    };
    std::vector<Frame> frames{{0, 0, {}}};
    for (const CollectedFile& file : list[0].files)
        visit(list[0], file, file.name);
    while (!frames.empty())
    {
        Frame& frame = frames.back();
        const CollectedFolder& folder = list[frame.folder];
        if (frame.nextChild == folder.children.size())
        {
            frames.pop_back();
            continue;
        }
        const std::size_t index = folder.children[frame.nextChild++];
        const CollectedFolder& child = list[index];
        std::string relative = appendPath(frame.relative, child.name);
        for (const CollectedFile& file : child.files)
            visit(child, file, appendPath(relative, file.name));
        frames.push_back({index, 0, std::move(relative)});
    }
}

// The plan of one product's installation: every move of its steps, with the
// files the walk of each found, made before anything changes. Later moves
// leave out what earlier ones take, as the real run finds it gone; the
// moves then run in the same order from these lists, and a dry run shows
// them instead.
class InstallationPlan
{
public:
    // One move of a step: a part of the product and where its files go.
    struct Move
    {
        const ProductPart* source = nullptr;
        std::string destination;
        bool intoInstallation = false; // the open installation folder, once it is made
        bool createFirst = false;      // made before moving, even when nothing goes there
        bool removeSource = false;     // the part is removed after its files moved
        MoveRules rules;
        MoveList files;
        bool volumeKnown = false;
        dev_t volume = 0;
        WalkedFolders walked; // the folders its walk went through
    };

    explicit InstallationPlan(const std::string& productName) : product(productName) {}

    // Plans a move of |source| to |destination|: walks it now. A part that is
    // missing or no folder has nothing to walk.
    Move& add(const ProductPart& source, const std::string& destination, MoveRules rules,
              bool removeSource)
    {
        moves.emplace_back();
        Move& move = moves.back();
        move.source = &source;
        move.destination = destination;
        move.removeSource = removeSource;
        const FileDescriptor volume = openNearestFolder(destination);
        struct stat status{};
        move.volumeKnown = volume.isOpen() && fstat(volume.get(), &status) == 0;
        move.volume = status.st_dev;
        if (source.folder.isOpen())
        {
            // Only what earlier moves take is looked up: most walks ask nothing.
            const std::string prefix = source.relative;
            if (!takenFiles.empty())
            {
                auto keep = std::move(rules.keep);
                rules.keep = [this, prefix, keep](const std::vector<std::string>& relative) {
                    return takenFiles.count(joinNames(prefix, relative)) != 0
                           || (keep && keep(relative));
                };
            }
            if (!takenFolders.empty())
                rules.skipFolder = [this, prefix](const std::vector<std::string>& relative) {
                    return takenFolders.count(joinNames(prefix, relative)) != 0;
                };
            if (move.volumeKnown)
            {
                const dev_t destinationVolume = move.volume;
                rules.measure = [destinationVolume](dev_t device) { return device != destinationVolume; };
            }
            rules.walkedFolders = &move.walked;
            move.files = collectMove(source.folder.get(), source.path, rules);
            account(move, volume.get());
        }
        move.rules = std::move(rules);
        move.rules.keep = nullptr;
        move.rules.skipFolder = nullptr;
        move.rules.measure = nullptr;
        if (removeSource)
            takenFolders.insert(source.relative);
        else
            forEachCollectedFile(move.files, [&](const CollectedFolder&, const CollectedFile&,
                                                 const std::string& relative) {
                takenFiles.insert(appendPath(source.relative, relative));
            });
        return move;
    }

    // Ends the command when a destination volume is short; before any change.
    void checkSpace() const { space.check(product); }

    std::int64_t fileCount() const { return files; }
    std::int64_t copiedBytes() const { return bytes; }
    std::list<Move>& all() { return moves; }

    // Whether the files of |folder| go to |move|'s volume by copying.
    static bool isCopied(const Move& move, const CollectedFolder& folder)
    {
        return move.volumeKnown && folder.device != move.volume;
    }

private:
    static std::string joinNames(const std::string& prefix, const std::vector<std::string>& names)
    {
        std::string path = prefix;
        for (const std::string& name : names)
            path = appendPath(path, name);
        return path;
    }

    // Counts the files of |move| and, for its volume, the blocks it copies
    // there and a block for each folder that receives a copy.
    void account(const Move& move, int volume)
    {
        constexpr std::uint64_t kFolderBytes = 4096;
        std::uint64_t needed = 0;
        for (const CollectedFolder& folder : move.files)
        {
            files += static_cast<std::int64_t>(folder.files.size());
            if (!isCopied(move, folder) || folder.files.empty())
                continue;
            needed += kFolderBytes;
            for (const CollectedFile& file : folder.files)
            {
                needed += file.allocated;
                bytes += static_cast<std::int64_t>(file.size);
            }
        }
        if (needed > 0)
            space.add(volume, move.destination, needed);
    }

    std::string product;
    std::list<Move> moves; // stable addresses: the rules refer to this plan
    std::set<std::string> takenFiles;
    std::set<std::string> takenFolders;
    SpaceNeeds space;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};

// The lines of a dry run for |move|: each file moved or copied, in order.
void printPlannedMove(const InstallationPlan::Move& move)
{
    forEachCollectedFile(move.files, [&](const CollectedFolder& folder, const CollectedFile&,
                                         const std::string& relative) {
        printPlannedAction(std::string(InstallationPlan::isCopied(move, folder) ? "copy " : "move ")
                           + quotePath(appendPath(move.source->path, relative)) + " to "
                           + quotePath(appendPath(move.destination, relative)));
    });
}

// Carries out |move| of the plan (or shows it in a dry run), then removes
// its source when the step says so.
void performPlannedMove(InstallationPlan::Move& move, int installation)
{
    if (move.source->folder.isOpen())
    {
        FileDescriptor created;
        if (move.createFirst)
            created = createDestinationFolder(move.destination);
        if (isDryRun())
            printPlannedMove(move);
        else if (!move.files.empty())
        {
            const int folder = move.createFirst ? created.get() : move.intoInstallation ? installation : -1;
            performMove(move.source->folder.get(), move.source->path, move.files,
                        {folder, move.destination},
                        addInstallReports(move.source->path, move.destination, move.rules));
        }
    }
    else if (move.createFirst)
        createDestinationFolder(move.destination);
    if (move.removeSource)
        removePart(*move.source, move.source->folder.isOpen() ? &move.walked : nullptr);
}

// The rules of a move to |destination| as the command runs it: the progress
// lines, when asked. A file's path is made only for a line that is written.
MoveRules makeMoveRules(bool removeEmptiedFolders, const std::string& destination)
{
    MoveRules rules;
    rules.placed = notePlaced;
    rules.removeEmptiedFolders = removeEmptiedFolders;
    if (getProgress() != nullptr)
    {
        rules.moved = [destination](const std::string& relative, const std::string& name,
                                    bool copied) {
            ProgressReporter* progress = getProgress();
            if (progress->isDue())
                progress->advance(copied ? "copy" : "move",
                                  appendPath(appendPath(destination, relative), name), 1, 0);
            else
                progress->count(1, 0);
        };
        rules.copying = [](const std::string& target, std::uint64_t bytes) {
            reportProgress("copy", target, 0, static_cast<std::int64_t>(bytes));
        };
    }
    return rules;
}

// The product folder, or a folder in it, could not be read: the command
// ends before anything changed, naming it.
[[noreturn]] void throwUnreadableProduct(const FileSystemError& error)
{
    std::string message = formatString(kReadProductError, error.path().c_str(),
                                       error.code().message().c_str());
#ifdef __APPLE__
    if (error.code() == makeErrnoCode(EPERM))
        message += kFullDiskAccessHint;
#endif
    throw CommandError(message, kExitError);
}

int installProduct(const std::string& productFolder, const std::string& productName,
                   const std::string& vstInstallationPath, const std::string& blobInstallationPath,
                   const std::string& pluginFormats, const std::string& installationPath,
                   const std::string& sharedUserPath)
{
    if (isFileSystemRoot(productFolder))
        throw std::runtime_error(formatString(
            "Product folder '%s' is the file-system root: refusing to move it", productFolder.c_str()));
    // Before the first change: what a cut-off install of this product left in
    // the installation path goes back into the product folder first. A dry
    // run changes nothing: no recovery, no journal, no receipt.
    std::optional<InstallJournal> journal;
    std::optional<JournalScope> journaling;
    std::optional<ReceiptRecorder> recorder;
    if (!isDryRun())
    {
        journal.emplace(productName, productFolder, installationPath);
        journaling.emplace(*journal);
        std::vector<std::string> destinations;
        for (const auto& destination :
             getProductDestinations(productName, installationPath, blobInstallationPath))
            destinations.push_back(destination.path);
        recorder.emplace(productName, installationPath, blobInstallationPath,
                         std::move(destinations));
    }

    // The installation path is judged now and emptied only once the plan
    // below holds.
    const Resolved installationEntry = resolveEntryIfThere(installationPath);
    struct stat installationStatus{};
    const bool installationExists =
        isRootEntry(installationEntry)
        || (installationEntry.folder.isOpen()
            && getEntryStatus(installationEntry.folder.get(), installationEntry.name,
                              installationStatus, true));
    if (installationExists)
    {
        if (isRootEntry(installationEntry) || isFileSystemRoot(installationPath))
            throw std::runtime_error(formatString(
                "Installation path '%s' is the file-system root: refusing to empty it",
                installationPath.c_str()));
        if (!S_ISDIR(installationStatus.st_mode))
            throw std::runtime_error("Installation path exists but is not a directory");
    }

    // The plan: the product folder is resolved once and read whole, step by
    // step in the order of the install, before anything changes. A folder
    // that cannot be read ends the command here.
    FileDescriptor productParent;
    ProductPart product;
    ProductPart resources, database, images, nks, vst;
    std::vector<ProductPart> formats;
    formats.reserve(std::size(kLaterPluginFormats));
    InstallationPlan plan(productName);
    const bool hasServiceCenterFile = [&] {
        try
        {
            Resolved productEntry = resolvePath(productFolder, kResolveEntry);
            product.parent = productEntry.folder.get();
            product.name = productEntry.name;
            product.path = productFolder;
            if (product.parent >= 0)
            {
                std::string walked = productEntry.path.substr(0, productEntry.path.size() - productEntry.name.size());
                product.folder = resolveName(product.parent, product.name, walked,
                                             kResolveNoFolderIsMissing, productFolder);
            }
            productParent = std::move(productEntry.folder);

            // 2.-8. NKS resources; whatever they hold beyond these is dropped.
            resources = openPart(product, kResourcesFolderName);
            struct stat status{};
            const bool serviceCenterFile =
                resources.folder.isOpen()
                && getEntryStatus(resources.folder.get(), productName + ".xml", status, true);
            database = openPart(resources, kNksDatabaseFolderName);
            if (exists(database))
                plan.add(database, getNksDbPath(VENDOR, productName),
                         makeMoveRules(true, getNksDbPath(VENDOR, productName)), true);
            images = openPart(resources, kNksImageFolderName);
            if (exists(images))
                plan.add(images, getNksImagePath(VENDOR, productName),
                         makeMoveRules(true, getNksImagePath(VENDOR, productName)), true);
            nks = openPart(resources, kNksFolderName);
            if (exists(nks))
                plan.add(nks, appendPath(installationPath, kNksFolderName),
                         makeMoveRules(true, appendPath(installationPath, kNksFolderName)), true);
            if (exists(resources))
            {
                // The platform's own preferences are never replaced: such files
                // stay and go with the rest of the resources folder.
                MoveRules rules = makeMoveRules(false, kPreferencesFolder);
                rules.extension = kPreferencesExtension;
                const bool foldsNames = doPreferencesFoldNames();
                rules.keep = [&resources, foldsNames](const std::vector<std::string>& relative) {
                    if (!isPlatformPreference(relative, foldsNames))
                        return false;
                    std::string path = resources.path;
                    for (const auto& name : relative)
                        path = appendPath(path, name);
                    std::cerr << "SKIPPED: platform preference file not installed: " << path << std::endl;
                    return true;
                };
                // The rest of the folder is removed after it.
                plan.add(resources, kPreferencesFolder, std::move(rules), true);
            }

            // 9.-13. VST2 first, then the content files (also those inside the
            // other format folders, which are still in place), then the other
            // formats.
            if (stringContains(pluginFormats, "vst2"))
            {
                vst = openPart(product, "VST");
                plan.add(vst, vstInstallationPath,
                         keepLinksInsideBundles(makeMoveRules(true, vstInstallationPath), vst.path), true)
                    .createFirst = true;
            }
            if (!blobInstallationPath.empty())
            {
                MoveRules rules = makeMoveRules(false, blobInstallationPath);
                rules.extension = kBlobExtension;
                plan.add(product, blobInstallationPath, std::move(rules), false).createFirst = true;
            }
            for (const auto& format : kLaterPluginFormats)
                if (stringContains(pluginFormats, format.token))
                {
                    formats.push_back(openPart(product, format.folderName));
                    plan.add(formats.back(), format.destination,
                             keepLinksInsideBundles(makeMoveRules(true, format.destination), formats.back().path),
                             true)
                        .createFirst = true;
                }

            // 14. Everything left belongs to the installation path.
            plan.add(product, installationPath, makeMoveRules(true, installationPath), true)
                .intoInstallation = true;
            return serviceCenterFile;
        }
        catch (const FileSystemError& error)
        {
            if ((error.operation() == Operation::OpenFolder || error.operation() == Operation::Move)
                && error.code().category() == std::generic_category())
                throwUnreadableProduct(error);
            throw;
        }
    }();
    plan.checkSpace();
    // A dry run counts nothing as done, so it sets no totals either.
    if (ProgressReporter* progress = isDryRun() ? nullptr : getProgress())
    {
        progress->setProduct(productName);
        progress->addTotals(plan.fileCount() + (hasServiceCenterFile ? 1 : 0), plan.copiedBytes());
    }

    // 1. The installation path is emptied and made anew before anything moves.
    ProductPart installation;
    installation.path = installationPath;
    if (installationExists)
    {
        if (isDryRun())
            printPlannedAction("remove " + quotePath(installationPath));
        else
            removeTree(installationEntry.folder.get(), installationEntry.name, installationPath);
    }
    // From here on the install places things: its receipt says which (the
    // installation path, made anew, first).
    std::optional<RecordingScope> recording;
    if (recorder)
        recording.emplace(*recorder);
    if (isDryRun())
        printPlannedAction("create folder " + quotePath(installationPath));
    else
        installation.folder =
            resolvePath(installationPath, kResolveCreate, nullptr, &kRecordCreatedFolder).folder;

    // 2.-14., in the plan's order: the service-center file by one rename,
    // then every move, each followed by the removal of its emptied part.
    moveServiceCenterFile(resources, productName + ".xml");
    for (InstallationPlan::Move& move : plan.all())
        performPlannedMove(move, installation.folder.get());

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
    createDestinationFolder(sharedFolder);
    // A dry run starts no tool to find the user: the console's owner is read
    // from the device itself.
    const std::string user = isDryRun() ? getActualUserWithoutTools() : getActualUser();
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
