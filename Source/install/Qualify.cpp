#include "Qualify.h"

#include "Error.h"
#include "Escape.h"
#include "ExitCodes.h"
#include "Messages.h"
#include "Names.h"
#include "StringUtils.h"

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// A record longer than this is read no further: what is beyond counts as
// not made (a refusal, never a wrong yes).
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;
constexpr mode_t kRecordMode = 0644;
// The made folders above a folder are followed at most this far.
constexpr int kMaxMadeLevels = 256;

bool isTrustedRecord(const struct stat& status)
{
    return S_ISREG(status.st_mode) && status.st_uid == 0 && status.st_nlink == 1
           && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The tool's folder when it is there (or, with |create|, made), and only
// root may change it; not open otherwise.
FileDescriptor openToolFolder(const std::string& path, bool create)
{
    try
    {
        FileDescriptor folder = resolvePath(path, create ? kResolveCreate : kResolveNoFolderIsMissing).folder;
        struct stat status{};
        if (folder.isOpen() && fstat(folder.get(), &status) == 0 && canOnlyRootChange(status))
            return folder;
    }
    catch (const FileSystemError&)
    {
    }
    return FileDescriptor();
}

std::string getParentOf(const std::string& path)
{
    const auto separator = path.rfind('/');
    return separator == 0 || separator == std::string::npos ? std::string("/") : path.substr(0, separator);
}

// The folder |path| or the nearest existing folder above it, with its
// walked path; not open when none can be opened. Errors of the resolution
// (a refused link) go to the caller.
Resolved openNearestExisting(std::string path)
{
    for (;;)
    {
        Resolved resolved = resolvePath(path, kResolveNoFolderIsMissing);
        if (resolved.folder.isOpen())
            return resolved;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        const auto separator = path.rfind('/');
        if (path == "/" || path == ".")
            return Resolved();
        path = separator == std::string::npos ? std::string(".")
               : separator == 0             ? std::string("/")
                                            : path.substr(0, separator);
    }
}

[[noreturn]] void refuseContentFolder(const std::string& path, const std::string& judged)
{
    throw CommandError(formatString(kContentFolderRefused, escapeName(path).c_str(),
                                    escapeName(judged).c_str()),
                       kExitError);
}
} // namespace

MadeFolders::MadeFolders(std::string folder) : toolFolder(std::move(folder))
{
    const FileDescriptor tool = openToolFolder(toolFolder, false);
    if (!tool.isOpen())
        return;
    const FileDescriptor record(
        openat(tool.get(), kMadeFoldersName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status{};
    if (!record.isOpen() || fstat(record.get(), &status) != 0 || !isTrustedRecord(status))
        return;
    std::string text(std::min<std::size_t>(static_cast<std::size_t>(status.st_size), kMaxRecordBytes), '\0');
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t count = pread(record.get(), &text[done], text.size() - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        done += static_cast<std::size_t>(count);
    }
    text.resize(done);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        unsigned long long device = 0;
        unsigned long long inode = 0;
        if (fields >> device >> inode)
            identities.emplace_back(static_cast<dev_t>(device), static_cast<ino_t>(inode));
    }
}

bool MadeFolders::contains(const struct stat& folder) const
{
    for (const auto& [device, inode] : identities)
        if (folder.st_dev == device && folder.st_ino == inode)
            return true;
    return false;
}

void MadeFolders::add(int parent, const std::string& name)
{
    struct stat made{};
    if (fstatat(parent, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(made.st_mode))
        return;
    identities.emplace_back(made.st_dev, made.st_ino);
    const FileDescriptor tool = openToolFolder(toolFolder, true);
    if (!tool.isOpen())
        return;
    const FileDescriptor record(openat(tool.get(), kMadeFoldersName,
                                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                       kRecordMode));
    struct stat status{};
    if (!record.isOpen() || fstat(record.get(), &status) != 0 || !isTrustedRecord(status))
        return;
    const std::string line = std::to_string(static_cast<unsigned long long>(made.st_dev)) + " "
                              + std::to_string(static_cast<unsigned long long>(made.st_ino)) + "\n";
    if (writeAll(record.get(), line.data(), line.size()))
        syncToDisk(record.get());
}

bool doesFolderQualify(int folder, const std::string& path, const CallerUser& caller,
                       const MadeFolders& made)
{
    if (caller.uid == 0)
        return true;
    FileDescriptor current(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    std::string currentPath = path;
    for (int level = 0; current.isOpen() && level < kMaxMadeLevels; ++level)
    {
        struct stat status{};
        if (fstat(current.get(), &status) != 0 || !S_ISDIR(status.st_mode))
            return false;
        const uid_t owner = judgeOwner(status, isOwnershipIgnored(current.get()), caller.uid);
        if (caller.uid != kNoUser && owner == caller.uid)
            return true;
        if (owner != 0)
            return false; // another user's
        if (mayUserWriteFolder(current.get(), currentPath, caller))
            return true;
        if (!made.contains(status) || currentPath == "/")
            return false;
        // Made by this tool: judged by the folder that holds it.
        current.reset(openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        currentPath = getParentOf(currentPath);
    }
    return false;
}

bool doesEntryQualify(int parent, const std::string& name, const std::string& path,
                      const CallerUser& caller, const MadeFolders& made)
{
    if (caller.uid == 0)
        return true;
    const FileDescriptor folder(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return folder.isOpen() && doesFolderQualify(folder.get(), path, caller, made);
}

bool doesPathQualify(const std::string& path, const CallerUser& caller, const MadeFolders& made)
{
    try
    {
        const Resolved nearest = openNearestExisting(path);
        return nearest.folder.isOpen() && doesFolderQualify(nearest.folder.get(), nearest.path, caller, made);
    }
    catch (const FileSystemError&)
    {
        return false;
    }
}

void requireQualifiedContentFolder(const std::string& path, const CallerUser& caller,
                                   const MadeFolders& made)
{
    if (path.empty() || caller.uid == 0)
        return;
    const Resolved nearest = runWordingErrors([&] { return openNearestExisting(path); });
    if (!nearest.folder.isOpen() || !doesFolderQualify(nearest.folder.get(), nearest.path, caller, made))
        refuseContentFolder(path, nearest.folder.isOpen() ? nearest.path : path);
}

FileDescriptor makeQualifiedFolder(const std::string& path, const CallerUser& caller, MadeFolders& made,
                                   const CreatedFolderHook* created)
{
    requireQualifiedContentFolder(path, caller, made);
    const CreatedFolderHook recordMade = [&](int parent, const std::string& name, const std::string& walked) {
        made.add(parent, name);
        if (created != nullptr)
            (*created)(parent, name, walked);
    };
    Resolved folder = runWordingErrors([&] { return resolvePath(path, kResolveCreate, nullptr, &recordMade); });
    // What is filled is what was judged: nothing swapped in between.
    if (!doesFolderQualify(folder.folder.get(), folder.path, caller, made))
        refuseContentFolder(path, folder.path);
    return std::move(folder.folder);
}

bool makeSharedFolderWhereQualified(const std::string& path, const CallerUser& caller, MadeFolders& made,
                                    const CreatedFolderHook* created)
{
    if (!doesPathQualify(path, caller, made))
        return false;
    const CreatedFolderHook recordMade = [&](int parent, const std::string& name, const std::string& walked) {
        made.add(parent, name);
        if (created != nullptr)
            (*created)(parent, name, walked);
    };
    try
    {
        resolvePath(path, kResolveCreate, nullptr, &recordMade);
    }
    catch (const FileSystemError& error)
    {
        // Something that is no folder stands there: the hand-over says so.
        if (error.code() != makeErrnoCode(EEXIST) && error.code() != makeErrnoCode(ENOTDIR))
            throwCommandError(error);
    }
    return true;
}
