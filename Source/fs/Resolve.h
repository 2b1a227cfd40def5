#pragma once

#include "FileDescriptor.h"
#include "Trust.h"

#include <functional>
#include <string>
#include <vector>

// Resolving a path for a change: one entry point, with flags.
//
// Rule: a path is opened one component at a time from "/" (a relative path
// from the working folder), each with O_NOFOLLOW, and what comes back is an
// open folder: a change then names one entry of it and never hands the path
// back to the kernel. A symbolic link on the way is followed only when it
// is root's or the folder it leads to belongs to the link's owner, both
// judged by identity (Trust.h): a link is root's only with one name in a
// folder only root may change, and on a volume that ignores ownership
// everything is the caller's user's (|caller|, handed down by the command;
// kNoUser: nobody's, and no such link is followed). A user's link to a folder of another
// owner throws (FollowLink, UnsafeLink). A ".." in the path goes back to
// the folder the walk came from, never above where a link led.
// Failures throw FileSystemError with Operation::CreateFolder when creating,
// else Operation::OpenFolder, naming the path as the caller showed it.

enum ResolveFlags : unsigned
{
    kResolveCreate = 1u << 0, ///< make missing folders (mode 0777 less the umask)
    kResolveEntry = 1u << 1,  ///< stop before the last component (see Resolved)
    /// The path leads to the folder being made, it is not that folder: a
    /// file at its end is "Not a directory" rather than "File exists".
    kResolveOnTheWay = 1u << 2,
    /// An entry at the end that is no folder (or a link to none) is
    /// reported as missing rather than thrown.
    kResolveNoFolderIsMissing = 1u << 3,
};

/// Called for each folder a resolution created: the folder holding it, its
/// name there and its walked path.
using CreatedFolderHook =
    std::function<void(int parent, const std::string& name, const std::string& walked)>;

/// What a resolution found. Without kResolveEntry: |folder| is the folder
/// itself (not open when it is missing and not created). With
/// kResolveEntry: |folder| holds the entry |name|, not open when that folder
/// is missing; for "/" |name| is empty, |folder| not open and |path| "/";
/// for an empty path nothing is set. |path| is the walked path of the result,
/// absolute, without links, "." or "..".
struct Resolved
{
    FileDescriptor folder;
    std::string name;
    std::string path;
};

/// Resolves |path| by |flags|; errors name |shown| when given, else |path|.
/// With kResolveEntry, trailing separators are ignored (the entry is the one
/// before them, never what a link there leads to) and a last component "."
/// or ".." stands for the folder it names.
/// Whether |entry| (resolved with kResolveEntry) names the root folder.
inline bool isRootEntry(const Resolved& entry)
{
    return entry.name.empty() && !entry.path.empty();
}

Resolved resolvePath(const std::string& path, unsigned flags, const std::string* shown = nullptr,
                     const CreatedFolderHook* created = nullptr, uid_t caller = kNoUser);

/// The same step for one name below an open folder: |walked| is the path of
/// |parent| on entry and of the result on return. Not open when missing and
/// not created.
FileDescriptor resolveName(int parent, const std::string& name, std::string& walked,
                           unsigned flags, const std::string& shown,
                           const CreatedFolderHook* created = nullptr, uid_t caller = kNoUser);

/// How far a folder's path exists: the deepest folder of the path that is
/// there (|folder|, its walked path |walked|) and the names below it that
/// are not (|missing|; empty when the folder itself is there). |folder| is
/// not open when the way cannot be taken (an error, a file or an unsafe
/// link on the way): nothing is known then.
struct NearestFolder
{
    FileDescriptor folder;
    std::string walked;
    std::vector<std::string> missing;
};

/// Resolves |path| as far as it exists, one name at a time, as resolvePath
/// does (links judged for |caller|); creates nothing and throws nothing. A
/// file standing at the path's end counts as missing.
NearestFolder resolveNearest(const std::string& path, uid_t caller = kNoUser);

/// Creates the missing folders of |nearest| in turn, from its open folder,
/// exactly as resolvePath with kResolveCreate (and kResolveOnTheWay when
/// |onTheWay|) would: errors name |shown|, each folder made is told to
/// |created|. The folder at the end, open.
FileDescriptor createMissing(const NearestFolder& nearest, const std::string& shown,
                             const CreatedFolderHook* created = nullptr, uid_t caller = kNoUser,
                             bool onTheWay = false);
