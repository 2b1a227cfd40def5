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
    dev_t volume = 0;
    WalkStep step;
    while (walker.next(step))
    {
        switch (step.event)
        {
        case WalkEvent::FolderBefore:
            if (walked != nullptr
                && walked->count({step.status.st_dev, step.status.st_ino}) == 0)
                throwFileSystemError(Operation::Delete, walker.pathOf(path, step),
                                     Condition::Changed);
            if (step.folder < 0)
            {
                if (!isSameEntry(step.status, item))
                    throwFileSystemError(Operation::Delete, path, Condition::Changed);
                volume = step.status.st_dev;
            }
            else if (step.status.st_dev != volume)
                throwFileSystemError(Operation::Delete, walker.pathOf(path, step),
                                     Condition::OtherVolume);
            break;

        case WalkEvent::Entry:
        {
            if (interruptible == Interruptible::Yes)
                checkForInterruption();
            if (step.type == DT_UNKNOWN)
                break; // gone since the listing
            if (unlinkat(step.folder, step.name.c_str(), 0) == 0 || errno == ENOENT)
                break;
            // Unless it was replaced by a folder since the listing (then
            // entered), the removal failed.
            const int error = errno;
            struct stat now{};
            if ((error != EISDIR && error != EPERM)
                || !getEntryStatus(step.folder, step.name, now, false) || !S_ISDIR(now.st_mode))
                throwFileSystemError(Operation::Delete, walker.pathOf(path, step), error);
            walker.enterAsFolder();
            break;
        }

        case WalkEvent::Changed:
            // No folder any more (a link or a file now): removed itself.
            if (!step.isCurrentFolder && unlinkat(step.folder, step.name.c_str(), 0) == 0)
                break;
            if (step.isCurrentFolder)
                throwFileSystemError(Operation::Delete, walker.pathOf(path, step),
                                     Condition::Changed);
            throwFileSystemError(Operation::Delete, walker.pathOf(path, step), step.error);

        case WalkEvent::FolderUnreadable:
            throwFileSystemError(Operation::Delete, walker.pathOf(path, step), step.error);

        case WalkEvent::FolderAfter:
        {
            // Empty now: removed from the level above (the caller's folder for the top).
            const bool isTop = step.folder < 0;
            const int above = isTop ? parent : step.folder;
            const std::string& removed = isTop ? name : step.name;
            if (unlinkat(above, removed.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
                break;
            const int error = errno;
            if ((error == ENOTEMPTY || error == EEXIST) && walker.readsOfFolder() < kMaxRemovalPasses
                && walker.rereadFolder())
                break;
            throwFileSystemError(Operation::Delete, walker.pathOf(path, step), error);
        }
        }
    }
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
