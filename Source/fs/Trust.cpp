/*
 * Decides whose a file system entry counts as, who may change a folder, and which folders are
 * protected, working from stat results rather than from names. Link resolution first asks whether
 * the volume ignores ownership, then passes that answer with the stat data to the owner
 * judgements, where kNoUser means that nobody can be named. When a volume cannot be queried, its
 * owner fields are treated as meaningless. Protected folders are recorded by device and inode at
 * construction and compared later.
 */
#include "Trust.h"

#include "CallerCredentials.h"
#include "FileDescriptor.h"

#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#elif defined(__linux__)
#include <sys/vfs.h>
#endif

namespace
{
#if defined(__linux__)
// Linux has no "ignore ownership" flag. These volumes show owners that no
// one on this system chose: a FUSE volume answers whatever its daemon (which
// a user may run) says, and FAT, exFAT and NTFS volumes show the owner given
// by their mount options for every entry. (Linux-only: the end-to-end cases
// stand a bindfs volume in for a macOS volume that ignores ownership.)
constexpr unsigned long kOwnershipIgnoringVolumes[] = {
    0x65735546, // FUSE_SUPER_MAGIC
    0x4d44,     // MSDOS_SUPER_MAGIC
    0x2011BAB0, // EXFAT_SUPER_MAGIC
    0x7366746e, // NTFS3_SUPER_MAGIC
};
#endif

// Inode numbers are unique only within one volume, so the device must match too.
bool isSameIdentity(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
} // namespace

bool mayUserWriteFolder(int folder, const std::string& path, const CallerUser& caller)
{
    struct stat status{};
    if (fstat(folder, &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    if (caller.uid == 0)
        return true;
    // With no user to ask as, others need both write and search: mode 0777 passes, 0775 does not.
    if (caller.uid == kNoUser)
        return (status.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
    const CallerCredentials asCaller(caller.uid, caller.gid);
    // The same folder before and after the question: a path she may change
    // cannot be pointed elsewhere for the question alone.
    struct stat before{};
    struct stat after{};
    // AT_EACCESS tests the effective ids; by default faccessat would test the real ones.
    return fstatat(AT_FDCWD, path.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0
           && isSameIdentity(before, status)
           && faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0
           && fstatat(AT_FDCWD, path.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0
           && isSameIdentity(after, status);
}

bool isOwnershipIgnored(int descriptor)
{
#if defined(__APPLE__)
    struct statfs volume{};
    if (fstatfs(descriptor, &volume) != 0)
        return true;
    // A volume mounted by a user (a disk image she opened) is hers as well.
    return (volume.f_flags & MNT_IGNORE_OWNERSHIP) != 0 || volume.f_owner != 0;
#elif defined(__linux__)
    struct statfs volume{};
    if (fstatfs(descriptor, &volume) != 0)
        return true;
    for (const unsigned long type : kOwnershipIgnoringVolumes)
        if (static_cast<unsigned long>(volume.f_type) == type)
            return true;
    return false;
#else
    (void)descriptor;
    return false;
#endif
}

// Answers are remembered by device. The duplicated descriptor keeps the volume in use, so its
// device number cannot pass to another volume while the answer is kept.
bool VolumeOwnership::isIgnored(int folder, dev_t device)
{
    for (const Known& volume : known)
        if (volume.device == device)
            return volume.ignored;
    struct stat status{};
    if (fstat(folder, &status) != 0)
        return true;
    const bool ignored = isOwnershipIgnored(folder);
    // The answer describes the volume of the folder, so it must not be stored under a different
    // device.
    if (status.st_dev != device)
        return ignored;
    FileDescriptor held(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (held.isOpen())
        known.push_back({device, std::move(held), ignored});
    return ignored;
}

// A root folder with mode 0775 passes with group 0 but fails with group 20; mode 1777 fails
// despite its sticky bit.
bool canOnlyRootChange(const struct stat& folder)
{
    if (folder.st_uid != 0 || (folder.st_mode & S_IWOTH) != 0)
        return false;
    return (folder.st_mode & S_IWGRP) == 0 || folder.st_gid == 0;
}

uid_t judgeOwner(const struct stat& entry, bool ownershipIgnored, uid_t caller)
{
    return ownershipIgnored ? caller : entry.st_uid;
}

// Where ownership is ignored the owner becomes the caller, so the result is false.
bool isAnotherUsers(const struct stat& entry, bool ownershipIgnored, uid_t caller)
{
    const uid_t owner = judgeOwner(entry, ownershipIgnored, caller);
    return owner != 0 && owner != caller && owner != geteuid();
}

uid_t judgeLinkOwner(const struct stat& link, const struct stat& holder, bool ownershipIgnored,
                     uid_t caller)
{
    if (ownershipIgnored)
        return caller;
    if (link.st_uid != 0)
        return link.st_uid;
    // A hard link made elsewhere keeps uid 0, so root's ownership counts only with a single name
    // in a folder closed to others.
    if (link.st_nlink == 1 && canOnlyRootChange(holder))
        return 0;
    // In a folder of user 501 the link counts as 501's; in a root folder with mode 1777 it is
    // nobody's, and followLink refuses it.
    return holder.st_uid != 0 ? holder.st_uid : kNoUser;
}

bool foldsNames(int folder)
{
#if defined(__APPLE__)
    return fpathconf(folder, _PC_CASE_SENSITIVE) == 0;
#else
    // A fresh open has its own read position, so listing does not move that of the caller's
    // descriptor.
    FileDescriptor listing(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.isOpen())
        return true;
    DIR* stream = fdopendir(listing.get());
    if (stream == nullptr)
        return true;
    // The stream now owns the descriptor and closedir closes it; a second close could hit a reused
    // number.
    listing.release();
    bool folds = true;
    while (const dirent* entry = readdir(stream))
    {
        std::string name = entry->d_name;
        std::string swapped = name;
        for (char& letter : swapped)
        {
            // islower and toupper are undefined for negative values, which bytes above 127 can be
            // as plain char.
            const auto byte = static_cast<unsigned char>(letter);
            if (std::islower(byte) != 0)
                letter = static_cast<char>(std::toupper(byte));
            else if (std::isupper(byte) != 0)
                letter = static_cast<char>(std::tolower(byte));
        }
        // Names without ASCII letters, such as ".." or "123", prove nothing; if no other turns up,
        // the answer stays true.
        if (swapped == name)
            continue;
        struct stat original{};
        struct stat other{};
        // For "Readme" this looks up "rEADME": the same inode means case is folded, a missing or
        // different entry means it is not.
        folds = fstatat(folder, name.c_str(), &original, AT_SYMLINK_NOFOLLOW) == 0
                && fstatat(folder, swapped.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0
                && isSameIdentity(original, other);
        break;
    }
    closedir(stream);
    return folds;
#endif
}

// stat follows links, so a listed link protects the folder it leads to; paths that cannot be read
// are skipped.
ProtectedFolders::ProtectedFolders(const std::vector<std::string>& paths, bool withHomes)
{
    struct stat status{};
    for (const std::string& path : paths)
        if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            identities.emplace_back(status.st_dev, status.st_ino);
    if (!withHomes)
        return;
    setpwent();
    while (const passwd* user = getpwent())
        if (user->pw_dir != nullptr && user->pw_uid != 0 && stat(user->pw_dir, &status) == 0
            && S_ISDIR(status.st_mode))
            identities.emplace_back(status.st_dev, status.st_ino);
    endpwent();
}

bool isVolumeTop(const struct stat& entry, const struct stat& parent)
{
    // The root folder is its own parent, so equal identities also mark a top.
    return entry.st_dev != parent.st_dev || isSameIdentity(entry, parent);
}

bool ProtectedFolders::contains(const struct stat& entry) const
{
    for (const auto& [device, inode] : identities)
        if (entry.st_dev == device && entry.st_ino == inode)
            return true;
    return false;
}
