#include "ProductInstall.h"

#include "ArgumentList.h"
#include "FileDescriptor.h"
#include "Journal.h"
#include "Main.h"
#include "Receipts.h"
#include "SafeFileSystem.h"
#include "ShellCommand.h"
#include "StringUtils.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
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
constexpr const char* kTrailingBlanks = " \n\r\t";

// Folders of the system that are never handed to a user, whatever the
// caller names: the top of every volume, the folders every user shares and
// the system's own. Compared with the walked path, ignoring ASCII case as
// the platform's default file system does.
constexpr const char* kSystemFolders[] = {
    "/Applications",
    "/Library",
    "/Library/Application Support",
    "/Library/Application Support/Avid",
    "/Library/Application Support/Avid/Audio",
    "/Library/Application Support/Avid/Audio/Plug-Ins",
    "/Library/Application Support/Native Instruments",
    "/Library/Audio",
    "/Library/Audio/Plug-Ins",
    "/Library/Audio/Plug-Ins/Components",
    "/Library/Audio/Plug-Ins/VST",
    "/Library/Audio/Plug-Ins/VST3",
    "/Library/LaunchAgents",
    "/Library/LaunchDaemons",
    "/Library/Preferences",
    "/System",
    "/Users",
    "/Users/Shared",
    "/Volumes",
    "/private",
    "/private/etc",
    "/private/tmp",
    "/private/var",
    "/usr/local",
};
// Below these, each folder is a volume or a user's home: never handed over.
constexpr const char* kFoldersOfOthers[] = {"/Volumes", "/Users"};

// Preferences of the platform's own, never replaced by a product's: files
// whose names begin with these, and everything below first-level folders
// named so.
constexpr const char* kPlatformPreferencePrefixes[] = {"com.apple.", ".GlobalPreferences"};
constexpr const char* kPlatformPreferenceFolders[] = {"SystemConfiguration", "OpenDirectory",
                                                      "DirectoryService", "Logging"};

constexpr const char* kCreateDirectoryError = "failed to create directory '%s': %s";
constexpr const char* kOpenFolderError = "failed to open folder '%s': %s";

// The receipt of the product being installed: every move reports to it.
ReceiptRecorder* activeRecorder = nullptr;
// The journal of the product being installed: moves into the folders a later
// install empties are written down in it before they start.
InstallJournal* activeJournal = nullptr;

bool startsWithIgnoreCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && stringEqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Whether a preference file at |relative| (its names below the resources
// folder) would replace one of the platform's.
bool isPlatformPreference(const std::vector<std::string>& relative)
{
    for (const char* prefix : kPlatformPreferencePrefixes)
        if (startsWithIgnoreCase(relative.back(), prefix)
            || (relative.size() > 1 && startsWithIgnoreCase(relative.front(), prefix)))
            return true;
    if (relative.size() > 1)
        for (const char* folder : kPlatformPreferenceFolders)
            if (stringEqualsIgnoreCase(relative.front(), folder))
                return true;
    return false;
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

// Moves the files below |source| to |destination| by |rules|; a source that
// is missing or no folder has nothing to move.
void moveTreeAt(const std::string& source, const std::string& destination, const MoveRules& rules)
{
    std::error_code error;
    if (!fs::is_directory(source, error))
        return;
    const ResolvedFolder folder = resolveFolderForChange(source, MissingFolder::Report, kOpenFolderError);
    if (!folder.folder.isOpen())
        return;
    const bool journaled = activeJournal != nullptr && activeJournal->covers(destination);
    if (activeRecorder == nullptr && !journaled)
        return moveTree(folder.folder.get(), source, destination, rules);
    MoveRules recorded = rules;
    if (activeRecorder != nullptr)
        recorded.placed = [](const PlacedEntry& entry) { activeRecorder->record(entry); };
    if (journaled)
        recorded.planned = [&](const std::vector<std::string>& files) {
            activeJournal->recordPlan(source, destination, files);
        };
    moveTree(folder.folder.get(), source, destination, recorded);
}

// Removes |path| with everything in it (a link itself); nothing when it is
// missing.
void removeTreeAt(const std::string& path)
{
    const ResolvedEntry entry = resolveEntryForChange(path, kOpenFolderError);
    if (entry.folder.isOpen() && !entry.name.empty())
        removeTree(entry.folder.get(), entry.name, path);
}

// moveFiles with an empty filter, then the recursive removal of the source.
void moveFilesAndRemoveSource(const std::string& source, const std::string& destination)
{
    MoveRules rules;
    rules.removeEmptiedFolders = true;
    moveTreeAt(source, destination, rules);
    removeTreeAt(source);
}

// The product's service-center file |name| of the resources folder goes to
// the service-center folder by one rename; the folder is not created.
void moveServiceCenterFile(const std::string& resources, const std::string& name)
{
    const ResolvedFolder from = resolveFolderForChange(resources, MissingFolder::Report, kOpenFolderError);
    struct stat status{};
    if (!from.folder.isOpen() || fstatat(from.folder.get(), name.c_str(), &status, 0) != 0)
        return;
    const std::string target = appendPath(getNksServiceCenterPath(), name);
    const ResolvedFolder to =
        resolveFolderForChange(getNksServiceCenterPath(), MissingFolder::Report, kOpenFolderError);
    const int error = !to.folder.isOpen() ? ENOENT
                      : renameat(from.folder.get(), name.c_str(), to.folder.get(), name.c_str()) == 0
                          ? 0
                          : errno;
    if (error != 0)
        throw fs::filesystem_error("cannot rename", fs::path(appendPath(resources, name)),
                                   fs::path(target), std::error_code(error, std::generic_category()));
    if (activeRecorder != nullptr && fstatat(to.folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        activeRecorder->record(target, status, false);
}

// Records the folder |path|, which the install has just made.
void recordCreatedFolder(const std::string& path)
{
    struct stat status{};
    const ResolvedEntry entry = resolveEntryForChange(path, kOpenFolderError);
    if (activeRecorder != nullptr && entry.folder.isOpen()
        && fstatat(entry.folder.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISDIR(status.st_mode))
        activeRecorder->record(path, status, false);
}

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

// Refuses a path that names the file-system root in any spelling ("/", "//",
// "/.", a link to it): emptying or moving the root would wipe the whole disk.
// |message| takes the path as its argument.
void refuseFileSystemRoot(const fs::path& path, const char* message)
{
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    if (!error && resolved == resolved.root_path())
        throw std::runtime_error(formatString(message, path.c_str()));
}

std::string trimTrailingBlanks(const std::string& text)
{
    const auto last = text.find_last_not_of(kTrailingBlanks);
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

// Hands |sharedFolder| to |user| (or only to the group when |user| is
// empty), unless it is a link, a system folder or the names are unknown;
// every refusal is one line on standard error.
void handOverSharedFolder(const std::string& sharedFolder, const std::string& user)
{
    const auto refuse = [&](const std::string& reason) {
        std::cerr << "not handing over '" << sharedFolder << "': " << reason << std::endl;
    };
    const ResolvedEntry entry = resolveEntryForChange(sharedFolder, kOpenFolderError);
    if (entry.name.empty() || isSystemFolder(entry.path))
        return refuse("it is a system folder");
    if (!entry.folder.isOpen())
        return refuse(describeError(ENOENT));
    struct stat status{};
    if (fstatat(entry.folder.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return refuse(describeError(errno));
    if (S_ISLNK(status.st_mode))
        return refuse("it is a symbolic link");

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
    handOverTree(entry.folder.get(), entry.name, sharedFolder, owner, staff->gr_gid);
}
} // namespace

void runInstallProductsCommand(const ArgumentList& arguments, int& runResultCode)
{
    std::cout << "--install-products..." << std::endl;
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
        if (!fs::exists(fs::path(productFolder)))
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

std::string getAAXPluginName(const std::string& productName)
{
    return formatString("%s.aaxplugin", productName.c_str());
}

std::string getVSTPluginPath(const std::string& path)
{
    return path;
}

void createDirectory(const fs::path& directory)
{
    resolveFolderForChange(directory.native(), MissingFolder::Create, kCreateDirectoryError);
}

fs::path getDirectoryAndCreate(const std::string& directory)
{
    const fs::path path(directory);
    std::error_code error;
    if (!fs::exists(path, error))
    {
        createDirectory(path);
        recordCreatedFolder(directory);
    }
    return path;
}

fs::path getDestinationDirectory(const std::string&, const std::string& baseDirectory,
                                 const std::string&)
{
    return getDirectoryAndCreate(baseDirectory);
}

fs::path getAAXPluginDirectory(const std::string& baseDirectory, const std::string& productName)
{
    return getDirectoryAndCreate(appendPath(baseDirectory, getAAXPluginName(productName)));
}

void moveFiles(const fs::path& source, const fs::path& destination, const std::string& extension)
{
    MoveRules rules;
    rules.extension = extension;
    moveTreeAt(source.native(), destination.native(), rules);
}

void moveHelper(const std::string& productFolder, const std::string& folderName,
                const std::string& baseDirectory, const std::string& productName,
                const std::string& extension)
{
    const fs::path destination = getDestinationDirectory(folderName, baseDirectory, productName);
    const std::string source = appendPath(productFolder, folderName);
    if (extension.empty())
        moveFilesAndRemoveSource(source, destination.native());
    else
        moveFiles(source, destination, extension);
}

int installExtractedProduct(const std::string& productFolder, const std::string& productName,
                            const std::string& vstInstallationPath,
                            const std::string& blobInstallationPath,
                            const std::string& pluginFormats,
                            const std::string& installationPath,
                            const std::string& sharedUserPath)
{
    refuseFileSystemRoot(productFolder,
                         "Product folder '%s' is the file-system root: refusing to move it");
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
    const fs::path installation(installationPath);
    if (fs::exists(installation))
    {
        refuseFileSystemRoot(installation,
                             "Installation path '%s' is the file-system root: refusing to empty it");
        if (!fs::is_directory(installation))
            throw std::runtime_error("Installation path exists but is not a directory");
        removeTreeAt(installationPath);
    }
    createDirectory(installation);
    // From here on the install places things: its receipt says which.
    const RecordingScope recording(recorder);
    recordCreatedFolder(installationPath);

    // 2.-8. NKS resources; whatever they hold beyond these is dropped.
    const std::string resources = appendPath(productFolder, kResourcesFolderName);
    moveServiceCenterFile(resources, productName + ".xml");

    const std::string database = appendPath(resources, kNksDatabaseFolderName);
    if (fs::exists(database))
        moveFilesAndRemoveSource(database, getNksDbPath(VENDOR, productName));
    const std::string images = appendPath(resources, kNksImageFolderName);
    if (fs::exists(images))
        moveFilesAndRemoveSource(images, getNksImagePath(VENDOR, productName));
    const std::string nks = appendPath(resources, kNksFolderName);
    if (fs::exists(nks))
        moveFilesAndRemoveSource(nks, appendPath(installationPath, kNksFolderName));
    if (fs::exists(resources))
    {
        // The platform's own preferences are never replaced: such files stay
        // and go with the rest of the resources folder.
        MoveRules rules;
        rules.extension = kPreferencesExtension;
        rules.keep = [&](const std::vector<std::string>& relative) {
            if (!isPlatformPreference(relative))
                return false;
            std::string path = resources;
            for (const auto& name : relative)
                path = appendPath(path, name);
            std::cerr << "SKIPPED: platform preference file not installed: " << path << std::endl;
            return true;
        };
        moveTreeAt(resources, kPreferencesFolder, rules);
    }
    if (fs::exists(resources))
        removeTreeAt(resources);

    // 9.-13. VST2 first, then the content files (also those inside the other
    // format folders, which are still in place), then the other formats.
    if (stringContains(pluginFormats, "vst2"))
        moveHelper(productFolder, "VST", vstInstallationPath, productName, {});
    if (!blobInstallationPath.empty())
        moveHelper(productFolder, {}, blobInstallationPath, productName, kBlobExtension);
    for (const auto& format : kLaterPluginFormats)
        if (stringContains(pluginFormats, format.token))
            moveHelper(productFolder, format.folderName, format.destination, productName, {});

    // 14. Everything left belongs to the installation path.
    moveFilesAndRemoveSource(productFolder, installationPath);

    // 15.
    if (!sharedUserPath.empty())
        repairOwnershipAndPermissions(sharedUserPath);
    return kExitSuccess;
}

std::string getActualUser()
{
    const char* sudoUser = std::getenv("SUDO_USER");
    if (sudoUser != nullptr && *sudoUser != '\0')
        return sudoUser;
    // The owner of the console device is the user logged in at the screen.
    const std::string output =
        execGetOutput(CommandLine{"stat", "-f", "%Su", "/dev/console"}, StandardError::Discard);
    return trimTrailingBlanks(output);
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
    handOverSharedFolder(sharedFolder, user);
    std::cout << "chmod/chown cmd result: " << std::endl;
}
