#include "Copy.h"

#include "FileDescriptor.h"
#include "Names.h"
#include "Trust.h"
#include "Walker.h"
#include "Interruption.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif
#include <vector>

#if defined(__linux__)
#include <sys/sendfile.h>
#endif

#if defined(__APPLE__)
#include <sys/acl.h>
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#else
// The cross build's headers leave out <sys/xattr.h>; the system library has
// these, as xattr(2) documents them.
extern "C" {
ssize_t flistxattr(int fd, char* namebuff, size_t size, int options);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, u_int32_t position, int options);
int fsetxattr(int fd, const char* name, const void* value, size_t size, u_int32_t position, int options);
}
#endif
#elif defined(__linux__)
#include <sys/xattr.h>
#endif

namespace
{
constexpr const char* kStagedLinkName = "link";
constexpr blkcnt_t kBlockUnit = 512; // st_blocks counts these

// Copies the bytes from |start| to |end| of |from| to the same place of |to|,
// telling |progress| each block's bytes.
bool copyRange(int from, int to, off_t start, off_t end, const CopyProgress* progress)
{
    constexpr std::size_t kRangeBufferSize = 256 * 1024;
    static std::unique_ptr<char[]> buffer(new char[kRangeBufferSize]);
    while (start < end)
    {
        const auto wanted = static_cast<std::size_t>(std::min<off_t>(end - start, kRangeBufferSize));
        const ssize_t count = pread(from, buffer.get(), wanted, start);
        if (count == 0)
            return true; // the file got shorter meanwhile
        if (count < 0)
        {
            if (errno != EINTR)
                return false;
            checkForInterruption();
            continue;
        }
        for (ssize_t written = 0; written < count;)
        {
            const ssize_t done = pwrite(to, buffer.get() + written, static_cast<std::size_t>(count - written),
                                        start + written);
            if (done < 0 && errno != EINTR)
                return false;
            if (done > 0)
                written += done;
        }
        start += count;
        checkForInterruption();
        if (progress != nullptr)
            (*progress)(static_cast<std::uint64_t>(count));
    }
    return true;
}

// Copies a file with holes by its data only: each data segment SEEK_DATA and
// SEEK_HOLE report goes to the same place, the holes stay unwritten and the
// copy gets the source's length at the end. A file system that cannot tell
// data from holes (EINVAL) gets the plain copy. |progress| is told the
// skipped holes' bytes too, so that a copy reports its whole length.
bool copySparseData(int from, int to, off_t size, const CopyProgress* progress, CopyChannel* channel)
{
    const auto reportSkipped = [progress](off_t bytes) {
        if (progress != nullptr && bytes > 0)
            (*progress)(static_cast<std::uint64_t>(bytes));
    };
    off_t offset = 0;
    while (offset < size)
    {
        const off_t data = lseek(from, offset, SEEK_DATA);
        if (data < 0)
        {
            if (errno == ENXIO)
                break; // only a hole is left
            if (errno == EINVAL && offset == 0)
                return lseek(from, 0, SEEK_SET) == 0
                       && copyData(from, to, progress, static_cast<std::uint64_t>(size), channel);
            return false;
        }
        reportSkipped(std::min(data, size) - offset);
        if (data >= size)
        {
            offset = size;
            break; // grown meanwhile: the length it had is copied
        }
        off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole < 0)
            return false;
        hole = std::min(hole, size);
        if (!copyRange(from, to, data, hole, progress))
            return false;
        offset = hole;
    }
    reportSkipped(size - offset);
    return ftruncate(to, size) == 0;
}

// Whether the file's holes cannot be told from its status alone: a
// compressed file (APFS, HFS+) holds few blocks, its data lies in an
// attribute, and SEEK_DATA may find none of it.
bool isCompressed(const struct stat& status)
{
#if defined(__APPLE__)
    return (status.st_flags & UF_COMPRESSED) != 0;
#else
    (void)status;
    return false;
#endif
}

bool isSparse(const struct stat& status)
{
    return status.st_blocks * kBlockUnit < status.st_size;
}

// Whether a volume that holds blocks of the file says it has no data from
// its start on: then its holes cannot be told (an honest volume answers so
// only for a file that is all hole, and that holds no blocks).
bool findsNoDataWhereBlocksAre(int file, const struct stat& status)
{
    return status.st_blocks > 0 && lseek(file, 0, SEEK_DATA) < 0 && errno == ENXIO;
}

// Copies the regular file |from| (status |source|): by its data when it has
// fewer blocks than its length (a sparse file) and its holes can be told,
// else whole.
bool copyFileData(int from, int to, const struct stat& source, const CopyProgress* progress,
                  CopyChannel* channel)
{
    const auto length = static_cast<std::uint64_t>(source.st_size);
    if (!isSparse(source) || isCompressed(source))
        return copyData(from, to, progress, length, channel);
    if (findsNoDataWhereBlocksAre(from, source))
        return lseek(from, 0, SEEK_SET) == 0 && copyData(from, to, progress, length, channel);
    return copySparseData(from, to, source.st_size, progress, channel);
}

// Gives the empty file |to| the data of |from| (status |source|) by
// sharing its blocks, where the volume can; false when it cannot (the data
// is then copied). |to| is new either way. A volume that cannot clone
// between the two devices is told by |channel| and not asked again.
bool cloneData(int from, int to, const struct stat& source, const CopyProgress* progress,
               CopyChannel* channel)
{
#if defined(FICLONE)
    if (channel != nullptr && channel->cannotClone)
        return false;
    if (ioctl(to, FICLONE, from) != 0)
    {
        // Not this pair of volumes (or not this kind of file system): the
        // answer holds for every file between them. Anything else may be
        // this file's alone.
        if (channel != nullptr && (errno == EOPNOTSUPP || errno == EXDEV || errno == ENOTTY || errno == ENOSYS))
            channel->cannotClone = true;
        return false;
    }
    if (progress != nullptr && source.st_size > 0)
        (*progress)(static_cast<std::uint64_t>(source.st_size));
    return true;
#else
    (void)from, (void)to, (void)source, (void)progress, (void)channel;
    return false;
#endif
}

// Extended attributes: every one but those that grant rights or hold the
// compression's data (see the Rule in Copy.h).
bool isCopiedAttribute(const char* name, const struct stat& source)
{
#if defined(__APPLE__)
    // Listed without XATTR_SHOWCOMPRESSION these do not show; named anyway.
    if (std::strcmp(name, "com.apple.decmpfs") == 0)
        return false;
    return !isCompressed(source) || std::strcmp(name, "com.apple.ResourceFork") != 0;
#else
    (void)source;
    return std::strncmp(name, "security.", std::strlen("security.")) != 0;
#endif
}

// A missing attribute: ENOATTR on macOS, ENODATA on Linux.
#if defined(__APPLE__)
constexpr int kNoAttribute = ENOATTR;
#else
constexpr int kNoAttribute = ENODATA;
#endif

bool isUnsupported(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP;
}

#if defined(__APPLE__) || defined(__linux__)
ssize_t listAttributes(int file, char* names, std::size_t size)
{
#if defined(__APPLE__)
    return flistxattr(file, names, size, 0);
#else
    return flistxattr(file, names, size);
#endif
}

ssize_t getAttribute(int file, const char* name, void* value, std::size_t size)
{
#if defined(__APPLE__)
    return fgetxattr(file, name, value, size, 0, 0);
#else
    return fgetxattr(file, name, value, size);
#endif
}

int setAttribute(int file, const char* name, const void* value, std::size_t size)
{
#if defined(__APPLE__)
    return fsetxattr(file, name, value, size, 0, 0);
#else
    return fsetxattr(file, name, value, size, 0);
#endif
}

// Reads what |read|(buffer, size) gives into |buffer|, growing it while
// the answer does not fit (ERANGE: it grew meanwhile); false with errno set.
template <typename Read>
bool readGrowing(std::vector<char>& buffer, Read read)
{
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const ssize_t needed = read(nullptr, 0);
        if (needed < 0)
            return false;
        buffer.resize(static_cast<std::size_t>(needed));
        const ssize_t got = needed == 0 ? 0 : read(buffer.data(), buffer.size());
        if (got >= 0)
        {
            buffer.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    errno = ERANGE;
    return false;
}

// Copies the extended attributes of |from| to |to|; 0 or an errno value. A
// source volume without them has none to give; an attribute the target
// volume cannot hold is left out.
int copyAttributes(int from, int to, const struct stat& source)
{
    std::vector<char> names;
    if (!readGrowing(names, [from](char* buffer, std::size_t size) {
            return listAttributes(from, buffer, size);
        }))
        return isUnsupported(errno) ? 0 : errno;
    std::vector<char> value;
    for (std::size_t offset = 0; offset < names.size();)
    {
        const char* name = names.data() + offset;
        offset += std::strlen(name) + 1;
        if (!isCopiedAttribute(name, source))
            continue;
        if (!readGrowing(value, [from, name](char* buffer, std::size_t size) {
                return getAttribute(from, name, buffer, size);
            }))
        {
            if (errno == kNoAttribute)
                continue; // removed since the listing
            return errno;
        }
        if (setAttribute(to, name, value.data(), value.size()) != 0 && !isUnsupported(errno))
            return errno;
    }
    return 0;
}
#else
int copyAttributes(int, int, const struct stat&)
{
    return 0;
}
#endif

#if defined(__APPLE__)
// The file flags a copy keeps: what its owner may set, but the immutable
// ones (the tool itself changes the copy before it is in place), the
// compression's (the data is written whole), the tracking of its document
// identity (which is the source's) and the data vault (an entitlement's).
constexpr unsigned kCopiedFlags =
    UF_SETTABLE & ~(UF_IMMUTABLE | UF_APPEND | UF_COMPRESSED | UF_TRACKED | UF_DATAVAULT);

// The access control list and file flags of |from| onto |to|; 0 or an
// errno value. Into a folder only root may change no list goes: it could
// grant other users the write that the mode takes from them.
int copyPlatformMetadata(int from, int to, const struct stat& source, bool intoOnlyRootsFolder)
{
    if (!intoOnlyRootsFolder)
    {
        acl_t list = acl_get_fd_np(from, ACL_TYPE_EXTENDED);
        if (list != nullptr)
        {
            const int set = acl_set_fd_np(to, list, ACL_TYPE_EXTENDED);
            const int error = errno;
            acl_free(list);
            if (set != 0 && !isUnsupported(error))
                return error;
        }
        else if (errno != ENOENT && !isUnsupported(errno))
            return errno;
    }
    const unsigned flags = source.st_flags & kCopiedFlags;
    if (flags != 0 && fchflags(to, flags) != 0 && !isUnsupported(errno))
        return errno;
    return 0;
}
#else
int copyPlatformMetadata(int, int, const struct stat&, bool)
{
    return 0;
}
#endif

// The access and modification times of |status|, as futimens and
// utimensat take them.
void getTimes(const struct stat& status, struct timespec times[2])
{
#if defined(__APPLE__)
    times[0] = status.st_atimespec;
    times[1] = status.st_mtimespec;
#else
    times[0] = status.st_atim;
    times[1] = status.st_mtim;
#endif
}
} // namespace

std::uint64_t measureCopiedBytes(int folder, const std::string& name, const struct stat& status)
{
    const std::uint64_t blocks =
        status.st_blocks > 0 ? static_cast<std::uint64_t>(status.st_blocks) * kBlockUnit : 0u;
    if (!S_ISREG(status.st_mode) || !isSparse(status))
        return blocks;
    const auto length = static_cast<std::uint64_t>(status.st_size);
    if (isCompressed(status))
        return length;
    // Only a sparse file is asked where its data is; one that cannot be
    // opened now is counted by its length, the most a copy takes.
    FileDescriptor file(openat(folder, name.c_str(), kFileFlags));
    if (!file.isOpen())
        return length;
    return findsNoDataWhereBlocksAre(file.get(), status) ? length : blocks;
}

bool readSymbolicLink(int folder, const std::string& name, std::string& text)
{
    char buffer[PATH_MAX];
    const ssize_t length = readlinkat(folder, name.c_str(), buffer, sizeof buffer);
    if (length < 0)
        return false;
    if (static_cast<std::size_t>(length) >= sizeof buffer)
    {
        errno = ENAMETOOLONG;
        return false;
    }
    text.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

namespace
{
// Moves up to |wanted| bytes of |from| to |to| in one call of |method|, from
// their offsets; the bytes moved (0 at the end of |from|), or -1 with errno
// set. A method the two files cannot take answers kRefused.
constexpr ssize_t kRefused = -2;

ssize_t moveChunk(int from, int to, std::size_t wanted, CopyChannel::Method method)
{
    // Through a buffer on every platform that has no in-kernel copy between
    // two files (macOS: sendfile(2) writes to sockets only). Small enough to
    // stay in the processor's cache between the read and the write.
    constexpr std::size_t kBufferSize = 256 * 1024;
    static std::unique_ptr<char[]> buffer(new char[kBufferSize]);
#if defined(__linux__)
    if (method == CopyChannel::Method::CopyRange || method == CopyChannel::Method::SendFile)
    {
        const ssize_t moved = method == CopyChannel::Method::CopyRange
                                  ? copy_file_range(from, nullptr, to, nullptr, wanted, 0)
                                  : sendfile(to, from, nullptr, wanted);
        // copy_file_range between two file systems answers EXDEV (or, on
        // older kernels and some volumes, one of the others); sendfile
        // refuses what cannot be mapped (EINVAL).
        if (moved < 0
            && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOTSUP
                || errno == ENOSYS || errno == EBADF))
            return kRefused;
        return moved;
    }
#else
    (void)method;
#endif
    const ssize_t count = read(from, buffer.get(), std::min(wanted, kBufferSize));
    if (count <= 0)
        return count;
    return writeAll(to, buffer.get(), static_cast<std::size_t>(count)) ? count : -1;
}
} // namespace

bool copyData(int from, int to, const CopyProgress* progress, std::uint64_t length, CopyChannel* channel)
{
    CopyChannel own;
    CopyChannel& used = channel != nullptr ? *channel : own;
    if (used.method == CopyChannel::Method::Unknown)
        used.method = CopyChannel::Method::CopyRange;
    std::uint64_t left = length;
    std::uint64_t reported = 0; // since the last report
    while (left > 0)
    {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk - reported));
        const ssize_t moved = moveChunk(from, to, wanted, used.method);
        if (moved == kRefused)
        {
            // The next method, for this chunk and every later copy between
            // the same two volumes.
            used.method = used.method == CopyChannel::Method::CopyRange ? CopyChannel::Method::SendFile
                                                                        : CopyChannel::Method::Buffer;
            continue;
        }
        if (moved < 0)
        {
            if (errno != EINTR)
                return false;
            checkForInterruption();
            continue;
        }
        if (moved == 0)
            break; // the end of the source (shorter than it was)
        left -= static_cast<std::uint64_t>(moved);
        reported += static_cast<std::uint64_t>(moved);
        if (reported < kCopyChunk && left > 0)
            continue; // a short answer inside a chunk: the chunk goes on
        checkForInterruption();
        if (progress != nullptr)
            (*progress)(reported);
        reported = 0;
    }
    if (reported > 0)
    {
        checkForInterruption();
        if (progress != nullptr)
            (*progress)(reported);
    }
    return true;
}

int copyRegularFile(int input, const struct stat& source, int folder, const std::string& target,
                    struct stat* placed, const CopyOwnership& ownership,
                    const CopyProgress* progress, CopyChannel* channel)
{
    // Made with its final permission bits when the umask leaves them alone,
    // which saves a call; a temporary name is no one's to read meanwhile.
    auto mode = static_cast<mode_t>(source.st_mode & 0777);
    if (ownership.intoOnlyRootsFolder)
        mode = static_cast<mode_t>(mode & ~static_cast<mode_t>(S_IWOTH));
    if (ownership.newFileOfRoot)
        mode = static_cast<mode_t>(mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH));
    uid_t owner = ownership.owner ? ownership.owner->uid : source.st_uid;
    gid_t group = ownership.owner ? ownership.owner->gid : source.st_gid;
    if (ownership.newFileOfRoot)
        owner = 0, group = 0;
    const bool modeFits = (mode & ~getProcessUmask()) == mode;
    TemporaryEntry temporary(folder, 0);
    FileDescriptor output;
    const int created = temporary.make([&](const std::string& name) {
        output.reset(openat(folder, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            modeFits ? mode : 0600));
        return output.isOpen() ? 0 : errno;
    });
    if (created != 0)
        return created;
    if (!(ownership.newFileOfRoot && cloneData(input, output.get(), source, progress, channel))
        && !copyFileData(input, output.get(), source, progress, channel))
        return errno;
    if (const int error = copyAttributes(input, output.get(), source); error != 0)
        return error;
    if (const int error = copyPlatformMetadata(input, output.get(), source,
                                                    ownership.intoOnlyRootsFolder || ownership.newFileOfRoot);
        error != 0)
        return error;
    // Ownership first: a change of owner may clear mode bits. A new file
    // that is the owner's already needs none.
    const bool ownedFromCreation =
        ownership.created && ownership.created->uid == owner && ownership.created->gid == group;
    if (!ownedFromCreation && fchown(output.get(), owner, group) != 0)
        return errno;
    if (!modeFits && fchmod(output.get(), mode) != 0)
        return errno;
    // Times last: every change before them moves the modification time.
    struct timespec times[2];
    getTimes(source, times);
    if (futimens(output.get(), times) != 0)
        return errno;
    if (placed != nullptr && fstat(output.get(), placed) != 0)
        return errno;
#if defined(__APPLE__)
    // On its way to the drive before its name is: one F_FULLFSYNC of the
    // volume (syncVolumeOf) then makes the batch durable (an fsync(2) here
    // would wait for the drive; a barrier only orders).
    if (fcntl(output.get(), F_BARRIERFSYNC) != 0 && fsync(output.get()) != 0)
        return errno;
#endif
    if (!output.closeNow())
        return errno;
    return temporary.commit(folder, target);
}

// The link is made and given its owner inside a fresh folder that only root
// can enter, so nobody can put another file at its name between the steps.
int copySymbolicLink(int sourceFolder, const std::string& name, int folder,
                     const std::string& target, struct stat* placed, const CopyOwnership& ownership)
{
    struct stat link{};
    if (fstatat(sourceFolder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISLNK(link.st_mode))
        return EAGAIN;
    std::string text;
    if (!readSymbolicLink(sourceFolder, name, text))
        return errno;
    uid_t owner = ownership.owner ? ownership.owner->uid : link.st_uid;
    gid_t group = ownership.owner ? ownership.owner->gid : link.st_gid;
    // A link of root's where a user may change entries would be trusted as
    // root's by whoever meets it next (Trust.h): it is the caller's user's.
    if (owner == 0 && !ownership.intoOnlyRootsFolder)
    {
        if (ownership.caller.uid == kNoUser)
            return EPERM;
        owner = ownership.caller.uid;
        group = ownership.caller.gid;
    }

    TemporaryEntry staging(folder, AT_REMOVEDIR);
    const int created = staging.make([&](const std::string& candidate) {
        return mkdirat(folder, candidate.c_str(), 0700) == 0 ? 0 : errno;
    });
    if (created != 0)
        return created;
    FileDescriptor stage(openat(folder, staging.get().c_str(), kFolderFlags));
    struct stat stageStatus{};
    if (!stage.isOpen() || fstat(stage.get(), &stageStatus) != 0)
        return errno;
    // A volume that ignores ownership shows its own owner for the new
    // folder (macOS: "unknown"); nobody's ownership is enforced there, so
    // the owner it shows tells nothing.
    if ((stageStatus.st_mode & 0077) != 0
        || (stageStatus.st_uid != geteuid() && !isOwnershipIgnored(stage.get())))
        return EPERM;
    if (symlinkat(text.c_str(), stage.get(), kStagedLinkName) != 0)
        return errno;
    // A link keeps its times as a rename would; not every system can set a
    // link's own (ENOTSUP then leaves them).
    struct timespec times[2];
    getTimes(link, times);
    int error = 0;
    if (fchownat(stage.get(), kStagedLinkName, owner, group, AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    else if (utimensat(stage.get(), kStagedLinkName, times, AT_SYMLINK_NOFOLLOW) != 0
             && !isUnsupported(errno))
        error = errno;
    else if (placed != nullptr && fstatat(stage.get(), kStagedLinkName, placed, AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    else if (renameat(stage.get(), kStagedLinkName, folder, target.c_str()) != 0)
        error = errno;
    if (error != 0)
        unlinkat(stage.get(), kStagedLinkName, 0);
    return error;
}

namespace
{
// Removes the folder |name| of |parent| when it is what a link's copy stages
// a link in (copySymbolicLink): empty, or holding nothing but one link.
// Anything else under a temporary name (a bundle staged whole) stays.
void removeLinkStaging(int parent, const std::string& name)
{
    const FileDescriptor folder(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isOpen())
        return;
    // Just opened: read from its start, no stream of its own.
    std::vector<ListedEntry> entries;
    if (!readFolderEntries(folder.get(), entries))
        return;
    if (entries.size() > 1 || (entries.size() == 1 && getListedType(folder.get(), entries[0]) != DT_LNK))
        return;
    for (const ListedEntry& entry : entries)
        unlinkat(folder.get(), entry.name.c_str(), 0);
    unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}
} // namespace

void removeCopyLeftovers(int there)
{
    std::vector<ListedEntry> entries;
    if (!readFolderEntries(there, entries))
        return;
    for (const ListedEntry& entry : entries)
    {
        if (!isTemporaryName(entry.name))
            continue;
        const unsigned char type = getListedType(there, entry);
        if (type == DT_REG)
            unlinkat(there, entry.name.c_str(), 0);
        else if (type == DT_DIR)
            removeLinkStaging(there, entry.name);
    }
}
