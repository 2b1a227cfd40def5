#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Copying one entry across volumes, where a rename cannot be.
//
// Rule: a copy is made under a temporary name and renamed into place only
// when complete, so no partial file is ever seen at the target's name; it
// gets the source's owner and group, as a rename would keep them (see
// CopyOwnership), and never its set-id bits. A copy keeps what a rename
// keeps: its modification and access times and its extended attributes
// (all but the ones that grant rights, Linux's security.*, and the
// compression's own, com.apple.decmpfs: the data is written whole); on
// macOS also its file flags but the immutable and compression ones, and
// its access control list unless it lands in a folder only root may change
// (where nobody else may write). A sparse file keeps its holes (its data is
// copied, not its length) where its volume reports them truly; a file
// whose holes cannot be told (compressed on macOS, or a volume whose
// SEEK_DATA finds nothing where the file holds blocks) is copied whole. An
// attribute the target volume cannot hold at all (ENOTSUP) is left out;
// every other failure is checked: a copy whose owner, mode, attributes or
// times cannot be set is removed and the failure returned. A copy of
// installed code (CopyOwnership::newFileOfRoot) shares the source's blocks
// where the volume clones (FICLONE here) and is written otherwise; either
// way it is a new file.

/// Told the bytes of each block a copy has written. May throw (the copy
/// then ends, and a copy under a temporary name is removed).
using CopyProgress = std::function<void(std::uint64_t bytes)>;

/// Copies what is left of |from| into |to| in blocks; false with errno set
/// on failure. Ends with InterruptedError when the run is ended.
bool copyData(int from, int to, const CopyProgress* progress = nullptr);

/// Whose a copy is. Without |owner| it gets the source's owner and group,
/// as a rename would keep them; a source on a volume that ignores ownership
/// is the caller's user's (|owner|). Into a folder only root may change, a
/// copy is not writable by others; a link copied into a folder a user may
/// change is never root's (it gets the caller's user, or is refused).
struct CopyOwnership
{
    struct Owner
    {
        uid_t uid;
        gid_t gid;
    };
    std::optional<Owner> owner;
    bool intoOnlyRootsFolder = false;
    /// Installed code (Move.h's newFilesOfRoot): the copy is root's, group
    /// root (wheel on macOS), with no write for group or others, whatever
    /// |owner| says; a regular file is cloned where its volume can.
    bool newFileOfRoot = false;
    /// The caller's user, whose a link of root's becomes where a user may
    /// change entries; kNoUser: nobody, and such a link is refused.
    Owner caller{static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
};

/// The mode of a folder made for installed code: root's, no write for
/// group or others.
constexpr mode_t kRootsFolderMode = 0755;

/// The bytes a copy of the regular file |name| of |folder| (status |status|)
/// takes at its destination: its blocks, or its length when its holes
/// cannot be told (see the Rule), as the copy will then write it whole.
std::uint64_t measureCopiedBytes(int folder, const std::string& name, const struct stat& status);

/// The text of the symbolic link |name| of |folder|; false with errno set.
bool readSymbolicLink(int folder, const std::string& name, std::string& text);

/// Copies the regular file |input| (status |source|) to |target| in
/// |folder|; 0 or an errno value. With |placed|, the copy's status once it
/// is in place.
int copyRegularFile(int input, const struct stat& source, int folder, const std::string& target,
                    struct stat* placed = nullptr, const CopyOwnership& ownership = {},
                    const CopyProgress* progress = nullptr);

/// Makes the same link as |name| of |sourceFolder| at |target| of |folder|,
/// owned like the source link (see CopyOwnership); 0 or an errno value
/// (EAGAIN: the source is no link any more; EPERM: it would be root's in a
/// folder a user may change and no caller's user is known). |placed| as above.
int copySymbolicLink(int sourceFolder, const std::string& name, int folder,
                     const std::string& target, struct stat* placed = nullptr,
                     const CopyOwnership& ownership = {});
