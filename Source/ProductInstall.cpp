#include "ProductInstall.h"

#include "ArgumentList.h"
#include "FileDescriptor.h"
#include "ActualUser.h"
#include "ExitCodes.h"
#include "FileSystem/Error.h"
#include "FileSystem/HandOver.h"
#include "FileSystem/Move.h"
#include "FileSystem/Names.h"
#include "FileSystem/Remove.h"
#include "FileSystem/Resolve.h"
#include "Messages.h"
#include "Vendor.h"
#include "StringUtils.h"

#include <cerrno>
#include <cstdlib>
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
    if (part.folder.isOpen())
        moveTree(part.folder.get(), part.path, destination, rules);
}

// Removes |part| with everything in it (a link itself); nothing when it is
// missing.
void removePart(const ProductPart& part)
{
    if (part.parent >= 0 && !part.name.empty())
        removeTree(part.parent, part.name, part.path);
}

// Moves every file of |part|, then removes what is left of it. A move that
// stops early throws first: nothing of the part is removed then.
void moveFilesAndRemoveSource(const ProductPart& part, const MoveDestination& destination)
{
    MoveRules rules;
    rules.removeEmptiedFolders = true;
    moveTreeOf(part, destination, rules);
    removePart(part);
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
    const int error = !to.folder.isOpen()
                          ? ENOENT
                          : renameEntry(resources.folder.get(), name, to.folder.get(), name);
    if (error != 0)
        throw fs::filesystem_error("cannot rename", fs::path(appendPath(resources.path, name)),
                                   fs::path(target), std::error_code(error, std::generic_category()));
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
        std::cerr << "not handing over '" << sharedFolder << "': " << reason << std::endl;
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
    handOverTree(entry.folder.get(), entry.name, sharedFolder, owner, staff->gr_gid,
                 [](const FileSystemError& error) {
                     std::cerr << wordFileSystemError(error) << std::endl;
                 });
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
        if (!entryExists(productFolder))
            throw std::runtime_error(
                formatString("directory '%s' does not exist", productFolder.c_str()));
        runResultCode = installExtractedProduct(productFolder, items[i + 1], vstInstallationPath,
                                                blobInstallationPath, pluginFormats,
                                                installationPath, sharedUserPath);
    }
    std::cout << "Installation of zips finished with code " << runResultCode << std::endl;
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
    return runWordingErrors([&] { return resolvePath(directory, kResolveCreate).folder; });
}

FileDescriptor getDirectoryAndCreate(const std::string& directory)
{
    return runWordingErrors([&] {
        if (!entryExists(directory))
            return resolvePath(directory, kResolveCreate).folder;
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
    ProductPart installation;
    installation.path = installationPath;
    installation.folder = resolvePath(installationPath, kResolveCreate).folder;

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
    if (exists(resources))
    {
        // The platform's own preferences are never replaced: such files stay
        // and go with the rest of the resources folder.
        MoveRules rules;
        rules.extension = kPreferencesExtension;
        rules.keep = [&](const std::vector<std::string>& relative) {
            if (!isPlatformPreference(relative))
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
        removePart(resources);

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
