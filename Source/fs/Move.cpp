#include "Move.h"

#include "CallerCredentials.h"
#include "FileDescriptor.h"
#include "Copy.h"
#include "Error.h"
#include "Names.h"
#include "Resolve.h"
#include "Trust.h"
#include "Walker.h"
#include "Interruption.h"
#include "OpenFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

int dropWriteForOthers(int folder, const std::string& name)
{
    FileDescriptor file(openat(folder, name.c_str(), kFileFlags));
    struct stat status{};
    if (!file.isOpen())
        return errno == ELOOP || errno == EMLINK ? 0 : errno;
    if (fstat(file.get(), &status) != 0)
        return errno;
    if (!S_ISREG(status.st_mode) || (status.st_mode & S_IWOTH) == 0)
        return 0;
    const auto mode = static_cast<mode_t>(status.st_mode & 07777 & ~static_cast<mode_t>(S_IWOTH));
    return fchmod(file.get(), mode) == 0 ? 0 : errno;
}

namespace
{
// One destination folder of a move, mirroring a source level.
struct DestinationLevel
{
    FileDescriptor folder;
    struct stat identity{};
    bool wasOpened = false;
    bool crossesVolumes = false; // renames into it fail with EXDEV
    bool made = false;           // by this move, in the level above (so on its volume)
    enum class Writers { Unknown, OnlyRoot, Users } writers = Writers::Unknown;
    struct stat status{}; // once |writers| is known
    bool statusKnown = false;
    bool inBatch = false; // holds a copy whose source waits for the batch's sync
};

// Copies across volumes whose sources wait to be removed: at most this
// many files or bytes, then the destination is made durable once and the
// batch's sources go.
constexpr std::size_t kBatchFiles = 2048;
constexpr std::uint64_t kBatchBytes = 512ull << 20;
// A batch holds a descriptor of each source folder it removes files from
// and of each parent it removes an emptied folder from: at most this many,
// fewer where the open-file limit is low (getBatchFolderLimit).
constexpr std::size_t kBatchFolders = 512;
// Descriptors kept for the rest: the levels a move stands in, the files it
// opens ahead, the journal, the lock, the receipts.
constexpr std::size_t kReservedDescriptors = 512;

// How many folders a batch may hold under the open-file limit |limit|.
std::size_t getBatchFolderLimit(std::size_t limit)
{
    constexpr std::size_t kFewest = 8;
    const std::size_t share = limit > 128 ? (limit - 128) / 2 : 0;
    return std::max(kFewest, std::min(kBatchFolders, share));
}

// Whether the file name |name| has the extension |extension| as the path
// type defines it: from the last dot on, unless that dot starts the name.
bool hasExtension(const std::string& name, const std::string& extension)
{
    const auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0
           && name.compare(dot, std::string::npos, extension) == 0;
}

bool hasListedType(const struct stat& status, unsigned char type)
{
    return type == DT_LNK ? S_ISLNK(status.st_mode) : S_ISREG(status.st_mode);
}

// Moves in two passes: the whole source is walked first, so that a link
// counts as the regular file it leads to even when that file moves away
// before the link does; then each collected folder is entered again (by
// the descriptor the walk kept of it, else opened by its name, never
// through a link) and its files are renamed one name at a time.
class TreeMover
{
public:
    TreeMover(const std::string& source, const MoveDestination& destination,
              const MoveRules& moveRules)
        : sourcePath(source), destinationPath(destination.path), destinationFolder(destination.folder),
          nearest(destination.nearest), rules(moveRules)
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

    MoveList takeCollected(int source)
    {
        collect(source);
        return std::move(folders);
    }

    void runCollected(int source, const MoveList& collected)
    {
        if (collected.empty())
            return;
        planned = &collected;
        if (rules.planned)
            rules.planned(listCollectedFiles());
        move(source);
    }

private:
    // The walk: what moves, folder by folder. A folder that root may not
    // open, or that is no folder any more, is left where it is; any other
    // failure of the walk ends the move before anything moved.
    void collect(int source)
    {
        FileDescriptor top(openat(source, ".", kFolderFlags));
        if (!top.isOpen())
            throwFileSystemError(Operation::Move, sourcePath, errno);
        TreeWalker walker(std::move(top));
        std::vector<std::size_t> folderOfLevel;
        WalkStep step;
        while (walker.next(step))
        {
            checkForInterruption();
            switch (step.event)
            {
            case WalkEvent::FolderBefore:
                if (!folderOfLevel.empty() && rules.skipFolder
                    && rules.skipFolder(walker.namesOf(step)))
                {
                    walker.skip();
                    break;
                }
                if (rules.walkedFolders != nullptr)
                    rules.walkedFolders->insert({step.status.st_dev, step.status.st_ino});
                if (!folderOfLevel.empty())
                    folders[folderOfLevel.back()].children.push_back(folders.size());
                folderOfLevel.push_back(folders.size());
                folders.push_back({step.name, step.status.st_dev,
                                   listsOwnInodes(step.opened, step.status.st_dev)
                                       ? CollectedFolder::Listing::Trusted
                                       : CollectedFolder::Listing::Unchecked,
                                   {}, {}, nullptr, false});
                break;
            case WalkEvent::FolderAfter:
                keepForMove(walker, folders[folderOfLevel.back()]);
                folderOfLevel.pop_back();
                break;
            case WalkEvent::Entry:
                collectFile(walker, step, folderOfLevel.back());
                break;
            case WalkEvent::FolderUnreadable:
                if (step.listingFailed)
                {
                    folders.pop_back();
                    folderOfLevel.pop_back();
                    if (!folderOfLevel.empty())
                        folders[folderOfLevel.back()].children.pop_back();
                }
                if (step.error != EACCES)
                    throwFileSystemError(Operation::Move, walker.pathOf(sourcePath, step),
                                         step.error);
                break;
            case WalkEvent::Changed:
                // A folder that became a link or a file is not entered; a
                // walk that lost its way back up ends the move.
                if (step.isCurrentFolder)
                    throwFileSystemError(Operation::Move, walker.pathOf(sourcePath, step),
                                         Condition::Changed);
                break;
            }
        }
    }

    // Keeps the walk's descriptor of |folder| for the move, while the
    // rules grant one: the move then works in the very folder the walk
    // listed, and neither closes it here nor opens it again there.
    void keepForMove(TreeWalker& walker, CollectedFolder& folder)
    {
        if (rules.folderHolds == nullptr || *rules.folderHolds == 0)
            return;
        FileDescriptor kept = walker.takeFolder();
        if (!kept.isOpen())
            return;
        --*rules.folderHolds;
        folder.kept = std::make_shared<FileDescriptor>(std::move(kept));
    }

    // The descriptor the walk kept of |folder|, taken by the first move that
    // enters it; else the folder |name| of |parent| opened anew.
    static FileDescriptor openCollected(int parent, const char* name, const CollectedFolder& folder)
    {
        if (folder.kept && folder.kept->isOpen())
            return std::move(*folder.kept);
        return FileDescriptor(openat(parent, name, kFolderFlags));
    }

    // Whether the volume |device| (of the open folder |folder|) lists files
    // by their own inode numbers (listsFileInodes), asked once per volume.
    // A wrong answer is never unsafe: a file whose number differs fails
    // its check at the move as changed.
    bool listsOwnInodes(int folder, dev_t device)
    {
        for (const auto& [known, answer] : listingVolumes)
            if (known == device)
                return answer;
        listingVolumes.emplace_back(device, listsFileInodes(folder));
        return listingVolumes.back().second;
    }

    void collectFile(const TreeWalker& walker, const WalkStep& step, std::size_t folder)
    {
        if (step.type != DT_REG && step.type != DT_LNK)
            return;
        if ((!rules.extension.empty() && !hasExtension(step.name, rules.extension))
            || (rules.keep && rules.keep(walker.namesOf(step))))
        {
            folders[folder].leavesFiles = true;
            return;
        }
        if (step.type == DT_LNK && rules.checkLink)
        {
            std::string text;
            if (!readSymbolicLink(step.folder, step.name, text))
            {
                if (errno == ENOENT || errno == EINVAL)
                    return; // gone, or no link any more, since the listing
                throwFileSystemError(Operation::Move, walker.pathOf(sourcePath, step), errno);
            }
            rules.checkLink(walker.namesOf(step), text);
        }
        CollectedFolder& collected = folders[folder];
        CollectedFile file{step.name, collected.device, step.inode, step.type};
        // One status at most: for the listing's check, the measure, or both.
        const bool measured = rules.measure && rules.measure(collected.device);
        if (collected.listing != CollectedFolder::Listing::Trusted || measured)
        {
            struct stat status{};
            if (!getEntryStatus(step.folder, step.name, status, false))
                return; // gone since the listing
            if (collected.listing == CollectedFolder::Listing::Unchecked)
                collected.listing = status.st_dev == file.device && status.st_ino == file.inode
                                        ? CollectedFolder::Listing::Trusted
                                        : CollectedFolder::Listing::Untrusted;
            file.device = status.st_dev;
            file.inode = status.st_ino;
            if (measured)
            {
                file.size = static_cast<std::uint64_t>(status.st_size);
                file.allocated = measureCopiedBytes(step.folder, step.name, status);
            }
        }
        collected.files.push_back(std::move(file));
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
            const CollectedFolder& folder = walked()[index];
            for (const CollectedFile& file : folder.files)
                paths.push_back(joinName(prefix, file.name));
            for (auto child = folder.children.rbegin(); child != folder.children.rend(); ++child)
                pending.emplace_back(*child, joinName(prefix, walked()[*child].name));
        }
        return paths;
    }

    // The moves, folder by folder in the walk's order, each folder's files
    // before its sub-folders. A folder that cannot be found again as it was
    // ends the move: what it holds stays.
    void move(int source)
    {
        FolderTrail levels;
        levels.pushOpen(openCollected(source, ".", walked()[0]), {});
        if (!levels.top().isOpen())
            throwFileSystemError(Operation::Move, sourcePath, errno);
        struct Frame
        {
            std::size_t folder;
            std::size_t nextChild;
        };
        std::vector<Frame> frames{{0, 0}};
        destinations.emplace_back();
        if (destinationFolder >= 0)
        {
            destinations[0].folder.reset(fcntl(destinationFolder, F_DUPFD_CLOEXEC, 0));
            if (!destinations[0].folder.isOpen())
                throwFileSystemError(Operation::CreateFolder, destinationPath, errno);
            destinations[0].wasOpened = true;
            destinationWalked = destinationPath;
        }
        moveFilesOf(levels.top().fd(), walked()[0]);
        for (;;)
        {
            Frame& frame = frames.back();
            const CollectedFolder& folder = walked()[frame.folder];
            if (frame.nextChild < folder.children.size())
            {
                const std::size_t index = folder.children[frame.nextChild++];
                const CollectedFolder& child = walked()[index];
                FileDescriptor opened = openCollected(levels.top().fd(), child.name.c_str(), child);
                if (!opened.isOpen())
                    throwFileSystemError(Operation::Move,
                                         joinName(joinName(sourcePath, relative), child.name),
                                         errno);
                keepBeyondWindow(levels);
                levels.pushOpen(std::move(opened), child.name);
                frames.push_back({index, 0});
                relativeLengths.push_back(relative.size());
                relative = joinName(relative, child.name);
                destinations.emplace_back();
                if (destinations.size() > kOpenLevels + 1)
                    closeDestination(destinations[destinations.size() - 1 - kOpenLevels]);
                moveFilesOf(levels.top().fd(), child);
                if (rules.makeEmptyFolders && child.files.empty() && child.children.empty()
                    && !child.leavesFiles)
                    openDestination(destinations.size() - 1);
                continue;
            }
            if (frames.size() == 1)
            {
                finishBatch();
                return;
            }
            if (!levels.reopenParentOfTop())
                throwFileSystemError(Operation::Move, joinName(sourcePath, relative),
                                     Condition::Changed);
            ascendDestination();
            const std::string name = levels.top().name;
            // The folder leaves: another at its depth is another folder.
            releaseBatchLevel(levels.depth() - 1, levels.top());
            levels.pop();
            frames.pop_back();
            relative.resize(relativeLengths.back());
            relativeLengths.pop_back();
            if (rules.removeEmptiedFolders && !rules.keepSources)
                removeEmptiedFolder(levels.top().fd(), name);
        }
    }

    void moveFilesOf(int folder, const CollectedFolder& collected)
    {
        // Whose the files are: on a volume that ignores ownership, the
        // caller's user's, whatever they show.
        sourceOwnershipIgnored = !collected.files.empty() && volumes.isIgnored(folder, collected.device);
        sourceFolderKnown = false;
        sourceFolderFd = folder;
        folderFiles = &collected.files;
        openedAhead.clear();
        for (fileIndex = 0; fileIndex < collected.files.size(); ++fileIndex)
        {
            checkForInterruption();
            moveFile(folder, collected.files[fileIndex]);
        }
        openedAhead.clear();
        folderFiles = nullptr;
    }

    void moveFile(int folder, const CollectedFile& file)
    {
        const std::string& name = file.name;
        // The entry the walk found, still: a folder or another file put at
        // its name meanwhile is not moved. Checked here before a rename;
        // a copy (into a folder known to be on another volume, a source
        // that stays, installed code) checks it with the status of what it
        // opens (copyAcross): one status a file.
        DestinationLevel& destination = openDestination(destinations.size() - 1);
        const bool renames = !destination.crossesVolumes && !rules.keepSources
                             && !(rules.newFilesOfRoot && file.type == DT_REG);
        struct stat now{};
        if (renames)
        {
            if (!getEntryStatus(folder, name, now, false))
                throwCopyError(name, makeErrnoCode(errno));
            checkIsWalked(name, now, file);
        }

        struct stat existing{};
        if (rules.keepExistingDestinations
            && getEntryStatus(destination.folder.get(), name, existing, false))
            return;
        if (renames)
        {
            const std::optional<CopyOwnership::Owner> linkOwner =
                file.type == DT_LNK ? ownerToGiveLink(name, now) : std::nullopt;
            if (renameat(folder, name.c_str(), destination.folder.get(), name.c_str()) == 0)
            {
                if (linkOwner)
                {
                    if (fchownat(destination.folder.get(), name.c_str(), linkOwner->uid, linkOwner->gid,
                                 AT_SYMLINK_NOFOLLOW)
                        != 0)
                        throwCopyError(name, makeErrnoCode(errno));
                    now.st_uid = linkOwner->uid;
                    if (linkOwner->gid != static_cast<gid_t>(-1))
                        now.st_gid = linkOwner->gid;
                }
                if (S_ISREG(now.st_mode) && (now.st_mode & S_IWOTH) != 0 && isOnlyRootsFolder(destination))
                {
                    const int error = dropWriteForOthers(destination.folder.get(), name);
                    if (error != 0)
                        throwCopyError(name, makeErrnoCode(error));
                }
                // A rename keeps the entry as it was just found (only its
                // change time moves): that status serves, no second look.
                if (rules.placed)
                    reportPlaced(destination.folder.get(), name, file.type, false, &now);
                if (rules.moved)
                    rules.moved(relative, name, false);
                return;
            }
            // Only another volume makes a copy; any other failure is the move's.
            if (errno != EXDEV)
                throwCopyError(name, makeErrnoCode(errno));
            // The next files into this folder go straight to the copy, and
            // into the folders above it that this move made (on its volume)
            // and the folders it will make in them.
            destination.crossesVolumes = true;
            for (std::size_t level = destinations.size() - 1; level > 0 && destinations[level].made; --level)
                destinations[level - 1].crossesVolumes = true;
        }
        copyAcross(folder, file, destination);
    }

    // Throws Changed unless |status| is the entry the walk found as |file|.
    void checkIsWalked(const std::string& name, const struct stat& status, const CollectedFile& file)
    {
        if (status.st_dev != file.device || status.st_ino != file.inode || !hasListedType(status, file.type))
            throwCopyError(name, make_error_code(Condition::Changed));
    }

    // The owner a link of root's must get so that it keeps counting as the
    // user's it counts as here (judgeLinkOwner): nothing when it counts as
    // root's (one name, in a folder only root may change) or has a second
    // name (changing it would change root's other name; it never counts as
    // root's with two). Throws when it counts as nobody's and no caller's
    // user is known to give it to.
    std::optional<CopyOwnership::Owner> ownerToGiveLink(const std::string& name, const struct stat& link)
    {
        if (link.st_uid != 0 || link.st_nlink != 1)
            return std::nullopt;
        if (!sourceFolderKnown)
        {
            if (fstat(sourceFolderFd, &sourceFolder) != 0)
                throwFileSystemError(Operation::Move, joinName(sourcePath, relative), errno);
            sourceFolderKnown = true;
        }
        uid_t owner = judgeLinkOwner(link, sourceFolder, sourceOwnershipIgnored, rules.caller.uid);
        if (owner == 0)
            return std::nullopt;
        const CallerUser& caller = rules.caller;
        if (owner == kNoUser)
            owner = caller.uid;
        if (owner == kNoUser)
            throwCopyError(name, makeErrnoCode(EPERM));
        return CopyOwnership::Owner{owner, owner == caller.uid ? caller.gid : static_cast<gid_t>(-1)};
    }

    // Whether only root may change the destination folder (Trust.h), asked
    // once per folder and only when it matters.
    bool isOnlyRootsFolder(DestinationLevel& destination)
    {
        if (destination.writers == DestinationLevel::Writers::Unknown)
        {
            struct stat& status = destination.status;
            if (!destination.statusKnown)
                destination.statusKnown = fstat(destination.folder.get(), &status) == 0;
            const bool onlyRoot = destination.statusKnown && canOnlyRootChange(status)
                                  && !volumes.isIgnored(destination.folder.get(), status.st_dev);
            destination.writers = onlyRoot ? DestinationLevel::Writers::OnlyRoot : DestinationLevel::Writers::Users;
        }
        return destination.writers == DestinationLevel::Writers::OnlyRoot;
    }

    // Opens the file to copy so that root never reads for the caller's user
    // what that user could not read: a file of the user's own (by identity,
    // Trust.h) is theirs to read anyway (they may change its mode); any
    // other is opened with the user's credentials (CallerCredentials.h).
    // Switching credentials costs several system calls, so a product of the
    // user's own files takes none, and once a folder shows a file of
    // another's, its next files are opened as the user kCallerBatch at a
    // time under one switch (openAheadForCaller): a file she could open
    // is hers to read whoever's it is. What the copy reads is checked to
    // be the file the walk found (copyAcross). |status| gets the open
    // file's status; not open with errno set on failure.
    FileDescriptor openSource(int folder, const std::string& name, struct stat& status)
    {
        // The last folder's files were another user's: this one's are most
        // likely too, so they are opened ahead at once.
        if (readingAsCaller && folderFiles != nullptr && openedAhead.empty())
            openAheadForCaller(folder);
        if (std::optional<FileDescriptor> ahead = takeOpenedAhead(status))
        {
            const CallerUser& caller = rules.caller;
            if (ahead->isOpen())
                readingAsCaller = judgeOwner(status, sourceOwnershipIgnored, caller.uid) != caller.uid;
            return std::move(*ahead);
        }
        FileDescriptor input(openat(folder, name.c_str(), kFileFlags));
        if (!input.isOpen())
            return input;
        if (fstat(input.get(), &status) != 0)
            return FileDescriptor();
        const CallerUser& caller = rules.caller;
        if (caller.uid == kNoUser || caller.uid == 0 || !S_ISREG(status.st_mode)
            || judgeOwner(status, sourceOwnershipIgnored, caller.uid) == caller.uid)
            return input;
        FileDescriptor asCaller;
        struct stat again{};
        readingAsCaller = true;
        if (folderFiles != nullptr && openedAhead.empty())
        {
            openAheadForCaller(folder);
            if (std::optional<FileDescriptor> ahead = takeOpenedAhead(again))
                asCaller = std::move(*ahead);
        }
        else
        {
            asCaller = openForCaller(folder, name, kFileFlags, caller.uid, caller.gid);
            if (asCaller.isOpen() && fstat(asCaller.get(), &again) != 0)
                throwCopyError(name, makeErrnoCode(errno));
        }
        if (asCaller.isOpen() && !isSameEntryAndType(again, status))
            throwCopyError(name, make_error_code(Condition::Changed));
        return asCaller;
    }

    // Opens the folder's files from the current one on, kCallerBatch at most,
    // with the caller's user's credentials: one switch for all of them,
    // given back before anything else happens (CallerCredentials' scope).
    void openAheadForCaller(int folder)
    {
        openedAhead.clear();
        const std::size_t end = std::min(folderFiles->size(), fileIndex + kCallerBatch);
        openedAhead.reserve(end - fileIndex);
        const CallerUser& caller = rules.caller;
        const CallerCredentials asCaller(caller.uid, caller.gid);
        for (std::size_t index = fileIndex; index < end; ++index)
        {
            FileDescriptor file(openat(folder, (*folderFiles)[index].name.c_str(), kFileFlags));
            const int error = file.isOpen() ? 0 : errno;
            openedAhead.push_back({index, std::move(file), error});
        }
    }

    // The current file as opened ahead for the caller, with its status in
    // |status|: nothing when it was not opened ahead, or when that open
    // failed for a reason other than being a link (EACCES: it may still be
    // the user's own, which root reads; see openSource); a link gives a
    // descriptor that is not open, errno set, as opening it here would.
    std::optional<FileDescriptor> takeOpenedAhead(struct stat& status)
    {
        for (OpenedAhead& ahead : openedAhead)
        {
            if (ahead.index != fileIndex)
                continue;
            if (ahead.file.isOpen())
            {
                FileDescriptor file = std::move(ahead.file);
                if (fstat(file.get(), &status) != 0)
                    throwCopyError((*folderFiles)[fileIndex].name, makeErrnoCode(errno));
                return file;
            }
            if (ahead.error == ELOOP || ahead.error == EMLINK)
            {
                errno = ahead.error;
                return FileDescriptor();
            }
            return std::nullopt;
        }
        if (!openedAhead.empty() && openedAhead.back().index < fileIndex)
            openedAhead.clear(); // all used: the next one opens the next batch
        return std::nullopt;
    }

    // Copies to the other volume, then removes the source.
    void copyAcross(int folder, const CollectedFile& file, DestinationLevel& destinationLevel)
    {
        const std::string& name = file.name;
        const int destination = destinationLevel.folder.get();
        int error = 0;
        struct stat placed{};
        struct stat* placedStatus = rules.placed ? &placed : nullptr;
        unsigned char type = DT_REG;
        struct stat status{};
        FileDescriptor input = openSource(folder, name, status);
        const CallerUser& caller = rules.caller;
        CopyOwnership ownership;
        ownership.intoOnlyRootsFolder = isOnlyRootsFolder(destinationLevel);
        ownership.caller = {caller.uid, caller.gid};
        if (sourceOwnershipIgnored && caller.uid != kNoUser)
            ownership.owner = {caller.uid, caller.gid};
        if (rules.newFilesOfRoot)
            ownership.newFileOfRoot = true;
        if (input.isOpen())
        {
            checkIsWalked(name, status, file);
            if (!S_ISREG(status.st_mode))
                throwCopyError(name, make_error_code(Condition::NotRegular));
            // Another name of it may be another user's file: only root's
            // and the caller's user's are copied (a copy has one name).
            else if (status.st_nlink > 1 && judgeOwner(status, sourceOwnershipIgnored, caller.uid) != 0
                     && judgeOwner(status, sourceOwnershipIgnored, caller.uid) != caller.uid)
                throwCopyError(name, make_error_code(Condition::HardLinked));
            else
            {
                // A new file is ours, in our group or its folder's (macOS,
                // a set-group-id folder, a volume mounted with grpid): known
                // only when the two are the same.
                if (destinationLevel.statusKnown && destinationLevel.status.st_gid == ourGroup)
                    ownership.created = CopyOwnership::Owner{ourUser, ourGroup};
                channel.useFor(status.st_dev, destinationLevel.status.st_dev);
                if (rules.copying)
                {
                    const std::string target = joinName(joinName(destinationPath, relative), name);
                    const CopyProgress progress = [&](std::uint64_t bytes) { rules.copying(target, bytes); };
                    error = copyRegularFile(input.get(), status, destination, name, placedStatus, ownership,
                                           &progress, &channel);
                }
                else
                    error = copyRegularFile(input.get(), status, destination, name, placedStatus, ownership,
                                            nullptr, &channel);
            }
        }
        else if (errno == ELOOP || errno == EMLINK)
        {
            type = DT_LNK;
            struct stat link{};
            if (!getEntryStatus(folder, name, link, false))
                throwCopyError(name, makeErrnoCode(errno));
            checkIsWalked(name, link, file);
            if (const auto owner = ownerToGiveLink(name, link))
                ownership.owner = CopyOwnership::Owner{
                    owner->uid, owner->gid != static_cast<gid_t>(-1) ? owner->gid : link.st_gid};
            error = copySymbolicLink(folder, name, destination, name, placedStatus, ownership);
        }
        else
            error = errno;
        if (error != 0)
            throwCopyError(name, makeErrnoCode(error));
        // The source goes once the copy is durable: with its batch.
        addToBatch(folder, name, destinationLevel, type == DT_REG ? static_cast<std::uint64_t>(status.st_size) : 0);
        if (rules.placed)
            reportPlaced(destination, name, type, true, &placed);
        if (rules.moved)
            rules.moved(relative, name, true);
    }

    // A copy is in place and its source |name| of |folder| waits: the
    // source folder and the destination's volume join the batch.
    void addToBatch(int folder, const std::string& name, DestinationLevel& destination, std::uint64_t bytes)
    {
        const std::size_t held = holdForBatch(destinations.size() - 1, folder);
        if (!destination.inBatch)
        {
            struct stat status = destination.status;
            if (!destination.statusKnown && fstat(destination.folder.get(), &status) != 0)
                throwCopyError(name, makeErrnoCode(errno));
            bool known = false;
#if !defined(__APPLE__)
            // One sync reaches the whole volume here.
            for (const BatchVolume& volume : batchVolumes)
                known = known || volume.device == status.st_dev;
#endif
            if (!known)
            {
                FileDescriptor volumeFolder(fcntl(destination.folder.get(), F_DUPFD_CLOEXEC, 0));
                if (!volumeFolder.isOpen())
                    throwCopyError(name, makeErrnoCode(errno));
                batchVolumes.push_back({status.st_dev, std::move(volumeFolder)});
            }
            destination.inBatch = true;
        }
        batchSources.push_back({held, name});
        batchTargetShown = joinName(joinName(destinationPath, relative), name);
        batchSourceShown = joinName(joinName(sourcePath, relative), name);
        batchBytes += bytes;
        if (batchSources.size() >= kBatchFiles || batchBytes >= kBatchBytes || isBatchHoldingEnough())
            finishBatch();
    }

    // Removes the folder |name| of |parent| that the move emptied; with
    // copies still waiting in the batch, after their sources.
    void removeEmptiedFolder(int parent, const std::string& name)
    {
        if (batchSources.empty())
        {
            unlinkat(parent, name.c_str(), AT_REMOVEDIR);
            return;
        }
        batchFolderRemovals.push_back({holdForBatch(destinations.size() - 1, parent), name});
        if (isBatchHoldingEnough())
            finishBatch();
    }

    // Whether the batch holds as many descriptors as it may (on macOS one
    // for each destination folder too, each synced of its own).
    bool isBatchHoldingEnough() const
    {
        return batchFolders.size() + batchVolumes.size() >= batchFolderLimit;
    }

    // The batch's index of the source folder |folder| at depth |level| (0:
    // the move's source), held once per folder and batch, whether its files
    // or its emptied sub-folders wait: the move's own descriptor, borrowed
    // while the move stands in the folder (no call).
    std::size_t holdForBatch(std::size_t level, int folder)
    {
        if (batchLevels.size() <= level)
            batchLevels.resize(level + 1, kNotHeld);
        if (batchLevels[level] == kNotHeld)
        {
            batchFolders.push_back({FileDescriptor(), folder});
            batchLevels[level] = batchFolders.size() - 1;
        }
        return batchLevels[level];
    }

    // The move leaves |leaving|, the folder at depth |level|: a batch that
    // borrowed its descriptor takes it over; another folder at that depth
    // is another folder.
    void releaseBatchLevel(std::size_t level, FolderTrail::Level& leaving)
    {
        if (level >= batchLevels.size() || batchLevels[level] == kNotHeld)
            return;
        BatchFolder& held = batchFolders[batchLevels[level]];
        if (!held.owned.isOpen())
        {
            held.owned = std::move(leaving.folder);
            held.borrowed = -1;
        }
        batchLevels[level] = kNotHeld;
    }

    // Before |levels| goes one deeper: the level its window then closes
    // (FolderTrail) is duplicated for a batch that borrowed it.
    void keepBeyondWindow(const FolderTrail& levels)
    {
        if (levels.depth() < kOpenLevels + 1)
            return;
        const std::size_t level = levels.depth() - kOpenLevels;
        if (level >= batchLevels.size() || batchLevels[level] == kNotHeld)
            return;
        BatchFolder& held = batchFolders[batchLevels[level]];
        if (held.owned.isOpen())
            return;
        held.owned.reset(fcntl(held.borrowed, F_DUPFD_CLOEXEC, 0));
        if (!held.owned.isOpen())
            throwFileSystemError(Operation::Move, joinName(sourcePath, relative), errno);
        held.borrowed = -1;
    }

    // Makes the batch's copies durable on their volumes, then removes their
    // sources (unless the rules keep them). A sync that fails leaves every source of the batch where it
    // is and ends the move (its copies stay in place too: a retry replaces
    // them). A source that cannot be removed stays; its copy is in place.
    void finishBatch()
    {
        if (batchSources.empty())
            return;
        for (const BatchVolume& volume : batchVolumes)
            if (!syncVolumeOf(volume.folder.get()))
                throw FileSystemError(Operation::Copy, batchSourceShown, makeErrnoCode(errno),
                                      batchTargetShown);
        if (!rules.keepSources)
            for (const auto& [folder, name] : batchSources)
                unlinkat(batchFolders[folder].fd(), name.c_str(), 0);
        for (const auto& [parent, name] : batchFolderRemovals)
            unlinkat(batchFolders[parent].fd(), name.c_str(), AT_REMOVEDIR);
        batchSources.clear();
        batchFolderRemovals.clear();
        batchFolders.clear();
        batchVolumes.clear();
        batchBytes = 0;
        batchLevels.clear();
        for (DestinationLevel& level : destinations)
            level.inBatch = false;
    }

    void reportPlaced(int folder, const std::string& name, unsigned char type, bool copied,
                      const struct stat* status)
    {
        PlacedEntry entry{type == DT_LNK ? PlacedEntry::Kind::Link : PlacedEntry::Kind::File,
                          copied, folder, name,
                          joinName(joinName(destinationPath, relative), name), {}};
        if (status != nullptr)
            entry.status = *status;
        else if (!getEntryStatus(folder, name, entry.status, false))
            throwCopyError(name, makeErrnoCode(errno));
        rules.placed(entry);
    }

    // Reports a folder the move made; |level|, when given, keeps its status.
    void reportCreatedFolder(int parent, const std::string& name, int folder,
                             const std::string& path, DestinationLevel* level = nullptr)
    {
        PlacedEntry entry{PlacedEntry::Kind::Folder, false, parent, name, path, {}};
        if (fstat(folder, &entry.status) != 0)
            throwFileSystemError(Operation::CreateFolder, path, errno);
        if (level != nullptr)
        {
            level->status = entry.status;
            level->statusKnown = true;
        }
        rules.placed(entry);
    }

    [[noreturn]] void throwCopyError(const std::string& name, std::error_code reason)
    {
        throw FileSystemError(Operation::Copy, joinName(joinName(sourcePath, relative), name),
                              reason, joinName(joinName(destinationPath, relative), name));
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
            const CreatedFolderHook created = [&](int parent, const std::string& name,
                                                  const std::string& walked) {
                FileDescriptor made(openat(parent, name.c_str(), kFolderFlags));
                if (made.isOpen())
                    reportCreatedFolder(parent, name, made.get(), walked);
            };
            const unsigned flags = kResolveCreate | (index == 0 ? 0u : kResolveOnTheWay);
            const CreatedFolderHook* hook = rules.placed ? &created : nullptr;
            if (nearest != nullptr && nearest->folder.isOpen())
            {
                destinations[0].folder = createMissing(*nearest, shown, hook, rules.caller.uid,
                                                       index != 0);
                destinationWalked = nearest->walked;
                for (const std::string& name : nearest->missing)
                    destinationWalked = joinName(destinationWalked, name);
            }
            else
            {
                Resolved root = resolvePath(destinationPath, flags, &shown, hook, rules.caller.uid);
                destinations[0].folder = std::move(root.folder);
                destinationWalked = root.path;
            }
            destinations[0].wasOpened = true;
        }
        for (std::size_t level = open + 1; level <= index; ++level)
        {
            std::string walked = joinName(destinationWalked, relativeOf(level - 1));
            const std::string name = nameOf(level);
            const int parent = destinations[level - 1].folder.get();
            // Below the destination most folders are new: made first, then
            // opened (and checked) as any other.
            const bool made = mkdirat(parent, name.c_str(), rules.newFilesOfRoot ? kRootsFolderMode : 0777) == 0;
            destinations[level].folder = resolveName(
                parent, name, walked, kResolveCreate | (level == index ? 0u : kResolveOnTheWay),
                shown, nullptr, rules.caller.uid);
            struct stat found{};
            if (!made && rules.isOthersDestination && destinations[level].folder.isOpen()
                && fstat(destinations[level].folder.get(), &found) == 0
                && rules.isOthersDestination(found, destinations[level].folder.get()))
                throwFileSystemError(Operation::Move, joinName(destinationPath, relativeOf(level)),
                                     Condition::OtherUser);
            destinations[level].wasOpened = true;
            // A folder made in one on another volume is on that volume too:
            // its files go straight to the copy (no rename to refuse each).
            destinations[level].made = made;
            if (made && destinations[level - 1].crossesVolumes)
                destinations[level].crossesVolumes = true;
            if (made && rules.placed)
                reportCreatedFolder(parent, name, destinations[level].folder.get(),
                                    joinName(destinationPath, relativeOf(level)), &destinations[level]);
            // The level above has served as a parent: beyond the window it
            // is closed again.
            if (level - 1 > 0 && level - 1 + kOpenLevels < index)
                closeDestination(destinations[level - 1]);
        }
        return destinations[index];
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
                && isSameEntry(status, parent.identity))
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
    int destinationFolder;
    const NearestFolder* nearest;
    bool sourceOwnershipIgnored = false;
    // The files of the folder whose files move now, the one at hand, and
    // those of them opened ahead with the caller's user's credentials.
    struct OpenedAhead
    {
        std::size_t index;
        FileDescriptor file;
        int error;
    };
    static constexpr std::size_t kCallerBatch = 64;
    const std::vector<CollectedFile>* folderFiles = nullptr;
    std::size_t fileIndex = 0;
    std::vector<OpenedAhead> openedAhead;
    bool readingAsCaller = false; // the last file read was another user's
    VolumeOwnership volumes;   // asked once per volume
    std::vector<std::pair<dev_t, bool>> listingVolumes;
    const uid_t ourUser = geteuid();
    const gid_t ourGroup = getegid();
    CopyChannel channel;       // the in-kernel copy that the volumes take
    // The source folder whose files move now, and its status once a link
    // of root's asked for it.
    int sourceFolderFd = -1;
    bool sourceFolderKnown = false;
    struct stat sourceFolder{};
    const MoveRules& rules;
    // The batch of copies whose sources wait for their sync.
    struct BatchVolume
    {
        dev_t device;
        FileDescriptor folder;
    };
    // A source folder the batch waits on: the move's own descriptor while
    // it stands in that folder (|borrowed|), the batch's own (|owned|) once
    // it has left it or its window closed it.
    struct BatchFolder
    {
        FileDescriptor owned;
        int borrowed = -1;
        int fd() const { return owned.isOpen() ? owned.get() : borrowed; }
    };
    std::vector<BatchFolder> batchFolders;
    const std::size_t batchFolderLimit = getBatchFolderLimit(getOpenFileLimit());
    std::vector<BatchVolume> batchVolumes;
    std::vector<std::pair<std::size_t, std::string>> batchSources;
    std::vector<std::pair<std::size_t, std::string>> batchFolderRemovals;
    std::uint64_t batchBytes = 0;
    // By depth: the index in |batchFolders| of the folder the move stands
    // in there, while the batch holds it.
    static constexpr std::size_t kNotHeld = static_cast<std::size_t>(-1);
    std::vector<std::size_t> batchLevels;
    std::string batchSourceShown;
    std::string batchTargetShown;
    MoveList folders; // in walk order; the source first
    const MoveList* planned = nullptr; // collected by an earlier walk instead

    const MoveList& walked() const { return planned != nullptr ? *planned : folders; }
    std::string destinationWalked;
    // The current level's path below the source, and where each level's part
    // of it ends.
    std::string relative;
    std::vector<std::size_t> relativeLengths;
    std::vector<DestinationLevel> destinations;
};
} // namespace

void moveTree(int source, const std::string& sourcePath, const MoveDestination& destination,
              const MoveRules& rules)
{
    TreeMover(sourcePath, destination, rules).run(source);
}

MoveList collectMove(int source, const std::string& sourcePath, const MoveRules& rules)
{
    return TreeMover(sourcePath, {}, rules).takeCollected(source);
}

std::size_t getFolderHoldBudget()
{
    const std::size_t limit = getOpenFileLimit();
    const std::size_t taken = kBatchFolders + kReservedDescriptors;
    return limit > taken ? limit - taken : 0;
}

void performMove(int source, const std::string& sourcePath, const MoveList& list,
                 const MoveDestination& destination, const MoveRules& rules)
{
    TreeMover(sourcePath, destination, rules).runCollected(source, list);
}

int renameEntry(int from, const std::string& name, int to, const std::string& target)
{
    return renameat(from, name.c_str(), to, target.c_str()) == 0 ? 0 : errno;
}

int exchangeEntries(int folder, const std::string& name, int otherFolder, const std::string& otherName)
{
#if defined(__APPLE__)
    const int done = renameatx_np(folder, name.c_str(), otherFolder, otherName.c_str(), RENAME_SWAP);
#elif defined(__linux__)
    const int done = renameat2(folder, name.c_str(), otherFolder, otherName.c_str(), RENAME_EXCHANGE);
#else
    (void)folder, (void)name, (void)otherFolder, (void)otherName;
    const int done = -1;
    errno = ENOTSUP;
#endif
    return done == 0 ? 0 : errno;
}
