#include "Deletion.h"

#include "ArgumentList.h"
#include "FileDescriptor.h"
#include "Main.h"
#include "SafeFileSystem.h"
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
// that holds it is resolved for a change (one component at a time, following
// only links that a user cannot turn against root's folders), and the folder
// test, the listing and the removal all go through that descriptor. The text
// that the whitelist judges is the path that was walked. An item written with
// a trailing separator is the entry itself, never what a link there leads to.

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

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

[[noreturn]] void throwError(const char* format, const std::string& path, const std::string& reason)
{
    throw std::runtime_error(formatString(format, path.c_str(), reason.c_str()));
}

[[noreturn]] void throwSystemError(const char* format, const std::string& path, int error)
{
    throwError(format, path, describeError(error));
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

// Takes over |folder|; the stream closes it.
FolderStream openFolderStream(FileDescriptor& folder, const std::string& path)
{
    DIR* stream = ::fdopendir(folder.get());
    if (stream == nullptr)
        throwSystemError(kListFolderError, path, errno);
    folder.release();
    return FolderStream(stream);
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
// with a trailing separator names the entry before the separator. The root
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

// Judges |item| and removes it when it is whitelisted; false when it is not
// (nothing is touched then).
bool deleteIfWhitelisted(const std::string& item)
{
    // A last component "." or ".." (without a trailing separator) fails the
    // dot test on its text alone.
    const fs::path lastComponent = fs::path(item).filename();
    if (lastComponent == "." || lastComponent == "..")
        return false;
    const ResolvedEntry resolved = resolveEntryForChange(item, kOpenFolderError);
    if (resolved.path.empty())
        return true; // gone since it was found: nothing to remove
    const bool trailingSeparator = item.size() > 1 && item.back() == '/';
    const std::string text =
        resolved.name.empty() ? "/" : resolved.path + (trailingSeparator ? "/" : "");
    const TextVerdict verdict = judgePathText(text);
    if (verdict == TextVerdict::NotWhitelisted)
        return false;
    if (resolved.name.empty())
        return false; // the root folder is never removed
    if (!resolved.folder.isOpen())
        return verdict == TextVerdict::Whitelisted; // gone since it was found
    std::optional<struct stat> judged;
    if (verdict == TextVerdict::NeedsFolderTest)
    {
        judged = judgeItemOnDisk(resolved.folder.get(), resolved.name, text);
        if (!judged)
            return false;
    }
    removeTree(resolved.folder.get(), resolved.name, text, judged ? &*judged : nullptr);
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
        if (!deleteIfWhitelisted(item))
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
