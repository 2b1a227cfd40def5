#include "Copy.h"

#include "FileDescriptor.h"
#include "Names.h"
#include "Trust.h"
#include "Interruption.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <unistd.h>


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
bool copySparseData(int from, int to, off_t size, const CopyProgress* progress)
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
                return lseek(from, 0, SEEK_SET) == 0 && copyData(from, to, progress);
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

// Copies the regular file |from| (status |source|): by its data when it has
// fewer blocks than its length (a sparse file), else whole.
bool copyFileData(int from, int to, const struct stat& source, const CopyProgress* progress)
{
    if (source.st_blocks * kBlockUnit < source.st_size)
        return copySparseData(from, to, source.st_size, progress);
    return copyData(from, to, progress);
}
} // namespace

bool copyData(int from, int to, const CopyProgress* progress)
{
    // In blocks on every platform (no single fcopyfile call): a large copy
    // reports its bytes as it goes and ends within a block when the run is
    // ended. Large enough for few calls, small enough to stay in the
    // processor's cache between the read and the write.
    constexpr std::size_t kCopyBufferSize = 256 * 1024;
    static std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
    for (;;)
    {
        const ssize_t count = read(from, buffer.get(), kCopyBufferSize);
        if (count == 0)
            return true;
        if (count < 0)
        {
            if (errno != EINTR)
                return false;
            checkForInterruption();
            continue;
        }
        if (!writeAll(to, buffer.get(), static_cast<std::size_t>(count)))
            return false;
        checkForInterruption();
        if (progress != nullptr)
            (*progress)(static_cast<std::uint64_t>(count));
    }
}

int copyRegularFile(int input, const struct stat& source, int folder, const std::string& target,
                    struct stat* placed, const CopyOwnership& ownership,
                    const CopyProgress* progress)
{
    // Made with its final permission bits when the umask leaves them alone,
    // which saves a call; a temporary name is no one's to read meanwhile.
    auto mode = static_cast<mode_t>(source.st_mode & 0777);
    if (ownership.intoOnlyRootsFolder)
        mode = static_cast<mode_t>(mode & ~static_cast<mode_t>(S_IWOTH));
    const uid_t owner = ownership.owner ? ownership.owner->uid : source.st_uid;
    const gid_t group = ownership.owner ? ownership.owner->gid : source.st_gid;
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
    if (!copyFileData(input, output.get(), source, progress))
        return errno;
    // Ownership first: a change of owner may clear mode bits.
    if (fchown(output.get(), owner, group) != 0)
        return errno;
    if (!modeFits && fchmod(output.get(), mode) != 0)
        return errno;
    if (placed != nullptr && fstat(output.get(), placed) != 0)
        return errno;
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
    char text[PATH_MAX];
    const ssize_t length = readlinkat(sourceFolder, name.c_str(), text, sizeof text);
    if (length < 0)
        return errno;
    if (static_cast<std::size_t>(length) >= sizeof text)
        return ENAMETOOLONG;
    text[length] = '\0';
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
    if (stageStatus.st_uid != geteuid() || (stageStatus.st_mode & 0077) != 0)
        return EPERM;
    if (symlinkat(text, stage.get(), kStagedLinkName) != 0)
        return errno;
    int error = 0;
    if (fchownat(stage.get(), kStagedLinkName, owner, group, AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    else if (placed != nullptr && fstatat(stage.get(), kStagedLinkName, placed, AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    else if (renameat(stage.get(), kStagedLinkName, folder, target.c_str()) != 0)
        error = errno;
    if (error != 0)
        unlinkat(stage.get(), kStagedLinkName, 0);
    return error;
}
