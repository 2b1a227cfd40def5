#include "Resolve.h"

#include "Error.h"
#include "Names.h"
#include "Trust.h"
#include "StringUtils.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// Links followed while resolving one path, as the kernel's own bound.
constexpr int kMaxLinksFollowed = 40;
// An entry that keeps changing under a resolution ends it after this many turns.
constexpr int kResolveAttempts = 16;

// One resolution's state: what it reports and the links it may still follow.
struct Resolution
{
    unsigned flags;
    const std::string& shown;
    const CreatedFolderHook* created;
    uid_t caller;
    int linksLeft = kMaxLinksFollowed;

    bool creates() const { return (flags & kResolveCreate) != 0; }
    Operation operation() const
    {
        return creates() ? Operation::CreateFolder : Operation::OpenFolder;
    }
    [[noreturn]] void fail(int error) const { throwFileSystemError(operation(), shown, error); }
};

// Where a component stands in the path: whether it is the last one, and
// whether the whole path ends there (not only the text of a link).
struct Place
{
    bool last;
    bool endsPath;
};

FileDescriptor openStep(int parent, const std::string& name, std::string& walked,
                        Resolution& resolution, Place place);

// The walked path after the step |name|: ".." goes up a level.
void stepWalkedPath(std::string& walked, const std::string& name)
{
    if (name != "..")
    {
        walked = joinName(walked, name);
        return;
    }
    const auto separator = walked.rfind('/');
    if (separator == std::string::npos)
        walked.clear();
    else
        walked.erase(separator == 0 ? 1 : separator);
}

std::vector<std::string> splitComponents(const std::string& path)
{
    std::vector<std::string> components;
    for (const auto& component : splitString(path, '/'))
        if (!component.empty() && component != ".")
            components.push_back(component);
    return components;
}

// The components of a path the caller gave, each ".." taken back to the
// folder before it, as the walk came (a shell's "cd" does the same): never
// to the folder above wherever a link on the way led, which a path judged as
// text would not name. ".." at the root stays there; leading ones of a
// relative path go up from the working folder.
std::vector<std::string> splitCallerComponents(const std::string& path)
{
    std::vector<std::string> components;
    for (auto& component : splitComponents(path))
    {
        if (component != "..")
            components.push_back(std::move(component));
        else if (!components.empty() && components.back() != "..")
            components.pop_back();
        else if (path[0] != '/')
            components.push_back(std::move(component));
    }
    return components;
}

// Walks |components| from |start|; not open when a folder is missing.
FileDescriptor openComponents(FileDescriptor start, const std::vector<std::string>& components,
                              std::string& walked, Resolution& resolution, bool endsPath)
{
    FileDescriptor current = std::move(start);
    for (std::size_t index = 0; index < components.size(); ++index)
    {
        const bool last = index + 1 == components.size();
        FileDescriptor next = openStep(current.get(), components[index], walked, resolution,
                                       {last, last && endsPath});
        if (!next.isOpen())
            return next;
        current = std::move(next);
    }
    return current;
}

FileDescriptor openStart(bool absolute, const Resolution& resolution)
{
    FileDescriptor start(open(absolute ? "/" : ".", kFolderFlags & ~O_NOFOLLOW));
    if (!start.isOpen())
        resolution.fail(errno);
    return start;
}

std::string getWorkingFolder()
{
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr)
        return ".";
    return buffer;
}

// Follows the link |name| of |parent| when it is safe (see the header).
FileDescriptor followLink(int parent, const std::string& name, const struct stat& link,
                          std::string& walked, Resolution& resolution, bool endsPath)
{
    const std::string linkPath = joinName(walked, name);
    if (--resolution.linksLeft < 0)
        resolution.fail(ELOOP);
    char buffer[PATH_MAX];
    const ssize_t length = readlinkat(parent, name.c_str(), buffer, sizeof buffer);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        resolution.fail(length < 0 ? errno : ENAMETOOLONG);
    // The text read must be the link judged: same inode, same owner, unchanged.
    struct stat again{};
    if (fstatat(parent, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISLNK(again.st_mode) || !isSameEntry(again, link) || again.st_uid != link.st_uid
        || again.st_ctime != link.st_ctime)
        throwFileSystemError(resolution.operation(), resolution.shown, Condition::Changed);

    const std::string target(buffer, static_cast<std::size_t>(length));
    const bool absolute = !target.empty() && target[0] == '/';
    std::string targetWalked = absolute ? std::string("/") : walked;
    FileDescriptor start = absolute ? openStart(true, resolution)
                                    : FileDescriptor(openat(parent, ".", kFolderFlags));
    if (!start.isOpen())
        resolution.fail(errno);
    // What a link leads to must exist: folders are created only below real
    // folders, never at the far end of a link.
    const unsigned flags = resolution.flags;
    resolution.flags &= ~kResolveCreate;
    FileDescriptor folder = openComponents(std::move(start), splitComponents(target),
                                           targetWalked, resolution, endsPath);
    resolution.flags = flags;
    if (!folder.isOpen())
    {
        // A link to a file at the end counts as no folder, as the file would.
        const bool noFolder =
            errno == ENOTDIR && endsPath && (flags & kResolveNoFolderIsMissing) != 0;
        if (!resolution.creates() || noFolder)
            return folder;
        resolution.fail(ENOENT);
    }

    struct stat reached{};
    if (fstat(folder.get(), &reached) != 0)
        resolution.fail(errno);
    // Judged by identity (Trust.h): the owner field of a link with a second
    // name, in a folder others may write or on a volume that ignores
    // ownership proves nothing.
    struct stat holder{};
    if (fstat(parent, &holder) != 0)
        resolution.fail(errno);
    const uid_t owner = judgeLinkOwner(link, holder, isOwnershipIgnored(parent), resolution.caller);
    if (owner != 0
        && (owner == kNoUser
            || judgeOwner(reached, isOwnershipIgnored(folder.get()), resolution.caller) != owner))
        throwFileSystemError(Operation::FollowLink, linkPath, Condition::UnsafeLink);
    walked = targetWalked;
    return folder;
}

FileDescriptor openStep(int parent, const std::string& name, std::string& walked,
                        Resolution& resolution, Place place)
{
    // Someone may remove or replace the entry between two of these calls;
    // each turn starts again from what is there now.
    for (int attempt = 0; attempt < kResolveAttempts; ++attempt)
    {
        FileDescriptor folder(openat(parent, name.c_str(), kFolderFlags));
        if (folder.isOpen())
        {
            stepWalkedPath(walked, name);
            return folder;
        }
        const int error = errno;
        if (error == ENOENT)
        {
            if (!resolution.creates())
                return folder;
            if (mkdirat(parent, name.c_str(), 0777) == 0)
            {
                if (resolution.created != nullptr)
                    (*resolution.created)(parent, name, joinName(walked, name));
                continue;
            }
            if (errno == EEXIST)
                continue;
            resolution.fail(errno);
        }
        if (error != ELOOP && error != ENOTDIR && error != EMLINK)
            resolution.fail(error);

        struct stat entry{};
        if (fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno == ENOENT)
                continue;
            resolution.fail(errno);
        }
        if (S_ISLNK(entry.st_mode))
            return followLink(parent, name, entry, walked, resolution, place.endsPath);
        if (place.endsPath && (resolution.flags & kResolveNoFolderIsMissing) != 0)
        {
            errno = ENOTDIR;
            return FileDescriptor();
        }
        // A file standing at the folder itself "exists"; one on the way is
        // "not a folder", as mkdir(2) tells them apart.
        const bool isTarget = place.last && resolution.creates()
                              && (resolution.flags & kResolveOnTheWay) == 0;
        resolution.fail(isTarget ? EEXIST : ENOTDIR);
    }
    resolution.fail(EAGAIN);
}

Resolved resolveFolder(const std::string& path, unsigned flags, const std::string& shown,
                       const CreatedFolderHook* created, uid_t caller)
{
    Resolution resolution{flags, shown, created, caller};
    if (path.empty())
        resolution.fail(ENOENT);
    const bool absolute = path[0] == '/';
    Resolved result;
    result.path = absolute ? std::string("/") : getWorkingFolder();
    result.folder = openComponents(openStart(absolute, resolution), splitCallerComponents(path),
                                   result.path, resolution, true);
    if (!result.folder.isOpen())
        errno = ENOENT;
    return result;
}

Resolved resolveEntry(const std::string& path, unsigned flags, uid_t caller)
{
    flags &= ~(kResolveEntry | kResolveCreate | kResolveNoFolderIsMissing);
    if (path.empty())
        return Resolved();
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    auto separator = trimmed.rfind('/');
    std::string name = separator == std::string::npos ? trimmed : trimmed.substr(separator + 1);
    std::string folder = separator == std::string::npos ? std::string(".")
                         : separator == 0             ? std::string("/")
                                                      : trimmed.substr(0, separator);
    Resolved entry;
    if (name == "." || name == ".." || trimmed == "/")
    {
        // The folder named is found first; its own folder holds it.
        Resolved whole = resolveFolder(trimmed, flags, trimmed, nullptr, caller);
        if (!whole.folder.isOpen())
            return entry;
        entry.path = whole.path;
        if (whole.path == "/")
            return entry;
        separator = whole.path.rfind('/');
        folder = separator == 0 ? std::string("/") : whole.path.substr(0, separator);
        name = whole.path.substr(separator + 1);
    }
    Resolved above = resolveFolder(folder, flags, folder, nullptr, caller);
    entry.folder = std::move(above.folder);
    entry.name = name;
    entry.path = joinName(above.path, name);
    return entry;
}
} // namespace

Resolved resolvePath(const std::string& path, unsigned flags, const std::string* shown,
                     const CreatedFolderHook* created, uid_t caller)
{
    if ((flags & kResolveEntry) != 0)
        return resolveEntry(path, flags, caller);
    return resolveFolder(path, flags, shown != nullptr ? *shown : path, created, caller);
}

FileDescriptor resolveName(int parent, const std::string& name, std::string& walked,
                           unsigned flags, const std::string& shown,
                           const CreatedFolderHook* created, uid_t caller)
{
    Resolution resolution{flags, shown, created, caller};
    if (name.empty() || name == ".")
        return FileDescriptor(openat(parent, ".", kFolderFlags));
    return openStep(parent, name, walked, resolution, {true, true});
}

NearestFolder resolveNearest(const std::string& path, uid_t caller)
{
    NearestFolder nearest;
    if (path.empty())
        return nearest;
    try
    {
        Resolution resolution{kResolveNoFolderIsMissing, path, nullptr, caller};
        const bool absolute = path[0] == '/';
        nearest.walked = absolute ? std::string("/") : getWorkingFolder();
        FileDescriptor current = openStart(absolute, resolution);
        const std::vector<std::string> components = splitCallerComponents(path);
        for (std::size_t index = 0; index < components.size(); ++index)
        {
            const bool last = index + 1 == components.size();
            std::string walked = nearest.walked;
            FileDescriptor next = openStep(current.get(), components[index], walked, resolution,
                                           {last, last});
            if (!next.isOpen())
            {
                // Only a missing name (or a file at the end) is a folder
                // still to make; any other answer leaves the way unknown.
                if (errno != ENOENT && !(last && errno == ENOTDIR))
                    return NearestFolder();
                nearest.missing.assign(components.begin() + static_cast<std::ptrdiff_t>(index),
                                       components.end());
                break;
            }
            current = std::move(next);
            nearest.walked = std::move(walked);
        }
        nearest.folder = std::move(current);
    }
    catch (const FileSystemError&)
    {
        return NearestFolder();
    }
    return nearest;
}

FileDescriptor createMissing(const NearestFolder& nearest, const std::string& shown,
                             const CreatedFolderHook* created, uid_t caller, bool onTheWay)
{
    FileDescriptor current(fcntl(nearest.folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!current.isOpen())
        throwFileSystemError(Operation::CreateFolder, shown, errno);
    std::string walked = nearest.walked;
    for (std::size_t index = 0; index < nearest.missing.size(); ++index)
    {
        const bool last = index + 1 == nearest.missing.size();
        current = resolveName(current.get(), nearest.missing[index], walked,
                              kResolveCreate | (last && !onTheWay ? 0u : kResolveOnTheWay), shown, created,
                              caller);
    }
    return current;
}
