#include "ProductInstall.h"

#include "ArgumentList.h"
#include "FileDescriptor.h"
#include "Main.h"
#include "ShellCommand.h"
#include "StringUtils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#ifdef __APPLE__
#include <copyfile.h>
#endif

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

// Large enough for few calls, small enough to stay in the processor's cache
// between the read and the write: measured as fast as sendfile(2) here,
// where 1 MiB took twice as long.
constexpr std::size_t kCopyBufferSize = 256 * 1024;
constexpr int kTemporaryNameAttempts = 100;

// Numbers the temporary names of one run.
unsigned temporaryNameCounter = 0;

std::string getSystemText(int error)
{
    return std::generic_category().message(error);
}

[[noreturn]] void throwCreateDirectoryError(const fs::path& directory, int error)
{
    throw std::runtime_error(formatString("failed to create directory '%s': %s",
                                          directory.c_str(), getSystemText(error).c_str()));
}

[[noreturn]] void throwCopyError(const fs::path& source, const fs::path& target, int error)
{
    throw std::runtime_error(formatString("failed to copy file '%s' to '%s': %s",
                                          source.c_str(), target.c_str(),
                                          getSystemText(error).c_str()));
}

// What one walk of a source tree found: the files to move, in walk order, and
// the real folders it went through (to remove cheaply once they are empty).
// Plain strings: the move needs only their text, and the library's path
// type would split each one into elements again.
struct TreeWalk
{
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

// The part of |entry| below |source|, taken lexically, and whether it is a
// plain relative path below the source. The walk builds every entry's path
// as the source followed by "/" and names, so cutting the prefix is enough;
// anything else falls back to the library's lexical form.
std::pair<std::string, bool> getRelativePath(const std::string& entry, const fs::path& source)
{
    const std::string& prefix = source.native();
    const bool endsWithSeparator = !prefix.empty() && prefix.back() == '/';
    const std::size_t cut = prefix.size() + (endsWithSeparator ? 0 : 1);
    if (entry.size() > cut && entry.compare(0, prefix.size(), prefix) == 0
        && (endsWithSeparator || entry[prefix.size()] == '/') && entry[cut] != '/')
        return {entry.substr(cut), true};
    return {fs::path(entry).lexically_relative(source).native(), false};
}

// |destination| joined with a relative path, as the path type joins them.
std::string joinPath(const fs::path& destination, const std::string& relative)
{
    const std::string& base = destination.native();
    if (base.empty())
        return relative;
    return base.back() == '/' ? base + relative : base + "/" + relative;
}

// The folder part of a joined path (the path type's parent path).
std::string getParentFolder(const std::string& path)
{
    const auto separator = path.rfind('/');
    if (separator == std::string::npos)
        return {};
    if (separator == 0)
        return "/";
    return path.substr(0, separator);
}

// Whether the file name |name| has the extension |extension| as the path
// type defines it: from the last dot on, unless that dot starts the name.
bool hasExtension(const char* name, const std::string& extension)
{
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr && dot != name && extension == dot;
}

// |folder| joined with an entry's name, as the path type joins them.
std::string joinName(const std::string& folder, const char* name)
{
    std::string path;
    path.reserve(folder.size() + 1 + std::strlen(name));
    path = folder;
    if (path.back() != '/')
        path += '/';
    path += name;
    return path;
}

// How the walk of one folder ended.
enum class WalkResult
{
    Finished,
    Stopped // an error the walk cannot go on after: the collection ends here
};

// Adds the entries below the open folder |folder| (named |folderPath|) to
// |walk|, depth first in the order the folder lists them, each folder
// before what it holds. Takes over |folder|. The type comes from the
// listing itself; only links and unknown types cost a look-up.
WalkResult walkFolder(DIR* folder, const std::string& folderPath, const std::string& extension,
                      TreeWalk& walk)
{
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(folder, closedir);
    for (;;)
    {
        errno = 0;
        const dirent* entry = readdir(folder);
        if (entry == nullptr)
            return errno == 0 ? WalkResult::Finished : WalkResult::Stopped;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;

        bool isRegular = entry->d_type == DT_REG;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
        {
            // A link counts as the regular file it names; it is never
            // walked into. A failed look-up counts as neither.
            struct stat status{};
            if (entry->d_type == DT_UNKNOWN
                && fstatat(dirfd(folder), name, &status, AT_SYMLINK_NOFOLLOW) == 0)
                isFolder = S_ISDIR(status.st_mode);
            if (!isFolder && fstatat(dirfd(folder), name, &status, 0) == 0)
                isRegular = S_ISREG(status.st_mode);
        }

        if (isRegular)
        {
            if (extension.empty() || hasExtension(name, extension))
                walk.files.push_back(joinName(folderPath, name));
        }
        else if (isFolder)
        {
            std::string path = joinName(folderPath, name);
            walk.folders.push_back(path);
            const int fd =
                openat(dirfd(folder), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            DIR* subfolder = fd >= 0 ? fdopendir(fd) : nullptr;
            if (subfolder == nullptr)
            {
                const int error = errno;
                if (fd >= 0)
                    close(fd);
                // A folder we may not open is skipped; one that is no
                // folder any more (replaced meanwhile) has nothing to walk.
                if (error == EACCES || error == ENOTDIR || error == ELOOP)
                    continue;
                return WalkResult::Stopped;
            }
            if (walkFolder(subfolder, path, extension, walk) == WalkResult::Stopped)
                return WalkResult::Stopped;
        }
    }
}

// Collects the regular files below |source| (links to regular files count)
// whose extension is |extension|, or all of them when it is empty, and the
// real folders on the way. A folder that may not be opened is skipped; any
// other error ends the collection with what it has.
TreeWalk walkTree(const fs::path& source, const std::string& extension)
{
    TreeWalk walk;
    if (DIR* folder = opendir(source.c_str()))
        walkFolder(folder, source.native(), extension, walk);
    return walk;
}

// A file or link in a folder, named relative to the folder's descriptor
// (AT_FDCWD with a whole path when the folder could not be opened).
struct FolderEntry
{
    int folder;
    const char* name;
};

// A not-yet-committed file or link in the target's folder: removed when it
// goes out of scope unless it was renamed over the target.
class TemporaryEntry
{
public:
    explicit TemporaryEntry(int targetFolder) : folder(targetFolder) {}
    ~TemporaryEntry()
    {
        if (!name.empty())
            unlinkat(folder, name.c_str(), 0);
    }
    TemporaryEntry(const TemporaryEntry&) = delete;
    TemporaryEntry& operator=(const TemporaryEntry&) = delete;

    // Makes a new entry with a free name; |create| makes the entry at a
    // (folder, name) and returns 0 or an errno value (EEXIST: try again).
    // |prefix| is the folder's path with a separator when the folder is
    // AT_FDCWD, else empty.
    template <typename Create>
    int make(const std::string& prefix, Create create)
    {
        static const std::string stem = ".stowhand-copy." + std::to_string(getpid()) + ".";
        for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt)
        {
            std::string candidate = prefix + stem + std::to_string(++temporaryNameCounter);
            const int error = create(FolderEntry{folder, candidate.c_str()});
            if (error == 0)
            {
                name = std::move(candidate);
                return 0;
            }
            if (error != EEXIST)
                return error;
        }
        return EEXIST;
    }

    // Renames the entry over |target|; returns 0 or an errno value.
    int commit(const FolderEntry& target)
    {
        if (renameat(folder, name.c_str(), target.folder, target.name) != 0)
            return errno;
        name.clear();
        return 0;
    }

private:
    int folder;
    std::string name;
};

// Copies the |size| bytes of |from| into |to| (fewer if it ends sooner);
// returns 0 or an errno value.
int copyData(int from, int to, off_t size, std::unique_ptr<char[]>& buffer)
{
#ifdef __APPLE__
    (void)size;
    (void)buffer;
    return fcopyfile(from, to, nullptr, COPYFILE_DATA) == 0 ? 0 : errno;
#else
    if (!buffer)
        buffer = std::make_unique<char[]>(kCopyBufferSize);
    // Stopping at the size seen saves the final empty read of every file.
    for (off_t copied = 0; copied < size;)
    {
        const ssize_t count = read(from, buffer.get(), kCopyBufferSize);
        if (count == 0)
            return 0;
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (!writeAll(to, buffer.get(), static_cast<std::size_t>(count)))
            return errno;
        copied += count;
    }
    return 0;
#endif
}

// The permission bits that a new file gets from open(2) with |mode|.
mode_t getCreationMode(mode_t mode)
{
    static const mode_t processMask = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return mask;
    }();
    return mode & ~processMask;
}

// Copies a regular file into a temporary beside |target| and renames it over
// the target only when complete; returns 0 or an errno value (ELOOP: the
// source is a symbolic link). |prefix| as for TemporaryEntry::make.
int copyRegularFile(const FolderEntry& source, const FolderEntry& target,
                    const std::string& prefix, std::unique_ptr<char[]>& buffer)
{
    FileDescriptor input(openat(source.folder, source.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (input.get() < 0)
        return errno;
    struct stat sourceStatus{};
    if (fstat(input.get(), &sourceStatus) != 0)
        return errno;
    if (!S_ISREG(sourceStatus.st_mode))
        return EINVAL;

    // The source's permission bits, as a rename would have kept them; set
    // explicitly only when creating the file cannot give them.
    const mode_t mode = sourceStatus.st_mode & 07777;
    const mode_t creationMode = mode & 0777;
    TemporaryEntry temporary(target.folder);
    FileDescriptor output;
    const int created = temporary.make(prefix, [&](const FolderEntry& entry) {
        output.reset(openat(entry.folder, entry.name,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, creationMode));
        return output.get() < 0 ? errno : 0;
    });
    if (created != 0)
        return created;
    if (const int error = copyData(input.get(), output.get(), sourceStatus.st_size, buffer))
        return error;
    if (getCreationMode(creationMode) != mode && fchmod(output.get(), mode) != 0)
        return errno;
    if (!output.closeNow())
        return errno;
    return temporary.commit(target);
}

// Recreates the link |source| beside |target| and renames it over the target,
// as a rename would have moved it; the link is never followed.
int copySymbolicLink(const FolderEntry& source, const FolderEntry& target,
                     const std::string& prefix)
{
    std::string linkText(PATH_MAX, '\0');
    const ssize_t length = readlinkat(source.folder, source.name, linkText.data(), linkText.size());
    if (length < 0)
        return errno;
    if (static_cast<std::size_t>(length) >= linkText.size())
        return ENAMETOOLONG;
    linkText.resize(static_cast<std::size_t>(length));

    TemporaryEntry temporary(target.folder);
    const int created = temporary.make(prefix, [&](const FolderEntry& entry) {
        return symlinkat(linkText.c_str(), entry.folder, entry.name) == 0 ? 0 : errno;
    });
    if (created != 0)
        return created;
    return temporary.commit(target);
}

// The descriptor of the folder last asked for, kept while the next files go
// to the same folder, so that each copy names its files by one element.
class FolderCache
{
public:
    // The entry for |path|: its folder's descriptor and its name, or
    // AT_FDCWD and the whole path when the folder cannot be opened. |prefix|
    // receives what TemporaryEntry::make needs in front of a new name.
    FolderEntry getEntry(const std::string& path, std::string& prefix)
    {
        const auto separator = path.rfind('/');
        const std::string folderPath =
            separator == std::string::npos ? std::string(".") : path.substr(0, separator + 1);
        if (folderPath != folder)
        {
            fd.reset(open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            folder = folderPath;
        }
        if (fd.get() < 0)
        {
            prefix = separator == std::string::npos ? std::string() : folderPath;
            return {AT_FDCWD, path.c_str()};
        }
        prefix.clear();
        return {fd.get(), path.c_str() + (separator == std::string::npos ? 0 : separator + 1)};
    }

private:
    std::string folder;
    FileDescriptor fd;
};

// Moves collected files to the same relative places below a destination,
// by rename where it can. Each target folder is made (or found) once, when
// the first file goes into it, and then remembered; the renames go relative
// to descriptors of the two roots, so the kernel resolves only the part
// below them.
class TreeMover
{
public:
    TreeMover(const fs::path& sourceRoot, const fs::path& destinationRoot)
        : source(sourceRoot), destination(destinationRoot),
          sourceFd(open(sourceRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
    }

    void move(const std::string& file)
    {
        const auto [relative, isPlain] = getRelativePath(file, source);
        const std::string target =
            isPlain ? joinPath(destination, relative) : (destination / relative).native();
        bool& crossesVolumes = makeParentFolder(
            isPlain ? getParentFolder(target) : fs::path(target).parent_path().native());
        if (!crossesVolumes)
        {
            if (renameFile(file, isPlain ? relative : std::string(), target) == 0)
                return;
            // Another volume: the next files into this folder go straight to the copy.
            crossesVolumes = errno == EXDEV;
        }
        copyAcross(file, target);
    }

private:
    int renameFile(const std::string& file, const std::string& relative, const std::string& target)
    {
        if (sourceFd.get() >= 0 && destinationFd.get() >= 0 && !relative.empty())
            return renameat(sourceFd.get(), relative.c_str(), destinationFd.get(),
                            relative.c_str());
        return rename(file.c_str(), target.c_str());
    }

    // Creates |folder| when nothing stands there, once per folder. A fresh
    // destination needs every folder, so mkdir comes first; when it fails
    // (the folder exists, or its parents do not) the checked form decides.
    // Returns the folder's note whether renames into it cross volumes.
    bool& makeParentFolder(const std::string& folder)
    {
        const auto known = knownFolders.find(folder);
        if (known != knownFolders.end())
            return known->second;
        if (mkdir(folder.c_str(), 0777) != 0)
        {
            std::error_code ignored;
            if (!fs::exists(folder, ignored))
                createDirectory(folder);
        }
        if (destinationFd.get() < 0)
            destinationFd.reset(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return knownFolders.emplace(folder, false).first->second;
    }

    // The rename failed (another volume, say): copy, then remove the source.
    void copyAcross(const std::string& file, const std::string& target)
    {
        std::string unusedPrefix;
        std::string targetPrefix;
        const FolderEntry from = sourceFolders.getEntry(file, unusedPrefix);
        const FolderEntry to = targetFolders.getEntry(target, targetPrefix);
        int error = copyRegularFile(from, to, targetPrefix, buffer);
        if (error == ELOOP)
            error = copySymbolicLink(from, to, targetPrefix);
        if (error != 0)
            throwCopyError(file, target, error);
        // A source that cannot be removed stays; the copy is in place.
        unlinkat(from.folder, from.name, 0);
    }

    const fs::path& source;
    const fs::path& destination;
    FileDescriptor sourceFd;
    FileDescriptor destinationFd;
    std::unordered_map<std::string, bool> knownFolders;
    FolderCache sourceFolders;
    FolderCache targetFolders;
    std::unique_ptr<char[]> buffer;
};

// Walks, then moves every collected file; returns the walk for the caller's
// clean-up.
TreeWalk moveTree(const fs::path& source, const fs::path& destination,
                  const std::string& extension)
{
    std::error_code error;
    if (!fs::exists(source, error))
        return {};
    TreeWalk walk = walkTree(source, extension);
    TreeMover mover(source, destination);
    for (const auto& file : walk.files)
        mover.move(file);
    return walk;
}

// Removes |source| with everything in it. The folders the walk went through
// are tried first, deepest first: once their files have moved away they are
// empty, and a plain rmdir is far cheaper than the library's removal, which
// then only finds what is left (or nothing).
void removeMovedTree(const fs::path& source, const TreeWalk& walk)
{
    std::error_code error;
    if (fs::symlink_status(source, error).type() == fs::file_type::directory)
    {
        for (auto folder = walk.folders.rbegin(); folder != walk.folders.rend(); ++folder)
            rmdir(folder->c_str());
        rmdir(source.c_str());
    }
    fs::remove_all(source);
}

// moveFiles with an empty filter, then the recursive removal of the source.
void moveFilesAndRemoveSource(const fs::path& source, const fs::path& destination)
{
    const TreeWalk walk = moveTree(source, destination, {});
    removeMovedTree(source, walk);
}

// Refuses a path that names the file-system root in any spelling ("/", "//",
// "/.", a link to it): emptying, moving or handing over the root would wipe
// or give away the whole disk. |message| takes the path as its argument.
void refuseFileSystemRoot(const fs::path& path, const char* message)
{
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    if (!error && resolved == resolved.root_path())
        throw std::runtime_error(formatString(message, path.c_str()));
}

// A relative folder whose name begins with '-' would be read as an option by
// chown, chmod and find; "./" keeps it an operand naming the same folder.
std::string makeOperand(const std::string& folder)
{
    return stringStartsWith(folder, "-") ? "./" + folder : folder;
}

std::string trimTrailingBlanks(const std::string& text)
{
    const auto last = text.find_last_not_of(kTrailingBlanks);
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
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
    // The library's answer for an empty path differs between implementations;
    // mkdir(2) says ENOENT.
    if (directory.empty())
        throwCreateDirectoryError(directory, ENOENT);
    std::error_code error;
    if (fs::create_directories(directory, error) || !error)
        return;
    // A file standing at the path itself is "File exists" for mkdir(2) and
    // the platform's library; libstdc++ alone says "Not a directory".
    int reason = error.value();
    std::error_code typeError;
    const auto status = fs::status(directory, typeError);
    if (reason == ENOTDIR && fs::exists(status) && !fs::is_directory(status))
        reason = EEXIST;
    throwCreateDirectoryError(directory, reason);
}

fs::path getDirectoryAndCreate(const std::string& directory)
{
    const fs::path path(directory);
    std::error_code error;
    if (!fs::exists(path, error))
        createDirectory(path);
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
    moveTree(source, destination, extension);
}

void moveHelper(const std::string& productFolder, const std::string& folderName,
                const std::string& baseDirectory, const std::string& productName,
                const std::string& extension)
{
    const fs::path destination = getDestinationDirectory(folderName, baseDirectory, productName);
    const fs::path source = appendPath(productFolder, folderName);
    const TreeWalk walk = moveTree(source, destination, extension);
    if (extension.empty())
        removeMovedTree(source, walk);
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

    // 1. The installation path is emptied and made anew before anything moves.
    const fs::path installation(installationPath);
    if (fs::exists(installation))
    {
        refuseFileSystemRoot(installation,
                             "Installation path '%s' is the file-system root: refusing to empty it");
        if (!fs::is_directory(installation))
            throw std::runtime_error("Installation path exists but is not a directory");
        fs::remove_all(installation);
    }
    createDirectory(installation);

    // 2.-8. NKS resources; whatever they hold beyond these is dropped.
    const fs::path resources = appendPath(productFolder, kResourcesFolderName);
    const std::string serviceCenterFileName = productName + ".xml";
    if (fs::exists(resources / serviceCenterFileName))
        fs::rename(resources / serviceCenterFileName,
                   fs::path(getNksServiceCenterPath()) / serviceCenterFileName);

    const fs::path database = resources / kNksDatabaseFolderName;
    if (fs::exists(database))
        moveFilesAndRemoveSource(database, getNksDbPath(VENDOR, productName));
    const fs::path images = resources / kNksImageFolderName;
    if (fs::exists(images))
        moveFilesAndRemoveSource(images, getNksImagePath(VENDOR, productName));
    const fs::path nks = resources / kNksFolderName;
    if (fs::exists(nks))
        moveFilesAndRemoveSource(nks, installation / kNksFolderName);
    if (fs::exists(resources))
        moveFiles(resources, kPreferencesFolder, kPreferencesExtension);
    if (fs::exists(resources))
        fs::remove_all(resources);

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
    moveFilesAndRemoveSource(productFolder, installation);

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
    const std::string sharedFolder = makeOperand(fs::path(sharedUserPath).parent_path().native());
    getDirectoryAndCreate(sharedFolder);
    refuseFileSystemRoot(sharedFolder,
                         "Shared folder '%s' is the file-system root: refusing to hand it over");
    const std::string user = getActualUser();

    std::vector<CommandLine> chain;
    if (!user.empty())
    {
        std::cout << "Setting ownership to user: " << user << " for: " << sharedFolder
                  << std::endl;
        chain.push_back({"chown", "-R", user + ":" + kStaffGroup, sharedFolder});
    }
    else
    {
        std::cout << "Warning: Could not determine actual user, using group-only permissions for: "
                  << sharedFolder << std::endl;
        chain.push_back({"chgrp", "-R", kStaffGroup, sharedFolder});
    }
    chain.push_back({"chmod", "-R", "g+rwx", sharedFolder});
    chain.push_back({"find", sharedFolder, "-type", "d", "-exec", "chmod", "g+s", "{}", ";"});

    const std::string result = execGetOutput(chain);
    std::cout << "chmod/chown cmd result: " << result << std::endl;
}
