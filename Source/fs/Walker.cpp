#include "Walker.h"

#include "Names.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#include <sys/vfs.h>
#elif defined(__APPLE__)
#include <cstring>
#include <sys/mount.h>
#include <sys/param.h>
#endif

namespace
{
// The test seam: folders still to enter before the injected fault.
int faultCountdown = 0;
int faultError = 0;

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Lists |folder| whole into |entries|; false with errno set.
bool listFolder(int folder, std::vector<ListedEntry>& entries)
{
    return readFolderEntries(folder, entries);
}

void closeLevel(FolderTrail::Level& level)
{
    if (!level.isOpen() || fstat(level.fd(), &level.identity) != 0)
        return;
    level.folder.reset();
}

void appendName(std::string& path, const std::string& name)
{
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name;
}

// A step that carries nothing of the last one.
void clearStep(WalkStep& step)
{
    step.folder = -1;
    step.opened = -1;
    step.error = 0;
    step.type = DT_UNKNOWN;
    step.isCurrentFolder = false;
    step.listingFailed = false;
}

// A listed folder that could not be opened with |error|: gone since the
// listing (an Entry of unknown type), replaced by a link or a file
// (Changed), or unreadable.
void describeUnopenedFolder(int error, WalkStep& step)
{
    if (error == ENOENT)
    {
        step.event = WalkEvent::Entry; // gone since the listing
        return;
    }
    // No folder any more: a link or a file took its place.
    const bool replaced = error == ELOOP || error == ENOTDIR || error == EMLINK;
    step.event = replaced ? WalkEvent::Changed : WalkEvent::FolderUnreadable;
    step.error = error;
}
} // namespace

bool FolderTrail::pushListed(FileDescriptor folder, const std::string& name)
{
    Level level;
    level.name = name;
    if (!listFolder(folder.get(), level.entries))
        return false;
    level.folder = std::move(folder);
    levels.push_back(std::move(level));
    closeBeyondWindow();
    return true;
}

void FolderTrail::pushOpen(FileDescriptor folder, const std::string& name)
{
    Level level;
    level.name = name;
    level.folder = std::move(folder);
    levels.push_back(std::move(level));
    closeBeyondWindow();
}

void FolderTrail::closeBeyondWindow()
{
    if (levels.size() > kOpenLevels + 1)
        closeLevel(levels[levels.size() - 1 - kOpenLevels]);
}

bool FolderTrail::reopenParentOfTop()
{
    Level& parent = parentOfTop();
    if (parent.isOpen())
        return true;
    FileDescriptor above(openat(top().fd(), "..", kFolderFlags));
    struct stat status{};
    if (!above.isOpen() || fstat(above.get(), &status) != 0
        || !isSameEntry(status, parent.identity))
        return false;
    parent.folder = std::move(above);
    return true;
}

bool FolderTrail::relistTop()
{
    Level& level = top();
    FileDescriptor again(openat(level.fd(), ".", kFolderFlags));
    if (!again.isOpen())
        return false;
    level.entries.clear();
    level.next = 0;
    if (!listFolder(again.get(), level.entries))
        return false;
    level.folder = std::move(again);
    ++level.reads;
    return true;
}

std::string FolderTrail::pathOf(const std::string& root, const std::string& name) const
{
    std::string path = root;
    for (std::size_t index = 1; index < levels.size(); ++index)
        appendName(path, levels[index].name);
    if (!name.empty())
        appendName(path, name);
    return path;
}

std::vector<std::string> FolderTrail::namesOf(const std::string& name) const
{
    std::vector<std::string> names;
    for (std::size_t index = 1; index < levels.size(); ++index)
        names.push_back(levels[index].name);
    names.push_back(name);
    return names;
}

TreeWalker::TreeWalker(FileDescriptor top) : pending(std::move(top)) {}

bool TreeWalker::next(WalkStep& step)
{
    clearStep(step);
    for (;;)
    {
        switch (state)
        {
        case State::Start:
            reportTop(step);
            return true;

        case State::Pending:
            if (!enterPending(step))
                return true;
            continue;

        case State::Walking:
        {
            FolderTrail::Level& level = trail.top();
            if (level.next < level.entries.size())
                reportEntry(level.fd(), level.entries[level.next++], step);
            else
                reportFolderAfter(level, step);
            return true;
        }

        case State::AfterFolder:
            trail.pop();
            if (trail.empty())
            {
                state = State::Done;
                return false;
            }
            state = State::Walking;
            continue;

        case State::Done:
            return false;
        }
    }
}

// The walk's top, before its contents; the walk ends when it cannot be
// looked at.
void TreeWalker::reportTop(WalkStep& step)
{
    step.name.clear();
    if (fstat(pending.get(), &step.status) != 0)
    {
        step.event = WalkEvent::FolderUnreadable;
        step.error = errno;
        state = State::Done;
        return;
    }
    step.event = WalkEvent::FolderBefore;
    step.opened = pending.get();
    state = State::Pending;
}

// The listed |entry| of |folder|: a non-folder as it is, a folder opened
// and reported before its contents.
void TreeWalker::reportEntry(int folder, const ListedEntry& entry, WalkStep& step)
{
    const unsigned char type = revisit ? static_cast<unsigned char>(DT_DIR) : getListedType(folder, entry);
    revisit = false;
    step.folder = folder;
    step.name = entry.name;
    step.inode = entry.inode;
    if (type != DT_DIR)
    {
        step.event = WalkEvent::Entry;
        step.type = type;
        return;
    }
    FileDescriptor child(openat(folder, entry.name.c_str(), kFolderFlags));
    if (!child.isOpen() || fstat(child.get(), &step.status) != 0)
    {
        describeUnopenedFolder(errno, step);
        return;
    }
    step.event = WalkEvent::FolderBefore;
    step.opened = child.get();
    step.type = DT_DIR;
    pending = std::move(child);
    pendingName = entry.name;
    state = State::Pending;
}

// The current folder |level|, all of its entries walked: reported after
// them, from the level above found again; Changed (and the walk's end)
// when that is not the folder it was.
void TreeWalker::reportFolderAfter(FolderTrail::Level& level, WalkStep& step)
{
    step.name = level.name;
    step.isCurrentFolder = true;
    if (trail.depth() > 1 && !trail.reopenParentOfTop())
    {
        step.event = WalkEvent::Changed;
        state = State::Done;
        return;
    }
    step.event = WalkEvent::FolderAfter;
    step.folder = trail.depth() > 1 ? trail.parentOfTop().fd() : -1;
    step.opened = level.fd();
    step.type = DT_DIR;
    state = State::AfterFolder;
}

// The folder last reported by FolderBefore, unless skipped: listed as the
// new current level. False when it cannot be (|step| then says why).
bool TreeWalker::enterPending(WalkStep& step)
{
    state = State::Walking;
    if (pendingSkipped)
    {
        pendingSkipped = false;
        pending.reset();
        if (trail.empty())
            state = State::Done;
        return true;
    }
    bool listed = false;
    if (faultCountdown > 0 && --faultCountdown == 0)
        errno = faultError;
    else
        listed = trail.pushListed(std::move(pending), pendingName);
    if (listed)
        return true;
    step.event = WalkEvent::FolderUnreadable;
    step.error = errno;
    step.listingFailed = true;
    step.name = pendingName;
    step.folder = trail.empty() ? -1 : trail.top().fd();
    pending.reset();
    if (trail.empty())
        state = State::Done;
    return false;
}

bool TreeWalker::rereadFolder()
{
    if (!trail.relistTop())
        return false;
    state = State::Walking;
    return true;
}

void TreeWalker::enterAsFolder()
{
    revisit = true;
    --trail.top().next;
}

std::string TreeWalker::pathOf(const std::string& root, const WalkStep& step) const
{
    return step.isCurrentFolder ? trail.pathOf(root) : trail.pathOf(root, step.name);
}

bool listsFileInodes(int folder)
{
#if defined(__linux__)
    constexpr unsigned long kOwnInodeVolumes[] = {
        0xEF53,     // ext2, ext3, ext4
        0x58465342, // XFS
        0x01021994, // tmpfs
        0x9123683E, // btrfs
    };
    struct statfs volume{};
    if (fstatfs(folder, &volume) != 0)
        return false;
    for (const unsigned long type : kOwnInodeVolumes)
        if (static_cast<unsigned long>(volume.f_type) == type)
            return true;
    return false;
#elif defined(__APPLE__)
    constexpr const char* kOwnInodeVolumes[] = {"apfs", "hfs"};
    struct statfs volume{};
    if (fstatfs(folder, &volume) != 0)
        return false;
    for (const char* type : kOwnInodeVolumes)
        if (std::strcmp(volume.f_fstypename, type) == 0)
            return true;
    return false;
#else
    (void)folder;
    return false;
#endif
}

void injectWalkFault(int count, int error)
{
    faultCountdown = count;
    faultError = error;
}

FileDescriptor openFolderEntry(int parent, const std::string& name, bool followLink)
{
    return FileDescriptor(
        openat(parent, name.c_str(), followLink ? kFolderFlags & ~O_NOFOLLOW : kFolderFlags));
}

unsigned char getListedType(int folder, const ListedEntry& entry)
{
    if (entry.type != DT_UNKNOWN)
        return entry.type;
    struct stat status{};
    if (!getEntryStatus(folder, entry.name, status, false))
        return DT_UNKNOWN;
    if (S_ISDIR(status.st_mode))
        return DT_DIR;
    if (S_ISREG(status.st_mode))
        return DT_REG;
    if (S_ISLNK(status.st_mode))
        return DT_LNK;
    return DT_FIFO; // any other kind: neither walked nor moved
}

bool listFolderEntries(FileDescriptor folder, std::vector<ListedEntry>& entries)
{
    return folder.isOpen() && listFolder(folder.get(), entries);
}

#if defined(__linux__)
// The listing straight from getdents64: a stream (fdopendir) would add a
// status and two fcntl calls per folder, and the walk has the status already.
bool readFolderEntries(int folder, std::vector<ListedEntry>& entries)
{
    struct LinuxEntry
    {
        std::uint64_t inode;
        std::int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
    };
    alignas(8) char buffer[32768];
    for (;;)
    {
        const long count = syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (count == 0)
            return true;
        for (long offset = 0; offset < count;)
        {
            const auto* entry = reinterpret_cast<const LinuxEntry*>(buffer + offset);
            offset += entry->length;
            if (!isDotOrDotDot(entry->name))
                entries.push_back({entry->name, entry->type, static_cast<ino_t>(entry->inode)});
        }
    }
}
#else
// A stream of its own over a second descriptor: closing the stream leaves
// the caller's descriptor open.
bool readFolderEntries(int folder, std::vector<ListedEntry>& entries)
{
    FileDescriptor copy(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!copy.isOpen())
        return false;
    DIR* stream = fdopendir(copy.get());
    if (stream == nullptr)
        return false;
    copy.release();
    for (;;)
    {
        errno = 0;
        const dirent* entry = readdir(stream);
        if (entry == nullptr)
        {
            const int error = errno;
            closedir(stream);
            errno = error;
            return error == 0;
        }
        if (!isDotOrDotDot(entry->d_name))
            entries.push_back({entry->d_name, entry->d_type, entry->d_ino});
    }
}
#endif
