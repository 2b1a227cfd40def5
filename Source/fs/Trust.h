#pragma once

#include "FileDescriptor.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

// Whose an entry is, judged by identity.
//
// Rule: an owner field proves nothing by itself, and neither does a name.
// - A volume whose ownership the system does not enforce (a user's drive or
//   disk image) shows whatever owner it likes: every entry there counts as
//   the caller's user's, for links, set-id bits, the owner of copies and
//   the hand-over.
// - A symbolic link is root's only when it has one name and lies in a folder
//   only root may change: a second name may be a user's hard link to root's
//   own link (macOS lets any user make one), and a folder others may write
//   lets them put a link of root's there. Otherwise it counts as the link of
//   the user who can write its folder.
// - Protected folders are known by device and inode, taken once at start;
//   names are compared the way their volume compares them (NameFolding).

/// No user: what an entry counts as when no user can be named for it.
constexpr uid_t kNoUser = static_cast<uid_t>(-1);

/// The user the tool works for and that user's primary group (SUDO_USER,
/// else the console's owner), found once by main and handed down to every
/// judgement that needs it; kNoUser and -1: nobody known.
struct CallerUser
{
    uid_t uid = kNoUser;
    gid_t gid = static_cast<gid_t>(-1);
};

/// Whether |caller| may add entries to the open folder |folder|, whose walked
/// path (absolute, without links) is |path|: asked of the kernel with her
/// credentials, so that every folder on the way must let her search it and
/// the folder itself write and search it, and |path| must still lead to
/// |folder| when she asks. With no user known: only a folder every user may
/// write and search. Root may write anywhere.
bool mayUserWriteFolder(int folder, const std::string& path, const CallerUser& caller);

/// Whether the volume holding the open entry |descriptor| does not enforce
/// ownership (a volume a user controls). Unknown (fstatfs fails): true.
bool isOwnershipIgnored(int descriptor);

/// isOwnershipIgnored asked once per volume for one walk or move. Each
/// answer is kept with a descriptor of the folder it was asked through:
/// a volume in use cannot be unmounted (but by force, which only its
/// mounter or root may do), so its device number names no other volume
/// while the answer is used.
class VolumeOwnership
{
public:
    /// Whether the volume |device|, which the open folder |folder| is on,
    /// ignores ownership. The first question for a device checks that
    /// |folder| is on it (a folder that is not is answered for itself, and
    /// nothing is kept).
    bool isIgnored(int folder, dev_t device);

private:
    struct Known
    {
        dev_t device;
        FileDescriptor held;
        bool ignored;
    };
    std::vector<Known> known;
};

/// Whether no user but root could add, remove or rename entries of the
/// folder |folder|: root's, not writable by others, and writable by its
/// group only when that group is root's (gid 0). A sticky bit does not help:
/// every user may still add entries.
bool canOnlyRootChange(const struct stat& folder);

/// The owner an entry counts as: |caller| (the caller's user) on a volume
/// that ignores ownership, its owner field elsewhere.
uid_t judgeOwner(const struct stat& entry, bool ownershipIgnored, uid_t caller);

/// Whether |entry| is another user's: judged (judgeOwner) neither root's,
/// nor the caller's user's, nor the running user's own.
bool isAnotherUsers(const struct stat& entry, bool ownershipIgnored, uid_t caller);

/// The owner the symbolic link |link| counts as, lying in the folder
/// |holder|: root only with one name in a folder only root may change; a
/// user's link is that user's; else the owner of its folder when that is a
/// user, and kNoUser when the folder is root's but others may write it. On a
/// volume that ignores ownership the link is |caller|'s.
uid_t judgeLinkOwner(const struct stat& link, const struct stat& holder, bool ownershipIgnored,
                     uid_t caller);

/// Whether the volume of the open folder |folder| compares names by folding
/// case. macOS asks the volume (_PC_CASE_SENSITIVE). Elsewhere the first
/// entry with an ASCII letter is looked up with the case of its letters
/// swapped: the same entry means folding; a folder with no such entry, or
/// one that cannot be read, is taken to fold (the wider comparison).
bool foldsNames(int folder);

/// Device and inode of folders that are never handed over, emptied or
/// deleted, taken once.
/// Whether |entry| is the top folder of a volume: it lies on another device
/// than |parent| (the folder holding it), or it is its own parent ("/").
bool isVolumeTop(const struct stat& entry, const struct stat& parent);

class ProtectedFolders
{
public:
    /// Takes the identity of each path that exists (following root's links
    /// such as /tmp on macOS) and, with |withHomes|, of each user's home.
    ProtectedFolders(const std::vector<std::string>& paths, bool withHomes);

    /// Whether |entry| is one of them, in any spelling of its path.
    bool contains(const struct stat& entry) const;

private:
    std::vector<std::pair<dev_t, ino_t>> identities;
};
