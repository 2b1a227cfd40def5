#pragma once

#include "Remove.h"
#include "Resolve.h"

#include <string>
#include <sys/stat.h>
#include <vector>

class ArgumentList;
class AuditRecord;
struct RunContext;

/// The "--delete" step: deletes each listed path that passes the whitelist;
/// the items removed and skipped are counted into the context's audit record.
void runDeleteCommand(const ArgumentList& arguments, int& runResultCode, RunContext& context);

/// Removes every item that exists and passes the whitelist; returns 0.
/// Counts into the context's audit record, as they happen, the items
/// removed and those that exist but did not pass (removed=, skipped=).
int deleteFilesAndFolders(const std::vector<std::string>& items, const RunContext& context);

/// One item judged for deletion, pinned: the folder that holds it (resolved
/// for a change), its name there, and the verdict on the walked path.
struct DeletionJudgement
{
    bool whitelisted = false;
    /// Something is at the item's path (a link followed).
    bool exists = false;
    Resolved entry;
    /// The text the whitelist judged: the walked path, with the item's
    /// trailing separator.
    std::string text;
    /// The item's own status when the folder test passed: its removal
    /// checks that it is still that item.
    bool judgedOnDisk = false;
    struct stat status{};
    /// A whitelisted folder: every folder in it, as its judgement walked
    /// them; its removal removes no other (one swapped in meanwhile).
    WalkedFolders walked;
};

/// Judges |item| by the whitelist: the dot test, the suffixes and words on
/// the walked path, else the folder test (a folder that directly holds a
/// regular .blob file, or is empty). Throws FileSystemError when the item
/// cannot be examined. Owners are judged for the caller's user |caller|.
DeletionJudgement isPathWhitelistedForDeletion(const std::string& item, uid_t caller = kNoUser);
