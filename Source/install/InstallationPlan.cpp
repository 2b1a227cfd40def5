#include "InstallationPlan.h"

#include "BundleRules.h"
#include "Escape.h"

#include "AuditTrail.h"
#include "Names.h"
#include "Progress.h"
#include "RunContext.h"
#include "Trust.h"
#include "Vendor.h"

#include <iostream>
#include <sys/stat.h>

namespace
{
constexpr const char* kMovedCount = "moved";
constexpr const char* kCopiedCount = "copied";

std::string joinNames(const std::string& prefix, const std::vector<std::string>& names)
{
    std::string path = prefix;
    for (const std::string& name : names)
        path = appendPath(path, name);
    return path;
}

// The rules of a move into a plug-in folder: installed code, placed as new
// files of root's (Move.h's newFilesOfRoot).
MoveRules makeCodeMoveRules(const RunContext& context, const std::string& destination)
{
    MoveRules rules = makeMoveRules(context, true, destination);
    rules.newFilesOfRoot = true;
    return rules;
}

// Whether the preferences folder's volume folds names (Trust.h); a folder
// that is not there yet tells nothing: taken to fold.
bool doPreferencesFoldNames(const DestinationFolder& preferences)
{
    return !preferences.isThere() || foldsNames(preferences.nearest.folder.get());
}

// 2.-8. The NKS resources: the database and image folders to their fixed
// folders, the NKS folder into the installation path, the preference files
// to the preferences folder (the rest of the resources folder is removed
// after it). Whatever they hold beyond these is dropped.
void planResources(InstallationPlan& plan, ProductParts& parts, const std::string& productName,
                   const InstallTargets& targets, const RunContext& context)
{
    const uid_t caller = context.getCallerUser().uid;
    parts.resources = openPart(parts.product, kResourcesFolderName, caller);
    struct stat status{};
    parts.hasServiceCenterFile =
        parts.resources.folder.isOpen()
        && getEntryStatus(parts.resources.folder.get(), productName + ".xml", status, true);
    parts.database = openPart(parts.resources, kNksDatabaseFolderName, caller);
    if (exists(parts.database))
        plan.add(parts.database, getNksDbPath(VENDOR, productName),
                 makeMoveRules(context, true, getNksDbPath(VENDOR, productName)), true);
    parts.images = openPart(parts.resources, kNksImageFolderName, caller);
    if (exists(parts.images))
        plan.add(parts.images, getNksImagePath(VENDOR, productName),
                 makeMoveRules(context, true, getNksImagePath(VENDOR, productName)), true);
    parts.nks = openPart(parts.resources, kNksFolderName, caller);
    if (exists(parts.nks))
    {
        const std::string destination = appendPath(targets.installationPath, kNksFolderName);
        plan.add(parts.nks, destination, makeMoveRules(context, true, destination), true);
    }
    if (!exists(parts.resources))
        return;
    // The platform's own preferences are never replaced: such files stay
    // and go with the rest of the resources folder.
    DestinationFolder preferences = resolveDestination(kPreferencesFolder, caller);
    MoveRules rules = makeMoveRules(context, false, kPreferencesFolder);
    rules.extension = kPreferencesExtension;
    rules.newFilesOfRoot = true;
    const bool foldsNames = doPreferencesFoldNames(preferences);
    const ProductPart& resources = parts.resources;
    rules.keep = [&resources, foldsNames](const std::vector<std::string>& relative) {
        if (!isPlatformPreference(relative, foldsNames))
            return false;
        std::cerr << "SKIPPED: platform preference file not installed: "
                  << escapeName(joinNames(resources.path, relative)) << std::endl;
        return true;
    };
    plan.add(resources, std::move(preferences), std::move(rules), true);
}

// 9.-13. VST2 first, then the content files (also those inside the other
// format folders, which are still in place), then the other formats.
void planPluginsAndContent(InstallationPlan& plan, ProductParts& parts,
                           const InstallTargets& targets, const RunContext& context)
{
    const uid_t caller = context.getCallerUser().uid;
    if (stringContains(targets.pluginFormats, "vst2"))
    {
        parts.vst = openPart(parts.product, kVstFolderName, caller);
        InstallationPlan::Move& vst = plan.add(parts.vst, targets.vstFolder,
                 keepLinksInsideBundles(makeCodeMoveRules(context, targets.vstFolder), parts.vst.path), true);
        vst.createFirst = true;
        vst.replaceBundles = true;
    }
    if (!targets.contentFolder.empty())
    {
        MoveRules rules = makeMoveRules(context, false, targets.contentFolder);
        rules.extension = kBlobExtension;
        // The content folder is hers to fill (Qualify.h), not the folders
        // another user keeps in it.
        if (caller != 0 && caller != kNoUser)
            // The volume is asked only of a folder that shows another owner.
            rules.isOthersDestination = [caller](const struct stat& folder, int opened) {
                return folder.st_uid != 0 && folder.st_uid != caller
                       && isAnotherUsers(folder, isOwnershipIgnored(opened), caller);
            };
        InstallationPlan::Move& content = plan.add(parts.product, targets.contentFolder, std::move(rules), false);
        content.createFirst = true;
        content.madeForCaller = true;
    }
    for (const PluginFormatFolder& format : kLaterPluginFormats)
        if (stringContains(targets.pluginFormats, format.token))
        {
            parts.formats.push_back(openPart(parts.product, format.folderName, caller));
            InstallationPlan::Move& move =
                plan.add(parts.formats.back(), format.destination,
                         keepLinksInsideBundles(makeCodeMoveRules(context, format.destination),
                                                parts.formats.back().path),
                         true);
            move.createFirst = true;
            move.replaceBundles = true;
        }
}
} // namespace

ProductPart openPart(const ProductPart& above, const std::string& name, uid_t caller)
{
    ProductPart part;
    part.parent = above.folder.get();
    part.name = name;
    part.path = appendPath(above.path, name);
    part.relative = above.relative.empty() ? name : above.relative + "/" + name;
    if (part.parent < 0)
        return part;
    std::string walked = above.path;
    part.folder = resolveName(part.parent, name, walked, kResolveNoFolderIsMissing, part.path,
                              nullptr, caller);
    return part;
}

bool exists(const ProductPart& part)
{
    struct stat status{};
    return part.parent >= 0 && getEntryStatus(part.parent, part.name, status, true);
}

DestinationFolder resolveDestination(const std::string& path, uid_t caller)
{
    return {path, resolveNearest(path, caller)};
}

InstallationPlan::InstallationPlan(const std::string& productName, uid_t callerUser)
    : product(productName), caller(callerUser)
{
}

InstallationPlan::Move& InstallationPlan::add(const ProductPart& source,
                                              const std::string& destination, MoveRules rules,
                                              bool removeSource)
{
    return add(source, resolveDestination(destination, caller), std::move(rules), removeSource);
}

InstallationPlan::Move& InstallationPlan::add(const ProductPart& source,
                                              DestinationFolder destination, MoveRules rules,
                                              bool removeSource)
{
    moves.emplace_back();
    Move& move = moves.back();
    move.source = &source;
    move.destination = std::move(destination);
    move.removeSource = removeSource;
    struct stat status{};
    const int volume = move.destination.nearest.folder.get();
    move.volumeKnown = volume >= 0 && fstat(volume, &status) == 0;
    move.volume = status.st_dev;
    if (source.folder.isOpen())
    {
        // Only what earlier moves take is looked up: most walks ask nothing.
        const std::string prefix = source.relative;
        if (!takenFiles.empty())
        {
            auto keep = std::move(rules.keep);
            rules.keep = [this, prefix, keep](const std::vector<std::string>& relative) {
                return takenFiles.count(joinNames(prefix, relative)) != 0
                       || (keep && keep(relative));
            };
        }
        if (!takenFolders.empty())
            rules.skipFolder = [this, prefix](const std::vector<std::string>& relative) {
                return takenFolders.count(joinNames(prefix, relative)) != 0;
            };
        if (move.volumeKnown)
        {
            const dev_t destinationVolume = move.volume;
            // Installed code is copied (or cloned) on its own volume too.
            const bool allCopied = rules.newFilesOfRoot;
            rules.measure = [destinationVolume, allCopied](dev_t device) {
                return allCopied || device != destinationVolume;
            };
        }
        rules.walkedFolders = &move.walked;
        rules.folderHolds = &folderHolds;
        move.files = collectMove(source.folder.get(), source.path, rules);
        move.rules.newFilesOfRoot = rules.newFilesOfRoot;
        account(move);
    }
    move.rules = std::move(rules);
    move.rules.keep = nullptr;
    move.rules.skipFolder = nullptr;
    move.rules.measure = nullptr;
    move.rules.folderHolds = nullptr;
    if (removeSource)
        takenFolders.insert(source.relative);
    else
        forEachCollectedFile(move.files, [&](const CollectedFolder&, const CollectedFile&,
                                             const std::string& relative) {
            takenFiles.insert(appendPath(source.relative, relative));
        });
    return move;
}

// Counts the files of |move| and, for its volume, the blocks it copies
// there and a block for each folder that receives a copy.
void InstallationPlan::account(const Move& move)
{
    constexpr std::uint64_t kFolderBytes = 4096;
    std::uint64_t needed = 0;
    for (const CollectedFolder& folder : move.files)
    {
        files += static_cast<std::int64_t>(folder.files.size());
        if (!isCopied(move, folder) || folder.files.empty())
            continue;
        needed += kFolderBytes;
        for (const CollectedFile& file : folder.files)
        {
            needed += file.allocated;
            bytes += static_cast<std::int64_t>(file.size);
        }
    }
    if (needed > 0)
        space.add(move.destination.nearest.folder.get(), move.destination.path, needed);
}

void planProduct(InstallationPlan& plan, ProductParts& parts, const std::string& productName,
                 const InstallTargets& targets, DestinationFolder installation,
                 const RunContext& context)
{
    planResources(plan, parts, productName, targets, context);
    planPluginsAndContent(plan, parts, targets, context);
    // 14. Everything left belongs to the installation path.
    plan.add(parts.product, std::move(installation),
             makeMoveRules(context, true, targets.installationPath), true)
        .intoInstallation = true;
}

MoveRules makeMoveRules(const RunContext& context, bool removeEmptiedFolders,
                        const std::string& destination)
{
    MoveRules rules;
    rules.caller = context.getCallerUser();
    // Each placed file or link counts into the audit record, renamed or
    // copied into place (folders the move made are not counted).
    AuditRecord* audit = context.audit;
    rules.placed = [audit](const PlacedEntry& entry) {
        if (audit != nullptr && entry.kind != PlacedEntry::Kind::Folder)
            audit->addCount(entry.copied ? kCopiedCount : kMovedCount, 1);
    };
    rules.removeEmptiedFolders = removeEmptiedFolders;
    // A file's path is made only for a line that is written.
    if (ProgressReporter* progress = context.progress)
    {
        rules.moved = [progress, destination](const std::string& relative, const std::string& name,
                                              bool copied) {
            if (progress->isDue())
                progress->advance(copied ? "copy" : "move",
                                  appendPath(appendPath(destination, relative), name), 1, 0);
            else
                progress->count(1, 0);
        };
        rules.copying = [progress](const std::string& target, std::uint64_t bytes) {
            progress->advance("copy", target, 0, static_cast<std::int64_t>(bytes));
        };
    }
    return rules;
}
