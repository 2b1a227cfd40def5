#include "ProductInstall.h"

#include "ProductBounds.h"
#include "Qualify.h"

#include "AuditTrail.h"
#include "BundleExchange.h"
#include "Copy.h"
#include "DryRun.h"
#include "Error.h"
#include "Escape.h"
#include "ExitCodes.h"
#include "HandOver.h"
#include "InstallationPlan.h"
#include "Interruption.h"
#include "Journal.h"
#include "Messages.h"
#include "Move.h"
#include "Names.h"
#include "ProductLayout.h"
#include "Progress.h"
#include "Receipts.h"
#include "Remove.h"
#include "RunContext.h"
#include "StringUtils.h"
#include "SystemFolders.h"
#include "Walker.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <iostream>
#include <optional>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Ownership repair.
constexpr const char* kStaffGroup = "staff";
constexpr const char* kHandedOverCount = "handed-over";

// The receipt and the journal of the product being installed, lent to the
// moves. The journal is opened first (recovering what a cut-off install of
// the product left in the installation path); the receipt records from
// startRecording on. When the session ends the receipt is written (as
// incomplete after an error) and then, after a success, the journal goes.
// A dry run has neither.
class InstallSession
{
public:
    // |productDescriptor|: the product folder, open (its identity goes
    // into the bundles' exchange record).
    InstallSession(const RunContext& runContext, const std::string& productName,
                   const std::string& productFolder, int productDescriptor,
                   const InstallTargets& targets)
        : context(runContext), exceptions(std::uncaught_exceptions())
    {
        if (context.dryRun)
            return;
        journal.emplace(productName, productFolder, targets.installationPath,
                        context.getCallerUser());
        struct stat product{};
        const bool productKnown = productDescriptor >= 0 && fstat(productDescriptor, &product) == 0;
        exchanges.emplace(productName, productFolder, targets.installationPath, context.getCallerUser(),
                          kReceiptFolder, productKnown ? &product : nullptr);
        // What a cut-off run placed is judged once its bundles are settled.
        journal->findEarlierPlacements();
        std::vector<std::string> destinations;
        for (const auto& destination :
             getProductDestinations(productName, targets.installationPath, targets.contentFolder))
            destinations.push_back(destination.path);
        recorder.emplace(productName, targets.installationPath, targets.contentFolder,
                         std::move(destinations));
    }
    // The install placed everything: its receipt becomes the product's, and
    // only then the journal goes. A receipt that cannot be written fails
    // the install, the journal kept: the retry finds every file in place
    // and writes it (no success without a receipt that names what is there).
    void finish()
    {
        finished = true;
        if (recording)
            if (const auto failure = recorder->finish(true))
                throw CommandError(formatString(kNoReceiptWritten, escapeName(recorder->product()).c_str(),
                                                wordFileSystemError(*failure).c_str()),
                                   kExitError);
        if (exchanges)
            exchanges->finish();
        if (journal)
            journal->finish();
    }

    ~InstallSession()
    {
        if (finished)
            return;
        const bool succeeded = std::uncaught_exceptions() == exceptions;
        if (recording)
            if (const auto failure = recorder->finish(succeeded))
                std::cerr << formatString(kNoReceiptWritten, escapeName(recorder->product()).c_str(),
                                          wordFileSystemError(*failure).c_str())
                          << std::endl;
        if (exchanges && succeeded)
            exchanges->finish();
        if (journal && succeeded)
            journal->finish();
        else if (journal)
            journal->discardUnlessNamingFiles();
    }
    InstallSession(const InstallSession&) = delete;
    InstallSession& operator=(const InstallSession&) = delete;

    // The bundles this install replaces whole (each path as its move's
    // destination spells it): what a cut-off run placed in them goes with
    // them, and the staging records what replaces it.
    void replacesBundles(std::vector<std::string> bundles) { replacedBundles = std::move(bundles); }

    // From here on the install places things: its receipt says which,
    // beginning with what a cut-off run of it placed outside the
    // installation path (recovery left it there).
    void startRecording()
    {
        recording = recorder.has_value();
        if (recording && journal)
            recordExisting(journal->earlierPlacements());
    }

    // Records the entries at |paths| as they stand, but for those in a
    // bundle this install replaces.
    void recordExisting(const std::vector<std::string>& paths)
    {
        const uid_t caller = context.getCallerUser().uid;
        for (const auto& path : paths)
        {
            if (std::any_of(replacedBundles.begin(), replacedBundles.end(),
                            [&path](const std::string& bundle) {
                                return stringStartsWith(path, addTrailingSeparator(bundle));
                            }))
                continue;
            struct stat status{};
            const Resolved there = resolvePath(path, kResolveEntry, nullptr, nullptr, caller);
            if (there.folder.isOpen() && getEntryStatus(there.folder.get(), there.name, status, false))
                recorder->record(path, status, false);
        }
    }

    // Records each folder a resolution creates, while recording.
    const CreatedFolderHook* getCreatedFolderHook() const { return &recordCreatedFolder; }

    // |rules| with the install's own reports added: each placed entry to the
    // receipt, and the files a move into the installation path will place to
    // the journal, before the first of them moves. |rules| must outlive them.
    MoveRules addReports(const std::string& source, const std::string& destination,
                         const MoveRules& rules)
    {
        MoveRules reported = rules;
        if (recording)
            reported.placed = [this, &rules](const PlacedEntry& entry) {
                if (rules.placed)
                    rules.placed(entry);
                recorder->record(entry);
            };
        if (journal && journal->records())
        {
            InstallJournal* written = &*journal;
            reported.planned = [written, source, destination](const std::vector<std::string>& files) {
                written->recordPlan(source, destination, files);
            };
        }
        return reported;
    }

    const RunContext& context;
    /// Not in a dry run.
    std::optional<BundleExchanges> exchanges;

private:
    int exceptions;
    std::optional<InstallJournal> journal;
    std::optional<ReceiptRecorder> recorder;
    std::vector<std::string> replacedBundles;
    bool recording = false;
    bool finished = false;
    const CreatedFolderHook recordCreatedFolder = [this](int parent, const std::string& name,
                                                          const std::string& walked) {
        struct stat status{};
        if (recording && getEntryStatus(parent, name, status, false))
            recorder->record(walked, status, false);
    };
};

// The installation path, resolved once: its entry, whether something is
// there, and the folder itself when it is one.
struct InstallationEntry
{
    std::string path;
    Resolved entry;
    bool exists = false;
    FileDescriptor folder;
    std::string walked; // of |folder|, or of the folder holding the entry
};

// Opens the folder at |entry| through the folder holding it; |walked| is its
// walked path on return. Not open when missing or no folder; throws what
// the resolution throws.
FileDescriptor openEntry(const Resolved& entry, const std::string& shown, uid_t caller,
                         std::string& walked)
{
    walked = entry.path.substr(0, entry.path.size() - entry.name.size());
    return resolveName(entry.folder.get(), entry.name, walked, kResolveNoFolderIsMissing, shown,
                       nullptr, caller);
}

// Whether the entry, followed as far as it leads, is the file-system root
// in any spelling ("/", "//", "/.", a link to it), judged on this
// resolution; the folder it opened goes to |folder|. A folder that cannot
// be opened is not the root; its error goes to |failure|.
bool isFileSystemRoot(const Resolved& entry, const std::string& shown, uid_t caller,
                      FileDescriptor& folder, std::string& walked, std::exception_ptr* failure)
{
    if (isRootEntry(entry))
        return true;
    if (!entry.folder.isOpen())
        return false;
    try
    {
        folder = openEntry(entry, shown, caller, walked);
        return folder.isOpen() && walked == "/";
    }
    catch (const FileSystemError&)
    {
        if (failure != nullptr)
            *failure = std::current_exception();
        return false;
    }
}

// The installation path is judged before anything changes and emptied only
// once the plan holds: the root is never emptied, a file there ends the
// command.
InstallationEntry judgeInstallationPath(const std::string& installationPath, uid_t caller)
{
    InstallationEntry installation;
    installation.path = installationPath;
    installation.entry = resolveEntryIfThere(installationPath, caller);
    const Resolved& entry = installation.entry;
    struct stat status{};
    installation.exists = isRootEntry(entry)
                          || (entry.folder.isOpen()
                              && getEntryStatus(entry.folder.get(), entry.name, status, true));
    if (!installation.exists)
        return installation;
    if (isFileSystemRoot(entry, installationPath, caller, installation.folder, installation.walked,
                         nullptr))
        throw CommandError(formatString(kInstallationPathIsRoot, escapeName(installationPath).c_str()),
                           kExitError);
    if (!S_ISDIR(status.st_mode))
        throw CommandError(kInstallationPathNotAFolder, kExitError);
    return installation;
}

// The installation path as a destination of the plan: the folder itself
// when it is there, else the folder that will hold it.
DestinationFolder getInstallationDestination(const InstallationEntry& installation, uid_t caller)
{
    DestinationFolder destination;
    destination.path = installation.path;
    if (installation.folder.isOpen())
    {
        destination.nearest.folder.reset(fcntl(installation.folder.get(), F_DUPFD_CLOEXEC, 0));
        destination.nearest.walked = installation.walked;
    }
    else if (installation.entry.folder.isOpen() && !installation.exists)
    {
        destination.nearest.folder.reset(fcntl(installation.entry.folder.get(), F_DUPFD_CLOEXEC, 0));
        const Resolved& entry = installation.entry;
        destination.nearest.walked = entry.path.substr(0, entry.path.size() - entry.name.size());
        destination.nearest.missing = {entry.name};
    }
    else if (!installation.exists)
        destination.nearest = resolveNearest(installation.path, caller);
    return destination;
}

// 1. The installation path is emptied and made anew before anything moves;
// the receipt records from its making on. Not open in a dry run.
FileDescriptor makeInstallationAnew(InstallationEntry& installation, InstallSession& session)
{
    const RunContext& context = session.context;
    const Resolved& entry = installation.entry;
    if (installation.exists)
    {
        if (context.dryRun)
            printPlannedAction("remove " + quotePath(installation.path));
        else
            removeTree(entry.folder.get(), entry.name, installation.path);
    }
    session.startRecording();
    if (context.dryRun)
    {
        printPlannedAction("create folder " + quotePath(installation.path));
        return FileDescriptor();
    }
    const uid_t caller = context.getCallerUser().uid;
    if (!entry.folder.isOpen())
        return resolvePath(installation.path, kResolveCreate, nullptr,
                           session.getCreatedFolderHook(), caller)
            .folder;
    std::string walked = entry.path.substr(0, entry.path.size() - entry.name.size());
    return resolveName(entry.folder.get(), entry.name, walked, kResolveCreate, installation.path,
                       session.getCreatedFolderHook(), caller);
}

// The product folder, or a folder in it, could not be read: the command
// ends before anything changed, naming it.
[[noreturn]] void throwUnreadableProduct(const FileSystemError& error)
{
    std::string message = formatString(kReadProductError, escapeName(error.path()).c_str(),
                                       error.code().message().c_str());
#ifdef __APPLE__
    if (error.code() == makeErrnoCode(EPERM))
        message += kFullDiskAccessHint;
#endif
    throw CommandError(message, kExitError);
}

// The plan, read whole from the open product folder before anything
// changes. A folder that cannot be read (the product folder itself
// included, whose opening failed before) ends the command here.
void planOrRefuse(InstallationPlan& plan, ProductParts& parts, const std::string& productName,
                  const InstallTargets& targets, DestinationFolder installation,
                  const RunContext& context, const std::exception_ptr& productFailure)
{
    try
    {
        if (productFailure)
            std::rethrow_exception(productFailure);
        planProduct(plan, parts, productName, targets, std::move(installation), context);
    }
    catch (const FileSystemError& error)
    {
        if ((error.operation() == Operation::OpenFolder || error.operation() == Operation::Move)
            && error.code().category() == std::generic_category())
            throwUnreadableProduct(error);
        throw;
    }
}

// Whether something stands at |name| of |folder| (a link followed).
bool standsAt(int folder, const std::string& name)
{
    struct stat status{};
    return getEntryStatus(folder, name, status, true);
}

// The installation folder made anew, and its path.
struct InstallationFolder
{
    FileDescriptor folder;
    std::string path;
};

// A destination at or below the installation path (its NKS folder, a
// content folder put there) starts from the installation folder made anew: the
// folder the plan resolved for it went with the old one. Fills |below| and
// returns true for such a destination.
bool rebaseBelowInstallation(const std::string& destination, const InstallationFolder& installation,
                             NearestFolder& below)
{
    const std::string prefix = addTrailingSeparator(installation.path);
    if (!installation.folder.isOpen()
        || !(stringStartsWith(destination, prefix) || addTrailingSeparator(destination) == prefix))
        return false;
    std::vector<std::string> names;
    const std::string relative = destination.size() > prefix.size() ? destination.substr(prefix.size()) : "";
    for (const std::string& name : splitString(relative, '/'))
    {
        if (name == "..")
            return false;
        if (!name.empty() && name != ".")
            names.push_back(name);
    }
    below.folder.reset(fcntl(installation.folder.get(), F_DUPFD_CLOEXEC, 0));
    below.walked = installation.path;
    below.missing = std::move(names);
    return below.folder.isOpen();
}

// A destination folder made before its files go there (the plug-in and
// content folders), from its resolution; in a dry run the line saying so.
// Not open when something else stands at its name (a move into it then
// says so). A destination whose way could not be resolved is taken by its
// path, as a move would take it, so that its error is the one a move gives.
FileDescriptor openDestinationFolder(const DestinationFolder& destination,
                                     const InstallationFolder& installation, InstallSession& session)
{
    NearestFolder below;
    if (!session.context.dryRun && rebaseBelowInstallation(destination.path, installation, below))
        return runWordingErrors([&] {
            return createMissing(below, destination.path, session.getCreatedFolderHook(),
                                 session.context.getCallerUser().uid);
        });
    const NearestFolder& nearest = destination.nearest;
    if (destination.isThere())
        return FileDescriptor(fcntl(nearest.folder.get(), F_DUPFD_CLOEXEC, 0));
    const bool dryRun = session.context.dryRun;
    const uid_t caller = session.context.getCallerUser().uid;
    if (!nearest.folder.isOpen())
    {
        if (!dryRun)
            return getDirectoryAndCreate(destination.path, caller, session.getCreatedFolderHook());
        if (!entryExists(resolveEntryIfThere(destination.path, caller)))
            printPlannedAction("create folder " + quotePath(destination.path));
        return FileDescriptor();
    }
    if (nearest.missing.size() == 1 && standsAt(nearest.folder.get(), nearest.missing[0]))
        return FileDescriptor();
    if (dryRun)
    {
        printPlannedAction("create folder " + quotePath(destination.path));
        return FileDescriptor();
    }
    return runWordingErrors([&] {
        return createMissing(nearest, destination.path, session.getCreatedFolderHook(), caller);
    });
}

// Removes |part| with everything in it (a link itself); nothing when it is
// missing. With |walked|, only the folders a move walked are removed: a
// folder put in since stays, and the install stops. A dry run shows the
// removal instead.
void removePart(const ProductPart& part, bool dryRun, const WalkedFolders* walked = nullptr)
{
    if (part.parent < 0 || part.name.empty())
        return;
    if (!dryRun)
    {
        removeTree(part.parent, part.name, part.path, nullptr, Interruptible::Yes, walked);
        return;
    }
    struct stat status{};
    if (getEntryStatus(part.parent, part.name, status, false))
        printPlannedAction("remove " + quotePath(part.path));
}

// The lines of a dry run for |move|: each file moved or copied, in order.
void printPlannedMove(const InstallationPlan::Move& move)
{
    forEachCollectedFile(move.files, [&](const CollectedFolder& folder, const CollectedFile&,
                                         const std::string& relative) {
        printPlannedAction(std::string(InstallationPlan::isCopied(move, folder) ? "copy " : "move ")
                           + quotePath(appendPath(move.source->path, relative)) + " to "
                           + quotePath(appendPath(move.destination.path, relative)));
    });
}

// Where the files of |move| go: the folder made for it, the installation
// folder, or the destination as the plan resolved it (made when the first
// file goes there; below the installation path from the folder made anew,
// |below|).
MoveDestination getMoveDestination(const InstallationPlan::Move& move, int created,
                                   const InstallationFolder& installation, NearestFolder& below)
{
    if (move.createFirst)
        return {created, move.destination.path, nullptr};
    if (move.intoInstallation)
        return {installation.folder.get(), move.destination.path, nullptr};
    if (rebaseBelowInstallation(move.destination.path, installation, below))
        return {-1, move.destination.path, &below};
    return {-1, move.destination.path, &move.destination.nearest};
}

// The destination folder of |move|, made before its files go there; the
// content folder only where the caller's user qualifies (Qualify.h).
FileDescriptor openMoveDestination(const InstallationPlan::Move& move,
                                   const InstallationFolder& installation, InstallSession& session)
{
    if (!move.madeForCaller || session.context.dryRun)
        return openDestinationFolder(move.destination, installation, session);
    MadeFolders made;
    return makeQualifiedFolder(move.destination.path, session.context.getCallerUser(), made,
                               session.getCreatedFolderHook());
}

// Removes the partial copies a killed run left under temporary names (files,
// and the folders a link is staged in; a bundle staged whole stays)
// in the destination folders that |move| copies files into. Runs are
// serialised (RunLock.h), so no other run is copying there. The destination
// is resolved once for the caller; below it each folder is opened from the
// one above, as the move will, and a folder that is missing (with all below
// it) or cannot be opened is left to the move.
void removeStaleCopies(const InstallationPlan::Move& move, uid_t caller)
{
    const MoveList& list = move.files;
    // Whether a folder, or one below it, receives copies: the walk lists a
    // folder before those below it.
    std::vector<bool> wanted(list.size(), false);
    bool any = false;
    for (std::size_t index = list.size(); index-- > 0;)
    {
        wanted[index] = InstallationPlan::isCopied(move, list[index]) && !list[index].files.empty();
        for (const std::size_t child : list[index].children)
            wanted[index] = wanted[index] || wanted[child];
        any = any || wanted[index];
    }
    if (!any)
        return;
    Resolved top;
    try
    {
        top = resolvePath(move.destination.path, kResolveNoFolderIsMissing, nullptr, nullptr, caller);
    }
    catch (const FileSystemError&)
    {
        return;
    }
    if (!top.folder.isOpen())
        return;
    struct Level
    {
        std::size_t index;
        FileDescriptor folder;
        std::string walked;
    };
    std::vector<Level> pending;
    pending.push_back({0, std::move(top.folder), top.path});
    while (!pending.empty())
    {
        Level level = std::move(pending.back());
        pending.pop_back();
        const CollectedFolder& folder = list[level.index];
        if (InstallationPlan::isCopied(move, folder) && !folder.files.empty())
            removeCopyLeftovers(level.folder.get());
        for (const std::size_t child : folder.children)
        {
            if (!wanted[child])
                continue;
            std::string walked = level.walked;
            const std::string shown = appendPath(level.walked, list[child].name);
            FileDescriptor below;
            try
            {
                below = resolveName(level.folder.get(), list[child].name, walked,
                                    kResolveNoFolderIsMissing, shown, nullptr, caller);
            }
            catch (const FileSystemError&)
            {
                continue;
            }
            if (below.isOpen())
                pending.push_back({child, std::move(below), std::move(walked)});
        }
    }
}

// The bundles of a plug-in format folder's walk |list| that replace the
// installed ones: each folder directly in it with a file or link below it.
// A folder the earlier steps emptied (content files only) replaces nothing.
std::vector<std::size_t> findReplacingBundles(const MoveList& list)
{
    std::vector<std::size_t> bundles;
    if (list.empty())
        return bundles;
    for (const std::size_t child : list[0].children)
    {
        std::vector<std::size_t> pending{child};
        bool holdsFiles = false;
        while (!pending.empty() && !holdsFiles)
        {
            const CollectedFolder& folder = list[pending.back()];
            pending.pop_back();
            holdsFiles = !folder.files.empty();
            pending.insert(pending.end(), folder.children.begin(), folder.children.end());
        }
        if (holdsFiles)
            bundles.push_back(child);
    }
    return bundles;
}

// The line of a dry run for each installed entry a bundle of |move| will
// replace whole: the real run removes it (once the new one is in its place).
void printReplacedBundles(const InstallationPlan::Move& move, uid_t caller)
{
    for (const std::size_t bundle : findReplacingBundles(move.files))
    {
        const std::string path = appendPath(move.destination.path, move.files[bundle].name);
        Resolved entry;
        try
        {
            entry = resolvePath(path, kResolveEntry, nullptr, nullptr, caller);
        }
        catch (const FileSystemError&)
        {
            continue; // nothing there to replace, as the real run would find
        }
        struct stat status{};
        if (entry.folder.isOpen() && getEntryStatus(entry.folder.get(), entry.name, status, false))
            printPlannedAction("remove " + quotePath(path));
    }
}

// Every bundle the plan replaces, by its path at its destination.
std::vector<std::string> findReplacedBundlePaths(InstallationPlan& plan)
{
    std::vector<std::string> paths;
    for (const InstallationPlan::Move& move : plan.all())
        if (move.replaceBundles)
            for (const std::size_t bundle : findReplacingBundles(move.files))
                paths.push_back(appendPath(move.destination.path, move.files[bundle].name));
    return paths;
}

// The move of a plug-in format folder into |destination|: the files directly
// in it as any move's, each folder in it a bundle replaced whole
// (BundleExchange.h).
void replaceBundles(const InstallationPlan::Move& move, int destination, InstallSession& session)
{
    MoveRules rules = session.addReports(move.source->path, move.destination.path, move.rules);
    const MoveList& list = move.files;
    // Written down as one plan, as any move's files are, before the first
    // of them moves: the bundles' files too, under their final places.
    if (rules.planned)
    {
        std::vector<std::string> files;
        forEachCollectedFile(list, [&files](const CollectedFolder&, const CollectedFile&,
                                            const std::string& relative) { files.push_back(relative); });
        rules.planned(files);
        rules.planned = nullptr;
    }
    MoveList top{list[0]};
    top[0].children.clear();
    performMove(move.source->folder.get(), move.source->path, top,
                {destination, move.destination.path, nullptr}, rules);
    for (const std::size_t child : findReplacingBundles(list))
    {
        const MoveList bundleList = extractBundleMove(list, child);
        const std::string& name = list[child].name;
        const std::string path = appendPath(move.source->path, name);
        const FileDescriptor bundle(openat(move.source->folder.get(), name.c_str(), kFolderFlags));
        if (!bundle.isOpen())
            throwFileSystemError(Operation::Move, path, errno);
        session.exchanges->replace(bundle.get(), path, name, bundleList,
                                   destination, move.destination.path, rules);
    }
}

// Carries out |move| of the plan (or shows it in a dry run), then removes
// its source when the step says so. With |finishing| (the plan's last
// move), a signal is deferred from the moment its files are placed.
void performPlannedMove(InstallationPlan::Move& move, const InstallationFolder& installation,
                        InstallSession& session,
                        std::optional<InterruptionDeferred>* finishing = nullptr)
{
    const bool dryRun = session.context.dryRun;
    if (move.source->folder.isOpen())
    {
        FileDescriptor created;
        if (move.createFirst)
            created = openMoveDestination(move, installation, session);
        if (dryRun)
        {
            if (move.replaceBundles)
                printReplacedBundles(move, session.context.getCallerUser().uid);
            printPlannedMove(move);
        }
        else if (move.replaceBundles && created.isOpen() && !move.files.empty())
            replaceBundles(move, created.get(), session);
        else if (!move.files.empty())
        {
            removeStaleCopies(move, session.context.getCallerUser().uid);
            NearestFolder below;
            performMove(move.source->folder.get(), move.source->path, move.files,
                        getMoveDestination(move, created.get(), installation, below),
                        session.addReports(move.source->path, move.destination.path, move.rules));
        }
    }
    else if (move.createFirst)
        openMoveDestination(move, installation, session);
    if (finishing != nullptr)
        finishing->emplace();
    if (move.removeSource)
        removePart(*move.source, dryRun, move.source->folder.isOpen() ? &move.walked : nullptr);
}

// The product's service-center file |name| of the resources folder goes to
// the service-center folder by one rename (the folder is not created), and
// is reported as every other move reports what it placed.
void moveServiceCenterFile(const ProductPart& resources, const std::string& name,
                           InstallSession& session)
{
    struct stat status{};
    if (!resources.folder.isOpen() || !getEntryStatus(resources.folder.get(), name, status, true))
        return;
    const std::string folder = getNksServiceCenterPath();
    const std::string target = appendPath(folder, name);
    if (session.context.dryRun)
        return printPlannedAction("move " + quotePath(appendPath(resources.path, name)) + " to "
                                  + quotePath(target));
    const MoveRules base = makeMoveRules(session.context, false, folder);
    const MoveRules rules = session.addReports(resources.path, folder, base);
    if (rules.planned)
        rules.planned({name});
    const Resolved to = resolvePath(folder, 0, nullptr, nullptr, session.context.getCallerUser().uid);
    int error = !to.folder.isOpen()
                    ? ENOENT
                    : renameEntry(resources.folder.get(), name, to.folder.get(), name);
    // The service folder is root's: what lands there is not writable by others.
    if (error == 0 && (status.st_mode & S_IWOTH) != 0)
        error = dropWriteForOthers(to.folder.get(), name);
    if (error != 0)
        throw FileSystemError(Operation::Copy, appendPath(resources.path, name), makeErrnoCode(error),
                              target);
    const bool placedThere = getEntryStatus(to.folder.get(), name, status, false);
    const auto kind = !placedThere || !S_ISDIR(status.st_mode) ? S_ISLNK(status.st_mode) ? PlacedEntry::Kind::Link
                                                                                     : PlacedEntry::Kind::File
                                                           : PlacedEntry::Kind::Folder;
    // A folder of that name is moved as the one entry it is, and counted.
    if ((!placedThere || kind == PlacedEntry::Kind::Folder) && session.context.audit != nullptr)
        session.context.audit->addCount("moved", 1);
    if (placedThere)
        rules.placed(PlacedEntry{kind, false, to.folder.get(), name, target, status});
    if (rules.moved)
        rules.moved("", name, false);
}

// A dry run counts nothing as done, so it sets no totals either.
void setProgressTotals(const RunContext& context, const std::string& productName,
                       InstallationPlan& plan, bool hasServiceCenterFile)
{
    ProgressReporter* progress = context.dryRun ? nullptr : context.progress;
    if (progress == nullptr)
        return;
    progress->setProduct(productName);
    progress->addTotals(plan.fileCount() + (hasServiceCenterFile ? 1 : 0), plan.copiedBytes());
}

// Ends the command before any change when a folder below |move|'s
// destination that its files would go into is another user's (the move's
// isOthersDestination, which the move itself asks again as it goes).
void refuseOthersDestinationFolders(const InstallationPlan::Move& move)
{
    if (!move.rules.isOthersDestination || !move.destination.isThere() || move.files.empty())
        return;
    // One open folder per level of the walk down (a product is at most
    // ProductBounds' levels deep), each with the next child to look at.
    struct Level
    {
        std::size_t index;
        FileDescriptor folder;
        std::string path;
        std::size_t next = 0;
    };
    std::vector<Level> trail;
    trail.push_back({0, FileDescriptor(fcntl(move.destination.nearest.folder.get(), F_DUPFD_CLOEXEC, 0)),
                     move.destination.path});
    while (!trail.empty())
    {
        Level& level = trail.back();
        const std::vector<std::size_t>& children = move.files[level.index].children;
        if (!level.folder.isOpen() || level.next == children.size())
        {
            trail.pop_back();
            continue;
        }
        const std::size_t child = children[level.next++];
        const std::string& name = move.files[child].name;
        FileDescriptor below(openat(level.folder.get(), name.c_str(), kFolderFlags));
        struct stat status{};
        // Missing (the move makes it) or no folder (the move says so).
        if (!below.isOpen() || fstat(below.get(), &status) != 0)
            continue;
        const std::string path = appendPath(level.path, name);
        if (move.rules.isOthersDestination(status, below.get()))
            throwFileSystemError(Operation::Move, path, Condition::OtherUser);
        trail.push_back({child, std::move(below), path});
    }
}

// The install's steps, in order (the numbers are those of the layout's
// steps): the product folder judged on its resolution, the journal's
// recovery, the installation path judged, the plan, the room, then 1. the
// installation path made anew, 2.-14. the moves, 15. the hand-over.
int installProduct(const Resolved& productEntry, const std::string& productFolder,
                   const std::string& productName, const InstallTargets& targets,
                   RunContext& context)
{
    const uid_t caller = context.getCallerUser().uid;
    ProductParts parts;
    parts.product.parent = productEntry.folder.get();
    parts.product.name = productEntry.name;
    parts.product.path = productFolder;
    std::string walked;
    std::exception_ptr productFailure;
    if (isFileSystemRoot(productEntry, productFolder, caller, parts.product.folder, walked,
                         &productFailure))
        throw CommandError(formatString(kProductFolderIsRoot, escapeName(productFolder).c_str()),
                           kExitError);
    // A content folder the caller's user could not fill ends the command here.
    requireQualifiedContentFolder(targets.contentFolder, context.getCallerUser(), MadeFolders());
    // Once every file is placed, a signal no longer ends the install: the
    // rest (the emptied product folder's removal, the hand-over, the
    // receipt, the journal's removal) finishes it truthfully. Outlives the
    // session, whose end writes the receipt.
    std::optional<InterruptionDeferred> finishing;
    // Before the first change: what a cut-off install of this product left in
    // the installation path goes back into the product folder first.
    InstallSession session(context, productName, productFolder, parts.product.folder.get(), targets);
    InstallationEntry installation = judgeInstallationPath(targets.installationPath, caller);

    InstallationPlan plan(productName, caller);
    planOrRefuse(plan, parts, productName, targets, getInstallationDestination(installation, caller),
                 context, productFailure);
    // Bounded before the first change (ProductBounds.h).
    ProductBounds bounds(productName);
    for (const InstallationPlan::Move& move : plan.all())
        bounds.add(move.files, move.destination.path);
    for (const InstallationPlan::Move& move : plan.all())
        refuseOthersDestinationFolders(move);
    plan.checkSpace();
    setProgressTotals(context, productName, plan, parts.hasServiceCenterFile);
    session.replacesBundles(findReplacedBundlePaths(plan));

    const InstallationFolder installationFolder{makeInstallationAnew(installation, session),
                                               targets.installationPath};
    // 2.-14., in the plan's order: the service-center file by one rename,
    // then every move, each followed by the removal of its emptied part.
    moveServiceCenterFile(parts.resources, productName + ".xml", session);
    for (InstallationPlan::Move& move : plan.all())
        performPlannedMove(move, installationFolder, session,
                           &move == &plan.all().back() ? &finishing : nullptr);
    if (!finishing)
        finishing.emplace(); // a plan without moves

    // 15.
    if (!targets.sharedUserPath.empty())
        repairOwnershipAndPermissions(targets.sharedUserPath, context,
                                      session.getCreatedFolderHook());
    session.finish();
    return kExitSuccess;
}

// Whether |walked| is a folder never handed over: "/" and the folders
// directly in it, the system's folders, and the folders directly in the
// folders of others (the users' homes).
bool isSystemFolder(const std::string& walked)
{
    if (walked.rfind('/') == 0)
        return true; // "/" itself and every folder directly in it
    if (isSystemFolderPath(walked))
        return true;
    for (const char* folder : kFoldersOfOthers)
    {
        const std::string prefix = std::string(folder) + "/";
        if (walked.size() >= prefix.size() && stringEqualsIgnoreCase(walked.substr(0, prefix.size()), prefix)
            && walked.find('/', prefix.size()) == std::string::npos)
            return true;
    }
    return false;
}

void printPlannedHandOver(const std::string& sharedFolder, const std::string& user)
{
    printPlannedAction("hand over " + quotePath(sharedFolder) + " to "
                       + (user.empty() ? std::string("its owner") : user) + ":" + kStaffGroup);
}

// The reason the shared folder |entry| (|found|: its status, not followed)
// is not handed over; empty when it may be.
std::string findHandOverRefusal(const Resolved& entry, bool found, const struct stat& status,
                                bool dryRun, bool qualifies)
{
    const int missing = entry.folder.isOpen() ? errno : ENOENT;
    if (entry.name.empty() || isSystemFolder(entry.path))
        return "it is a system folder";
    // A dry run made no folder: a missing one is judged as the one it would make.
    if (!found && !dryRun)
        return qualifies ? describeError(missing) : std::string(kSharedFolderNotQualified);
    if (found && S_ISLNK(status.st_mode))
        return "it is a symbolic link";
    // Also in another spelling (/System/Volumes/Data/Users/Shared is
    // /Users/Shared on macOS): judged by device and inode.
    struct stat above{};
    if ((found && getSystemFolderIdentities().contains(status))
        || (entry.folder.isOpen() && fstat(entry.folder.get(), &above) == 0
            && getFoldersOfOthersIdentities().contains(above)))
        return "it is a system folder";
    return {};
}

// Hands the shared folder |entry| (its path |sharedFolder|) to |user| (or
// only to the group when |user| is empty), unless it is a link, a system
// folder or the names are unknown; every refusal and every entry left alone
// is one line on standard error.
void handOverSharedFolder(const Resolved& entry, const std::string& sharedFolder,
                          const std::string& user, const RunContext& context)
{
    const auto refuse = [&](const std::string& reason) {
        std::cerr << formatString(kNotHandedOver, escapeName(sharedFolder).c_str(), reason.c_str()) << std::endl;
    };
    struct stat status{};
    const bool found =
        entry.folder.isOpen() && getEntryStatus(entry.folder.get(), entry.name, status, false);
    // The top folder must qualify for the caller's user (Qualify.h).
    const MadeFolders made;
    const bool qualifies =
        found ? doesEntryQualify(entry.folder.get(), entry.name, entry.path, context.getCallerUser(), made)
              : doesPathQualify(sharedFolder, context.getCallerUser(), made);
    const std::string refusal = findHandOverRefusal(entry, found, status, context.dryRun, qualifies);
    if (!refusal.empty())
        return refuse(refusal);

    uid_t owner = static_cast<uid_t>(-1);
    if (!user.empty())
    {
        const passwd* account = getpwnam(user.c_str());
        if (account == nullptr)
            return refuse("unknown user '" + user + "'");
        owner = account->pw_uid;
    }
    const group* staff = getgrnam(kStaffGroup);
    if (staff == nullptr)
        return refuse(std::string("unknown group '") + kStaffGroup + "'");
    if (!qualifies)
        return refuse(kSharedFolderNotQualified);
    reportProgressItem(context.progress, "hand-over", sharedFolder);
    if (context.dryRun)
        return printPlannedHandOver(sharedFolder, user);
    const size_t handedOver =
        handOverTree(entry.folder.get(), entry.name, sharedFolder, owner, staff->gr_gid,
                     context.getCallerUser().uid, [](const FileSystemError& error) {
                         std::cerr << wordFileSystemError(error) << std::endl;
                     });
    if (context.audit != nullptr)
        context.audit->addCount(kHandedOverCount, static_cast<long long>(handedOver));
}

// The shared folder, resolved once as an entry and created there when
// nothing stands at its name (or, in a dry run, the line saying so). When
// the folder that would hold it is missing too, it is made by its path and
// must be resolved again (nothing): there is no descriptor to start from.
std::optional<Resolved> makeSharedFolder(const std::string& sharedFolder, const RunContext& context,
                          const CreatedFolderHook* created)
{
    const uid_t caller = context.getCallerUser().uid;
    Resolved entry = resolveEntryIfThere(sharedFolder, caller);
    // Made only where the caller's user qualifies (Qualify.h); resolved
    // again afterwards.
    if (!context.dryRun && !isRootEntry(entry) && !entryExists(entry))
    {
        MadeFolders made;
        makeSharedFolderWhereQualified(sharedFolder, context.getCallerUser(), made, created);
        return std::nullopt;
    }
    if (!entry.folder.isOpen() && !isRootEntry(entry))
    {
        if (context.dryRun)
            printPlannedAction("create folder " + quotePath(sharedFolder));
        else
            getDirectoryAndCreate(sharedFolder, caller, created);
        return std::nullopt;
    }
    if (isRootEntry(entry) || entryExists(entry))
        return entry;
    if (context.dryRun)
        printPlannedAction("create folder " + quotePath(sharedFolder));
    else
        runWordingErrors([&] {
            std::string walked = entry.path.substr(0, entry.path.size() - entry.name.size());
            return resolveName(entry.folder.get(), entry.name, walked, kResolveCreate, sharedFolder,
                               created, caller);
        });
    return entry;
}
} // namespace

Resolved resolveEntryIfThere(const std::string& path, uid_t caller)
{
    return runWordingErrors([&] {
        try
        {
            return resolvePath(path, kResolveEntry, nullptr, nullptr, caller);
        }
        catch (const FileSystemError& error)
        {
            if (error.code() != makeErrnoCode(ENOENT) && error.code() != makeErrnoCode(ENOTDIR))
                throw;
            return Resolved();
        }
    });
}

bool entryExists(const Resolved& entry)
{
    struct stat status{};
    return isRootEntry(entry)
           || (entry.folder.isOpen() && getEntryStatus(entry.folder.get(), entry.name, status, true));
}

int installExtractedProduct(const Resolved& productEntry, const std::string& productFolder,
                            const std::string& productName, const InstallTargets& targets,
                            RunContext& context)
{
    return runWordingErrors(
        [&] { return installProduct(productEntry, productFolder, productName, targets, context); });
}

std::optional<int> finishCutOffInstall(const std::string& productFolder, const std::string& productName,
                                       const InstallTargets& targets, RunContext& context)
{
    if (context.dryRun)
        return std::nullopt;
    std::optional<int> result;
    // Everything is placed: a signal lets this finish (as installProduct's end).
    const InterruptionDeferred finishing;
    runWordingErrors([&] {
        const CallerUser caller = context.getCallerUser();
        const auto placed =
            InstallJournal::findCompleted(productName, productFolder, targets.installationPath, caller);
        if (!placed)
        {
            // A run cut off after it had finished: its complete receipt, of
            // the same places, says the product is installed.
            const auto receipt = ReceiptStore(ReceiptStore::Missing::Accept).find(productName);
            if (receipt && receipt->complete
                && getSpellingKey(receipt->installationPath) == getSpellingKey(targets.installationPath)
                && getSpellingKey(receipt->contentFolder) == getSpellingKey(targets.contentFolder))
                result = kExitSuccess;
            return kExitSuccess;
        }
        std::vector<std::string> destinations;
        for (const auto& destination :
             getProductDestinations(productName, targets.installationPath, targets.contentFolder))
            destinations.push_back(destination.path);
        ReceiptRecorder recorder(productName, targets.installationPath, targets.contentFolder,
                                 std::move(destinations));
        const auto recordCreated = [&recorder](int parent, const std::string& name, const std::string& walked) {
            struct stat status{};
            if (getEntryStatus(parent, name, status, false))
                recorder.record(walked, status, false);
        };
        const CreatedFolderHook created = recordCreated;
        for (const auto& path : *placed)
        {
            struct stat status{};
            const Resolved there = resolvePath(path, kResolveEntry, nullptr, nullptr, caller.uid);
            if (there.folder.isOpen() && getEntryStatus(there.folder.get(), there.name, status, false))
                recorder.record(path, status, false);
        }
        // The cut may have come before the hand-over: it is done again.
        if (!targets.sharedUserPath.empty())
            repairOwnershipAndPermissions(targets.sharedUserPath, context, &created);
        if (const auto failure = recorder.finish(true))
            throw *failure;
        InstallJournal::removeCompleted(productName, targets.installationPath);
        result = kExitSuccess;
        return kExitSuccess;
    });
    return result;
}

void repairOwnershipAndPermissions(const std::string& sharedUserPath, RunContext& context,
                                   const CreatedFolderHook* created)
{
    const std::string sharedFolder = fs::path(sharedUserPath).parent_path().native();
    std::optional<Resolved> entry = makeSharedFolder(sharedFolder, context, created);
    const std::string& user = context.getHandOverUser();
    if (!user.empty())
        std::cout << "Setting ownership to user: " << user << " for: " << escapeName(sharedFolder)
                  << std::endl;
    else
        std::cout << "Warning: Could not determine actual user, using group-only permissions for: "
                  << escapeName(sharedFolder) << std::endl;
    // Done here, through descriptors, rather than by chown, chmod and find:
    // those follow names that the user may swap while they run.
    runWordingErrors([&] {
        if (!entry)
            entry = resolvePath(sharedFolder, kResolveEntry, nullptr, nullptr,
                                context.getCallerUser().uid);
        handOverSharedFolder(*entry, sharedFolder, user, context);
    });
    std::cout << "chmod/chown cmd result: " << std::endl;
}

FileDescriptor createDirectory(const std::string& directory)
{
    return runWordingErrors([&] { return resolvePath(directory, kResolveCreate).folder; });
}

FileDescriptor getDirectoryAndCreate(const std::string& directory, uid_t caller,
                                     const CreatedFolderHook* created)
{
    return runWordingErrors([&] {
        if (!entryExists(resolveEntryIfThere(directory, caller)))
            return resolvePath(directory, kResolveCreate, nullptr, created, caller).folder;
        // Something is there: opened when it may be, else whoever needs it
        // resolves it again and says why not.
        try
        {
            return resolvePath(directory, kResolveNoFolderIsMissing, nullptr, nullptr, caller).folder;
        }
        catch (const FileSystemError&)
        {
            return FileDescriptor();
        }
    });
}

void moveHelper(int product, const std::string& productFolder, const std::string& folderName,
                const std::string& baseDirectory, const std::string& extension)
{
    runWordingErrors([&] {
        const FileDescriptor base = getDirectoryAndCreate(baseDirectory);
        const MoveDestination destination{base.get(), baseDirectory, nullptr};
        ProductPart above;
        above.folder.reset(fcntl(product, F_DUPFD_CLOEXEC, 0));
        above.path = productFolder;
        const ProductPart source = openPart(above, folderName, kNoUser);
        MoveRules rules;
        rules.placed = [](const PlacedEntry&) {};
        rules.extension = extension;
        // Without a filter every file moves and what is left of the part goes;
        // a move that stops early throws first: nothing of the part is removed then.
        WalkedFolders walked;
        if (extension.empty())
        {
            rules.removeEmptiedFolders = true;
            rules.walkedFolders = &walked;
        }
        if (source.folder.isOpen())
            moveTree(source.folder.get(), source.path, destination, rules);
        if (extension.empty())
            removePart(source, false, source.folder.isOpen() ? &walked : nullptr);
    });
}
