#include "Remove.h"

#include "FileDescriptor.h"
#include "Error.h"
#include "Names.h"
#include "Walker.h"
#include "Interruption.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// A folder emptied by one pass may still hold entries that its listing
// missed because someone added them meanwhile; it is read again this often.
constexpr int kMaxRemovalPasses = 3;

// One removal of a folder with everything in it, as its steps share it.
struct FolderRemoval
{
    int parent;              // the caller's folder
    const std::string& name; // of the folder there
    const std::string& path; // for errors
    const struct stat& item; // the folder as first seen
    Interruptible interruptible;
    const WalkedFolders* walked;
    TreeWalker& walker;
    dev_t volume = 0; // the top's, once entered
};

// A folder about to be entered: one the caller walked (when it says which),
// the top still the folder first seen, any other on the top's volume.
void checkFolder(FolderRemoval& removal, const WalkStep& step)
{
    if (removal.walked != nullptr
        && removal.walked->count({step.status.st_dev, step.status.st_ino}) == 0)
        throwFileSystemError(Operation::Delete, removal.walker.pathOf(removal.path, step),
                             Condition::Changed);
    if (step.folder < 0)
    {
        if (!isSameEntry(step.status, removal.item))
            throwFileSystemError(Operation::Delete, removal.path, Condition::Changed);
        removal.volume = step.status.st_dev;
    }
    else if (step.status.st_dev != removal.volume)
        throwFileSystemError(Operation::Delete, removal.walker.pathOf(removal.path, step),
                             Condition::OtherVolume);
}

// A file, link or other non-folder: removed, unless it was replaced by a
// folder since the listing (then entered).
void removeWalkedEntry(FolderRemoval& removal, const WalkStep& step)
{
    if (removal.interruptible == Interruptible::Yes)
        checkForInterruption();
    if (step.type == DT_UNKNOWN)
        return; // gone since the listing
    if (unlinkat(step.folder, step.name.c_str(), 0) == 0 || errno == ENOENT)
        return;
    const int error = errno;
    struct stat now{};
    if ((error != EISDIR && error != EPERM)
        || !getEntryStatus(step.folder, step.name, now, false) || !S_ISDIR(now.st_mode))
        throwFileSystemError(Operation::Delete, removal.walker.pathOf(removal.path, step), error);
    removal.walker.enterAsFolder();
}

// No folder any more (a link or a file now): removed itself. The current
// folder changed under the walk ends the removal.
void removeChangedEntry(FolderRemoval& removal, const WalkStep& step)
{
    if (!step.isCurrentFolder && unlinkat(step.folder, step.name.c_str(), 0) == 0)
        return;
    if (step.isCurrentFolder)
        throwFileSystemError(Operation::Delete, removal.walker.pathOf(removal.path, step),
                             Condition::Changed);
    throwFileSystemError(Operation::Delete, removal.walker.pathOf(removal.path, step), step.error);
}

// A folder whose contents are gone: removed from the level above (the
// caller's folder for the top); one that filled again meanwhile is read
// again, up to kMaxRemovalPasses times.
void removeEmptiedFolder(FolderRemoval& removal, const WalkStep& step)
{
    const bool isTop = step.folder < 0;
    const int above = isTop ? removal.parent : step.folder;
    const std::string& removed = isTop ? removal.name : step.name;
    if (unlinkat(above, removed.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        return;
    const int error = errno;
    if ((error == ENOTEMPTY || error == EEXIST) && removal.walker.readsOfFolder() < kMaxRemovalPasses
        && removal.walker.rereadFolder())
        return;
    throwFileSystemError(Operation::Delete, removal.walker.pathOf(removal.path, step), error);
}

// Walks the folder of |removal| (open as |folder|) and removes everything
// in it, and it, each event handled by its step.
void removeFolder(FolderRemoval& removal)
{
    WalkStep step;
    while (removal.walker.next(step))
    {
        switch (step.event)
        {
        case WalkEvent::FolderBefore:
            checkFolder(removal, step);
            break;
        case WalkEvent::Entry:
            removeWalkedEntry(removal, step);
            break;
        case WalkEvent::Changed:
            removeChangedEntry(removal, step);
            break;
        case WalkEvent::FolderUnreadable:
            throwFileSystemError(Operation::Delete, removal.walker.pathOf(removal.path, step), step.error);
        case WalkEvent::FolderAfter:
            removeEmptiedFolder(removal, step);
            break;
        }
    }
}
} // namespace

bool removeTree(int parent, const std::string& name, const std::string& path,
                const struct stat* expected, Interruptible interruptible,
                const WalkedFolders* walked)
{
    struct stat item{};
    if (!getEntryStatus(parent, name, item, false))
    {
        if (errno == ENOENT)
            return false;
        throwFileSystemError(Operation::Delete, path, errno);
    }
    if (expected != nullptr && !isSameEntryAndType(item, *expected))
        throwFileSystemError(Operation::Delete, path, Condition::Changed);
    if (!S_ISDIR(item.st_mode))
    {
        if (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
            throwFileSystemError(Operation::Delete, path, errno);
        return true;
    }

    FileDescriptor folder(openat(parent, name.c_str(), kFolderFlags));
    if (!folder.isOpen())
        throwFileSystemError(Operation::Delete, path, errno);
    TreeWalker walker(std::move(folder));
    FolderRemoval removal{parent, name, path, item, interruptible, walked, walker};
    removeFolder(removal);
    return true;
}

bool removeEntry(int parent, const std::string& name, const std::string& path)
{
    struct stat status{};
    if (!getEntryStatus(parent, name, status, false))
    {
        if (errno == ENOENT)
            return false;
        throwFileSystemError(Operation::Delete, path, errno);
    }
    if (unlinkat(parent, name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    throwFileSystemError(Operation::Delete, path, errno);
}
