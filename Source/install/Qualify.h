#pragma once

#include "FileDescriptor.h"
#include "Resolve.h"
#include "RunLock.h"
#include "Trust.h"

#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

// Which folders root fills or hands over for the caller's user.
//
// Rule: root never does for a user what she could not have done herself. A
// folder qualifies when
//   - the caller is root (anything), or
//   - it is the caller's user's own (on a volume that ignores ownership,
//     everything is hers: Trust.h), or
//   - she may write it, asked of the kernel with her credentials
//     (mayUserWriteFolder: /Users/Shared, her home, a volume of hers), or
//   - it is root's, this tool made it for a content or shared folder
//     (recorded by identity in kMadeFoldersName, in the tool's folder), and
//     the folder holding it qualifies.
// Another user's folder never qualifies; with no caller's user known, only
// folders every user may write (and chains of made folders up to one). An
// allow rule by identity and rights: no list of forbidden places.
// A content folder is made and filled only when its nearest existing folder
// qualifies; the hand-over's top folder must qualify itself. A folder that
// is not hers and where every user may add entries but remove only their
// own (sticky: /Users/Shared, /tmp, /var/tmp, /Library/Caches) qualifies
// as a place to make a folder in, never to be filled or handed over itself:
// what others keep there is not hers to replace or take.

/// The record of made folders in the tool's folder: "device inode" lines
/// for the folders made, and around each folder's making a line "+ device
/// inode NAME" (the folder holding it, the name in hex) written before it
/// is made and a line "- ..." after its identity: a run cut off between
/// the folder's making and its identity's line still leaves it as made.
constexpr const char* kMadeFoldersName = "made-folders";

/// The folders this tool made for content and shared folders, by identity.
class MadeFolders
{
public:
    /// Reads the record in |toolFolder|; a record that is missing or cannot
    /// be trusted (not a plain single-named file of root's that only root
    /// may write, in a folder only root may change) names no folder.
    explicit MadeFolders(std::string toolFolder = kToolFolder);

    /// Whether |folder| is one of them.
    bool contains(const struct stat& folder) const;

    /// Whether the folder |name| in the folder |parent| was about to be made
    /// by a run that recorded no identity for it afterwards (it was cut off).
    bool wasAboutToMake(const struct stat& parent, const std::string& name) const;

    /// Records, durably, that the folder |name| is about to be made in
    /// |parent|; add() closes the record. A record that cannot be written
    /// records nothing (as add()).
    void intend(int parent, const std::string& name);

    /// Records, durably, the folder |name| that was just made in |parent|.
    /// A record that cannot be written leaves the folder unrecorded (later
    /// runs then judge it as any other folder of root's).
    void add(int parent, const std::string& name);

private:
    struct Intent
    {
        dev_t device;
        ino_t inode;
        std::string name;
    };
    void append(const std::string& lines);
    std::string toolFolder;
    std::vector<std::pair<dev_t, ino_t>> identities;
    std::vector<Intent> intents; // still open
};

/// Whether the open folder |folder| at walked path |path| qualifies for
/// |caller|.
bool doesFolderQualify(int folder, const std::string& path, const CallerUser& caller,
                       const MadeFolders& made);

/// Whether the open folder |folder| at walked path |path| qualifies to be
/// filled or handed over itself: it qualifies, and it is not a folder of
/// another owner that every user may add entries to (sticky, above).
bool doesFolderQualifyToFill(int folder, const std::string& path, const CallerUser& caller,
                             const MadeFolders& made);

/// Whether the folder |name| in the open folder |parent|, at walked path
/// |path|, qualifies to be filled or handed over itself
/// (doesFolderQualifyToFill); an entry that is no folder (or a link) does
/// not.
bool doesEntryQualify(int parent, const std::string& name, const std::string& path,
                      const CallerUser& caller, const MadeFolders& made);

/// Whether the folder |path| would qualify: the folder itself when it is
/// there, else the nearest existing folder above it. A path that cannot be
/// resolved does not.
bool doesPathQualify(const std::string& path, const CallerUser& caller, const MadeFolders& made);

/// Ends the command (CommandError, kExitError) unless the content folder
/// |path| (nothing to check when empty) qualifies to be filled, or, when it
/// is missing, its nearest existing folder qualifies. Changes nothing.
void requireQualifiedContentFolder(const std::string& path, const CallerUser& caller,
                                   const MadeFolders& made);

/// Makes the folder |path| and the folders on the way when its nearest
/// existing folder qualifies (else throws as requireQualifiedContentFolder),
/// recording each in |made| and reporting it to |created|; the folder made
/// is judged again before it is returned, open.
FileDescriptor makeQualifiedFolder(const std::string& path, const CallerUser& caller,
                                   MadeFolders& made, const CreatedFolderHook* created);

/// The same for the hand-over's top folder: made only where it qualifies;
/// whether it (as it is now) qualifies. Throws nothing for a refusal.
bool makeSharedFolderWhereQualified(const std::string& path, const CallerUser& caller,
                                    MadeFolders& made, const CreatedFolderHook* created);
