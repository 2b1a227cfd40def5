/*
 * Decides, for a caller other than root, whether root may make, fill or hand over a folder, and
 * makes such folders while keeping a record of them. A check starts at the nearest existing folder
 * and climbs through folders listed in MadeFolders until an owner or a write right settles it.
 * Making runs in a fixed order: judge, write the intent, make the folder, write its identity,
 * then, for a content folder, judge the result again. MadeFolders holds the record in memory and
 * appends to the file, so the object passed to the checks must be the one that made the folders.
 */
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
// Without group or other write bits, as isTrustedRecord() demands; a file made with a wider mode
// would be ignored by the next run.
constexpr mode_t kRecordMode = 0644;
// The made folders above a folder are followed at most this far.
constexpr int kMaxMadeLevels = 256;

// The record decides what counts as this tool's own work, so a file that another user could have
// written, or that is also reachable under a second hard link, is treated as no record.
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
        // The check runs on the opened descriptor and that same descriptor is returned, so the
        // folder judged is the folder used, even if the path is changed meanwhile.
        FileDescriptor folder = resolvePath(path, create ? kResolveCreate : kResolveNoFolderIsMissing).folder;
        struct stat status{};
        if (folder.isOpen() && fstat(folder.get(), &status) == 0 && canOnlyRootChange(status))
            return folder;
    }
    catch (const FileSystemError&)
    {
    }
    // Resolution errors end here too: a caller sees just a closed descriptor and goes on without a
    // record.
    return FileDescriptor();
}

// Works on the text alone: "/a/b" gives "/a", while "/a" and a name without a separator both give
// "/". doesFolderQualify() uses it to keep its path in step with the descriptor it moves upwards.
std::string getParentOf(const std::string& path)
{
    const auto separator = path.rfind('/');
    return separator == 0 || separator == std::string::npos ? std::string("/") : path.substr(0, separator);
}

// The last component of |path|.
std::string getNameOf(const std::string& path)
{
    const auto separator = path.rfind('/');
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// The folder |path| or the nearest existing folder above it, with its
// walked path; not open when none can be opened. |missing| gets the names
// below it, in order. Errors of the resolution
// (a refused link) go to the caller.
Resolved openNearestExisting(std::string path, std::vector<std::string>* missing = nullptr)
{
    // With only "/a" there, "/a/b/c" fails and puts "c" into |missing|, "/a/b" fails and puts "b"
    // before it, then "/a" opens: |missing| is b, c, top folder first.
    for (;;)
    {
        Resolved resolved = resolvePath(path, kResolveNoFolderIsMissing);
        if (resolved.folder.isOpen())
            return resolved;
        // A trailing separator would yield an empty last name and a wasted round; "/" itself is
        // kept.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        const auto separator = path.rfind('/');
        // Nothing lies above these two in the text of a path, so the loop has to end here when
        // even they do not open.
        if (path == "/" || path == ".")
            return Resolved();
        if (missing != nullptr)
            missing->insert(missing->begin(), getNameOf(path));
        path = separator == std::string::npos ? std::string(".")
               : separator == 0             ? std::string("/")
                                            : path.substr(0, separator);
    }
}

// Two lowercase hex digits a byte, so that a name holding a space or a line break stays one field
// on one line of the record: "a b" becomes 612062.
std::string encodeName(const std::string& name)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char character : name)
    {
        // A plain char may be negative for bytes above 0x7f, and the shift would then give an
        // index outside |digits|.
        const auto byte = static_cast<unsigned char>(character);
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

// Reverse of encodeName(), and as strict: an empty text, an odd number of digits or an uppercase
// digit is refused, and the constructor skips that line. On a refusal |name| may hold the part
// decoded so far.
bool decodeName(const std::string& hex, std::string& name)
{
    if (hex.empty() || hex.size() % 2 != 0)
        return false;
    name.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2)
    {
        const auto value = [](char digit) {
            return digit >= '0' && digit <= '9' ? digit - '0' : digit >= 'a' && digit <= 'f' ? digit - 'a' + 10 : -1;
        };
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        name += static_cast<char>(high * 16 + low);
    }
    return true;
}

// Device and inode together identify a folder whatever its path. Both are widened to unsigned long
// long here and narrowed again when read, so a device number that is negative as dev_t comes back
// as the same value.
std::string formatIdentity(const struct stat& status)
{
    return std::to_string(static_cast<unsigned long long>(status.st_dev)) + " "
           + std::to_string(static_cast<unsigned long long>(status.st_ino));
}

[[noreturn]] void refuseContentFolder(const std::string& path, const std::string& judged)
{
    throw CommandError(formatString(kContentFolderRefused, escapeName(path).c_str(),
                                    escapeName(judged).c_str()),
                       kExitError);
}
// Whether the folder |status| at walked path |path| is the one a cut-off
// run was about to make in |parent|: that name there, that very folder.
bool wasMadeByACutRun(int parent, const std::string& path, const struct stat& status,
                      const MadeFolders& made)
{
    // The name alone is not enough: the entry found under it, looked up without following a link,
    // must have the same device and inode as the folder being judged.
    const std::string name = getNameOf(path);
    struct stat above{};
    struct stat there{};
    return parent >= 0 && fstat(parent, &above) == 0 && made.wasAboutToMake(above, name)
           && fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0
           && there.st_dev == status.st_dev && there.st_ino == status.st_ino;
}

// Makes the folder |path| through |made|'s record: before each missing
// folder is made its intent is recorded, after it its identity; |created|
// hears of each. Returns the resolution of |path|.
Resolved makeRecordedFolders(const std::string& path, MadeFolders& made, const CreatedFolderHook* created)
{
    std::vector<std::string> missing;
    {
        // The first missing folder needs its intent before resolvePath() starts, since the hook
        // below is called only once a folder exists. Its parent is the nearest existing folder,
        // opened just for this block.
        const Resolved nearest = openNearestExisting(path, &missing);
        if (nearest.folder.isOpen() && !missing.empty())
            made.intend(nearest.folder.get(), missing.front());
    }
    // Index of the folder whose intent comes next. For b, c missing below "/a": the intent for b
    // is written above; when b is made, its identity and then the intent for c in b; when c is
    // made, |next| is 2 and no intent follows.
    std::size_t next = 1;
    const CreatedFolderHook recordMade = [&](int parent, const std::string& name, const std::string& walked) {
        made.add(parent, name);
        // The names are compared so that an intent is written only while the folders being made
        // still match the list worked out beforehand.
        if (next < missing.size() && name == missing[next - 1])
        {
            const FileDescriptor folder(
                openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (folder.isOpen())
                made.intend(folder.get(), missing[next]);
        }
        ++next;
        if (created != nullptr)
            (*created)(parent, name, walked);
    };
    return resolvePath(path, kResolveCreate, nullptr, &recordMade);
}
} // namespace

MadeFolders::MadeFolders(std::string folder) : toolFolder(std::move(folder))
{
    // Opened without creating: reading the record must not change the disk, and a command that
    // makes nothing leaves no folder behind.
    const FileDescriptor tool = openToolFolder(toolFolder, false);
    if (!tool.isOpen())
        return;
    const FileDescriptor record(
        openat(tool.get(), kMadeFoldersName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status{};
    if (!record.isOpen() || fstat(record.get(), &status) != 0 || !isTrustedRecord(status))
        return;
    // Sized from fstat() but capped, so a huge file costs at most 1 MiB of memory.
    std::string text(std::min<std::size_t>(static_cast<std::size_t>(status.st_size), kMaxRecordBytes), '\0');
    std::size_t done = 0;
    while (done < text.size())
    {
        // A short read is continued and an interrupted one repeated; on an error or an early end
        // the lines read so far still count.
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
        std::string hex;
        Intent intent{};
        // Lines with a sign are intents: "+ 5 77 6162" opens one for the name "ab" in the folder
        // with device 5 and inode 77. A malformed line is skipped and the rest is still read.
        if (line.rfind("+ ", 0) == 0 || line.rfind("- ", 0) == 0)
        {
            fields.ignore(2);
            if (!(fields >> device >> inode >> hex) || !decodeName(hex, intent.name))
                continue;
            intent.device = static_cast<dev_t>(device);
            intent.inode = static_cast<ino_t>(inode);
            // The lines are replayed in file order, and a "-" cancels one equal "+" before it.
            // What is left in |intents| at the end belongs to runs that never came to record the
            // identity.
            if (line[0] == '+')
                intents.push_back(intent);
            else
                for (auto open = intents.begin(); open != intents.end(); ++open)
                    if (open->device == intent.device && open->inode == intent.inode && open->name == intent.name)
                    {
                        intents.erase(open);
                        break;
                    }
        }
        else if (fields >> device >> inode)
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

bool MadeFolders::wasAboutToMake(const struct stat& parent, const std::string& name) const
{
    for (const Intent& intent : intents)
        if (parent.st_dev == intent.device && parent.st_ino == intent.inode && name == intent.name)
            return true;
    return false;
}

void MadeFolders::intend(int parent, const std::string& name)
{
    struct stat above{};
    // Only a real name can be made in a folder; "." and ".." would record an intent for a folder
    // that is there already.
    if (name.empty() || name == "." || name == ".." || fstat(parent, &above) != 0)
        return;
    // Kept in memory before the file is written, because add() looks here to decide whether a
    // closing line is due.
    intents.push_back(Intent{above.st_dev, above.st_ino, name});
    append("+ " + formatIdentity(above) + " " + encodeName(name) + "\n");
}

void MadeFolders::add(int parent, const std::string& name)
{
    struct stat made{};
    // Looked up without following a link: a link or a file standing under the name must not be
    // recorded as a folder that was made.
    if (fstatat(parent, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(made.st_mode))
        return;
    identities.emplace_back(made.st_dev, made.st_ino);
    // The identity comes first and the closing line after it. Were the text cut between them, the
    // folder would be known twice, not lost.
    std::string lines = formatIdentity(made) + "\n";
    // The intent for it, if any, is closed in the same write.
    struct stat above{};
    if (fstat(parent, &above) == 0 && wasAboutToMake(above, name))
        lines += "- " + formatIdentity(above) + " " + encodeName(name) + "\n";
    append(lines);
}

void MadeFolders::append(const std::string& lines)
{
    const FileDescriptor tool = openToolFolder(toolFolder, true);
    if (!tool.isOpen())
        return;
    // Appending keeps the lines of earlier runs, and O_NONBLOCK keeps a FIFO under this name from
    // stalling the command. The opened file is checked before a byte is written to it.
    const FileDescriptor record(openat(tool.get(), kMadeFoldersName,
                                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                       kRecordMode));
    struct stat status{};
    if (!record.isOpen() || fstat(record.get(), &status) != 0 || !isTrustedRecord(status))
        return;
    if (writeAll(record.get(), lines.data(), lines.size()))
        syncToDisk(record.get());
}

bool doesFolderQualify(int folder, const std::string& path, const CallerUser& caller,
                       const MadeFolders& made)
{
    if (caller.uid == 0)
        return true;
    // A duplicate, because |current| is replaced while climbing and closes what it held; the
    // caller's own descriptor must stay open.
    FileDescriptor current(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    std::string currentPath = path;
    // Example: Sub in Lib in /Users/Shared, both made by this tool. Sub and Lib are root's and
    // recorded, so each passes the question to its parent; /Users/Shared is writable for the user,
    // and the answer is yes. An unrecorded Lib would end it with no.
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
        if (currentPath == "/")
            return false;
        // ".." is taken from the open folder, not from the path, so the climb follows where the
        // folder really lies. If it does not open, the loop ends and the folder does not qualify.
        FileDescriptor parent(openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!made.contains(status) && !wasMadeByACutRun(parent.get(), currentPath, status, made))
            return false;
        // Made by this tool: judged by the folder that holds it.
        current = std::move(parent);
        currentPath = getParentOf(currentPath);
    }
    return false;
}

bool doesFolderQualifyToFill(int folder, const std::string& path, const CallerUser& caller,
                             const MadeFolders& made)
{
    if (caller.uid == 0)
        return true;
    struct stat status{};
    if (fstat(folder, &status) != 0)
        return false;
    // Every user adds entries to a sticky folder, and each removes only her
    // own: unless it is hers, the others' entries there are not hers.
    if ((status.st_mode & S_ISVTX) != 0
        && (caller.uid == kNoUser || judgeOwner(status, isOwnershipIgnored(folder), caller.uid) != caller.uid))
        return false;
    return doesFolderQualify(folder, path, caller, made);
}

bool doesEntryQualify(int parent, const std::string& name, const std::string& path,
                      const CallerUser& caller, const MadeFolders& made)
{
    if (caller.uid == 0)
        return true;
    // O_DIRECTORY and O_NOFOLLOW make a file or a link fail to open, which is the answer no; the
    // judgement then works on this descriptor, not on the name.
    const FileDescriptor folder(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return folder.isOpen() && doesFolderQualifyToFill(folder.get(), path, caller, made);
}

bool doesPathQualify(const std::string& path, const CallerUser& caller, const MadeFolders& made)
{
    // A question with a yes or no answer: an unresolvable path is a no here, while
    // requireQualifiedContentFolder() reports the same error to the user.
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
    // An empty path means that there is no content folder to check, and root may fill anything.
    if (path.empty() || caller.uid == 0)
        return;
    std::vector<std::string> missing;
    const Resolved nearest = runWordingErrors([&] { return openNearestExisting(path, &missing); });
    // The content folder itself, when it is there, is filled; a missing one
    // is made in its nearest folder.
    const auto qualifies = missing.empty() ? doesFolderQualifyToFill : doesFolderQualify;
    if (!nearest.folder.isOpen() || !qualifies(nearest.folder.get(), nearest.path, caller, made))
        refuseContentFolder(path, nearest.folder.isOpen() ? nearest.path : path);
}

FileDescriptor makeQualifiedFolder(const std::string& path, const CallerUser& caller, MadeFolders& made,
                                   const CreatedFolderHook* created)
{
    // Judged before anything is made, so a refusal leaves no half-made chain of folders behind.
    requireQualifiedContentFolder(path, caller, made);
    Resolved folder = runWordingErrors([&] { return makeRecordedFolders(path, made, created); });
    // What is filled is what was judged: nothing swapped in between.
    if (!doesFolderQualifyToFill(folder.folder.get(), folder.path, caller, made))
        refuseContentFolder(path, folder.path);
    // A member of a local object is not moved by itself on return; the descriptor has to be moved
    // out explicitly.
    return std::move(folder.folder);
}

bool makeSharedFolderWhereQualified(const std::string& path, const CallerUser& caller, MadeFolders& made,
                                    const CreatedFolderHook* created)
{
    // Only the place is judged, so a sticky folder such as /Users/Shared is accepted as the one to
    // make the folder in.
    if (!doesPathQualify(path, caller, made))
        return false;
    try
    {
        // The opened result is dropped at once: the caller learns only that the place qualified.
        makeRecordedFolders(path, made, created);
    }
    catch (const FileSystemError& error)
    {
        // Something that is no folder stands there: the hand-over says so.
        if (error.code() != makeErrnoCode(EEXIST) && error.code() != makeErrnoCode(ENOTDIR))
            throwCommandError(error);
    }
    return true;
}
