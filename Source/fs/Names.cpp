/*
 * Compares and names folder entries, makes temporary ones and brings written data to disk.
 * ReplacementFile ties these together: create opens a file under a name from makeTemporaryName,
 * the caller writes to it, and commit syncs it, renames it and syncs the folder. TemporaryEntry
 * holds the name in between, and a name still set when it is destroyed means the entry is removed.
 */
#include "Names.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <cstdlib>
#include <unistd.h>

#ifndef __APPLE__
#include <sys/random.h>
#endif

bool isSameEntry(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isSameEntryAndType(const struct stat& a, const struct stat& b)
{
    // A file system may give a removed entry's inode number to a new one; the type tells them
    // apart when, say, a folder took a file's number.
    return isSameEntry(a, b) && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

std::string joinName(const std::string& path, const std::string& name)
{
    if (path.empty())
        return name;
    // The root keeps its single slash: "/" and "a" give "/a", not "//a".
    return path.back() == '/' ? path + name : path + "/" + name;
}

bool getEntryStatus(int folder, const std::string& name, struct stat& status, bool follow)
{
    return fstatat(folder, name.c_str(), &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

namespace
{
constexpr const char* kTemporaryPrefix = ".stowhand-";

// Fills |pool| (|size| bytes) from the kernel's random source.
void drawRandomBytes(void* pool, std::size_t size)
{
#ifdef __APPLE__
    arc4random_buf(pool, size); // no system call: the library's own generator, seeded by the kernel
#else
    // One call, however many bytes: getentropy stops at 256, a call per 32 names.
    auto* bytes = static_cast<unsigned char*>(pool);
    while (size > 0)
    {
        // May give fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t got = getrandom(bytes, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            std::abort(); // the kernel's random source does not fail once it is ready
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
#endif
}
} // namespace

std::string makeTemporaryName()
{
    // Drawn from the kernel 512 names at a time (a copy of many small files
    // takes one a file); each name's bytes are used once and cleared.
    static std::uint64_t pool[512];
    static std::size_t left = 0;
    if (left == 0)
    {
        drawRandomBytes(pool, sizeof pool);
        left = std::size(pool);
    }
    // Names are taken from the end of the pool: after a refill the first uses index 511, and index
    // 0 is followed by the next refill.
    const std::uint64_t value = pool[--left];
    pool[left] = 0;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return std::string(kTemporaryPrefix) + digits;
}

bool isTemporaryName(const std::string& name)
{
    const std::size_t prefix = std::strlen(kTemporaryPrefix);
    // The prefix has 10 characters, so a match is exactly 26 long. Capital hex digits do not
    // match, as makeTemporaryName prints small ones.
    return name.size() == prefix + 16 && name.compare(0, prefix, kTemporaryPrefix) == 0
           && name.find_first_not_of("0123456789abcdef", prefix) == std::string::npos;
}

mode_t getProcessUmask()
{
    static const mode_t mask = [] {
        // The umask can only be read by setting it, so it is 0 for a moment and then put back.
        const mode_t current = umask(0);
        umask(current);
        return current;
    }();
    return mask;
}

TemporaryEntry::TemporaryEntry(int inFolder, int flags) : folder(inFolder), removeFlags(flags) {}

TemporaryEntry::~TemporaryEntry()
{
    if (!name.empty())
        unlinkat(folder, name.c_str(), removeFlags);
}

int TemporaryEntry::commit(int targetFolder, const std::string& target)
{
    if (renameat(folder, name.c_str(), targetFolder, target.c_str()) != 0)
        return errno;
    // Forgotten only after the rename worked, so that the destructor removes a failed entry but
    // leaves a placed one alone.
    name.clear();
    return 0;
}

bool syncToDisk(int fd)
{
#ifdef __APPLE__
    // Where the volume refuses the full flush, fsync below is the fallback.
    if (fcntl(fd, F_FULLFSYNC) == 0)
        return true;
#endif
    return fsync(fd) == 0;
}

bool syncInOrder(int fd)
{
#ifdef __APPLE__
    if (fcntl(fd, F_BARRIERFSYNC) == 0)
        return true;
#endif
    return syncToDisk(fd);
}

bool syncVolumeOf(int fd)
{
#if defined(__linux__)
    return syncfs(fd) == 0;
#else
    return syncToDisk(fd);
#endif
}

int ReplacementFile::create(mode_t mode, int flags)
{
    return entry.make([&](const std::string& name) {
        file.reset(openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | flags,
                          mode));
        if (!file.isOpen())
            return errno;
        // The umask may have taken bits from the mode given to openat; this sets it exactly.
        if (fchmod(file.get(), mode) != 0)
        {
            // Saved first, since closing and unlinking may change errno. The file is unlinked here
            // because entry takes the name only once this function returns 0.
            const int error = errno;
            file.reset();
            unlinkat(folder, name.c_str(), 0);
            return error;
        }
        return 0;
    });
}

int ReplacementFile::commit(const std::string& name)
{
    // The data must go ahead of the rename, or a crash could leave the final name on an incomplete
    // file.
    if (!syncInOrder(file.get()))
        return errno;
    if (const int error = entry.commit(folder, name))
        return error;
    // The rename is done by now, so an error from here means the new file is in place but may not
    // be durable.
    return syncToDisk(folder) ? 0 : errno;
}
