#pragma once

#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>

// Removing an entry with everything in it.
//
// Rule: a removal never follows a link and never leaves the volume of the
// entry it was given; an entry judged by the caller is removed only while
// it is still that entry (device, inode, type). Every failure ends the
// removal with FileSystemError (Operation::Delete).

/// A removal that cleans up after an interrupted run passes
/// Interruptible::No, so that it runs to its end.
enum class Interruptible { Yes, No };

/// Folders a caller has walked, by device and inode.
using WalkedFolders = std::set<std::pair<dev_t, ino_t>>;

/// Removes the entry |name| of |parent|: a file or link itself, a folder
/// with everything in it (another volume below it: Condition::OtherVolume).
/// With |expected|, an entry that is no longer that item is not touched
/// (Condition::Changed). With |walked|, only those folders are removed: one
/// put in the tree since the caller walked it (a folder of the user's
/// swapped in) is left with all it holds and the removal stops there
/// (Condition::Changed). False when nothing was there. |path| names the
/// entry in errors.
bool removeTree(int parent, const std::string& name, const std::string& path,
                const struct stat* expected = nullptr,
                Interruptible interruptible = Interruptible::Yes,
                const WalkedFolders* walked = nullptr);

/// Removes the entry |name| of |parent| itself: a file, a link or an empty
/// folder. True when removed, false when nothing was there; otherwise
/// throws (Operation::Delete, |path|).
bool removeEntry(int parent, const std::string& name, const std::string& path);
