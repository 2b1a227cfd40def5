#pragma once

#include "Remove.h"
#include "Resolve.h"
#include "FileDescriptor.h"
#include "Trust.h"

#include <cstdint>
#include <functional>
#include <memory>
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
// walk found (device, inode, type). What lands in a folder only root may
// change is not writable by others; a copy's source is opened with the
// caller's user's credentials, and a file with a second name of another
// user's is never copied (Trust.h, CallerCredentials.h). Every symbolic
// link is placed as a link (to a file or a folder, dangling, relative or
// absolute), renamed or made again with the same text, never followed; it
// keeps the owner it counts as in the source (judgeLinkOwner), so that
// wherever it lands nobody takes a user's link for root's.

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
    /// When set, receives every folder the move's walk went through, so that
    /// a removal of the source afterwards removes no folder the walk never
    /// saw (removeTree's |walked|).
    WalkedFolders* walkedFolders = nullptr;
    /// Called once the walk has found every file the move will place and
    /// before the first of them moves, with their paths below the source
    /// ("folder/name"), so that a caller can write them down ahead of the
    /// moves. May throw: nothing moves then.
    std::function<void(const std::vector<std::string>& relativePaths)> planned;
    /// A file whose name is taken at its destination stays where it is.
    bool keepExistingDestinations = false;
    /// Called after each file or link is in place, with the path of its
    /// folder below the destination, its name and whether it was copied:
    /// what a progress report needs, at no cost of a status (see |placed|).
    std::function<void(const std::string& relativeFolder, const std::string& name, bool copied)>
        moved;
    /// Folders for which this returns true are not walked: nothing below
    /// them moves. It gets the folder's path below the source, by its names.
    std::function<bool(const std::vector<std::string>& relative)> skipFolder;
    /// Called for each existing folder below the destination that the move
    /// enters, with its status and an open descriptor of it: true when it
    /// is another user's, which the move must not fill. The move then ends
    /// with "it belongs to another user" before a file goes into it.
    std::function<bool(const struct stat& folder, int opened)> isOthersDestination;
    /// The walk measures the files of each folder whose device this
    /// returns true for (their size and allocated bytes; see CollectedFile).
    std::function<bool(dev_t folderDevice)> measure;
    /// Called while a copy across volumes writes: the target as placed
    /// would name it and the bytes just written. May throw: the copy is then
    /// removed and the move stops with that error.
    std::function<void(const std::string& target, std::uint64_t bytes)> copying;
    /// The caller's user (Trust.h): whose the entries of a volume that
    /// ignores ownership are, as whom a copy's source is opened, and whose a
    /// copied link of root's becomes. Nobody by default.
    CallerUser caller;
    /// Called by the walk for each symbolic link it will place, with its
    /// path below the source by its names and its text. May throw: the walk
    /// then ends with that error, before anything moved.
    std::function<void(const std::vector<std::string>& relative, const std::string& text)>
        checkLink;
    /// Installed code: every regular file is placed as a new file of
    /// root's (a clone where the volume has them, else a copy; never a
    /// rename, which would keep the user's inode and anything she holds open
    /// on it), with no write for group or others; folders the move makes
    /// likewise. Its source goes as a copy's source goes (with its batch).
    /// Links keep their own rule.
    bool newFilesOfRoot = false;
    /// Every file and link is copied (never renamed) and made durable, and
    /// the sources all stay, emptied folders too: the caller removes them
    /// once the copies are where they count (a bundle staged under a
    /// temporary name is in no place of its own until it is exchanged).
    bool keepSources = false;
    /// Every folder the walk found empty is made at the destination too (a
    /// bundle staged whole keeps its empty folders; not one whose files all
    /// stay, see CollectedFolder::leavesFiles); otherwise folders are made
    /// as their files need them.
    bool makeEmptyFolders = false;
    /// When set: how many more folders the walk may keep open for the move
    /// that follows it (CollectedFolder::kept); each kept one counts down.
    /// Shared by the walks of one plan (getFolderHoldBudget()).
    std::size_t* folderHolds = nullptr;
};

/// Takes write permission for others from the regular file |name| of
/// |folder|, as for everything placed into a folder only root may change (a
/// product unpacked with mode 777 would give every user a plug-in binary to
/// rewrite); a link is left alone. 0 or an errno value.
int dropWriteForOthers(int folder, const std::string& name);

/// A file of the source as a move's walk found it.
struct CollectedFile
{
    std::string name;
    dev_t device;
    ino_t inode;
    unsigned char type;          ///< DT_REG or DT_LNK
    std::uint64_t size = 0;      ///< when measured: its length (a link's own)
    std::uint64_t allocated = 0; ///< when measured: the bytes a copy takes (measureCopiedBytes)
};

/// A folder of the source as the walk found it: the files to move from it,
/// in listing order, and its sub-folders (indices into the list).
struct CollectedFolder
{
    std::string name;
    dev_t device = 0;
    /// Whether the listing's inode numbers are the files' own (device and
    /// inode as fstat gives them): checked on the first file, so that the
    /// others cost no call. Some file systems (overlays) number differently.
    enum class Listing { Unchecked, Trusted, Untrusted } listing = Listing::Unchecked;
    std::vector<CollectedFile> files;
    std::vector<std::size_t> children;
    /// The walk's descriptor of the folder when the rules let it keep one
    /// (|folderHolds|): taken by the first move that enters the folder, which
    /// then neither opens it again nor finds another folder at its name.
    std::shared_ptr<FileDescriptor> kept;
    /// Some of its files stay where they are (another extension, or kept by
    /// the rules): with none to move it is no empty folder of the source.
    bool leavesFiles = false;
};

/// What a move's walk found: its folders in walk order, the source first;
/// empty when there is nothing to walk.
using MoveList = std::vector<CollectedFolder>;

/// Where a move puts the files: |folder| when it is open (resolved by the
/// caller), else |path|, created when the first file goes there: from
/// |nearest| when the caller resolved it so (Resolve.h), else resolved from
/// its text. |path| names the destination in errors either way.
struct MoveDestination
{
    int folder = -1;
    std::string path;
    const NearestFolder* nearest = nullptr;
};

/// Moves the regular files and symbolic links below the open folder
/// |source| (links as links, never followed) to the same relative places
/// below |destination|. Throws FileSystemError:
/// CreateFolder for a destination folder, Copy (source and target paths)
/// for a file, Move for the walk (FolderUnreadable's errno, or Changed).
void moveTree(int source, const std::string& sourcePath, const MoveDestination& destination,
              const MoveRules& rules);

/// The two halves of moveTree, for a caller that must know everything a
/// move will take before anything moves (room on the volumes, a plan to
/// show): the walk, then the moves of what it found. Between the two the
/// source may change; each file is still checked at its move.
MoveList collectMove(int source, const std::string& sourcePath, const MoveRules& rules);
/// How many folders the walks of one plan may keep open for their moves
/// (MoveRules::folderHolds): what the open-file limit leaves beside the
/// descriptors a move holds itself.
std::size_t getFolderHoldBudget();
void performMove(int source, const std::string& sourcePath, const MoveList& list,
                 const MoveDestination& destination, const MoveRules& rules);

/// Renames |name| of |from| to |target| of |to|; 0 or an errno value.
int renameEntry(int from, const std::string& name, int to, const std::string& target);

/// Exchanges the entries |name| of |folder| and |otherName| of |otherFolder|
/// (files, links or whole folders) in one step: whoever looks sees one of
/// the two at each name, never a mix and never none (Linux renameat2 with
/// RENAME_EXCHANGE, macOS renameatx_np with RENAME_SWAP). 0 or an errno
/// value: ENOENT when either is missing, EXDEV across volumes, EINVAL or
/// ENOTSUP where the volume cannot exchange. The mechanism for replacing
/// a bundle whole: stage it beside the installed one, exchange, remove the
/// old one under the staged name.
int exchangeEntries(int folder, const std::string& name, int otherFolder, const std::string& otherName);
