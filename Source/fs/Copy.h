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

/// How copies between two volumes move their data: in the kernel where it
/// can (copy_file_range, else sendfile on Linux), else through a buffer.
/// What the first copy between two devices learned serves the next ones
/// between the same two, so that a refused call is not asked again for
/// each file. Kept by the caller across the copies of one move.
struct CopyChannel
{
    enum class Method { Unknown, CopyRange, SendFile, Buffer };
    Method method = Method::Unknown;
    dev_t from = 0;
    dev_t to = 0;
    /// The volume refused to share blocks (a clone) between the two.
    bool cannotClone = false;
    /// Starts again from the first method when the devices are others.
    void useFor(dev_t source, dev_t target)
    {
        if (source != from || target != to)
            *this = {Method::Unknown, source, target, false};
    }
};

/// The bytes a copy takes when it copies to the end of its source.
constexpr std::uint64_t kToTheEnd = ~std::uint64_t{0};

/// Copies |length| bytes (or what is left, when the source is shorter) of
/// |from| into |to| from their current offsets, in chunks of kCopyChunk at
/// most: |progress| hears each chunk and the run can end between two.
/// False with errno set on failure. Ends with InterruptedError when the run
/// is ended. Without |channel| each call finds its method anew.
bool copyData(int from, int to, const CopyProgress* progress = nullptr, std::uint64_t length = kToTheEnd,
              CopyChannel* channel = nullptr);

/// The most a copy moves between two progress reports (and two checks for
/// the end of the run): few calls for a large file, a report every few
/// hundredths of a second on a disk.
constexpr std::uint64_t kCopyChunk = 8u << 20;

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
    /// Whose a new file in the target folder is from its creation, when
    /// the caller knows it: a copy that is to be theirs anyway is not
    /// given its owner again.
    std::optional<Owner> created;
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

/// Copies the regular file |input| (status |source|, its offset at the
/// start) to |target| in |folder|: its length as |source| gives it; 0 or
/// an errno value. With |placed|, the copy's status once it is in place.
int copyRegularFile(int input, const struct stat& source, int folder, const std::string& target,
                    struct stat* placed = nullptr, const CopyOwnership& ownership = {},
                    const CopyProgress* progress = nullptr, CopyChannel* channel = nullptr);

/// Makes the same link as |name| of |sourceFolder| at |target| of |folder|,
/// owned like the source link (see CopyOwnership); 0 or an errno value
/// (EAGAIN: the source is no link any more; EPERM: it would be root's in a
/// folder a user may change and no caller's user is known). |placed| as above.
int copySymbolicLink(int sourceFolder, const std::string& name, int folder,
                     const std::string& target, struct stat* placed = nullptr,
                     const CopyOwnership& ownership = {});

/// Removes what a killed run's copies left under temporary names in the
/// open destination folder |there| (just opened: read from its start):
/// partial files, and the folders a link is staged in (empty, or holding
/// nothing but one link). Anything else under a temporary name (a bundle
/// staged whole) stays. Only while runs are serialised (RunLock.h).
void removeCopyLeftovers(int there);
