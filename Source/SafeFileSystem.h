#pragma once

#include "FileDescriptor.h"

#include <dirent.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// Work on trees that an unprivileged user may write, as root.
//
// Every change goes through the descriptor of a folder that was opened one
// name at a time without following links, and names one entry of it: a
// path is never handed back to the kernel after it was checked, so a folder
// swapped for a link meanwhile cannot redirect a change. A link on the way
// to a folder is followed only when a user could not use it to reach what
// is not theirs (see openFolderForChange). Walks hold a small, fixed number
// of descriptors whatever the depth of the tree.

/// The platform's text for an errno value, e.g. "Operation not permitted".
std::string describeError(int error);

/// A fresh name for a temporary entry: ".stowhand-" and 16 random hex digits.
std::string makeTemporaryName();

/// Copies what is left of |from| into |to|; false with errno set on failure.
bool copyData(int from, int to);

// ---------------------------------------------------------------------------
// Folder listings

struct FolderStreamCloser
{
    void operator()(DIR* stream) const { closedir(stream); }
};
using FolderStream = std::unique_ptr<DIR, FolderStreamCloser>;

/// The next entry other than "." and "..", or nullptr at the end of the
/// listing (|error| 0) or when reading failed (|error| set).
const dirent* readNextEntry(DIR* stream, int& error);

/// One entry of a listing; |type| is the listing's DT_ value.
struct ListedEntry
{
    std::string name;
    unsigned char type;
};


// ---------------------------------------------------------------------------
// Resolving folders to change

enum class MissingFolder
{
    Create, ///< made with mkdirat (mode 0777 less the umask)
    Report  ///< the result is not open, with errno ENOENT
};

/// What a folder resolution found: the folder (not open when it is missing
/// and MissingFolder::Report was asked) and the path that was walked to it,
/// absolute, without links, "." or "..".
struct ResolvedFolder
{
    FileDescriptor folder;
    std::string path;
};

/// Opens the folder |path| for a change, one component at a time from "/"
/// (a relative path from the working folder), with O_NOFOLLOW. A symbolic
/// link on the way is followed only when it belongs to root or the folder it
/// leads to belongs to the link's owner; any other link throws "refusing to
/// follow symbolic link '<path>': ...". Other failures throw
/// formatString(|errorFormat|, |shown| or else |path|, reason). A file in
/// the way is "File exists" at the last component when |pathIsTarget|, else
/// "Not a directory", as mkdir(2) tells them apart.
ResolvedFolder resolveFolderForChange(const std::string& path, MissingFolder missing,
                                      const char* errorFormat, const std::string* shown = nullptr,
                                      bool pathIsTarget = true);

/// The same step for one name below an open folder; |walked| is the path of
/// |parent| on entry and of the result on return, |shown| the path used in
/// error messages. Not open (errno ENOENT) when missing and not created.
FileDescriptor openFolderForChange(int parent, const std::string& name, std::string& walked,
                                   MissingFolder missing, const char* errorFormat,
                                   const std::string& shown, bool nameIsTarget = true);

/// An entry to change, resolved: the open folder that holds it (not open
/// when that folder is missing), its name there (empty for the root
/// folder), and its walked path.
struct ResolvedEntry
{
    FileDescriptor folder;
    std::string name;
    std::string path;
};

/// Resolves the folder that holds the last component of |path| as
/// resolveFolderForChange does (nothing is created). Trailing separators are
/// ignored: the entry is the one before them, never what a link there leads
/// to. A last component "." or ".." stands for the folder that it names.
ResolvedEntry resolveEntryForChange(const std::string& path, const char* errorFormat);

// ---------------------------------------------------------------------------
// Removing

/// A removal that cleans up after an interrupted run passes
/// Interruptible::No, so that it runs to its end.
enum class Interruptible { Yes, No };

/// Removes the entry |name| of |parent|: a file or link itself, a folder
/// with everything in it, never following a link and never entering another
/// volume (that throws "failed to delete '<path>': it is on another
/// volume"). With |expected|, an entry that is no longer that item (device,
/// inode, type) is not touched and throws "... it changed while it was being
/// deleted". False when nothing was there. |path| names the entry in errors.
bool removeTree(int parent, const std::string& name, const std::string& path,
                const struct stat* expected = nullptr,
                Interruptible interruptible = Interruptible::Yes);

// ---------------------------------------------------------------------------
// Moving

/// One entry a move put at its destination.
struct PlacedEntry
{
    enum class Kind { File, Link, Folder };
    Kind kind;
    bool copied;              ///< false: renamed into place (a Folder: created by the move)
    int folder;               ///< destination folder holding it; valid only during the call
    std::string name;         ///< its name in |folder|
    std::string path;         ///< the destination as the caller named it + relative names
    struct stat status;       ///< of the placed entry itself (a link not followed)
};

/// What to move and what to do with the source folders.
struct MoveRules
{
    /// Only files with this extension (as the path type defines it); all
    /// files when empty.
    std::string extension;
    /// Folders emptied by the move are removed on the way.
    bool removeEmptiedFolders = false;
    /// Files for which this returns true stay where they are; it gets the
    /// file's path below the source, by its names.
    std::function<bool(const std::vector<std::string>& relative)> keep;
    /// Called after each file or link is in place and after each destination
    /// folder the move created (not for folders that existed). May throw: the
    /// move then stops with that error.
    std::function<void(const PlacedEntry&)> placed;
    /// Called once the walk has found every file the move will place and
    /// before the first of them moves, with their paths below the source
    /// ("folder/name"), so that a caller can write them down ahead of the
    /// moves. May throw: nothing moves then.
    std::function<void(const std::vector<std::string>& relativePaths)> planned;
    /// A file whose name is taken at its destination stays where it is.
    bool keepExistingDestinations = false;
};

/// Moves the regular files below the open folder |source| (links to regular
/// files count, as links; links to folders are neither followed nor moved)
/// to the same relative places below |destination|, which is resolved (and
/// created) when the first file goes there. Each move is a rename of one name
/// between two folder descriptors; across volumes the file is copied under a
/// temporary name and renamed into place (owner and group kept, set-id bits
/// dropped). Throws "failed to create directory '%s': %s" and "failed to copy
/// file '%s' to '%s': %s" as the install-products command reports them.
void moveTree(int source, const std::string& sourcePath, const std::string& destination,
              const MoveRules& rules);

// ---------------------------------------------------------------------------
// Handing a tree over to a user

/// Makes |owner| (or keeps the owner when it is -1) and |group| the owner
/// and group of the folder |name| of |parent| and of everything below it,
/// adds group read, write and search, and set-group-ID on folders. Links are
/// left alone and never followed; a non-folder with more than one hard link
/// is left alone with a line on standard error. Failures of single entries
/// are reported on standard error and the walk goes on.
void handOverTree(int parent, const std::string& name, const std::string& path, uid_t owner,
                  gid_t group);
