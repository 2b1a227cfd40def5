#include "SafeFileSystem.h"

#include "Interruption.h"
#include "StringUtils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <utility>

#ifdef __APPLE__
#include <copyfile.h>
#endif

namespace
{
// Folders are opened for listing and as the base of *at calls. O_NONBLOCK:
// a FIFO put where a folder was cannot stall the open (O_DIRECTORY then
// refuses it).
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// Files are opened without following a link and without waiting on a FIFO.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Links followed while resolving one path, as the kernel's own bound.
constexpr int kMaxLinksFollowed = 40;

// Walks keep this many levels of a tree open; deeper levels are closed and
// found again through ".." (checked to be the same folder) on the way back.
constexpr std::size_t kOpenLevels = 12;

// A folder emptied by one pass may still hold entries that its listing
// missed because someone added them meanwhile; it is read again this often.
constexpr int kMaxRemovalPasses = 3;

constexpr int kTemporaryNameAttempts = 16;
// An entry that keeps changing under a resolution ends it after this many turns.
constexpr int kResolveAttempts = 16;

constexpr const char* kCreateDirectoryError = "failed to create directory '%s': %s";
constexpr const char* kCopyError = "failed to copy file '%s' to '%s': %s";
constexpr const char* kDeleteError = "failed to delete '%s': %s";
constexpr const char* kHandOverError = "failed to hand over '%s': %s";
constexpr const char* kUnsafeLinkError =
    "refusing to follow symbolic link '%s': it belongs to a user and leads to a folder of "
    "another owner";
constexpr const char* kChangedWhileDeleted = "it changed while it was being deleted";
constexpr const char* kMoveError = "failed to move the files of '%s': %s";
constexpr const char* kChangedWhileMoved = "it changed while its files were being moved";
constexpr const char* kOtherVolume = "it is on another volume";
constexpr const char* kNotRegular = "Not a regular file";

[[noreturn]] void throwFormatted(const char* format, const std::string& path,
                                 const std::string& reason)
{
    throw std::runtime_error(formatString(format, path.c_str(), reason.c_str()));
}

bool isSameFolder(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// |path| joined with |name|, one separator between them.
std::string joinName(const std::string& path, const std::string& name)
{
    if (path.empty())
        return name;
    return path.back() == '/' ? path + name : path + "/" + name;
}

void appendName(std::string& path, const std::string& name)
{
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name;
}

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

// ---------------------------------------------------------------------------
// Resolving

// One resolution's state: the links it may still follow.
struct Resolution
{
    MissingFolder missing;
    const char* errorFormat;
    const std::string& shown;
    int linksLeft = kMaxLinksFollowed;
};

FileDescriptor openStep(int parent, const std::string& name, std::string& walked,
                        Resolution& resolution, int notFolderError);

// Walks |components| from |start|; not open when a folder is missing.
FileDescriptor openComponents(FileDescriptor start, const std::vector<std::string>& components,
                              std::string& walked, Resolution& resolution, bool lastIsTarget)
{
    FileDescriptor current = std::move(start);
    for (std::size_t index = 0; index < components.size(); ++index)
    {
        const bool last = index + 1 == components.size();
        // A file standing at the folder itself "exists"; one on the way is
        // "not a folder", as mkdir(2) tells them apart.
        const int notFolderError =
            last && lastIsTarget && resolution.missing == MissingFolder::Create ? EEXIST : ENOTDIR;
        FileDescriptor next = openStep(current.get(), components[index], walked, resolution,
                                       notFolderError);
        if (!next.isOpen())
            return next;
        current = std::move(next);
    }
    return current;
}

FileDescriptor openStart(bool absolute, const std::string& path, const char* errorFormat)
{
    FileDescriptor start(open(absolute ? "/" : ".", kFolderFlags & ~O_NOFOLLOW));
    if (!start.isOpen())
        throwFormatted(errorFormat, path, describeError(errno));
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
                          std::string& walked, Resolution& resolution)
{
    const std::string linkPath = joinName(walked, name);
    if (--resolution.linksLeft < 0)
        throwFormatted(resolution.errorFormat, resolution.shown, describeError(ELOOP));
    char buffer[PATH_MAX];
    const ssize_t length = readlinkat(parent, name.c_str(), buffer, sizeof buffer);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        throwFormatted(resolution.errorFormat, resolution.shown,
                       describeError(length < 0 ? errno : ENAMETOOLONG));
    // The text read must be the link judged: same inode, same owner, unchanged.
    struct stat again{};
    if (fstatat(parent, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISLNK(again.st_mode) || !isSameFolder(again, link) || again.st_uid != link.st_uid
        || again.st_ctime != link.st_ctime)
        throwFormatted(resolution.errorFormat, resolution.shown,
                       "it changed while it was being resolved");

    const std::string target(buffer, static_cast<std::size_t>(length));
    const bool absolute = !target.empty() && target[0] == '/';
    std::string targetWalked = absolute ? std::string("/") : walked;
    FileDescriptor start = absolute ? openStart(true, resolution.shown, resolution.errorFormat)
                                    : FileDescriptor(openat(parent, ".", kFolderFlags));
    if (!start.isOpen())
        throwFormatted(resolution.errorFormat, resolution.shown, describeError(errno));
    // What a link leads to must exist: folders are created only below real
    // folders, never at the far end of a link.
    const MissingFolder missing = resolution.missing;
    resolution.missing = MissingFolder::Report;
    FileDescriptor folder =
        openComponents(std::move(start), splitComponents(target), targetWalked, resolution, false);
    resolution.missing = missing;
    if (!folder.isOpen())
    {
        if (missing == MissingFolder::Report)
            return folder;
        throwFormatted(resolution.errorFormat, resolution.shown, describeError(ENOENT));
    }

    struct stat reached{};
    if (fstat(folder.get(), &reached) != 0)
        throwFormatted(resolution.errorFormat, resolution.shown, describeError(errno));
    if (link.st_uid != 0 && reached.st_uid != link.st_uid)
        throw std::runtime_error(formatString(kUnsafeLinkError, linkPath.c_str()));
    walked = targetWalked;
    return folder;
}

FileDescriptor openStep(int parent, const std::string& name, std::string& walked,
                        Resolution& resolution, int notFolderError)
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
            if (resolution.missing == MissingFolder::Report)
                return folder;
            if (mkdirat(parent, name.c_str(), 0777) == 0 || errno == EEXIST)
                continue;
            throwFormatted(resolution.errorFormat, resolution.shown, describeError(errno));
        }
        if (error != ELOOP && error != ENOTDIR && error != EMLINK)
            throwFormatted(resolution.errorFormat, resolution.shown, describeError(error));

        struct stat entry{};
        if (fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno == ENOENT)
                continue;
            throwFormatted(resolution.errorFormat, resolution.shown, describeError(errno));
        }
        if (!S_ISLNK(entry.st_mode))
            throwFormatted(resolution.errorFormat, resolution.shown, describeError(notFolderError));
        return followLink(parent, name, entry, walked, resolution);
    }
    throwFormatted(resolution.errorFormat, resolution.shown, describeError(EAGAIN));
}

// ---------------------------------------------------------------------------
// Levels of a walk

// One folder of a walk: its listing, read whole before anything in it is
// changed, and the folder itself while it is open.
struct Level
{
    std::string name; // in the level above; empty for the walk's top
    FolderStream stream;
    FileDescriptor reopened; // the folder when found again through ".."
    struct stat identity{};  // noted when the folder is closed
    std::vector<ListedEntry> entries;
    std::size_t next = 0;
    int passes = 1;

    int fd() const { return stream ? dirfd(stream.get()) : reopened.get(); }
    bool isOpen() const { return stream != nullptr || reopened.isOpen(); }
};

// The levels of one walk, with at most kOpenLevels of them open besides the
// top, which stays open.
class LevelStack
{
public:
    Level& top() { return levels.back(); }
    Level& parentOfTop() { return levels[levels.size() - 2]; }
    std::size_t depth() const { return levels.size(); }

    // Opens a listing of |folder| as a new top level; false with errno set
    // when it cannot be listed.
    bool push(FileDescriptor folder, const std::string& name)
    {
        Level level;
        level.name = name;
        level.stream = listFolderStream(std::move(folder), level.entries);
        if (!level.stream)
            return false;
        levels.push_back(std::move(level));
        if (levels.size() > kOpenLevels + 1)
            closeLevel(levels[levels.size() - 1 - kOpenLevels]);
        return true;
    }

    // A new top level for a folder whose entries are known already.
    void pushOpen(FileDescriptor folder, const std::string& name)
    {
        Level level;
        level.name = name;
        level.reopened = std::move(folder);
        levels.push_back(std::move(level));
        if (levels.size() > kOpenLevels + 1)
            closeLevel(levels[levels.size() - 1 - kOpenLevels]);
    }

    void pop() { levels.pop_back(); }

    // Makes sure the level below the top is open: found again through ".."
    // of the top and checked against what it was. False when it is not the
    // same folder any more.
    bool reopenParentOfTop()
    {
        Level& parent = parentOfTop();
        if (parent.isOpen())
            return true;
        FileDescriptor above(openat(top().fd(), "..", kFolderFlags));
        struct stat status{};
        if (!above.isOpen() || fstat(above.get(), &status) != 0
            || !isSameFolder(status, parent.identity))
            return false;
        parent.reopened = std::move(above);
        return true;
    }

    // Reads the top level's listing again (after a removal found it not
    // empty); false with errno set when it cannot be read.
    bool relistTop()
    {
        Level& level = top();
        FileDescriptor again(openat(level.fd(), ".", kFolderFlags));
        if (!again.isOpen())
            return false;
        level.entries.clear();
        level.next = 0;
        FolderStream stream = listFolderStream(std::move(again), level.entries);
        if (!stream)
            return false;
        level.stream = std::move(stream);
        level.reopened.reset();
        return true;
    }

    // The path of the top level's entry |name| (or of the top level itself),
    // |root| being the path of the walk's top.
    std::string pathOf(const std::string& root, const std::string& name = {}) const
    {
        std::string path = root;
        for (std::size_t index = 1; index < levels.size(); ++index)
            appendName(path, levels[index].name);
        if (!name.empty())
            appendName(path, name);
        return path;
    }

    const std::string& nameAt(std::size_t index) const { return levels[index].name; }

    // The names from below the walk's top to |name| in the top level.
    std::vector<std::string> namesOf(const std::string& name) const
    {
        std::vector<std::string> names;
        for (std::size_t index = 1; index < levels.size(); ++index)
            names.push_back(levels[index].name);
        names.push_back(name);
        return names;
    }

private:
    static FolderStream listFolderStream(FileDescriptor folder, std::vector<ListedEntry>& entries)
    {
        DIR* stream = fdopendir(folder.get());
        if (stream == nullptr)
            return nullptr;
        folder.release();
        FolderStream owner(stream);
        int error = 0;
        while (const dirent* entry = readNextEntry(stream, error))
            entries.push_back({entry->d_name, entry->d_type});
        if (error != 0)
        {
            errno = error;
            return nullptr;
        }
        return owner;
    }

    static void closeLevel(Level& level)
    {
        if (!level.isOpen() || fstat(level.fd(), &level.identity) != 0)
            return;
        level.stream.reset();
        level.reopened.reset();
    }

    std::vector<Level> levels;
};

// The type of |entry| of |folder| as the listing says, asking only when it
// does not say; |follow| looks through a link. DT_UNKNOWN when it is gone.
unsigned char getEntryType(int folder, const ListedEntry& entry, bool follow)
{
    if (entry.type != DT_UNKNOWN && !(follow && entry.type == DT_LNK))
        return entry.type;
    struct stat status{};
    if (fstatat(folder, entry.name.c_str(), &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    if (S_ISDIR(status.st_mode))
        return DT_DIR;
    if (S_ISREG(status.st_mode))
        return DT_REG;
    if (S_ISLNK(status.st_mode))
        return DT_LNK;
    return DT_FIFO; // any other kind: neither walked nor moved
}

// Whether the file name |name| has the extension |extension| as the path
// type defines it: from the last dot on, unless that dot starts the name.
bool hasExtension(const std::string& name, const std::string& extension)
{
    const auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.compare(dot, std::string::npos, extension) == 0;
}

// ---------------------------------------------------------------------------
// Copying

// The umask, read once: the tool sets it first thing and never again.
mode_t getProcessUmask()
{
    static const mode_t mask = [] {
        const mode_t current = umask(0);
        umask(current);
        return current;
    }();
    return mask;
}

// A new entry under a temporary name in a folder: removed when it goes out
// of scope unless it was renamed into place.
class TemporaryEntry
{
public:
    TemporaryEntry(int inFolder, int flags) : folder(inFolder), removeFlags(flags) {}
    ~TemporaryEntry()
    {
        if (!name.empty())
            unlinkat(folder, name.c_str(), removeFlags);
    }
    TemporaryEntry(const TemporaryEntry&) = delete;
    TemporaryEntry& operator=(const TemporaryEntry&) = delete;

    // Makes the entry with |create|(name), which returns 0 or an errno value
    // (EEXIST: another name is tried).
    template <typename Create>
    int make(Create create)
    {
        for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt)
        {
            std::string candidate = makeTemporaryName();
            const int error = create(candidate);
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

    const std::string& get() const { return name; }

    // Renames the entry to |target| in |targetFolder|; 0 or an errno value.
    int commit(int targetFolder, const std::string& target)
    {
        if (renameat(folder, name.c_str(), targetFolder, target.c_str()) != 0)
            return errno;
        name.clear();
        return 0;
    }

private:
    int folder;
    int removeFlags;
    std::string name;
};

// Copies the regular file |input| (status |source|) to |target| in |folder|
// through a temporary; 0 or an errno value. Owner and group are the
// source's, as a rename would keep them; set-id bits never come along.
int copyRegularFile(int input, const struct stat& source, int folder, const std::string& target)
{
    // Made with its final permission bits when the umask leaves them alone,
    // which saves a call; a temporary name is no one's to read meanwhile.
    const auto mode = static_cast<mode_t>(source.st_mode & 0777);
    const bool modeFits = (mode & ~getProcessUmask()) == mode;
    TemporaryEntry temporary(folder, 0);
    FileDescriptor output;
    const int created = temporary.make([&](const std::string& name) {
        output.reset(openat(folder, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            modeFits ? mode : 0600));
        return output.isOpen() ? 0 : errno;
    });
    if (created != 0)
        return created;
    if (!copyData(input, output.get()))
        return errno;
    // Ownership first: a change of owner may clear mode bits.
    if (fchown(output.get(), source.st_uid, source.st_gid) != 0 && errno != EPERM)
        return errno;
    if (!modeFits && fchmod(output.get(), mode) != 0)
        return errno;
    if (!output.closeNow())
        return errno;
    return temporary.commit(folder, target);
}

// Makes the same link as |name| of |sourceFolder| at |target| of |folder|,
// owned like the source link. The link is made and given its owner inside
// a fresh folder that only root can enter, so nobody can put another file
// at its name between the two steps.
int copySymbolicLink(int sourceFolder, const std::string& name, int folder,
                     const std::string& target)
{
    struct stat link{};
    if (fstatat(sourceFolder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISLNK(link.st_mode))
        return EAGAIN;
    char text[PATH_MAX];
    const ssize_t length = readlinkat(sourceFolder, name.c_str(), text, sizeof text);
    if (length < 0)
        return errno;
    if (static_cast<std::size_t>(length) >= sizeof text)
        return ENAMETOOLONG;
    text[length] = '\0';

    TemporaryEntry staging(folder, AT_REMOVEDIR);
    const int created = staging.make([&](const std::string& candidate) {
        return mkdirat(folder, candidate.c_str(), 0700) == 0 ? 0 : errno;
    });
    if (created != 0)
        return created;
    FileDescriptor stage(openat(folder, staging.get().c_str(), kFolderFlags));
    struct stat stageStatus{};
    if (!stage.isOpen() || fstat(stage.get(), &stageStatus) != 0)
        return errno;
    if (stageStatus.st_uid != geteuid() || (stageStatus.st_mode & 0077) != 0)
        return EPERM;
    constexpr const char* kLinkName = "link";
    if (symlinkat(text, stage.get(), kLinkName) != 0)
        return errno;
    fchownat(stage.get(), kLinkName, link.st_uid, link.st_gid, AT_SYMLINK_NOFOLLOW);
    if (renameat(stage.get(), kLinkName, folder, target.c_str()) != 0)
    {
        const int error = errno;
        unlinkat(stage.get(), kLinkName, 0);
        return error;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Moving

// One destination folder of a move, mirroring a source level.
struct DestinationLevel
{
    FileDescriptor folder;
    struct stat identity{};
    bool wasOpened = false;
    bool crossesVolumes = false; // renames into it fail with EXDEV
};

// A folder of the source as the walk found it: the files to move from it,
// in listing order, and its sub-folders.
struct CollectedFolder
{
    std::string name;
    std::vector<std::string> files;
    std::vector<std::size_t> children;
};

// Moves in two passes: the whole source is walked first, so that a link
// counts as the regular file it leads to even when that file moves away
// before the link does; then each collected folder is opened again by its
// name (never through a link) and its files are renamed one name at a time.
class TreeMover
{
public:
    TreeMover(const std::string& source, const std::string& destination,
              const MoveRules& moveRules)
        : sourcePath(source), destinationPath(destination), rules(moveRules)
    {
    }

    void run(int source)
    {
        collect(source);
        if (folders.empty())
            return;
        if (rules.planned)
            rules.planned(listCollectedFiles());
        move(source);
    }

private:
    // The walk: what moves, folder by folder. A folder that may not be opened
    // is skipped; an error the walk cannot go on after ends the collection.
    void collect(int source)
    {
        LevelStack levels;
        FileDescriptor top(openat(source, ".", kFolderFlags));
        if (!top.isOpen() || !levels.push(std::move(top), {}))
            return;
        folders.push_back({});
        std::vector<std::size_t> folderOfLevel{0};
        for (;;)
        {
            Level& level = levels.top();
            if (level.next >= level.entries.size())
            {
                if (levels.depth() == 1 || !levels.reopenParentOfTop())
                    return;
                levels.pop();
                folderOfLevel.pop_back();
                continue;
            }
            checkForInterruption();
            ListedEntry& entry = level.entries[level.next++];
            const int folder = level.fd();
            const unsigned char type = getEntryType(folder, entry, false);
            if (type == DT_DIR)
            {
                FileDescriptor child(openat(folder, entry.name.c_str(), kFolderFlags));
                if (!child.isOpen())
                {
                    // Skipped: no permission, or no folder any more.
                    const int error = errno;
                    if (error == EACCES || error == ENOTDIR || error == ELOOP || error == ENOENT
                        || error == EMLINK)
                        continue;
                    return;
                }
                const std::string name = entry.name;
                if (!levels.push(std::move(child), name))
                {
                    if (errno == EACCES)
                        continue;
                    return;
                }
                folders[folderOfLevel.back()].children.push_back(folders.size());
                folderOfLevel.push_back(folders.size());
                folders.push_back({name, {}, {}});
                continue;
            }
            const bool isRegular =
                type == DT_REG || (type == DT_LNK && getEntryType(folder, entry, true) == DT_REG);
            if (!isRegular
                || (!rules.extension.empty() && !hasExtension(entry.name, rules.extension)))
                continue;
            if (rules.keep && rules.keep(levels.namesOf(entry.name)))
                continue;
            folders[folderOfLevel.back()].files.push_back(std::move(entry.name));
        }
    }

    // Every collected file by its path below the source, in the order of the moves.
    std::vector<std::string> listCollectedFiles() const
    {
        std::vector<std::string> paths;
        std::vector<std::pair<std::size_t, std::string>> pending{{0, std::string()}};
        while (!pending.empty())
        {
            const auto [index, prefix] = pending.back();
            pending.pop_back();
            const CollectedFolder& folder = folders[index];
            for (const std::string& name : folder.files)
                paths.push_back(joinName(prefix, name));
            for (auto child = folder.children.rbegin(); child != folder.children.rend(); ++child)
                pending.emplace_back(*child, joinName(prefix, folders[*child].name));
        }
        return paths;
    }

    // The moves, folder by folder in the walk's order, each folder's files
    // before its sub-folders.
    void move(int source)
    {
        LevelStack levels;
        levels.pushOpen(FileDescriptor(openat(source, ".", kFolderFlags)), {});
        if (!levels.top().isOpen())
            return;
        struct Frame
        {
            std::size_t folder;
            std::size_t nextChild;
        };
        std::vector<Frame> frames{{0, 0}};
        destinations.emplace_back();
        moveFilesOf(levels.top().fd(), folders[0]);
        for (;;)
        {
            Frame& frame = frames.back();
            const CollectedFolder& folder = folders[frame.folder];
            if (frame.nextChild < folder.children.size())
            {
                const std::size_t index = folder.children[frame.nextChild++];
                const CollectedFolder& child = folders[index];
                FileDescriptor opened(openat(levels.top().fd(), child.name.c_str(), kFolderFlags));
                if (!opened.isOpen())
                    continue; // gone or replaced since the walk: nothing of it moves
                levels.pushOpen(std::move(opened), child.name);
                frames.push_back({index, 0});
                relativeLengths.push_back(relative.size());
                relative = joinName(relative, child.name);
                destinations.emplace_back();
                if (destinations.size() > kOpenLevels + 1)
                    closeDestination(destinations[destinations.size() - 1 - kOpenLevels]);
                moveFilesOf(levels.top().fd(), child);
                continue;
            }
            if (frames.size() == 1)
                return;
            if (!levels.reopenParentOfTop())
                throwFormatted(kMoveError, joinName(sourcePath, relative), kChangedWhileMoved);
            ascendDestination();
            const std::string name = levels.top().name;
            levels.pop();
            frames.pop_back();
            relative.resize(relativeLengths.back());
            relativeLengths.pop_back();
            if (rules.removeEmptiedFolders)
                unlinkat(levels.top().fd(), name.c_str(), AT_REMOVEDIR);
        }
    }

    void moveFilesOf(int folder, const CollectedFolder& collected)
    {
        for (const std::string& name : collected.files)
        {
            checkForInterruption();
            moveFile(folder, name);
        }
    }

    void moveFile(int folder, const std::string& name)
    {
        DestinationLevel& destination = openDestination(destinations.size() - 1);
        struct stat existing{};
        if (rules.keepExistingDestinations
            && fstatat(destination.folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
            return;
        if (!destination.crossesVolumes)
        {
            if (renameat(folder, name.c_str(), destination.folder.get(), name.c_str()) == 0)
                return reportPlaced(destination.folder.get(), name, false);
            // Another volume: the next files into this folder go straight to the copy.
            destination.crossesVolumes = errno == EXDEV;
        }
        copyAcross(folder, name, destination.folder.get());
        reportPlaced(destination.folder.get(), name, true);
    }

    // Tells the caller about the file or link |name| just placed in |folder|.
    void reportPlaced(int folder, const std::string& name, bool copied)
    {
        if (!rules.placed)
            return;
        PlacedEntry entry{PlacedEntry::Kind::File, copied, folder, name,
                          joinName(joinName(destinationPath, relative), name), {}};
        if (fstatat(folder, name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0)
            throwCopyError(name, describeError(errno));
        if (S_ISLNK(entry.status.st_mode))
            entry.kind = PlacedEntry::Kind::Link;
        rules.placed(entry);
    }

    // Tells the caller about the folder |name| of |parent| that the move made.
    void reportCreatedFolder(int parent, const std::string& name, const std::string& path)
    {
        if (!rules.placed)
            return;
        PlacedEntry entry{PlacedEntry::Kind::Folder, false, parent, name, path, {}};
        if (fstatat(parent, name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) == 0)
            rules.placed(entry);
    }

    // The rename failed (another volume, say): copy, then remove the source.
    void copyAcross(int folder, const std::string& name, int destination)
    {
        int error = 0;
        FileDescriptor input(openat(folder, name.c_str(), kFileFlags));
        struct stat status{};
        if (input.isOpen())
        {
            if (fstat(input.get(), &status) != 0)
                error = errno;
            else if (!S_ISREG(status.st_mode))
                throwCopyError(name, kNotRegular);
            else
                error = copyRegularFile(input.get(), status, destination, name);
        }
        else if (errno == ELOOP || errno == EMLINK)
            error = copySymbolicLink(folder, name, destination, name);
        else
            error = errno;
        if (error != 0)
            throwCopyError(name, describeError(error));
        // A source that cannot be removed stays; the copy is in place.
        unlinkat(folder, name.c_str(), 0);
    }

    [[noreturn]] void throwCopyError(const std::string& name, const std::string& reason)
    {
        const std::string source = joinName(joinName(sourcePath, relative), name);
        const std::string target = joinName(joinName(destinationPath, relative), name);
        throw std::runtime_error(
            formatString(kCopyError, source.c_str(), target.c_str(), reason.c_str()));
    }

    // The part of |relative| that names level |index|.
    std::string relativeOf(std::size_t index) const
    {
        return index >= relativeLengths.size() ? relative
                                               : relative.substr(0, relativeLengths[index]);
    }

    // The name of level |index| (its last component of |relative|).
    std::string nameOf(std::size_t index) const
    {
        const std::string path = relativeOf(index);
        const auto separator = path.rfind('/');
        return separator == std::string::npos ? path : path.substr(separator + 1);
    }

    // The destination folder mirroring level |index|, created when missing,
    // found again by name when it was closed. Errors name the folder that
    // the file needed, as creating that folder would report them.
    DestinationLevel& openDestination(std::size_t index)
    {
        if (destinations[index].folder.isOpen())
            return destinations[index];
        std::size_t open = index;
        while (open > 0 && !destinations[open].folder.isOpen())
            --open;
        const std::string shown = joinName(destinationPath, relativeOf(index));
        if (!destinations[open].folder.isOpen())
        {
            // Whether the move makes the destination itself is asked first
            // only when someone wants to know.
            const bool reportMade = rules.placed && !destinations[0].wasOpened
                                    && !resolveFolderForChange(destinationPath, MissingFolder::Report,
                                                               kCreateDirectoryError, &shown, index == 0)
                                            .folder.isOpen();
            ResolvedFolder root = resolveFolderForChange(destinationPath, MissingFolder::Create,
                                                         kCreateDirectoryError, &shown, index == 0);
            destinations[0].folder = std::move(root.folder);
            destinationWalked = root.path;
            if (reportMade)
                reportRootFolder(root.path);
            destinations[0].wasOpened = true;
        }
        for (std::size_t level = open + 1; level <= index; ++level)
        {
            std::string walked = joinName(destinationWalked, relativeOf(level - 1));
            // Below the destination most folders are new: made first, then
            // opened (and checked) as any other.
            const bool made =
                mkdirat(destinations[level - 1].folder.get(), nameOf(level).c_str(), 0777) == 0;
            destinations[level].folder = openFolderForChange(
                destinations[level - 1].folder.get(), nameOf(level), walked,
                MissingFolder::Create, kCreateDirectoryError, shown, level == index);
            destinations[level].wasOpened = true;
            if (made)
                reportCreatedFolder(destinations[level - 1].folder.get(), nameOf(level),
                                    joinName(destinationPath, relativeOf(level)));
            // The level above has served as a parent: beyond the window it
            // is closed again.
            if (level - 1 > 0 && level - 1 + kOpenLevels < index)
                closeDestination(destinations[level - 1]);
        }
        return destinations[index];
    }

    // The destination folder itself was made by this move: reported through
    // its parent, found again by the walked path (without links).
    void reportRootFolder(const std::string& walked)
    {
        const auto separator = walked.rfind('/');
        if (!rules.placed || separator == std::string::npos || walked == "/")
            return;
        const ResolvedFolder parent = resolveFolderForChange(
            separator == 0 ? std::string("/") : walked.substr(0, separator),
            MissingFolder::Report, kCreateDirectoryError);
        if (parent.folder.isOpen())
            reportCreatedFolder(parent.folder.get(), walked.substr(separator + 1), destinationPath);
    }

    void ascendDestination()
    {
        DestinationLevel& child = destinations.back();
        DestinationLevel& parent = destinations[destinations.size() - 2];
        if (!parent.folder.isOpen() && parent.wasOpened && child.folder.isOpen())
        {
            FileDescriptor above(openat(child.folder.get(), "..", kFolderFlags));
            struct stat status{};
            // Through a link, ".." is somewhere else: found by name when needed.
            if (above.isOpen() && fstat(above.get(), &status) == 0
                && isSameFolder(status, parent.identity))
                parent.folder = std::move(above);
        }
        destinations.pop_back();
    }

    static void closeDestination(DestinationLevel& level)
    {
        if (level.folder.isOpen() && fstat(level.folder.get(), &level.identity) == 0)
            level.folder.reset();
    }

    const std::string& sourcePath;
    const std::string& destinationPath;
    const MoveRules& rules;
    std::vector<CollectedFolder> folders; // in walk order; the source first
    std::string destinationWalked;
    // The current level's path below the source, and where each level's part
    // of it ends.
    std::string relative;
    std::vector<std::size_t> relativeLengths;
    std::vector<DestinationLevel> destinations;
};

// ---------------------------------------------------------------------------
// Handing over

class TreeHandOver
{
public:
    TreeHandOver(const std::string& treePath, uid_t newOwner, gid_t newGroup)
        : path(treePath), owner(newOwner), group(newGroup)
    {
    }

    void run(FileDescriptor folder)
    {
        struct stat status{};
        if (fstat(folder.get(), &status) != 0)
            return report(path, errno);
        change(folder.get(), status, path);
        if (!levels.push(std::move(folder), {}))
            return report(path, errno);
        for (;;)
        {
            Level& level = levels.top();
            if (level.next < level.entries.size())
            {
                checkForInterruption();
                visit(level.fd(), level.entries[level.next++]);
                continue;
            }
            if (levels.depth() == 1)
                return;
            if (!levels.reopenParentOfTop())
            {
                std::cerr << formatString(kHandOverError, levels.pathOf(path).c_str(),
                                          "it changed while it was being handed over")
                          << std::endl;
                return;
            }
            levels.pop();
        }
    }

private:
    void visit(int folder, const ListedEntry& entry)
    {
        const unsigned char type = getEntryType(folder, entry, false);
        // Links are never followed nor changed; devices and sockets are left
        // alone, as nothing of an installation is one.
        if (type != DT_DIR && type != DT_REG && type != DT_FIFO)
            return;
        const std::string& name = entry.name;
        FileDescriptor item(openat(folder, name.c_str(),
                                   type == DT_DIR ? kFolderFlags : kFileFlags));
        if (!item.isOpen())
        {
            if (errno != ENOENT && errno != ELOOP && errno != EMLINK && errno != ENXIO)
                report(levels.pathOf(path, name), errno);
            return;
        }
        struct stat status{};
        if (fstat(item.get(), &status) != 0)
            return report(levels.pathOf(path, name), errno);
        if (type == DT_DIR)
        {
            change(item.get(), status, {});
            if (!levels.push(std::move(item), name))
                report(levels.pathOf(path, name), errno);
            return;
        }
        if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode))
            return;
        // Another name elsewhere may be a file of root's: never handed over.
        if (status.st_nlink > 1)
        {
            std::cerr << "not handing over '" << levels.pathOf(path, name)
                      << "': it has more than one hard link" << std::endl;
            return;
        }
        change(item.get(), status, levels.pathOf(path, name));
    }

    // |shown| empty: the path is made only when a message needs it.
    void change(int item, const struct stat& status, const std::string& shown)
    {
        const uid_t newOwner = owner == static_cast<uid_t>(-1) ? status.st_uid : owner;
        auto mode = static_cast<mode_t>(status.st_mode & 07777);
        if (status.st_uid != newOwner || status.st_gid != group)
        {
            if (fchown(item, newOwner, group) != 0)
                return report(shown.empty() ? levels.pathOf(path) : shown, errno);
            // A program that changes hands keeps no set-id bits.
            if (!S_ISDIR(status.st_mode))
                mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
        }
        auto wanted = static_cast<mode_t>(mode | S_IRWXG);
        if (S_ISDIR(status.st_mode))
            wanted = static_cast<mode_t>(wanted | S_ISGID);
        if (wanted != (status.st_mode & 07777) && fchmod(item, wanted) != 0)
            report(shown.empty() ? levels.pathOf(path) : shown, errno);
    }

    void report(const std::string& item, int error)
    {
        std::cerr << formatString(kHandOverError, item.c_str(), describeError(error).c_str())
                  << std::endl;
    }

    const std::string& path;
    uid_t owner;
    gid_t group;
    LevelStack levels;
};
} // namespace

std::string describeError(int error)
{
    return std::generic_category().message(error);
}

std::string makeTemporaryName()
{
    static std::mt19937_64 generator{std::random_device{}()};
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx",
                  static_cast<unsigned long long>(generator()));
    return std::string(".stowhand-") + digits;
}

bool copyData(int from, int to)
{
#ifdef __APPLE__
    return fcopyfile(from, to, nullptr, COPYFILE_DATA) == 0;
#else
    // Large enough for few calls, small enough to stay in the processor's
    // cache between the read and the write.
    constexpr std::size_t kCopyBufferSize = 256 * 1024;
    static std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
    for (;;)
    {
        const ssize_t count = read(from, buffer.get(), kCopyBufferSize);
        if (count == 0)
            return true;
        if (count < 0)
        {
            if (errno != EINTR)
                return false;
            checkForInterruption();
            continue;
        }
        if (!writeAll(to, buffer.get(), static_cast<std::size_t>(count)))
            return false;
        checkForInterruption();
    }
#endif
}

const dirent* readNextEntry(DIR* stream, int& error)
{
    for (;;)
    {
        errno = 0;
        const dirent* entry = readdir(stream);
        if (entry == nullptr)
        {
            error = errno;
            return nullptr;
        }
        if (!isDotOrDotDot(entry->d_name))
            return entry;
    }
}

ResolvedFolder resolveFolderForChange(const std::string& path, MissingFolder missing,
                                      const char* errorFormat, const std::string* shown,
                                      bool pathIsTarget)
{
    const std::string& shownPath = shown != nullptr ? *shown : path;
    if (path.empty())
        throwFormatted(errorFormat, shownPath, describeError(ENOENT));
    const bool absolute = path[0] == '/';
    ResolvedFolder result;
    result.path = absolute ? std::string("/") : getWorkingFolder();
    Resolution resolution{missing, errorFormat, shownPath};
    result.folder = openComponents(openStart(absolute, shownPath, errorFormat),
                                   splitComponents(path), result.path, resolution, pathIsTarget);
    if (!result.folder.isOpen())
        errno = ENOENT;
    return result;
}

FileDescriptor openFolderForChange(int parent, const std::string& name, std::string& walked,
                                   MissingFolder missing, const char* errorFormat,
                                   const std::string& shown, bool nameIsTarget)
{
    Resolution resolution{missing, errorFormat, shown};
    if (name.empty() || name == ".")
        return FileDescriptor(openat(parent, ".", kFolderFlags));
    return openStep(parent, name, walked, resolution,
                    missing == MissingFolder::Create && nameIsTarget ? EEXIST : ENOTDIR);
}

ResolvedEntry resolveEntryForChange(const std::string& path, const char* errorFormat)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    auto separator = trimmed.rfind('/');
    std::string name = separator == std::string::npos ? trimmed : trimmed.substr(separator + 1);
    std::string folder = separator == std::string::npos ? std::string(".")
                         : separator == 0             ? std::string("/")
                                                      : trimmed.substr(0, separator);
    ResolvedEntry entry;
    if (name == "." || name == ".." || trimmed == "/")
    {
        // The folder named is found first; its own folder holds it.
        ResolvedFolder whole = resolveFolderForChange(trimmed, MissingFolder::Report, errorFormat);
        if (!whole.folder.isOpen())
            return entry;
        entry.path = whole.path;
        if (whole.path == "/")
            return entry;
        separator = whole.path.rfind('/');
        folder = separator == 0 ? std::string("/") : whole.path.substr(0, separator);
        name = whole.path.substr(separator + 1);
    }
    ResolvedFolder above = resolveFolderForChange(folder, MissingFolder::Report, errorFormat);
    entry.folder = std::move(above.folder);
    entry.name = name;
    entry.path = joinName(above.path, name);
    return entry;
}

bool removeTree(int parent, const std::string& name, const std::string& path,
                const struct stat* expected, Interruptible interruptible)
{
    struct stat item{};
    if (fstatat(parent, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (errno == ENOENT)
            return false;
        throwFormatted(kDeleteError, path, describeError(errno));
    }
    if (expected != nullptr
        && (!isSameFolder(item, *expected)
            || (item.st_mode & S_IFMT) != (expected->st_mode & S_IFMT)))
        throwFormatted(kDeleteError, path, kChangedWhileDeleted);
    if (!S_ISDIR(item.st_mode))
    {
        if (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
            throwFormatted(kDeleteError, path, describeError(errno));
        return true;
    }

    FileDescriptor folder(openat(parent, name.c_str(), kFolderFlags));
    struct stat opened{};
    if (!folder.isOpen() || fstat(folder.get(), &opened) != 0)
        throwFormatted(kDeleteError, path, describeError(errno));
    if (!isSameFolder(opened, item))
        throwFormatted(kDeleteError, path, kChangedWhileDeleted);
    const dev_t volume = opened.st_dev;

    LevelStack levels;
    if (!levels.push(std::move(folder), name))
        throwFormatted(kDeleteError, path, describeError(errno));
    for (;;)
    {
        Level& level = levels.top();
        const int current = level.fd();
        if (level.next < level.entries.size())
        {
            if (interruptible == Interruptible::Yes)
                checkForInterruption();
            const ListedEntry& entry = level.entries[level.next++];
            if (getEntryType(current, entry, false) != DT_DIR)
            {
                if (unlinkat(current, entry.name.c_str(), 0) == 0 || errno == ENOENT)
                    continue;
                // Unless it was replaced by a folder since the listing (then
                // entered below), the removal failed.
                const int error = errno;
                struct stat now{};
                if ((error != EISDIR && error != EPERM)
                    || fstatat(current, entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0
                    || !S_ISDIR(now.st_mode))
                    throwFormatted(kDeleteError, levels.pathOf(path, entry.name),
                                   describeError(error));
            }
            FileDescriptor child(openat(current, entry.name.c_str(), kFolderFlags));
            if (!child.isOpen())
            {
                const int error = errno;
                if (error == ENOENT)
                    continue;
                // No folder any more (a link or a file now): removed itself.
                if ((error == ELOOP || error == ENOTDIR || error == EMLINK)
                    && unlinkat(current, entry.name.c_str(), 0) == 0)
                    continue;
                throwFormatted(kDeleteError, levels.pathOf(path, entry.name), describeError(error));
            }
            struct stat status{};
            if (fstat(child.get(), &status) != 0)
                throwFormatted(kDeleteError, levels.pathOf(path, entry.name), describeError(errno));
            if (status.st_dev != volume)
                throwFormatted(kDeleteError, levels.pathOf(path, entry.name), kOtherVolume);
            const std::string childPath = levels.pathOf(path, entry.name);
            if (!levels.push(std::move(child), entry.name))
                throwFormatted(kDeleteError, childPath, describeError(errno));
            continue;
        }

        // Empty now: removed from the level above (the caller's folder for the top).
        const bool isTop = levels.depth() == 1;
        if (!isTop && !levels.reopenParentOfTop())
            throwFormatted(kDeleteError, levels.pathOf(path), kChangedWhileDeleted);
        const int above = isTop ? parent : levels.parentOfTop().fd();
        if (unlinkat(above, level.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        {
            if (isTop)
                return true;
            levels.pop();
            continue;
        }
        const int error = errno;
        if ((error == ENOTEMPTY || error == EEXIST) && level.passes < kMaxRemovalPasses)
        {
            ++level.passes;
            if (levels.relistTop())
                continue;
        }
        throwFormatted(kDeleteError, levels.pathOf(path), describeError(error));
    }
}

void moveTree(int source, const std::string& sourcePath, const std::string& destination,
              const MoveRules& rules)
{
    TreeMover(sourcePath, destination, rules).run(source);
}

void handOverTree(int parent, const std::string& name, const std::string& path, uid_t owner,
                  gid_t group)
{
    FileDescriptor folder(openat(parent, name.c_str(), kFolderFlags));
    if (!folder.isOpen())
    {
        std::cerr << formatString(kHandOverError, path.c_str(), describeError(errno).c_str())
                  << std::endl;
        return;
    }
    TreeHandOver(path, owner, group).run(std::move(folder));
}
