#include "FileSystem/Copy.h"

#include "FileDescriptor.h"
#include "FileSystem/Names.h"
#include "Interruption.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <unistd.h>


namespace
{
constexpr const char* kStagedLinkName = "link";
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
                    struct stat* placed, const CopyProgress* progress)
{
    // Made with its final permission bits when the umask leaves them alone,
    // which saves a call; a temporary name is no one's to read meanwhile.
    const auto mode = static_cast<mode_t>(source.st_mode & 0777);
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
    if (!copyData(input, output.get(), progress))
        return errno;
    // Ownership first: a change of owner may clear mode bits.
    if (fchown(output.get(), source.st_uid, source.st_gid) != 0)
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
                     const std::string& target, struct stat* placed)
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
    if (fchownat(stage.get(), kStagedLinkName, link.st_uid, link.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    else if (placed != nullptr && fstatat(stage.get(), kStagedLinkName, placed, AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    else if (renameat(stage.get(), kStagedLinkName, folder, target.c_str()) != 0)
        error = errno;
    if (error != 0)
        unlinkat(stage.get(), kStagedLinkName, 0);
    return error;
}
