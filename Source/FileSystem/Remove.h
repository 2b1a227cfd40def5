#pragma once

#include <string>
#include <sys/stat.h>

// Removing an entry with everything in it.
//
// Rule: a removal never follows a link and never leaves the volume of the
// entry it was given; an entry judged by the caller is removed only while
// it is still that entry (device, inode, type). Every failure ends the
// removal with FileSystemError (Operation::Delete).

/// A removal that cleans up after an interrupted run passes
/// Interruptible::No, so that it runs to its end.
enum class Interruptible { Yes, No };

/// Removes the entry |name| of |parent|: a file or link itself, a folder
/// with everything in it (another volume below it: Condition::OtherVolume).
/// With |expected|, an entry that is no longer that item is not touched
/// (Condition::Changed). False when nothing was there. |path| names the
/// entry in errors.
bool removeTree(int parent, const std::string& name, const std::string& path,
                const struct stat* expected = nullptr,
                Interruptible interruptible = Interruptible::Yes);

/// Removes the entry |name| of |parent| itself: a file, a link or an empty
/// folder. True when removed, false when nothing was there; otherwise
/// throws (Operation::Delete, |path|).
bool removeEntry(int parent, const std::string& name, const std::string& path);
