/*
 * Gives a folder tree to a new owner and group and grants that group full access. The top folder
 * is opened once and its descriptor handed to a walk, which changes folders directly but sends
 * other entries through a check of type and link count first. Failures go to the caller's reporter
 * rather than being thrown here, so one call can report several items.
 */
#include "FileSystem/HandOver.h"

#include "FileDescriptor.h"
#include "FileSystem/Names.h"
#include "FileSystem/Walker.h"
#include "Interruption.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
class TreeHandOver
{
public:
    TreeHandOver(const std::string& treePath, uid_t newOwner, gid_t newGroup,
                 const HandOverReporter& reporter)
        : path(treePath), owner(newOwner), group(newGroup), report(reporter)
    {
    }

    void run(FileDescriptor folder)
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
                // Uses the descriptor and status the walker already holds, so the folder is not
                // looked up by name again.
                change(step.opened, step.status, walker, step);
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
            // Nothing is left to do on the way up, as folders are changed before their contents.
            case WalkEvent::FolderAfter:
                break;
            }
        }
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
            // These errors mean the entry vanished or is now something else, such as a link
            // (ELOOP), so it is passed over without a report.
            if (errno != ENOENT && errno != ELOOP && errno != EMLINK && errno != ENXIO)
                fail(walker.pathOf(path, step), makeErrnoCode(errno));
            return;
        }
        struct stat status{};
        if (fstat(item.get(), &status) != 0)
            return fail(walker.pathOf(path, step), makeErrnoCode(errno));
        // The walk's type may be out of date by now; this one belongs to the descriptor that gets
        // changed.
        if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode))
            return;
        // Another name elsewhere may be a file of root's: never handed over.
        if (status.st_nlink > 1)
            return fail(walker.pathOf(path, step), make_error_code(Condition::HardLinked));
        change(item.get(), status, walker, step);
    }

    void change(int item, const struct stat& status, const TreeWalker& walker,
                const WalkStep& step)
    {
        // An owner of -1 keeps the present one, so only a differing group then leads to fchown.
        const uid_t newOwner = owner == static_cast<uid_t>(-1) ? status.st_uid : owner;
        auto mode = static_cast<mode_t>(status.st_mode & 07777);
        if (status.st_uid != newOwner || status.st_gid != group)
        {
            if (fchown(item, newOwner, group) != 0)
                return fail(walker.pathOf(path, step), makeErrnoCode(errno));
            // A program that changes hands keeps no set-id bits.
            if (!S_ISDIR(status.st_mode))
                mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
        }
        // A file with 0644 ends as 0674, and a folder with 0755 as 02775; the set-group-id bit
        // makes entries created there later inherit the folder's group.
        auto wanted = static_cast<mode_t>(mode | S_IRWXG);
        if (S_ISDIR(status.st_mode))
            wanted = static_cast<mode_t>(wanted | S_ISGID);
        if (wanted != (status.st_mode & 07777) && fchmod(item, wanted) != 0)
            fail(walker.pathOf(path, step), makeErrnoCode(errno));
    }

    void fail(const std::string& item, std::error_code reason)
    {
        report(FileSystemError(Operation::HandOver, item, reason));
    }

    // This and the reporter are references, so the object must not outlive the arguments of
    // handOverTree.
    const std::string& path;
    uid_t owner;
    gid_t group;
    const HandOverReporter& report;
};
} // namespace

void handOverTree(int parent, const std::string& name, const std::string& path, uid_t owner,
                  gid_t group, const HandOverReporter& report)
{
    // If the top folder cannot be opened, that is the single report and nothing is changed.
    FileDescriptor folder(openat(parent, name.c_str(), kFolderFlags));
    if (!folder.isOpen())
        return report(FileSystemError(Operation::HandOver, path, makeErrnoCode(errno)));
    TreeHandOver(path, owner, group, report).run(std::move(folder));
}
