#pragma once

#include "Error.h"

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

// Handing a tree over to a user.
//
// Rule: owner, group and mode change only through a descriptor of the entry
// itself; links are never followed nor changed, and a non-folder with more
// than one hard link is left alone (another name of it may be root's). Only
// root's entries and the target user's own change hands: another user's
// file or folder keeps owner, group and mode, and a folder of theirs is not
// entered (owners judged by identity, Trust.h). A failure of one entry does
// not stop the others: each goes to the reporter.

/// Receives each entry the hand-over left alone or failed on
/// (Operation::HandOver; Condition::HardLinked for a file with other names,
/// Condition::OtherUser for another user's entry).
using HandOverReporter = std::function<void(const FileSystemError&)>;

/// Makes |owner| (or keeps the owner when it is -1) and |group| the owner
/// and group of the folder |name| of |parent| and of everything below it,
/// adds group read, write and search, and set-group-ID on folders. Returns
/// how many entries it handed over (changed, or found as wanted). Owners
/// are judged by identity (Trust.h) for the caller's user |caller|.
size_t handOverTree(int parent, const std::string& name, const std::string& path, uid_t owner,
                    gid_t group, uid_t caller, const HandOverReporter& report);
