#include "PackageInstall.h"

#include "RunContext.h"

#include "ArgumentList.h"
#include "AuditTrail.h"
#include "CallerCredentials.h"
#include "FileDescriptor.h"
#include "Interruption.h"
#include "ActualUser.h"
#include "ExitCodes.h"
#include "Copy.h"
#include "Error.h"
#include "Names.h"
#include "Privacy.h"
#include "Remove.h"
#include "Resolve.h"
#include "Messages.h"
#include "FreeSpace.h"
#include "DryRun.h"
#include "Escape.h"
#include "ProcessRunner.h"
#include "Progress.h"
#include "StringUtils.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <sys/file.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#ifdef __APPLE__
#include <sys/clonefile.h>
#endif

namespace fs = std::filesystem;

namespace
{
// Shared with the user-level caller, so anyone may have planted links here.
constexpr const char* kScratchFolder = "/tmp/brenvik";
constexpr const char* kScratchParent = "/tmp";
constexpr const char* kScratchName = "brenvik";
constexpr const char* kIndicatorSuffix = ".installing";
constexpr const char* kResultSuffix = ".result.json";
constexpr const char* kChoicesSuffix = ".installChoices";

// The package is checked and installed from a copy in a folder of this form,
// made by root with mode 0700 in the sticky /tmp, so nobody else can swap it.
constexpr const char* kPrivateFolderPattern = "/tmp/stowhand-package.XXXXXX";
constexpr const char* kPrivateFolderPrefix = "stowhand-package.";
// In the private folder: the process ids of the run that made it and of the
// installer it started, one a line. The folder is in use while any lives.
constexpr const char* kProcessesName = "processes";
// In the private folder: an empty file the run holds a shared lock (flock)
// on from before it writes its list, and hands to the installer as its
// standard input, so the lock lives as long as any of them: the folder is
// in use while it is held. It covers the moment between the installer's
// start and its number's line, when a kill leaves a list without it.
constexpr const char* kInUseName = "in-use";

// Whether a process holds the lock on the in-use file of the private folder
// |folder|; a file that is missing or not root's holds none.
bool isLockHeld(int folder)
{
    const FileDescriptor lock(openat(folder, kInUseName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status{};
    if (!lock.isOpen() || fstat(lock.get(), &status) != 0 || status.st_uid != 0 || !S_ISREG(status.st_mode))
        return false;
    while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR)
            return errno == EWOULDBLOCK;
    return false;
}

// Whether the process |pid| still runs: an ended one not yet waited for (a
// zombie, whose parent was killed) has ended. A number taken again by
// another process keeps a folder only longer, never shorter.
bool isAlive(pid_t pid)
{
    if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM))
        return false;
#if defined(__APPLE__)
    int query[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
    struct kinfo_proc information{};
    std::size_t size = sizeof information;
    if (sysctl(query, 4, &information, &size, nullptr, 0) == 0 && size > 0)
        return information.kp_proc.p_stat != SZOMB;
#elif defined(__linux__)
    // "pid (name) S ...": the state follows the last parenthesis.
    FileDescriptor stat(open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char text[512] = {};
    const ssize_t count = stat.isOpen() ? read(stat.get(), text, sizeof text - 1) : -1;
    const char* close = count > 0 ? std::strrchr(text, ')') : nullptr;
    if (close != nullptr && close[1] == ' ')
        return close[2] != 'Z' && close[2] != 'X';
#endif
    return true;
}

// Removes the private folders of earlier package runs that were killed
// (kill -9, a power cut) once every process they name has ended: the run
// itself and the installer it started, which outlives it. A folder that is
// not root's own, mode 0700, with a list of root's, is left alone.
void removeEndedPackageCopies()
{
    FileDescriptor temporary(open(kScratchParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!temporary.isOpen())
        return;
    std::vector<std::string> ended;
    {
        FileDescriptor listed(openat(temporary.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* listing = listed.isOpen() ? fdopendir(listed.get()) : nullptr;
        if (listing == nullptr)
            return;
        listed.release();
        while (const dirent* entry = readdir(listing))
        {
            const std::string name = entry->d_name;
            if (name.compare(0, std::strlen(kPrivateFolderPrefix), kPrivateFolderPrefix) != 0)
                continue;
            FileDescriptor folder(openat(temporary.get(), name.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat status{};
            if (!folder.isOpen() || fstat(folder.get(), &status) != 0 || status.st_uid != 0
                || (status.st_mode & 07777) != 0700)
                continue;
            FileDescriptor list(openat(folder.get(), kProcessesName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!list.isOpen() || fstat(list.get(), &status) != 0 || status.st_uid != 0
                || !S_ISREG(status.st_mode))
                continue;
            char text[256] = {};
            const ssize_t count = read(list.get(), text, sizeof text - 1);
            if (count <= 0)
                continue;
            bool inUse = isLockHeld(folder.get());
            for (char* line = std::strtok(text, "\n"); line != nullptr; line = std::strtok(nullptr, "\n"))
                inUse = inUse || isAlive(static_cast<pid_t>(std::strtol(line, nullptr, 10)));
            if (!inUse)
                ended.push_back(name);
        }
        closedir(listing);
    }
    for (const std::string& name : ended)
    {
        try
        {
            removeTree(temporary.get(), name, std::string(kScratchParent) + "/" + name, nullptr,
                       Interruptible::No);
        }
        catch (const std::exception&)
        {
            // Left for a later run.
        }
    }
}

constexpr const char* kAcceptedIdentities[] = {
    "Brenvik Music Technology GmbH (4KQD8WM31Z)",
    "Tolvane Music Technology GmbH (4KQD8WM31Z)",
    "QUILLMOOR PRODUCTIONS LTD (R7TB2XN59E)",
};

// What the signature report's status line may say after "Status: ".
constexpr const char* kTrustedStatuses[] = {
    "signed by a developer certificate issued by Apple for distribution",
    "signed by a certificate trusted by macOS",
    "signed by a certificate trusted by Mac OS X",
};

constexpr const char* kStatusLineStart = "Status:";
constexpr const char* kStatusPrefix = "Status: ";
constexpr const char* kChainHeading = "Certificate Chain:";
constexpr const char* kLeafLineStart = "1. ";
constexpr const char* kLeafIdentityPrefix = "1. Developer ID Installer: ";

// The installer's progress, asked for with --progress: with -verboseR it
// writes lines such as "installer:%42.500000", which become progress lines
// at most every kProgressInterval (the last, 100%, always).
constexpr const char* kInstallerProgressOption = "-verboseR";
constexpr const char* kInstallerPercentPrefix = "installer:%";
constexpr std::chrono::milliseconds kProgressInterval{100};

PackageOutcome launchInstaller(const fs::path& packagePath, const std::string& channel, bool withProgress,
                               const RunContext& context);

// ---------------------------------------------------------------------------
// Signature report

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string trimBlanks(const std::string& line)
{
    std::string::size_type begin = 0;
    std::string::size_type end = line.size();
    while (begin < end && isBlank(line[begin]))
        ++begin;
    while (end > begin && isBlank(line[end - 1]))
        --end;
    return line.substr(begin, end - begin);
}

std::vector<std::string> splitTrimmedLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (const auto& line : splitString(text, '\n'))
        lines.push_back(trimBlanks(line));
    return lines;
}

bool isTrustedStatusLine(const std::string& line)
{
    for (const char* status : kTrustedStatuses)
        if (line == std::string(kStatusPrefix) + status)
            return true;
    return false;
}

bool isAcceptedLeafLine(const std::string& line)
{
    for (const char* identity : kAcceptedIdentities)
        if (line == std::string(kLeafIdentityPrefix) + identity)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Status files

std::string getStatusFileName(const fs::path& packagePath, const std::string& suffix)
{
    return packagePath.filename().string() + suffix;
}

// The user the caller acts for is the run's (RunContext::caller: SUDO_USER,
// else the console's owner); none when neither names an account.

// Opens |name| in |folder| as the caller's user could (as root when no user
// is known): what that user may not read, root does not read for them. A
// tool that is not root has no rights to lend and opens with its own.
FileDescriptor openAsCaller(int folder, const std::string& name, int flags, const RunContext& context)
{
    if (!context.caller || geteuid() != 0)
        return FileDescriptor(openat(folder, name.c_str(), flags | O_CLOEXEC));
    return openForCaller(folder, name, flags, context.caller->user, context.caller->group);
}

// Whether a failed openAsCaller was refused for the caller's user.
bool isRefusedForCaller(int error, const RunContext& context)
{
    return context.caller && geteuid() == 0 && (error == EACCES || error == EPERM);
}

// A privacy refusal (macOS) is named as such, with the setting that lifts
// it: the user may read the file, the application that started us may not.
std::string describeCallerRefusal(int error, const RunContext& context)
{
    if (isPrivacyRefusal(error))
        return describePrivacyRefusal();
    return "user '" + context.caller->name + "' may not read it";
}

bool isTrustedOwner(uid_t owner, const RunContext& context)
{
    return owner == 0 || owner == context.getCallerUser().uid;
}

// The scratch folder, when it may be used: a real folder (never a link
// planted at its name) owned by root or by the caller's user. Not open
// otherwise: nothing is then written there or taken from there. |create|
// makes it first when nothing stands at its name.
FileDescriptor openScratchFolder(bool create, const RunContext& context)
{
    const Resolved parent = resolvePath(kScratchParent, 0, nullptr, nullptr, context.getCallerUser().uid);
    if (!parent.folder.isOpen())
        return FileDescriptor();
    if (create)
        mkdirat(parent.folder.get(), kScratchName, 0755);
    FileDescriptor folder(openat(parent.folder.get(), kScratchName, kFolderFlags));
    struct stat info{};
    if (!folder.isOpen() || fstat(folder.get(), &info) != 0 || !isTrustedOwner(info.st_uid, context))
        return FileDescriptor();
    return folder;
}

// Whether an entry is at |name| in |folder|. A link is an entry of its own,
// never followed: whether it leads anywhere would tell its maker which of
// root's paths exist. A name too long for the system is nothing.
bool existsIn(int folder, const std::string& name)
{
    struct stat info{};
    return fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Puts |content| at |name| in the scratch folder as a new file: written under
// a fresh temporary name and renamed over |name|. A link at the name is
// replaced, never written through. Silent on failure, as the caller then
// simply finds no file.
void writeStatusFile(int folder, const std::string& name, const std::string& content)
{
    TemporaryEntry temporary(folder, 0);
    FileDescriptor file;
    const int created = temporary.make([&](const std::string& candidate) {
        file.reset(openat(folder, candidate.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        return file.isOpen() ? 0 : errno;
    });
    if (created != 0)
        return;
    if (writeAll(file.get(), content.data(), content.size()) && file.closeNow())
        temporary.commit(folder, name);
}

// Removes |name| from the scratch folder; true when an entry was removed.
// A name too long for the system is nothing; other failures throw.
bool removeStatusFile(int folder, const std::string& name, const std::string& path)
{
    struct stat info;
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    {
        const int error = errno;
        if (error == ENOENT || error == ENAMETOOLONG)
            return false;
        throwFileSystemError(Operation::Delete, path, error);
    }
    const int flags = S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0;
    if (unlinkat(folder, name.c_str(), flags) != 0)
    {
        const int error = errno;
        if (error == ENOENT)
            return false;
        throwFileSystemError(Operation::Delete, path, error);
    }
    return true;
}

std::string makeResultText(int resultCode)
{
    return "{\"resultCode\":" + std::to_string(resultCode) + "}";
}

// ---------------------------------------------------------------------------
// Private copy of the package

#ifdef __APPLE__
// A clone keeps the source's file flags: one its user set to make it
// unchangeable (uchg, uappnd) would refuse the mode given below and the
// removal of the private folder afterwards. Cleared first, then the mode
// set; through one descriptor of the clone.
bool makeCloneChangeable(int folder, const std::string& name)
{
    constexpr unsigned kUnchangeable = UF_IMMUTABLE | UF_APPEND;
    FileDescriptor clone(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info{};
    if (!clone.isOpen() || fstat(clone.get(), &info) != 0)
        return false;
    if ((info.st_flags & kUnchangeable) != 0 && fchflags(clone.get(), info.st_flags & ~kUnchangeable) != 0)
        return false;
    return fchmod(clone.get(), 0600) == 0;
}
#endif

// The package as it was when copied: a copy in a fresh folder that only root
// can enter, handed to both the signature check and the installer, so the
// bytes checked are the bytes installed. The folder goes with this object.
class PrivatePackageCopy
{
public:
    explicit PrivatePackageCopy(const RunContext& runContext) : context(runContext) {}
    ~PrivatePackageCopy()
    {
        if (folder.empty())
            return;
        try
        {
            const Resolved entry = resolvePath(folder, kResolveEntry);
            if (entry.folder.isOpen())
                removeTree(entry.folder.get(), entry.name, folder, nullptr, Interruptible::No);
        }
        catch (const std::exception&)
        {
            // Nothing to report once the run is over.
        }
    }
    PrivatePackageCopy(const PrivatePackageCopy&) = delete;
    PrivatePackageCopy& operator=(const PrivatePackageCopy&) = delete;

    /// Copies |packagePath| (a link to a package is followed) when the
    /// caller's user could read it; empty text on success, otherwise the
    /// reason. The copy is root's, whoever owns the package.
    std::string create(const fs::path& packagePath)
    {
        // Non-blocking, so that a FIFO or a device at the path cannot stall
        // the open; the type is then checked on what was actually opened.
        FileDescriptor source =
            openAsCaller(AT_FDCWD, packagePath.native(), O_RDONLY | O_NONBLOCK | O_NOCTTY, context);
        if (!source.isOpen())
        {
            if (isPrivacyRefusal(errno))
                return describePrivacyRefusal();
            return isRefusedForCaller(errno, context) ? describeCallerRefusal(errno, context) : describeError(errno);
        }
        struct stat info;
        if (fstat(source.get(), &info) != 0)
            return describeError(errno);
        if (!S_ISREG(info.st_mode))
            return "Not a regular file";
        const int flags = fcntl(source.get(), F_GETFL);
        if (flags < 0 || fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return describeError(errno);

        std::string pattern = kPrivateFolderPattern;
        if (mkdtemp(pattern.data()) == nullptr)
            return describeError(errno);
        folder = pattern;
        FileDescriptor folderDescriptor(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folderDescriptor.isOpen())
            return describeError(errno);
        privateFolder.reset(fcntl(folderDescriptor.get(), F_DUPFD_CLOEXEC, 0));
        inUse.reset(openat(folderDescriptor.get(), kInUseName,
                           O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (inUse.isOpen() && flock(inUse.get(), LOCK_SH) != 0)
            inUse.reset();
        noteProcess(getpid());

        const std::string name = packagePath.filename().string();
        if (ProgressReporter* progress = context.progress)
            progress->addTotals(-1, info.st_size);
        shortage.clear();
        const bool copied = copyInto(source.get(), folderDescriptor.get(), name, &info,
                                     packagePath.string());
        if (!shortage.empty())
            return shortage;
        if (!copied)
            return describeError(errno);
        copyPath = folder + "/" + name;
        privateFolder = std::move(folderDescriptor);
        return {};
    }

    /// Adds |pid| to the processes that use the copy (removeEndedPackageCopies).
    void noteProcess(pid_t pid)
    {
        if (!privateFolder.isOpen())
            return;
        FileDescriptor list(openat(privateFolder.get(), kProcessesName,
                                   O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
        const std::string line = std::to_string(pid) + "\n";
        if (list.isOpen() && write(list.get(), line.data(), line.size()) < 0)
            return; // the folder then stays until a run that finds it ended
    }

    const std::string& path() const { return copyPath; }

    /// The locked in-use file, for the installer's standard input; -1 when
    /// it could not be made (the list of processes alone then keeps the folder).
    int inUseLock() const { return inUse.get(); }

    /// Copies the caller's choices file |name| from the scratch folder next
    /// to the package, when it is a regular file (not a link) owned by root
    /// or the caller's user, and that user could read it; the copy's path,
    /// or empty text.
    std::string copyChoices(const std::string& name, const std::string& shownPath)
    {
        const FileDescriptor scratch = openScratchFolder(false, context);
        if (!scratch.isOpen())
            return {};
        FileDescriptor source =
            openAsCaller(scratch.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, context);
        if (!source.isOpen() && isRefusedForCaller(errno, context))
        {
            std::cerr << "ignoring " << escapeName(shownPath) << ": " << describeCallerRefusal(errno, context) << std::endl;
            return {};
        }
        struct stat info{};
        if (!source.isOpen() && errno != ELOOP && errno != EMLINK)
            return {};
        if (!source.isOpen() || fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode)
            || !isTrustedOwner(info.st_uid, context))
        {
            std::cerr << "ignoring " << escapeName(shownPath)
                      << ": not a regular file of root or the caller's user" << std::endl;
            return {};
        }
        if (!copyInto(source.get(), privateFolder.get(), name, nullptr, {}))
            return {};
        return folder + "/" + name;
    }

private:
    // With |status| (the package), the room for a real copy is checked
    // first: a shortage is noted in |shortage| and nothing is written.
    bool copyInto(int source, int targetFolder, const std::string& name, const struct stat* status,
                  const std::string& shown)
    {
#ifdef __APPLE__
        // An APFS clone shares the blocks: nearly free, whatever the size.
        // Asked not to keep the source's owner, so that the copy is root's
        // like the plain copy below, with the same mode.
        if (fclonefileat(source, targetFolder, name.c_str(), CLONE_NOOWNERCOPY) == 0)
        {
            if (makeCloneChangeable(targetFolder, name))
                return true;
            const int error = errno;
            unlinkat(targetFolder, name.c_str(), 0);
            errno = error;
            return false;
        }
#endif
        std::uint64_t available = 0;
        if (status != nullptr && getAvailableBytes(targetFolder, available)
            && addSpaceMargin(getAllocatedBytes(*status)) > available)
        {
            shortage = describeSpaceShortage(folder, shown, addSpaceMargin(getAllocatedBytes(*status)),
                                             available);
            return false;
        }
        FileDescriptor target(openat(targetFolder, name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!target.isOpen())
            return false;
        const std::string item = shown;
        ProgressReporter* reporter = context.progress;
        const CopyProgress progress = [&item, reporter](std::uint64_t bytes) {
            reportProgress(reporter, "copy", item, 0, static_cast<std::int64_t>(bytes));
        };
        if (!copyData(source, target.get(), reporter != nullptr && status != nullptr ? &progress : nullptr))
            return false;
        return target.closeNow();
    }

    const RunContext& context;
    std::string folder;
    FileDescriptor privateFolder;
    FileDescriptor inUse;
    std::string copyPath;
    std::string shortage;
};

// ---------------------------------------------------------------------------
// Progress

// Turns the installer's percentage lines into progress lines; every other
// line passes unchanged.
class InstallerProgress
{
public:
    std::string operator()(const std::string& line)
    {
        if (line.compare(0, std::strlen(kInstallerPercentPrefix), kInstallerPercentPrefix) != 0)
            return line;
        const char* number = line.c_str() + std::strlen(kInstallerPercentPrefix);
        char* end = nullptr;
        const double percent = std::strtod(number, &end);
        if (end == number || (*end != '\0' && *end != '\n') || !(percent >= 0.0 && percent <= 100.0))
            return line;
        const auto now = std::chrono::steady_clock::now();
        if (reported && percent < 100.0 && now - lastReport < kProgressInterval)
            return {};
        reported = true;
        lastReport = now;
        char text[128];
        std::snprintf(text, sizeof text,
                      "progress: {\"command\":\"install-package\",\"phase\":\"install\",\"percent\":%.1f}\n",
                      percent);
        return text;
    }

private:
    bool reported = false;
    std::chrono::steady_clock::time_point lastReport;
};

// ---------------------------------------------------------------------------
// Command steps

// The package's path, resolved once as an entry (the folder holding it and
// its name); a resolution that failed is kept for the step that needs the
// entry, which fails as it did.
struct PackageEntry
{
    Resolved entry;
    std::exception_ptr failure;
};

PackageEntry resolvePackageEntry(const fs::path& packagePath, const RunContext& context)
{
    PackageEntry package;
    try
    {
        package.entry = resolvePath(packagePath.native(), kResolveEntry, nullptr, nullptr,
                                    context.getCallerUser().uid);
    }
    catch (const FileSystemError&)
    {
        package.failure = std::current_exception();
    }
    return package;
}

// Removes |name| of |folder| (AT_REMOVEDIR with |flags|) as the caller's
// user could (as root when no user is known): what she may not remove, root
// does not remove for her. 0 or an errno value.
int removeAsCaller(int folder, const std::string& name, int flags, const RunContext& context)
{
    std::optional<CallerCredentials> asCaller;
    if (context.caller && geteuid() == 0)
        asCaller.emplace(context.caller->user, context.caller->group);
    return unlinkat(folder, name.c_str(), flags) == 0 ? 0 : errno;
}

// A dry run's answer to whether the caller's user could remove the entry
// with status |entry| from |folder|, as the system judges the real run's
// removal: write and search on the folder, and in a sticky folder the entry
// or the folder hers. Root's own run may remove anything.
bool couldCallerRemove(int folder, const struct stat& entry, const RunContext& context)
{
    if (!context.caller || geteuid() != 0)
        return true;
    struct stat holder{};
    if (fstat(folder, &holder) != 0)
        return true; // the real run's removal tells
    const uid_t user = context.caller->user;
    if ((holder.st_mode & S_ISVTX) != 0 && entry.st_uid != user && holder.st_uid != user)
        return false;
    const CallerCredentials asCaller(context.caller->user, context.caller->group);
    return faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

void printCallerMayNotRemove(const fs::path& packagePath, const RunContext& context)
{
    std::cerr << "not removing " << quotePath(packagePath.native()) << ": user '"
              << escapeName(context.caller->name) << "' may not remove it" << std::endl;
}

// Removes the rejected item itself (a file, a link, an empty folder), found
// through its folder's descriptor, as the caller's user could; true when
// something was removed. One she may not remove stays, with a line.
bool removeRejectedItem(const fs::path& packagePath, const PackageEntry& package,
                        const RunContext& context)
{
    if (package.failure)
        std::rethrow_exception(package.failure);
    const Resolved& entry = package.entry;
    struct stat info{};
    if (!entry.folder.isOpen() || entry.name.empty()
        || fstatat(entry.folder.get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // "NAME/" names a folder: a file there (or a link to one) is not at that
    // path, as for the system ("Not a directory"), and stays.
    struct stat followed{};
    const std::string& text = packagePath.native();
    if (text.size() > 1 && text.back() == '/'
        && (!getEntryStatus(entry.folder.get(), entry.name, followed, true) || !S_ISDIR(followed.st_mode)))
        return false;
    // A folder named by "." or ".." (trailing separators aside) is one the
    // system refuses to remove by that name (an empty folder, the working
    // folder included, stays).
    const std::string lastName = fs::path(text.substr(0, text.find_last_not_of('/') + 1)).filename().string();
    if (lastName == "." || lastName == "..")
        throwFileSystemError(Operation::Delete, text, EINVAL);
    if (context.dryRun)
    {
        if (!couldCallerRemove(entry.folder.get(), info, context))
        {
            printCallerMayNotRemove(packagePath, context);
            return false;
        }
        printPlannedAction("remove " + quotePath(packagePath.native()));
        return true;
    }
    const int error = removeAsCaller(entry.folder.get(), entry.name, S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0,
                                     context);
    if (error == 0)
        return true;
    if (error == ENOENT)
        return false;
    if (isRefusedForCaller(error, context))
    {
        printCallerMayNotRemove(packagePath, context);
        return false;
    }
    throwFileSystemError(Operation::Delete, packagePath.native(), error);
}

// A folder (a link to one followed) or a name without the package suffix.
bool isRejectedPath(const fs::path& packagePath, const PackageEntry& package)
{
    const Resolved& entry = package.entry;
    struct stat info{};
    const bool isFolder = isRootEntry(entry)
                          || (entry.folder.isOpen()
                              && getEntryStatus(entry.folder.get(), entry.name, info, true)
                              && S_ISDIR(info.st_mode));
    return isFolder || !stringEqualsIgnoreCase(packagePath.extension().string(), ".pkg");
}

// Checks the signature of the private copy and, when accepted, installs it.
PackageOutcome verifyAndInstall(const fs::path& packagePath, bool withProgress,
                                const RunContext& context)
{
    if (!context.dryRun)
        removeEndedPackageCopies();
    PrivatePackageCopy package(context);
    const std::string stagingError = package.create(packagePath);
    if (!stagingError.empty())
    {
        std::cout << "Could not copy pkg into a private folder (" << stagingError
                  << "): " << escapeName(packagePath.string()) << std::endl;
        return {kExitNoSignature, false};
    }

    reportProgressItem(context.progress, "check-signature", packagePath.string());
    const std::string report = runProgramForOutput({"pkgutil", "--check-signature", package.path()});
    checkForInterruption(); // a report cut short is no answer
    if (report.empty())
    {
        std::cout << "Could not get pkg's signature. Ensure FullDiskAccess granted for this service. "
                  << escapeName(packagePath.string()) << std::endl;
        return {kExitNoSignature, false};
    }
    if (!isSignatureReportAccepted(report))
    {
        std::cout << "FAIL: No valid Signature for " << escapeName(packagePath.string()) << std::endl;
        std::cout << report << std::endl;
        return {kExitUntrustedSignature, false};
    }
    std::cout << "about to launch classic installer: " << escapeName(packagePath.string()) << std::endl;

    CommandLine command = {"sudo", "installer", "-pkg", package.path(), "-target", "/"};
    if (withProgress)
        command.push_back(kInstallerProgressOption);
    const std::string choicesPath = getStatusFilePath(packagePath, kChoicesSuffix);
    // The installer reads the choices by path: it gets a private copy, so
    // nobody can put another file at that path once it was checked.
    const std::string choices =
        package.copyChoices(getStatusFileName(packagePath, kChoicesSuffix), choicesPath);
    if (!choices.empty())
    {
        std::cout << "installChoices found... " << std::endl;
        command.push_back("-applyChoiceChangesXML");
        command.push_back(choices);
    }
    else
    {
        std::cout << "no installChoices found at " << escapeName(choicesPath) << std::endl;
    }

    reportProgressItem(context.progress, "install", packagePath.string());
    if (context.dryRun)
    {
        // The installer's status cannot be known without running it.
        std::string line = "run";
        for (const std::string& argument : command)
            line += " " + escapeName(argument);
        printPlannedAction(line);
        return {kExitSuccess, false};
    }
    int status = 0;
    {
        const InteractiveSignalsIgnored whileTheInstallerRuns;
        const auto started = [&package](pid_t installer) { package.noteProcess(installer); };
        status = withProgress
                     ? runProgramForwardingOutput(command, InstallerProgress(), started, package.inUseLock())
                     : runProgramForwardingOutput(command, {}, started, package.inUseLock());
    }
    std::cout << "Installer Launch result: " << status << std::endl;
    return {status, true};
}

// The installer's own exit status, or 128 + the signal that ended it, as a
// shell reports it: the raw wait status would reach the caller modulo 256,
// so an installer that failed with 1 (256) would look like success.
int getExitCodeForWaitStatus(int status)
{
    if (status == -1)
        return status;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return status;
}
} // namespace

bool isSignatureReportAccepted(const std::string& report)
{
    const auto lines = splitTrimmedLines(report);

    // Exactly one status line: a second one can only come from text that
    // the report quotes, such as a file name holding line ends.
    size_t statusLine = lines.size();
    for (size_t index = 0; index < lines.size(); ++index)
    {
        if (!stringStartsWith(lines[index], kStatusLineStart))
            continue;
        if (statusLine != lines.size())
            return false;
        statusLine = index;
    }
    if (statusLine == lines.size() || !isTrustedStatusLine(lines[statusLine]))
        return false;

    // The chain follows the status line; its first entry is the signer.
    size_t index = statusLine + 1;
    while (index < lines.size() && lines[index] != kChainHeading)
        ++index;
    for (++index; index < lines.size(); ++index)
        if (stringStartsWith(lines[index], kLeafLineStart))
            return isAcceptedLeafLine(lines[index]);
    return false;
}

std::string getStatusFilePath(const fs::path& packagePath, const std::string& suffix)
{
    return std::string(kScratchFolder) + "/" + getStatusFileName(packagePath, suffix);
}

void beginInstallStatus(const fs::path& packagePath, const RunContext& context)
{
    if (context.dryRun)
        return printPlannedAction("write " + quotePath(getStatusFilePath(packagePath, kIndicatorSuffix)));
    const FileDescriptor folder = openScratchFolder(true, context);
    if (!folder.isOpen())
        return;
    const std::string name = getStatusFileName(packagePath, kIndicatorSuffix);
    if (existsIn(folder.get(), name))
        std::cout << "WARN: Process Indicator File at "
                  << escapeName(getStatusFilePath(packagePath, kIndicatorSuffix))
                  << " already exists, clearing." << std::endl;
    writeStatusFile(folder.get(), name, "");
}

void endInstallStatus(const fs::path& packagePath, int resultCode, const RunContext& context)
{
    if (context.dryRun)
    {
        printPlannedAction("write " + quotePath(getStatusFilePath(packagePath, kResultSuffix)) + " with "
                           + makeResultText(resultCode));
        return printPlannedAction("remove " + quotePath(getStatusFilePath(packagePath, kIndicatorSuffix)));
    }
    bool removed = false;
    const FileDescriptor folder = openScratchFolder(false, context);
    if (folder.isOpen())
    {
        const std::string name = getStatusFileName(packagePath, kResultSuffix);
        if (existsIn(folder.get(), name))
            std::cout << "WARN: Result File at " << escapeName(getStatusFilePath(packagePath, kResultSuffix))
                      << " already exists, clearing." << std::endl;
        writeStatusFile(folder.get(), name, makeResultText(resultCode));
        removed = removeStatusFile(folder.get(), getStatusFileName(packagePath, kIndicatorSuffix),
                                   getStatusFilePath(packagePath, kIndicatorSuffix));
    }
    std::cout << "Install indicator deleted? " << (removed ? 1 : 0) << std::endl;
}

int launchPKGInstaller(const fs::path& packagePath, const std::string& channel,
                       const RunContext& context)
{
    return installPackage(packagePath, channel, false, context).resultCode;
}

PackageOutcome installPackage(const fs::path& packagePath, const std::string& channel, bool withProgress,
                              const RunContext& context)
{
    return runWordingErrors([&] { return launchInstaller(packagePath, channel, withProgress, context); });
}

namespace
{
PackageOutcome launchInstaller(const fs::path& packagePath, const std::string& channel, bool withProgress,
                               const RunContext& context)
{
    std::cout << "launchPKGInstaller: " << escapeName(packagePath.string()) << std::endl;
    PackageOutcome outcome{kExitSuccess, false};
    int& result = outcome.resultCode;

    const PackageEntry package = resolvePackageEntry(packagePath, context);
    if (isRejectedPath(packagePath, package))
    {
        std::cout << "launchClassicInstallers: skipping dir " << escapeName(packagePath.string()) << std::endl;
        const bool removed = removeRejectedItem(packagePath, package, context);
        std::cout << "Nonworking Installer deleted? " << (removed ? 1 : 0) << std::endl;
        result = kExitNotAPackage;
    }

    if (channel == "Testing" || channel == "Alpha")
        std::cout << "Channel pre-Envi - allow installers to be not notarized" << std::endl;
    // Written on every run: no channel requires notarization.
    std::cout << "DEV Envi - allow installers to be not notarized" << std::endl;

    beginInstallStatus(packagePath, context);
    try
    {
        if (result == kExitSuccess)
            outcome = verifyAndInstall(packagePath, withProgress, context);
    }
    catch (const InterruptedError&)
    {
        // The caller still finds a complete result and no indicator.
        endInstallStatus(packagePath, kExitError, context);
        throw;
    }
    endInstallStatus(packagePath, result, context);
    checkForInterruption();
    return outcome;
}

} // namespace

int getExitCodeForPackageOutcome(const PackageOutcome& outcome)
{
    return outcome.installerRan ? getExitCodeForWaitStatus(outcome.resultCode) : outcome.resultCode;
}

void runInstallPackageCommand(const ArgumentList& arguments, int& runResultCode, RunContext& context)
{
    AuditRecord* record = context.audit;
    std::string channel;
    if (arguments.containsOption("--product-channel"))
    {
        std::cout << "--product-channel" << std::endl;
        channel = arguments.getValueForOption("--product-channel");
    }
    std::cout << "--install-pkg" << std::endl;
    const PackageOutcome outcome =
        installPackage(fs::path(arguments.getValueForOption("--install-pkg")), channel,
                       arguments.containsOption("--progress"), context);
    runResultCode = getExitCodeForPackageOutcome(outcome);
    if (record != nullptr)
        record->addCount("result", outcome.resultCode);
}
