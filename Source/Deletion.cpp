#include "Deletion.h"

#include "ArgumentList.h"
#include "FileDescriptor.h"
#include "Main.h"
#include "StringUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

// Every whitelisted item is removed recursively with administrator rights, so
// the item is pinned before anything about it is looked at on disk: the folder
// that holds it is opened one component at a time without following links,
// and the folder test, the listing and the removal all go through that
// descriptor. A link found inside a tree being removed is removed as a link,
// never followed, and an item that changes between judging and removing ends
// the command instead of being removed.

namespace
{
constexpr const char* kWhitelistedSuffixes[] = {".blob", ".vst3", ".vst", ".component",
                                                ".aaxplugin"};
// Tested in this order, with VENDOR between "VST" and these.
constexpr const char* kWhitelistedWordsAfterVendor[] = {"com.native-instruments", "NI Resources",
                                                        "Native Instruments"};
constexpr const char* kContentExtension = ".blob";

constexpr const char* kSkippedMessage = "SKIPPED: Path not whitelisted for deletion: ";
constexpr const char* kOpenFolderError = "failed to open folder '%s': %s";
constexpr const char* kExamineError = "failed to examine '%s': %s";
constexpr const char* kListFolderError = "failed to list folder '%s': %s";
constexpr const char* kDeleteError = "failed to delete '%s': %s";
constexpr const char* kChangedReason = "it changed while it was being deleted";

// A folder emptied by one pass may still hold entries that its listing skipped
// because the listing and the removals overlapped; it is read again this often.
constexpr int kMaxRemovalPasses = 3;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

[[noreturn]] void throwError(const char* format, const std::string& path, const std::string& reason)
{
    throw std::runtime_error(formatString(format, path.c_str(), reason.c_str()));
}

[[noreturn]] void throwSystemError(const char* format, const std::string& path, int error)
{
    throwError(format, path, std::generic_category().message(error));
}

// The standard library's status queries take these two as "nothing there".
bool isNotFound(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

bool isSameItem(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino
           && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

struct FolderStreamCloser
{
    void operator()(DIR* stream) const { ::closedir(stream); }
};
using FolderStream = std::unique_ptr<DIR, FolderStreamCloser>;

// Takes over |folder|; the stream closes it.
FolderStream openFolderStream(FileDescriptor& folder, const std::string& path)
{
    DIR* stream = ::fdopendir(folder.get());
    if (stream == nullptr)
        throwSystemError(kListFolderError, path, errno);
    folder.release();
    return FolderStream(stream);
}

// The next entry other than "." and "..", or nullptr at the end of the
// listing (|error| 0) or when reading failed (|error| set).
const dirent* readNextEntry(DIR* stream, int& error)
{
    for (;;)
    {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr)
        {
            error = errno;
            return nullptr;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            return entry;
    }
}

enum class TextVerdict { Whitelisted, NotWhitelisted, NeedsFolderTest };

// The dot test and the suffix and word rules, on the path's text alone.
TextVerdict judgePathText(const fs::path& path)
{
    const fs::path lastComponent = path.filename();
    if (lastComponent == "." || lastComponent == "..")
        return TextVerdict::NotWhitelisted;

    const std::string text = path.string();
    for (const char* suffix : kWhitelistedSuffixes)
        if (stringEndsWithIgnoreCase(text, suffix))
            return TextVerdict::Whitelisted;
    if (stringContainsIgnoreCase(text, "VST") || stringContainsIgnoreCase(text, VENDOR))
        return TextVerdict::Whitelisted;
    for (const char* word : kWhitelistedWordsAfterVendor)
        if (stringContainsIgnoreCase(text, word))
            return TextVerdict::Whitelisted;
    return TextVerdict::NeedsFolderTest;
}

// Where an item lives: the folder that holds it and its name there. A path
// with a trailing separator names the folder before the separator. The root
// folder has no name in a parent and is never removed.
struct ItemLocation
{
    fs::path folder;
    std::string name;
};

std::optional<ItemLocation> locateItem(const fs::path& path)
{
    fs::path item = path;
    if (!item.has_filename())
        item = item.parent_path();
    const fs::path name = item.filename();
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return ItemLocation{item.parent_path(), name.string()};
}

// Opens |folder| from the root (or the working folder) one component at a
// time without following a link, so that the folder opened is the one that
// the text names and not one that a link put in its place. A folder that
// no longer exists gives a descriptor that is not open.
FileDescriptor openFolderWithoutLinks(const fs::path& folder)
{
    FileDescriptor current(::open(folder.is_absolute() ? "/" : ".", kFolderFlags));
    if (!current.isOpen())
        throwSystemError(kOpenFolderError, folder.string(), errno);
    for (const fs::path& component : folder.relative_path())
    {
        if (component.empty() || component == ".")
            continue;
        FileDescriptor next(
            ::openat(current.get(), component.c_str(), kFolderFlags | O_NOFOLLOW));
        if (!next.isOpen())
        {
            if (errno == ENOENT)
                return next;
            throwSystemError(kOpenFolderError, folder.string(), errno);
        }
        current = std::move(next);
    }
    return current;
}

// The folder test, the listing and the empty-folder test, for the item
// |name| in the open folder |parent|. Returns the item's own status (a link
// not followed) when it is whitelisted, so that its removal can check that
// the same item is still there.
std::optional<struct stat> judgeItemOnDisk(int parent, const std::string& name,
                                           const std::string& path)
{
    struct stat item{};
    if (::fstatat(parent, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (isNotFound(errno))
            return std::nullopt;
        throwSystemError(kExamineError, path, errno);
    }
    // A link counts as what it leads to.
    struct stat target = item;
    const bool isLink = S_ISLNK(item.st_mode);
    if (isLink && ::fstatat(parent, name.c_str(), &target, 0) != 0)
    {
        if (isNotFound(errno))
            return std::nullopt;
        throwSystemError(kExamineError, path, errno);
    }
    if (!S_ISDIR(target.st_mode))
        return std::nullopt;

    FileDescriptor folder(::openat(parent, name.c_str(), kFolderFlags | (isLink ? 0 : O_NOFOLLOW)));
    if (!folder.isOpen())
        throwSystemError(kListFolderError, path, errno);
    struct stat opened{};
    if (::fstat(folder.get(), &opened) != 0)
        throwSystemError(kListFolderError, path, errno);
    if (!isSameItem(opened, target))
        throwError(kDeleteError, path, kChangedReason);

    const FolderStream stream = openFolderStream(folder, path);
    bool hasEntries = false;
    int error = 0;
    while (const dirent* entry = readNextEntry(stream.get(), error))
    {
        hasEntries = true;
        bool isRegularFile = entry->d_type == DT_REG;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
        {
            struct stat entryStatus{};
            if (::fstatat(::dirfd(stream.get()), entry->d_name, &entryStatus, 0) == 0)
                isRegularFile = S_ISREG(entryStatus.st_mode);
            else if (!isNotFound(errno))
                throwSystemError(kExamineError, appendPath(path, entry->d_name), errno);
        }
        if (isRegularFile
            && stringEqualsIgnoreCase(fs::path(entry->d_name).extension().string(),
                                      kContentExtension))
            return item;
    }
    if (error != 0)
        throwSystemError(kListFolderError, path, error);
    if (hasEntries)
        return std::nullopt;
    return item;
}

// One folder being emptied, with its name in the folder above it.
struct FolderBeingRemoved
{
    FolderStream stream;
    std::string name;
    int passes;
};

std::string joinPath(const std::string& itemPath, const std::vector<FolderBeingRemoved>& folders,
                     const std::string& last)
{
    std::string path = itemPath;
    for (std::size_t index = 1; index < folders.size(); ++index)
        path = appendPath(path, folders[index].name);
    return last.empty() ? path : appendPath(path, last);
}

// Removes the folder |name| of |parent|, opened as |folder|, with
// everything in it, depth first and without recursion; nothing below it is
// reached through a link.
void removeFolderTree(int parent, const std::string& name, FileDescriptor folder,
                      const std::string& itemPath)
{
    std::vector<FolderBeingRemoved> folders;
    folders.push_back({openFolderStream(folder, itemPath), name, 1});
    while (!folders.empty())
    {
        DIR* stream = folders.back().stream.get();
        const int current = ::dirfd(stream);
        int error = 0;
        if (const dirent* entry = readNextEntry(stream, error))
        {
            const std::string entryName = entry->d_name;
            bool isFolder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN)
            {
                struct stat status{};
                if (::fstatat(current, entryName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                {
                    if (errno == ENOENT)
                        continue;
                    throwSystemError(kDeleteError, joinPath(itemPath, folders, entryName), errno);
                }
                isFolder = S_ISDIR(status.st_mode);
            }
            if (!isFolder)
            {
                if (::unlinkat(current, entryName.c_str(), 0) != 0 && errno != ENOENT)
                    throwSystemError(kDeleteError, joinPath(itemPath, folders, entryName), errno);
                continue;
            }
            FileDescriptor child(::openat(current, entryName.c_str(), kFolderFlags | O_NOFOLLOW));
            if (!child.isOpen())
            {
                if (errno == ENOENT)
                    continue;
                throwSystemError(kDeleteError, joinPath(itemPath, folders, entryName), errno);
            }
            FolderStream childStream = openFolderStream(child, joinPath(itemPath, folders, entryName));
            folders.push_back({std::move(childStream), entryName, 1});
            continue;
        }

        if (error != 0)
            throwSystemError(kListFolderError, joinPath(itemPath, folders, {}), error);

        // The folder is empty now: remove it from the folder above it.
        FolderBeingRemoved& done = folders.back();
        const int above = folders.size() > 1 ? ::dirfd(folders[folders.size() - 2].stream.get())
                                             : parent;
        if (::unlinkat(above, done.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        {
            folders.pop_back();
            continue;
        }
        error = errno;
        if ((error == ENOTEMPTY || error == EEXIST) && done.passes < kMaxRemovalPasses)
        {
            ++done.passes;
            ::rewinddir(done.stream.get());
            continue;
        }
        throwSystemError(kDeleteError, joinPath(itemPath, folders, {}), error);
    }
}

// Removes the item |name| of |parent|: a file or a link itself, a folder with
// everything in it. |judged| is the item's status when it was judged on disk;
// an item that is no longer the same is not touched.
void removeItem(int parent, const std::string& name, const std::string& path,
                const std::optional<struct stat>& judged)
{
    struct stat item{};
    if (::fstatat(parent, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (errno == ENOENT)
            return;
        throwSystemError(kDeleteError, path, errno);
    }
    if (judged && !isSameItem(item, *judged))
        throwError(kDeleteError, path, kChangedReason);
    if (!S_ISDIR(item.st_mode))
    {
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
            throwSystemError(kDeleteError, path, errno);
        return;
    }
    FileDescriptor folder(::openat(parent, name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!folder.isOpen())
        throwSystemError(kDeleteError, path, errno);
    struct stat opened{};
    if (::fstat(folder.get(), &opened) != 0)
        throwSystemError(kDeleteError, path, errno);
    if (!isSameItem(opened, item))
        throwError(kDeleteError, path, kChangedReason);
    removeFolderTree(parent, name, std::move(folder), path);
}

// The weakly canonical parent followed by the last component unchanged. An
// item without a parent lies in the working folder.
fs::path resolveItemPath(const fs::path& path)
{
    const fs::path parent = path.parent_path();
    return fs::weakly_canonical(parent.empty() ? fs::path(".") : parent) / path.filename();
}

// Judges the resolved path and removes it when it is whitelisted; false
// when it is not (nothing is touched then).
bool deleteIfWhitelisted(const fs::path& resolved)
{
    const TextVerdict verdict = judgePathText(resolved);
    if (verdict == TextVerdict::NotWhitelisted)
        return false;
    const auto location = locateItem(resolved);
    if (!location)
        return false;
    const FileDescriptor parent = openFolderWithoutLinks(location->folder);
    if (!parent.isOpen())
        return verdict == TextVerdict::Whitelisted; // gone since it was found: nothing to remove
    std::optional<struct stat> judged;
    if (verdict == TextVerdict::NeedsFolderTest)
    {
        judged = judgeItemOnDisk(parent.get(), location->name, resolved.string());
        if (!judged)
            return false;
    }
    removeItem(parent.get(), location->name, resolved.string(), judged);
    return true;
}
} // namespace

void runDeleteCommand(const ArgumentList& arguments, int& runResultCode)
{
    std::cout << "--delete" << std::endl;
    const auto items = splitString(arguments.getValueForOption("--delete"), '|');
    runResultCode = deleteFilesAndFolders(items);
    std::cout << "Deleting files finished with code " << runResultCode << std::endl;
}

int deleteFilesAndFolders(const std::vector<std::string>& items)
{
    std::cout << "deleteFilesAndFolders " << items.size() << std::endl;
    for (const std::string& item : items)
    {
        if (item.empty())
            continue;
        const fs::path path(item);
        // Follows a link: a link whose target is missing is left alone.
        if (!fs::exists(path))
            continue;
        if (!deleteIfWhitelisted(resolveItemPath(path)))
            std::cerr << kSkippedMessage << item << std::endl;
    }
    return 0;
}

bool isPathWhitelistedForDeletion(const fs::path& path)
{
    const TextVerdict verdict = judgePathText(path);
    if (verdict != TextVerdict::NeedsFolderTest)
        return verdict == TextVerdict::Whitelisted;
    const auto location = locateItem(path);
    if (!location)
        return false;
    // A query only: the folders above the item may be reached through links.
    const fs::path folder = location->folder.empty() ? fs::path(".") : location->folder;
    const FileDescriptor parent(::open(folder.c_str(), kFolderFlags));
    if (!parent.isOpen())
    {
        if (isNotFound(errno))
            return false;
        throwSystemError(kOpenFolderError, folder.string(), errno);
    }
    return judgeItemOnDisk(parent.get(), location->name, path.string()).has_value();
}
