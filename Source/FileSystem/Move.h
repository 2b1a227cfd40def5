#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

// Moving the files of a tree to another tree.
//
// Rule: a move is renames of one name between two folder descriptors; it
// copies only when the rename says EXDEV (another volume); every other
// failure ends the move. No move is partly done and quiet: when the walk or
// a move stops early the error is thrown, and whatever did not move is
// still where it was. Each file is checked at its move to be the entry the
// walk found (device, inode, type).

/// One entry a move put at its destination.
struct PlacedEntry
{
    enum class Kind { File, Link, Folder };
    Kind kind;
    bool copied;        ///< false: renamed into place (a Folder: created by the move)
    int folder;         ///< destination folder holding it; valid only during the call
    std::string name;   ///< its name in |folder|
    std::string path;   ///< the destination as the caller named it + relative names
    struct stat status; ///< of the placed entry itself (a link not followed)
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
};

/// Where a move puts the files: |folder| when it is open (resolved by the
/// caller), else |path|, resolved and created when the first file goes
/// there. |path| names the destination in errors either way.
struct MoveDestination
{
    int folder = -1;
    std::string path;
};

/// Moves the regular files below the open folder |source| (links to regular
/// files count, as links; links to folders are neither followed nor moved)
/// to the same relative places below |destination|. Throws FileSystemError:
/// CreateFolder for a destination folder, Copy (source and target paths)
/// for a file, Move for the walk (FolderUnreadable's errno, or Changed).
void moveTree(int source, const std::string& sourcePath, const MoveDestination& destination,
              const MoveRules& rules);

/// Renames |name| of |from| to |target| of |to|; 0 or an errno value.
int renameEntry(int from, const std::string& name, int to, const std::string& target);
