#include "HandOver.h"

#include "FileDescriptor.h"
#include "Names.h"
#include "Trust.h"
#include "Walker.h"
#include "Interruption.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
class TreeHandOver
{
public:
    TreeHandOver(const std::string& treePath, uid_t newOwner, gid_t newGroup, uid_t callerUser,
                 const HandOverReporter& reporter)
        : path(treePath), owner(newOwner), group(newGroup), caller(callerUser), report(reporter)
    {
    }

    size_t run(FileDescriptor folder)
    {
        TreeWalker walker(std::move(folder));
        WalkStep step;
        while (walker.next(step))
        {
            switch (step.event)
            {
            case WalkEvent::FolderBefore:
                if (step.folder >= 0)
                    checkForInterruption();
                // Another user's folder is theirs with all it holds.
                if (!change(step.opened, step.status, walker, step))
                    walker.skip();
                break;
            case WalkEvent::Entry:
                checkForInterruption();
                visitFile(walker, step);
                break;
            case WalkEvent::FolderUnreadable:
                fail(walker.pathOf(path, step), makeErrnoCode(step.error));
                break;
            case WalkEvent::Changed:
                // A folder that became a link or a file is left alone; a walk
                // that lost its way back up ends here, said so.
                if (step.isCurrentFolder)
                    fail(walker.pathOf(path, step), make_error_code(Condition::Changed));
                break;
            case WalkEvent::FolderAfter:
                break;
            }
        }
        return handedOver;
    }

private:
    void visitFile(const TreeWalker& walker, const WalkStep& step)
    {
        // Links are never followed nor changed; devices and sockets are left
        // alone, as nothing of an installation is one.
        if (step.type != DT_REG && step.type != DT_FIFO)
            return;
        FileDescriptor item(openat(step.folder, step.name.c_str(), kFileFlags));
        if (!item.isOpen())
        {
            if (errno != ENOENT && errno != ELOOP && errno != EMLINK && errno != ENXIO)
                fail(walker.pathOf(path, step), makeErrnoCode(errno));
            return;
        }
        struct stat status{};
        if (fstat(item.get(), &status) != 0)
            return fail(walker.pathOf(path, step), makeErrnoCode(errno));
        if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode))
            return;
        // Another name elsewhere may be a file of root's: never handed over.
        if (status.st_nlink > 1)
            return fail(walker.pathOf(path, step), make_error_code(Condition::HardLinked));
        change(item.get(), status, walker, step);
    }

    // Whether the entry's volume ignores ownership, asked once per volume.
    bool isOwnershipIgnoredFor(int item, const struct stat& status)
    {
        for (const auto& [device, ignored] : volumes)
            if (device == status.st_dev)
                return ignored;
        volumes.emplace_back(status.st_dev, isOwnershipIgnored(item));
        return volumes.back().second;
    }

    // Hands the entry over; false when it is another user's and stays as it is.
    bool change(int item, const struct stat& status, const TreeWalker& walker,
                const WalkStep& step)
    {
        // Only root's entries and the target user's own change hands
        // (judged by identity, Trust.h): another user's stay theirs.
        const uid_t judged = judgeOwner(status, isOwnershipIgnoredFor(item, status), caller);
        if (judged != 0 && (owner == kNoUser || judged != owner))
        {
            fail(walker.pathOf(path, step), make_error_code(Condition::OtherUser));
            return false;
        }
        const uid_t newOwner = owner == static_cast<uid_t>(-1) ? status.st_uid : owner;
        auto mode = static_cast<mode_t>(status.st_mode & 07777);
        if (status.st_uid != newOwner || status.st_gid != group)
        {
            if (fchown(item, newOwner, group) != 0)
            {
                fail(walker.pathOf(path, step), makeErrnoCode(errno));
                return true;
            }
            // A program that changes hands keeps no set-id bits.
            if (!S_ISDIR(status.st_mode))
                mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
        }
        auto wanted = static_cast<mode_t>(mode | S_IRWXG);
        if (S_ISDIR(status.st_mode))
            wanted = static_cast<mode_t>(wanted | S_ISGID);
        if (wanted != (status.st_mode & 07777) && fchmod(item, wanted) != 0)
        {
            fail(walker.pathOf(path, step), makeErrnoCode(errno));
            return true;
        }
        ++handedOver;
        return true;
    }

    void fail(const std::string& item, std::error_code reason)
    {
        report(FileSystemError(Operation::HandOver, item, reason));
    }

    const std::string& path;
    uid_t owner;
    gid_t group;
    uid_t caller;
    const HandOverReporter& report;
    size_t handedOver = 0;
    std::vector<std::pair<dev_t, bool>> volumes;
};
} // namespace

size_t handOverTree(int parent, const std::string& name, const std::string& path, uid_t owner,
                    gid_t group, uid_t caller, const HandOverReporter& report)
{
    FileDescriptor folder(openat(parent, name.c_str(), kFolderFlags));
    if (!folder.isOpen())
    {
        report(FileSystemError(Operation::HandOver, path, makeErrnoCode(errno)));
        return 0;
    }
    return TreeHandOver(path, owner, group, caller, report).run(std::move(folder));
}
