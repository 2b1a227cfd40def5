#include "Deletion.h"

#include "ActualUser.h"
#include "ArgumentList.h"
#include "AuditTrail.h"
#include "FileDescriptor.h"
#include "Interruption.h"
#include "Error.h"
#include "Names.h"
#include "Remove.h"
#include "Trust.h"
#include "Walker.h"
#include "Messages.h"
#include "DryRun.h"
#include "RunContext.h"
#include "Progress.h"
#include "StringUtils.h"
#include "SystemFolders.h"
#include "Vendor.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <filesystem>
#include <iostream>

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


// Missing, as the standard library's status queries take these two.
bool isNotFound(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

bool isDotName(const std::string& item)
{
    const fs::path lastComponent = fs::path(item).filename();
    return lastComponent == "." || lastComponent == "..";
}

enum class TextVerdict { Whitelisted, NotWhitelisted, NeedsFolderTest };

// The dot test and the suffix and word rules, on the path's text alone.
TextVerdict judgePathText(const std::string& text)
{
    if (isDotName(text))
        return TextVerdict::NotWhitelisted;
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

// The folder test, the listing and the empty-folder test, for the item
// |name| in the open folder |parent|. True, with the item's own status (a
// link not followed), when it passes.
bool passesFolderTest(int parent, const std::string& name, const std::string& path,
                      struct stat& item)
{
    if (!getEntryStatus(parent, name, item, false))
    {
        if (isNotFound(errno))
            return false;
        throwFileSystemError(Operation::Examine, path, errno);
    }
    // A link counts as what it leads to.
    struct stat target = item;
    const bool isLink = S_ISLNK(item.st_mode);
    if (isLink && !getEntryStatus(parent, name, target, true))
    {
        if (isNotFound(errno))
            return false;
        throwFileSystemError(Operation::Examine, path, errno);
    }
    if (!S_ISDIR(target.st_mode))
        return false;

    FileDescriptor folder = openFolderEntry(parent, name, isLink);
    struct stat opened{};
    if (!folder.isOpen() || fstat(folder.get(), &opened) != 0)
        throwFileSystemError(Operation::List, path, errno);
    if (!isSameEntryAndType(opened, target))
        throwFileSystemError(Operation::Delete, path, Condition::Changed);

    const int listed = folder.get();
    FileDescriptor again(dup(listed));
    if (!again.isOpen())
        throwFileSystemError(Operation::List, path, errno);
    std::vector<ListedEntry> entries;
    if (!listFolderEntries(std::move(folder), entries))
        throwFileSystemError(Operation::List, path, errno);
    for (const ListedEntry& entry : entries)
    {
        bool isRegularFile = entry.type == DT_REG;
        if (entry.type == DT_LNK || entry.type == DT_UNKNOWN)
        {
            struct stat entryStatus{};
            if (getEntryStatus(again.get(), entry.name, entryStatus, true))
                isRegularFile = S_ISREG(entryStatus.st_mode);
            else if (!isNotFound(errno))
                throwFileSystemError(Operation::Examine, appendPath(path, entry.name), errno);
        }
        if (isRegularFile
            && stringEqualsIgnoreCase(fs::path(entry.name).extension().string(), kContentExtension))
            return true;
    }
    return entries.empty();
}

DeletionJudgement judgeByWhitelist(const std::string& item, uid_t caller);

// Removes the judged item; false when it is not whitelisted (nothing is
// touched then).
bool deleteIfWhitelisted(const DeletionJudgement& judgement, const RunContext& context)
{
    if (!judgement.whitelisted)
        return false;
    reportProgressItem(context.progress, "delete", judgement.text);
    if (context.dryRun)
        printPlannedAction("remove " + quotePath(judgement.text));
    else if (judgement.entry.folder.isOpen())
        removeTree(judgement.entry.folder.get(), judgement.entry.name, judgement.text,
                   judgement.judgedOnDisk ? &judgement.status : nullptr, Interruptible::Yes,
                   judgement.walked.empty() ? nullptr : &judgement.walked);
    return true;
}
} // namespace

void runDeleteCommand(const ArgumentList& arguments, int& runResultCode, RunContext& context)
{
    std::cout << "--delete" << std::endl;
    const auto items = splitString(arguments.getValueForOption("--delete"), '|');
    runResultCode = deleteFilesAndFolders(items, context);
    std::cout << "Deleting files finished with code " << runResultCode << std::endl;
}

int deleteFilesAndFolders(const std::vector<std::string>& items, const RunContext& context)
{
    AuditRecord* record = context.audit;
    const auto count = [record](const char* name, long long value) {
        if (record != nullptr)
            record->addCount(name, value);
    };
    count("removed", 0);
    count("skipped", 0);
    std::cout << "deleteFilesAndFolders " << items.size() << std::endl;
    if (ProgressReporter* progress = context.progress)
        progress->addTotals(std::count_if(items.begin(), items.end(),
                                          [](const std::string& item) { return !item.empty(); }),
                            -1);
    runWordingErrors([&] {
        for (const std::string& item : items)
        {
            if (item.empty())
                continue;
            const DeletionJudgement judgement =
                isPathWhitelistedForDeletion(item, context.getCallerUser().uid);
            // A link whose target is missing is left alone.
            if (judgement.exists && deleteIfWhitelisted(judgement, context))
                count("removed", 1);
            else if (judgement.exists)
            {
                std::cerr << kSkippedMessage << escapeName(item) << std::endl;
                count("skipped", 1);
            }
            reportProgress(context.progress, "delete", item, 1);
        }
    });
    return 0;
}

namespace
{
// Whether the folder |name| of |parent| holds, at any depth on its volume,
// a folder of a user other than root and the caller's user: root would
// remove for the caller what she could not (his files in it; an entry of
// his in a folder of hers she may remove herself, and root's folders are
// what the whitelist removes for her). Only folders are judged: the walk
// has their status already, so files cost nothing more than their
// listing. Notes every folder walked in |walked|. A walk that cannot go on
// finds none: the removal then meets what stopped it.
bool holdsOthersFolder(int parent, const std::string& name, uid_t caller, WalkedFolders& walked)
{
    FileDescriptor top(openat(parent, name.c_str(), kFolderFlags));
    struct stat topStatus{};
    if (!top.isOpen() || fstat(top.get(), &topStatus) != 0)
        return false;
    VolumeOwnership volumes;
    TreeWalker walker(std::move(top));
    WalkStep step;
    while (walker.next(step))
    {
        checkForInterruption();
        switch (step.event)
        {
        case WalkEvent::FolderBefore:
            walked.insert({step.status.st_dev, step.status.st_ino});
            // Another volume is not removed: its removal says so.
            if (step.status.st_dev != topStatus.st_dev)
                walker.skip();
            else if (isAnotherUsers(step.status, volumes.isIgnored(step.opened, step.status.st_dev), caller))
                return true;
            break;
        case WalkEvent::FolderUnreadable:
        case WalkEvent::Changed:
            return false;
        case WalkEvent::Entry:
        case WalkEvent::FolderAfter:
            break;
        }
    }
    return false;
}

// Whether the whitelisted item |name| of |parent| must still be kept: a
// folder of the system (in any spelling, by device and inode), the top of a
// volume, or an entry of a user other than root and the caller's user, or
// a folder holding a folder of such a user (owners judged by identity,
// Trust.h). Such items pass no whitelist. Notes the folders of a folder
// item in |walked|.
bool isProtectedItem(int parent, const std::string& name, uid_t caller, WalkedFolders& walked)
{
    struct stat item{};
    struct stat folder{};
    if (!getEntryStatus(parent, name, item, false) || fstat(parent, &folder) != 0)
        return false; // gone: nothing to remove
    if (S_ISDIR(item.st_mode)
        && (getSystemFolderIdentities().contains(item) || isVolumeTop(item, folder)
            || getFoldersOfOthersIdentities().contains(folder)))
        return true;
    if (isAnotherUsers(item, isOwnershipIgnored(parent), caller))
        return true;
    return S_ISDIR(item.st_mode) && holdsOthersFolder(parent, name, caller, walked);
}
} // namespace

DeletionJudgement isPathWhitelistedForDeletion(const std::string& item, uid_t caller)
{
    DeletionJudgement judgement = judgeByWhitelist(item, caller);
    if (judgement.whitelisted && judgement.entry.folder.isOpen() && !judgement.entry.name.empty()
        && isProtectedItem(judgement.entry.folder.get(), judgement.entry.name, caller, judgement.walked))
        judgement.whitelisted = false;
    return judgement;
}

namespace
{
DeletionJudgement judgeByWhitelist(const std::string& item, uid_t caller)
{
    DeletionJudgement judgement;
    judgement.entry = resolvePath(item, kResolveEntry, nullptr, nullptr, caller);
    const Resolved& entry = judgement.entry;
    const bool trailingSeparator = item.size() > 1 && item.back() == '/';
    if (isRootEntry(entry))
        judgement.exists = true;
    else if (entry.folder.isOpen())
    {
        struct stat status{};
        judgement.exists = getEntryStatus(entry.folder.get(), entry.name, status, true);
        if (!judgement.exists && !isNotFound(errno))
            throwFileSystemError(Operation::Examine, item, errno);
        // "NAME/" names a folder: a file there (or a link to one) is not at
        // that path, as for the system ("Not a directory").
        if (judgement.exists && trailingSeparator && !S_ISDIR(status.st_mode))
            judgement.exists = false;
    }

    // A last component "." or ".." (without a trailing separator) fails the
    // dot test on its text alone.
    if (isDotName(item))
        return judgement;
    if (isRootEntry(entry))
        judgement.text = "/";
    else if (!entry.folder.isOpen())
        judgement.text = item; // nothing on disk to judge: the text alone
    else
        judgement.text = entry.path + (trailingSeparator ? "/" : "");
    const TextVerdict verdict = judgePathText(judgement.text);
    if (verdict == TextVerdict::NotWhitelisted || entry.name.empty())
        return judgement; // the root folder is never removed
    if (verdict == TextVerdict::Whitelisted || !entry.folder.isOpen())
    {
        judgement.whitelisted = verdict == TextVerdict::Whitelisted;
        return judgement;
    }
    judgement.judgedOnDisk = true;
    judgement.whitelisted =
        passesFolderTest(entry.folder.get(), entry.name, judgement.text, judgement.status);
    return judgement;
}
} // namespace
