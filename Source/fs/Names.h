#pragma once

#include "FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

// Names, entries and temporaries: the small pieces every room shares.
//
// Rule: an entry is named by a folder descriptor and one name in it, opened
// without following a link; two entries are the same only when device and
// inode agree (and the type, where it matters), never because their names
// do. A temporary entry has a name nobody can guess and is gone unless it
// was committed.

/// Folders are opened for listing and as the base of *at calls. O_NONBLOCK:
/// a FIFO put where a folder was cannot stall the open (O_DIRECTORY then
/// refuses it).
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
/// Files are opened without following a link and without waiting on a FIFO.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

/// Whether |a| and |b| are the same entry: device and inode.
bool isSameEntry(const struct stat& a, const struct stat& b);
/// The same entry, and still of the same type.
bool isSameEntryAndType(const struct stat& a, const struct stat& b);

/// |path| joined with |name|, one separator between them.
std::string joinName(const std::string& path, const std::string& name);

/// The status of |name| in |folder|; |follow| looks through a link. False
/// with errno set when there is none.
bool getEntryStatus(int folder, const std::string& name, struct stat& status, bool follow);

/// A fresh name for a temporary entry: ".stowhand-" and 16 hex digits from
/// the system's random source.
std::string makeTemporaryName();

/// Whether |name| is one that makeTemporaryName gives: the tool's own
/// entry, left by a run that was cut off before it was renamed or removed.
bool isTemporaryName(const std::string& name);

/// Makes what was written to |fd| (a file, or a folder's entries) durable:
/// F_FULLFSYNC on macOS, where fsync(2) only reaches the drive's cache;
/// fsync(2) elsewhere. False with errno set on failure.
bool syncToDisk(int fd);

/// Sends what was written to |fd| to the drive ahead of everything written
/// after it, where that order is all the caller needs (the data of a file
/// before its name; a journal's text before its next lines, all of which a
/// later syncToDisk on the same drive makes durable): F_BARRIERFSYNC on
/// macOS (F_FULLFSYNC where the volume has no barrier), which does not
/// wait for the drive to empty its cache; fsync(2) elsewhere. False with
/// errno set on failure.
bool syncInOrder(int fd);

/// Makes durable everything written so far to the volume of the open
/// folder |fd| that the writes' own syncs left pending: syncfs(2) on Linux
/// (the whole volume, one journal commit, and its write-back errors
/// reported); on macOS, where there is none, F_FULLFSYNC of the folder
/// (its entries, and the drive's cache with every copy that reached it by
/// its own F_BARRIERFSYNC, see copyRegularFile). False with errno set.
bool syncVolumeOf(int fd);

/// The process's umask, read once: the tool sets it first thing and never again.
mode_t getProcessUmask();

/// A new entry under a temporary name in a folder: removed when it goes out
/// of scope unless it was committed (renamed into place).
class TemporaryEntry
{
public:
    /// |removeFlags|: 0 for a file, AT_REMOVEDIR for a folder.
    TemporaryEntry(int folder, int removeFlags);
    ~TemporaryEntry();
    TemporaryEntry(const TemporaryEntry&) = delete;
    TemporaryEntry& operator=(const TemporaryEntry&) = delete;

    /// Makes the entry with |create|(name), which returns 0 or an errno value
    /// (EEXIST: another name is tried). 0 or an errno value.
    template <typename Create>
    int make(Create create)
    {
        for (int attempt = 0; attempt < kAttempts; ++attempt)
        {
            std::string candidate = makeTemporaryName();
            const int error = create(candidate);
            if (error == 0)
            {
                name = std::move(candidate);
                return 0;
            }
            if (error != EEXIST)
                return error;
        }
        return EEXIST;
    }

    const std::string& get() const { return name; }

    /// Renames the entry to |target| in |targetFolder|; 0 or an errno value
    /// (the entry is then still there, and removed with this object).
    int commit(int targetFolder, const std::string& target);

private:
    static constexpr int kAttempts = 16;
    int folder;
    int removeFlags;
    std::string name;
};

/// A file that replaces |name| in a folder whole or not at all: written
/// under a temporary name, then made durable and renamed into place by
/// commit (fsync of the file, F_FULLFSYNC on macOS; rename; fsync of the
/// folder). Removed unless committed. The one way the tool's records
/// (receipts, journals) are written. On macOS the file's sync is a barrier
/// (syncInOrder: its data reaches the drive before its name) and the
/// folder's the full flush that makes both durable.
class ReplacementFile
{
public:
    /// |folder| must stay open while this object lives.
    explicit ReplacementFile(int inFolder) : entry(inFolder, 0), folder(inFolder) {}

    /// Creates the temporary file with |mode| (exactly: the umask does not
    /// apply) and |flags| added to O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
    /// O_CLOEXEC; 0 or an errno value.
    int create(mode_t mode, int flags = 0);
    /// The temporary file, open for writing.
    int get() const { return file.get(); }
    /// Makes the file durable and puts it in place of |name| (sync of the
    /// file in order, rename, full sync of the folder); 0 or an errno
    /// value (the temporary is then removed with this object). The file
    /// stays open for more writes (see release).
    int commit(const std::string& name);
    /// The file's descriptor, for the caller to keep.
    FileDescriptor release() { return std::move(file); }

private:
    TemporaryEntry entry;
    int folder;
    FileDescriptor file;
};
