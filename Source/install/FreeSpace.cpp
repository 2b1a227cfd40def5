/*
 * Sums the bytes to be copied per device, then compares each sum, margin included, with what its
 * volume offers. Every add must come before check, which sees only what was counted so far.
 */
#include "FreeSpace.h"

#include "ExitCodes.h"
#include "Messages.h"

#include <fcntl.h>
#include <sys/statvfs.h>

namespace
{
constexpr std::uint64_t kBlockUnit = 512; // st_blocks counts these, on every platform
constexpr std::uint64_t kMarginDivisor = 50;
constexpr std::uint64_t kMarginFloor = 1024 * 1024;
} // namespace

std::uint64_t getAllocatedBytes(const struct stat& status)
{
#if defined(__APPLE__)
    // A compressed file holds few blocks; its copy is written whole.
    if ((status.st_flags & UF_COMPRESSED) != 0)
        return static_cast<std::uint64_t>(status.st_size);
#endif
    // A count of zero or less gives 0, as a negative one would wrap to a huge unsigned value.
    return status.st_blocks > 0 ? static_cast<std::uint64_t>(status.st_blocks) * kBlockUnit : 0;
}

std::uint64_t addSpaceMargin(std::uint64_t bytes)
{
    // The floor is added, not a minimum: 100 MiB needs 100 + 2 + 1 = 103 MiB.
    return bytes + bytes / kMarginDivisor + kMarginFloor;
}

bool getAvailableBytes(int folder, std::uint64_t& available)
{
    struct statvfs volume{};
    if (fstatvfs(folder, &volume) != 0)
        return false;
    // f_bavail counts units of f_frsize; f_bsize stands in where that is zero.
    const std::uint64_t unit = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
    available = static_cast<std::uint64_t>(volume.f_bavail) * unit;
    return true;
}

void SpaceNeeds::add(int folder, const std::string& shown, std::uint64_t bytes)
{
    struct stat status{};
    // Zero bytes make no entry, so a volume that receives nothing is not held to the margin.
    if (bytes == 0 || fstat(folder, &status) != 0)
        return;
    Volume& volume = volumes[status.st_dev];
    // The first folder on a device names it in the message; later ones only add bytes.
    if (!volume.folder.isOpen())
    {
        volume.folder.reset(fcntl(folder, F_DUPFD_CLOEXEC, 0));
        volume.shown = shown;
    }
    volume.bytes += bytes;
}

void SpaceNeeds::check(const std::string& product) const
{
    for (const auto& entry : volumes)
    {
        const Volume& volume = entry.second;
        std::uint64_t available = 0;
        if (!volume.folder.isOpen() || !getAvailableBytes(volume.folder.get(), available))
            continue;
        const std::uint64_t needed = addSpaceMargin(volume.bytes);
        if (needed > available)
            throw CommandError(describeSpaceShortage(volume.shown, product, needed, available),
                               kExitError);
    }
}

std::uint64_t SpaceNeeds::totalBytes() const
{
    std::uint64_t total = 0;
    for (const auto& entry : volumes)
        total += entry.second.bytes;
    return total;
}
