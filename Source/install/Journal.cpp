#include "Journal.h"
#include "BundleExchange.h"
#include "Copy.h"

#include "Digest.h"
#include "Receipts.h"
#include "Error.h"
#include "ExitCodes.h"
#include "Messages.h"
#include "Move.h"
#include "NameFolding.h"
#include "Names.h"
#include "Walker.h"
#include "Resolve.h"
#include "StringUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <pwd.h>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace
{
// The journal's lines, in the order written. A plan is "plan FROM TO", one
// "file NAME" line per file, and "end COUNT"; fields are percent-encoded.
constexpr const char* kJournalExtension = ".journal";
constexpr const char* kFormatLine = "stowhand-journal 1";
constexpr const char* kProductKey = "product";
constexpr const char* kInstallationPathKey = "installation-path";
constexpr const char* kProductFolderKey = "product-folder";
constexpr const char* kStartedKey = "started";
constexpr const char* kUserKey = "user";
constexpr const char* kPlanKey = "plan";
constexpr const char* kFileKey = "file";
constexpr const char* kEndKey = "end";

// A journal of a few million files fits; a larger file is no journal.
constexpr off_t kMaxJournalSize = off_t{1} << 30;
constexpr mode_t kJournalMode = 0644;
// Opened without following a link or waiting on a FIFO; every write appends.
constexpr int kOpenFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kSyncFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// One move the journal names: files below |from| (relative to the product
// folder, empty for the product folder itself) bound for the same places
// below |to|.
struct Plan
{
    std::string from;
    std::string to;
    std::vector<std::string> files;
};

struct ParsedJournal
{
    std::string product;
    std::string installationPath;
    std::string productFolder;
    std::string user; ///< the caller's user id in decimal; empty: not recorded
    std::vector<Plan> plans;
    std::size_t length = 0; ///< bytes of whole lines of whole plans
};

// A text that is not a journal; never leaves this file (the journal is
// then ignored, with a line on standard error).
class NotAJournal : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Bytes that could end a field or a line, or be mistaken for an escape, as
// "%XX"; everything else as it is.
std::string encodeField(const std::string& text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || byte == '%')
        {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xf];
        }
        else
            encoded += c;
    }
    return encoded;
}

int decodeHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string decodeField(const std::string& field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i)
    {
        const auto byte = static_cast<unsigned char>(field[i]);
        if (byte <= 0x20 || byte >= 0x7f)
            throw NotAJournal("a field holds an unencoded byte");
        if (field[i] != '%')
        {
            text += field[i];
            continue;
        }
        const int high = i + 2 < field.size() ? decodeHexDigit(field[i + 1]) : -1;
        const int low = i + 2 < field.size() ? decodeHexDigit(field[i + 2]) : -1;
        if (high < 0 || low < 0)
            throw NotAJournal("a field holds a broken escape");
        text += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return text;
}

// Whether |path| is a plain relative path: no empty, "." or ".." component,
// no NUL; the empty path when |mayBeEmpty|.
bool isPlainRelativePath(const std::string& path, bool mayBeEmpty)
{
    if (path.empty())
        return mayBeEmpty;
    if (path.find('\0') != std::string::npos)
        return false;
    for (const auto& component : splitString(path, '/'))
        if (component.empty() || component == "." || component == "..")
            return false;
    return path.front() != '/' && path.back() != '/' && path.find("//") == std::string::npos;
}

// |path| lies at or below |folder| as a volume that folds names compares
// them (getSpellingKey), and what follows |folder| in it is a plain
// relative path: the same places however a run spelt them.
bool isAtOrBelow(const std::string& path, const std::string& folder)
{
    const std::string key = getSpellingKey(path);
    const std::string prefix = addTrailingSeparator(getSpellingKey(folder));
    return key == getSpellingKey(folder)
           || (stringStartsWith(key, prefix) && isPlainRelativePath(key.substr(prefix.size()), true));
}

std::string makeLine(const std::string& key, const std::string& value)
{
    return key + ' ' + value + '\n';
}

std::string makeHeader(const std::string& product, const std::string& installationPath,
                       const std::string& productFolder, const CallerUser& caller)
{
    return std::string(kFormatLine) + '\n' + makeLine(kProductKey, encodeField(product))
           + makeLine(kInstallationPathKey, encodeField(installationPath))
           + makeLine(kProductFolderKey, encodeField(productFolder))
           + makeLine(kStartedKey, getReceiptTime())
           + makeLine(kUserKey, std::to_string(static_cast<unsigned long>(caller.uid)));
}

// A journal belongs to the caller whose run wrote it: a run of another user
// neither recovers its files nor goes on while it is pending.
void requireSameCaller(const ParsedJournal& journal, const std::string& path, const CallerUser& caller)
{
    if (!journal.user.empty() && journal.user != std::to_string(static_cast<unsigned long>(caller.uid)))
        throw CommandError(formatString(kJournalOfAnotherUser, escapeName(path).c_str(),
                                        journal.user.c_str()),
                           kExitError);
}

// The journal's text read line by line, each line numbered for the reason
// a text is refused.
class JournalLines
{
public:
    explicit JournalLines(const std::string& whole) : text(whole) {}

    /// The next whole line into line(), without its line break; false at
    /// the end.
    bool next()
    {
        const auto end = text.find('\n', offset);
        if (end == std::string::npos)
            return false;
        current = text.substr(offset, end - offset);
        offset = end + 1;
        ++number;
        return true;
    }
    const std::string& line() const { return current; }
    /// Whether the next line starts with |prefix| (whole or not).
    bool nextStartsWith(const std::string& prefix) const
    {
        return text.compare(offset, prefix.size(), prefix) == 0;
    }
    /// Bytes read so far: whole lines.
    std::size_t read() const { return offset; }

    NotAJournal refuse(const std::string& reason) const
    {
        return NotAJournal("line " + std::to_string(number) + ": " + reason);
    }
    /// The value of the line "KEY VALUE".
    std::string valueOf(const char* key) const
    {
        const std::string prefix = std::string(key) + ' ';
        if (!stringStartsWith(current, prefix))
            throw refuse(std::string("expected '") + key + "'");
        return decodeField(current.substr(prefix.size()));
    }

private:
    const std::string& text;
    std::size_t offset = 0;
    std::size_t number = 0;
    std::string current;
};

// The format line and the header's fields into |journal|.
void readHeader(JournalLines& lines, ParsedJournal& journal)
{
    if (!lines.next() || lines.line() != kFormatLine)
        throw lines.refuse("not a journal of this format");
    const char* const headerKeys[] = {kProductKey, kInstallationPathKey, kProductFolderKey,
                                      kStartedKey};
    std::string header[4];
    for (std::size_t i = 0; i < 4; ++i)
    {
        if (!lines.next())
            throw lines.refuse("the header is cut short");
        header[i] = lines.valueOf(headerKeys[i]);
    }
    journal.product = header[0];
    journal.installationPath = header[1];
    journal.productFolder = header[2];
    // The caller's user, when the journal's writer recorded one.
    if (lines.nextStartsWith(std::string(kUserKey) + ' '))
    {
        lines.next();
        journal.user = lines.valueOf(kUserKey);
    }
}

// The plan whose "plan" line was just read, into |plan|: its files up to
// its "end" line. False when the text ends before that line.
bool readPlan(JournalLines& lines, Plan& plan)
{
    const std::string planPrefix = std::string(kPlanKey) + ' ';
    if (!stringStartsWith(lines.line(), planPrefix))
        throw lines.refuse(std::string("expected '") + kPlanKey + "'");
    const std::string fields = lines.line().substr(planPrefix.size());
    const auto separator = fields.find(' ');
    if (separator == std::string::npos)
        throw lines.refuse("a plan names no destination");
    plan.from = decodeField(fields.substr(0, separator));
    plan.to = decodeField(fields.substr(separator + 1));
    while (lines.next())
    {
        if (stringStartsWith(lines.line(), std::string(kEndKey) + ' '))
        {
            if (lines.valueOf(kEndKey) != std::to_string(plan.files.size()))
                throw lines.refuse("the plan's count differs");
            return true;
        }
        plan.files.push_back(lines.valueOf(kFileKey));
        if (!isPlainRelativePath(plan.files.back(), false))
            throw lines.refuse("a file's path is not a plain relative path");
    }
    return false;
}

// Reads the journal |text|: its header and every whole plan. Throws
// NotAJournal for anything but the lines the writer makes; a last line or a
// last plan that a crash cut short is left out.
ParsedJournal parseJournal(const std::string& text)
{
    ParsedJournal journal;
    JournalLines lines(text);
    readHeader(lines, journal);
    journal.length = lines.read();
    while (lines.next())
    {
        Plan plan;
        if (!readPlan(lines, plan))
            break; // cut short before its first move: nothing of it moved
        if (!isPlainRelativePath(plan.from, true))
            throw lines.refuse("the plan's source is not a plain relative path");
        journal.plans.push_back(std::move(plan));
        journal.length = lines.read();
    }
    return journal;
}

// Refuses a journal file that someone other than root could have written.
std::string findDistrust(const struct stat& status)
{
    if (!S_ISREG(status.st_mode))
        return "it is not a regular file";
    if (status.st_uid != 0)
        return "it is not root's";
    if (status.st_nlink != 1)
        return "it has more than one name";
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "others may write it";
    if (status.st_size > kMaxJournalSize)
        return "it is too large";
    return {};
}

bool readWhole(int fd, std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t count = ::pread(fd, &text[done], text.size() - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// Makes the entries that recovery put into |folders|, and the files it copied
// (|copies|), durable; the last flush reaches the drive itself.
void syncRecovered(const std::set<std::string>& folders, const std::vector<std::string>& copies)
{
    for (const auto& copy : copies)
    {
        const Resolved entry = resolvePath(copy, kResolveEntry);
        FileDescriptor file(entry.folder.isOpen() ? openat(entry.folder.get(), entry.name.c_str(), kSyncFlags)
                                                  : -1);
        if (file.isOpen())
            fsync(file.get());
    }
    FileDescriptor last;
    for (const auto& path : folders)
    {
        Resolved folder = resolvePath(path, kResolveNoFolderIsMissing);
        if (!folder.folder.isOpen())
            continue;
        fsync(folder.folder.get());
        last = std::move(folder.folder);
    }
    if (last.isOpen())
        syncToDisk(last.get());
}

// Removes the temporary receipts and journals (".stowhand-" and 16 hex
// digits) a killed run left in the receipt folder |folder|. Only while runs
// are serialised (RunLock.h): no other run has one open. The journal never
// names them: they are the tool's own, never a product's.
void removeStaleTemporaries(int folder)
{
    std::vector<ListedEntry> entries;
    readFolderEntries(folder, entries); // what it lists before any failure
    std::vector<std::string> stale;
    for (const ListedEntry& entry : entries)
    {
        if (!isTemporaryName(entry.name))
            continue;
        if (getListedType(folder, entry) == DT_REG)
            stale.push_back(entry.name);
    }
    for (const auto& entryName : stale)
        unlinkat(folder, entryName.c_str(), 0);
}

// No journal, no change: |error| of the journal of |product| ends the
// command before its first change.
[[noreturn]] void refuseWithoutJournal(const std::string& product, const FileSystemError& error)
{
    throw CommandError(formatString(kNoJournal, escapeName(product).c_str(),
                                    wordFileSystemError(error).c_str()),
                       kExitError);
}

// The files of the plans of |journal| that a cut-off run placed outside the
// installation path (recovery does not take them back): each still at its
// destination and no longer in the product folder. Absolute paths, once each.
std::vector<std::string> findPlacedOutside(const ParsedJournal& journal, const std::string& installationPath,
                                           const std::string& productFolder, uid_t caller, bool all)
{
    std::vector<std::string> placed;
    std::set<std::string> seen;
    for (const auto& plan : journal.plans)
    {
        if (!all && isAtOrBelow(plan.to, installationPath))
            continue;
        const std::string from = plan.from.empty() ? productFolder : appendPath(productFolder, plan.from);
        for (const auto& file : plan.files)
        {
            const std::string destination = appendPath(plan.to, file);
            if (seen.count(destination) != 0)
                continue;
            struct stat status{};
            const Resolved there = resolvePath(destination, kResolveEntry, nullptr, nullptr, caller);
            if (!there.folder.isOpen() || !getEntryStatus(there.folder.get(), there.name, status, false))
                continue;
            const Resolved source = resolvePath(appendPath(from, file), kResolveEntry, nullptr, nullptr, caller);
            if (source.folder.isOpen() && getEntryStatus(source.folder.get(), source.name, status, false))
                continue;
            seen.insert(destination);
            placed.push_back(destination);
        }
    }
    return placed;
}

// The journal open as |existing| (at |path|), read whole and judged.
// Throws CommandError when it cannot be read or trusted: it is never
// replaced while it may name files, and nothing changes without it.
ParsedJournal readTrustedJournal(const FileDescriptor& existing, const std::string& path,
                                 std::size_t& textSize)
{
    struct stat status{};
    std::string distrust = fstat(existing.get(), &status) != 0 ? describeError(errno) : findDistrust(status);
    std::string text;
    if (distrust.empty())
    {
        text.resize(static_cast<std::size_t>(status.st_size));
        if (!readWhole(existing.get(), text))
            distrust = "it changed while it was read";
    }
    textSize = text.size();
    ParsedJournal journal;
    if (distrust.empty())
    {
        try
        {
            journal = parseJournal(text);
            if (getJournalFileName(journal.product, journal.installationPath)
                != path.substr(path.rfind('/') + 1))
                distrust = kJournalForAnotherInstall;
        }
        catch (const NotAJournal& error)
        {
            distrust = formatString(kNotAJournal, error.what());
        }
    }
    if (!distrust.empty())
        throw CommandError(formatString(kUnreadableJournal, escapeName(path).c_str(), distrust.c_str()),
                           kExitError);
    return journal;
}

// The pending journal of |product| and |installationPath|, open as
// |existing|: as readTrustedJournal, and it must be theirs.
ParsedJournal readPendingJournal(const FileDescriptor& existing, const std::string& path,
                                 const std::string& product, const std::string& installationPath,
                                 std::size_t& textSize)
{
    ParsedJournal journal = readTrustedJournal(existing, path, textSize);
    if (journal.product != product
        || getSpellingKey(journal.installationPath) != getSpellingKey(installationPath))
        throw CommandError(formatString(kUnreadableJournal, escapeName(path).c_str(),
                                        kJournalForAnotherInstall),
                           kExitError);
    return journal;
}

// A folder recovery made in the product folder is its user's, as the
// folder it stands for was: the one just made (same device and inode), not
// whatever the name leads to now.
void giveFolderToUser(const PlacedEntry& entry, const CallerUser& user)
{
    if (user.uid == kNoUser)
        return;
    const FileDescriptor made(openat(entry.folder, entry.name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status{};
    if (!made.isOpen() || fstat(made.get(), &status) != 0 || status.st_dev != entry.status.st_dev
        || status.st_ino != entry.status.st_ino)
        return;
    if (fchown(made.get(), user.uid, user.gid) != 0)
        throwFileSystemError(Operation::CreateFolder, entry.path, errno);
}

// Moves the files of |plan| that are still in the installation path back
// into |productFolder|; notes the folders it touched and the files it copied.
std::size_t recoverPlan(const Plan& plan, const std::string& productFolder, const CallerUser& caller,
                        std::set<std::string>& touched, std::vector<std::string>& copies)
{
    const Resolved source = resolvePath(plan.to, kResolveNoFolderIsMissing, nullptr, nullptr, caller.uid);
    if (!source.folder.isOpen())
        return 0;
    std::size_t recovered = 0;
    const std::unordered_set<std::string> planned(plan.files.begin(), plan.files.end());
    MoveRules rules;
    rules.caller = caller;
    rules.keepExistingDestinations = true;
    rules.keep = [&](const std::vector<std::string>& relative) {
        std::string joined;
        for (const auto& component : relative)
            joined = joined.empty() ? component : joined + '/' + component;
        return planned.count(joined) == 0;
    };
    rules.placed = [&](const PlacedEntry& entry) {
        touched.insert(getParentPath(entry.path));
        if (entry.kind == PlacedEntry::Kind::Folder)
            return giveFolderToUser(entry, caller);
        ++recovered;
        if (entry.copied)
            copies.push_back(entry.path);
    };
    moveTree(source.folder.get(), plan.to,
             {-1, plan.from.empty() ? productFolder : appendPath(productFolder, plan.from)}, rules);
    return recovered;
}

// An unfinished install of this product: its files in the installation
// path (or, with |everywhere|, at every destination) come back into
// |productFolder|, last plan first, durably before this install's first step
// empties the installation path. Returns how many.
std::size_t recoverJournal(const ParsedJournal& journal, const std::string& installationPath,
                           const std::string& productFolder, const CallerUser& caller,
                           bool everywhere = false)
{
    std::size_t recovered = 0;
    std::set<std::string> touched;
    std::vector<std::string> copies;
    for (auto plan = journal.plans.rbegin(); plan != journal.plans.rend(); ++plan)
        // Only files in the installation path go back: nothing else is emptied.
        if (everywhere || isAtOrBelow(plan->to, installationPath))
            recovered += recoverPlan(*plan, productFolder, caller, touched, copies);
    syncRecovered(touched, copies);
    return recovered;
}

// Removes what the cut-off copies of |journal|'s install left under
// temporary names (removeCopyLeftovers) in the folders its plans place
// files in, each resolved for |caller|; a folder that is gone or cannot be
// opened has none to remove.
void removeCutCopies(const ParsedJournal& journal, const CallerUser& caller)
{
    std::set<std::string> folders;
    for (const Plan& plan : journal.plans)
        for (const std::string& file : plan.files)
            folders.insert(getParentPath(appendPath(plan.to, file)));
    for (const std::string& path : folders)
    {
        try
        {
            const Resolved folder = resolvePath(path, kResolveNoFolderIsMissing, nullptr, nullptr, caller.uid);
            if (folder.folder.isOpen())
                removeCopyLeftovers(folder.folder.get());
        }
        catch (const FileSystemError&)
        {
        }
    }
}

// The user a journal was written for, as the moves read as her.
CallerUser getJournalUser(const ParsedJournal& journal)
{
    CallerUser user;
    if (journal.user.empty() || journal.user.find_first_not_of("0123456789") != std::string::npos
        || journal.user.size() > 10)
        return user;
    const unsigned long id = std::stoul(journal.user);
    if (id > UINT32_MAX)
        return user;
    user.uid = static_cast<uid_t>(id);
    if (const passwd* account = getpwuid(user.uid))
        user.gid = account->pw_gid;
    return user;
}

bool isJournalFileName(const std::string& name)
{
    constexpr std::size_t kDigits = 64;
    return name.size() == kDigits + std::strlen(kJournalExtension)
           && stringEndsWith(name, kJournalExtension)
           && name.find_first_not_of("0123456789abcdef") == kDigits;
}
} // namespace

std::string getSpellingKey(const std::string& path)
{
    if (path.empty())
        return path;
    std::string key;
    for (const std::string& name : splitString(makePlainPath(path), '/'))
        if (!name.empty())
            key += '/' + foldName(name);
    return key.empty() ? std::string("/") : key;
}

std::string getJournalFileName(const std::string& product, const std::string& installationPath)
{
    return computeSha256Hex(product + '\n' + getSpellingKey(installationPath)) + kJournalExtension;
}

InstallJournal::InstallJournal(const std::string& productName, const std::string& folderOfProduct,
                               const std::string& installation, const CallerUser& caller,
                               const std::string& receiptFolder)
    : product(productName), productFolder(folderOfProduct), installationPath(installation),
      name(getJournalFileName(productName, installation)), owner(caller)
{
    // Without an installation path the install fails before its first move.
    if (installationPath.empty())
        return;
    openFolder(receiptFolder);
    removeStaleTemporaries(folder.get());
    FileDescriptor existing(openat(folder.get(), name.c_str(), kOpenFlags));
    if (!existing.isOpen())
    {
        if (errno != ENOENT)
            throw CommandError(formatString(kUnreadableJournal, escapeName(path).c_str(),
                                            errno == ELOOP ? "it is a symbolic link"
                                                           : describeError(errno).c_str()),
                               kExitError);
        start();
        return;
    }
    std::size_t textSize = 0;
    const ParsedJournal journal = readPendingJournal(existing, path, product, installationPath, textSize);
    requireSameCaller(journal, path, caller);
    namesFiles = !journal.plans.empty();

    // The journal stays as it is until this install succeeds, so that a
    // cut-off recovery finds it again; this install's plans follow the
    // whole ones. What the cut-off run placed outside the installation path
    // stays where it is, and this install's receipt names it.
    placedEarlier = findPlacedOutside(journal, installationPath, productFolder, caller.uid, false);
    const std::size_t recovered = recoverJournal(journal, installationPath, productFolder, caller);
    if (recovered > 0)
        std::cerr << formatString(kRecoveredFiles, std::to_string(recovered).c_str(),
                                  escapeName(product).c_str(), escapeName(productFolder).c_str())
                  << std::endl;
    // Whatever a crash cut short goes, so that new plans follow whole lines.
    // In order is enough: the next plan's lines are synced in full before
    // anything moves, and reach the drive after the shortening.
    if (journal.length != textSize
        && (ftruncate(existing.get(), static_cast<off_t>(journal.length)) != 0
            || !syncInOrder(existing.get())))
        throwFileSystemError(Operation::WriteJournal, path, errno);
    file = std::move(existing);
}

InstallJournal::InstallJournal(Probe, const std::string& productName, const std::string& folderOfProduct,
                               const std::string& installation, const CallerUser& caller)
    : product(productName), productFolder(folderOfProduct), installationPath(installation),
      name(getJournalFileName(productName, installation)), owner(caller)
{
}

void InstallJournal::openFolder(const std::string& receiptFolder)
{
    try
    {
        const ReceiptStore store(ReceiptStore::Missing::Create, receiptFolder);
        path = appendPath(store.path(), name);
        folder.reset(fcntl(store.descriptor(), F_DUPFD_CLOEXEC, 0));
        if (!folder.isOpen())
            throwFileSystemError(Operation::OpenFolder, store.path(), errno);
    }
    catch (const FileSystemError& error)
    {
        refuseWithoutJournal(product, error);
    }
}

InstallJournal::~InstallJournal() = default;

void InstallJournal::findEarlierPlacements()
{
    if (!file.isOpen() || !namesFiles)
        return;
    std::size_t textSize = 0;
    const ParsedJournal journal = readPendingJournal(file, path, product, installationPath, textSize);
    placedEarlier = findPlacedOutside(journal, installationPath, productFolder, owner.uid, false);
}

bool InstallJournal::covers(const std::string& destination) const
{
    return file.isOpen() && isAtOrBelow(destination, installationPath);
}

void InstallJournal::recordPlan(const std::string& source, const std::string& destination,
                                const std::vector<std::string>& relativePaths)
{
    if (!file.isOpen() || relativePaths.empty())
        return;
    std::string from;
    if (source != productFolder)
    {
        const std::string prefix = addTrailingSeparator(productFolder);
        if (!stringStartsWith(source, prefix))
            return;
        from = source.substr(prefix.size());
    }
    std::string lines = kPlanKey + (' ' + encodeField(from)) + ' ' + encodeField(destination) + '\n';
    for (const auto& relative : relativePaths)
        lines += makeLine(kFileKey, encodeField(relative));
    lines += makeLine(kEndKey, std::to_string(relativePaths.size()));
    append(lines);
}

void InstallJournal::append(const std::string& lines)
{
    namesFiles = true;
    if (!writeAll(file.get(), lines.data(), lines.size()) || !syncToDisk(file.get()))
        throwFileSystemError(Operation::WriteJournal, path, errno);
}

void InstallJournal::start()
{
    // Whole and durable under its own name before the install's first change.
    ReplacementFile created(folder.get());
    const std::string header = makeHeader(product, installationPath, productFolder, owner);
    int error = created.create(kJournalMode, O_APPEND);
    if (error == 0 && !writeAll(created.get(), header.data(), header.size()))
        error = errno;
    if (error == 0)
        error = created.commit(name);
    if (error != 0)
        refuseWithoutJournal(product, FileSystemError(Operation::WriteJournal, path, makeErrnoCode(error)));
    file = created.release();
}

std::optional<std::vector<std::string>>
InstallJournal::findCompleted(const std::string& productName, const std::string& folderOfProduct,
                              const std::string& installation, const CallerUser& caller,
                              const std::string& receiptFolder)
{
    if (installation.empty())
        return std::nullopt;
    InstallJournal probe(Probe{}, productName, folderOfProduct, installation, caller);
    probe.openFolder(receiptFolder);
    removeStaleTemporaries(probe.folder.get());
    FileDescriptor existing(openat(probe.folder.get(), probe.name.c_str(), kOpenFlags));
    if (!existing.isOpen())
    {
        if (errno == ENOENT)
            return std::nullopt;
        throw CommandError(formatString(kUnreadableJournal, escapeName(probe.path).c_str(),
                                        describeError(errno).c_str()),
                           kExitError);
    }
    std::size_t textSize = 0;
    const ParsedJournal journal = readPendingJournal(existing, probe.path, productName, installation, textSize);
    requireSameCaller(journal, probe.path, caller);
    if (journal.plans.empty() || journal.productFolder != folderOfProduct)
        return std::nullopt;
    // Every planned file must be in place: the cut came after the last move.
    std::size_t planned = 0;
    std::set<std::string> distinct;
    for (const auto& plan : journal.plans)
        for (const auto& file : plan.files)
            distinct.insert(appendPath(plan.to, file));
    planned = distinct.size();
    auto placed = findPlacedOutside(journal, installation, folderOfProduct, caller.uid, true);
    if (placed.size() != planned)
        return std::nullopt;
    return placed;
}

void InstallJournal::removeCompleted(const std::string& productName, const std::string& installation,
                                     const std::string& receiptFolder)
{
    InstallJournal probe(Probe{}, productName, {}, installation, {});
    probe.openFolder(receiptFolder);
    if (unlinkat(probe.folder.get(), probe.name.c_str(), 0) != 0 || !syncToDisk(probe.folder.get()))
        throwFileSystemError(Operation::Delete, probe.path, errno);
}

std::vector<PutBackJournal> InstallJournal::putBackPending(const std::string& productName, bool dryRun,
                                                           const std::string& receiptFolder)
{
    std::vector<PutBackJournal> done;
    const ReceiptStore store(ReceiptStore::Missing::Accept, receiptFolder);
    if (store.descriptor() < 0)
        return done;
    if (!dryRun)
        removeStaleTemporaries(store.descriptor());
    std::vector<ListedEntry> entries;
    if (!listFolderEntries(FileDescriptor(openat(store.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                           entries))
        throwFileSystemError(Operation::ListReceipts, store.path(), errno);
    for (const ListedEntry& entry : entries)
    {
        if (!isJournalFileName(entry.name))
            continue;
        const std::string journalPath = appendPath(store.path(), entry.name);
        FileDescriptor existing(openat(store.descriptor(), entry.name.c_str(), kOpenFlags));
        if (!existing.isOpen())
            throw CommandError(formatString(kUnreadableJournal, escapeName(journalPath).c_str(),
                                            errno == ELOOP ? "it is a symbolic link"
                                                           : describeError(errno).c_str()),
                               kExitError);
        std::size_t textSize = 0;
        const ParsedJournal journal = readTrustedJournal(existing, journalPath, textSize);
        if (journal.product != productName)
            continue;
        PutBackJournal putBack{journalPath, journal.productFolder, 0};
        for (const Plan& plan : journal.plans)
            putBack.files += plan.files.size();
        if (!dryRun)
        {
            // Into the folder it names, which must still be there: a folder
            // made anew would not be the user's.
            const CallerUser user = getJournalUser(journal);
            const Resolved folder = resolvePath(journal.productFolder, kResolveNoFolderIsMissing,
                                                nullptr, nullptr, user.uid);
            if (!folder.folder.isOpen())
                throw CommandError(formatString(kJournalFolderGone, escapeName(journalPath).c_str(),
                                                escapeName(journal.productFolder).c_str()),
                                   kExitError);
            // Its bundles first, as its retry would settle them: a staged
            // one goes, an old version set aside goes, and an exchanged
            // one's sources leave the product folder (its files then come
            // back below, as every other file the journal names).
            settleExchangeRecord(store.descriptor(), store.path(), entry.name, journal.productFolder, user);
            putBack.files = recoverJournal(journal, journal.installationPath, journal.productFolder,
                                           user, true);
            removeCutCopies(journal, user);
            if (unlinkat(store.descriptor(), entry.name.c_str(), 0) != 0
                || !syncToDisk(store.descriptor()))
                throwFileSystemError(Operation::Delete, journalPath, errno);
        }
        done.push_back(std::move(putBack));
    }
    return done;
}

void InstallJournal::discardUnlessNamingFiles() noexcept
{
    if (file.isOpen() && !namesFiles)
        finish();
}

void InstallJournal::finish() noexcept
{
    if (!file.isOpen())
        return;
    file.reset();
    if (unlinkat(folder.get(), name.c_str(), 0) != 0 || !syncToDisk(folder.get()))
        std::cerr << wordFileSystemError(FileSystemError(Operation::Delete, path, makeErrnoCode(errno)))
                  << std::endl;
}
