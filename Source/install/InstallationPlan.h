#pragma once

#include "FileDescriptor.h"
#include "FreeSpace.h"
#include "Move.h"
#include "ProductLayout.h"
#include "Resolve.h"
#include "StringUtils.h"

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <sys/types.h>

struct RunContext;

// The plan of one product's installation: what will move where.
//
// Rule: the plan is built before anything changes, from descriptors opened
// once: the product folder and each of its parts (opened one name at a time
// from the product folder) and each destination (resolved once, to itself or
// to the nearest folder above it that exists, where the install will create
// it). Every file the install will move is found here by the walk of its
// move, in the order of the install; later moves leave out what earlier ones
// take, as the real run finds it gone. The execution then only carries out
// these moves from these lists and these descriptors (or shows them in a
// dry run); nothing is resolved by its path again.

/// One folder of the product (or the product itself), resolved once: the
/// folder that holds it, its name there and, when it is a folder, the folder
/// itself, opened through that descriptor.
struct ProductPart
{
    int parent = -1;
    std::string name;
    std::string path;
    std::string relative; ///< below the product folder; empty for the product itself
    FileDescriptor folder;
};

/// The part |name| of |above|, opened through |above|'s descriptor (links
/// judged for |caller|); not open when missing or no folder.
ProductPart openPart(const ProductPart& above, const std::string& name, uid_t caller);
/// Whether anything stands at |part|'s name (a link followed).
bool exists(const ProductPart& part);

/// A destination folder, resolved once: to itself when it is there, else to
/// the nearest folder above it, from which the install creates it.
struct DestinationFolder
{
    std::string path;
    NearestFolder nearest;

    /// Whether the folder is there and open.
    bool isThere() const { return nearest.folder.isOpen() && nearest.missing.empty(); }
};

class InstallationPlan
{
public:
    /// One move of a step: a part of the product and where its files go.
    struct Move
    {
        const ProductPart* source = nullptr;
        DestinationFolder destination;
        bool intoInstallation = false; ///< the open installation folder, once it is made
        bool createFirst = false;      ///< made before moving, even when nothing goes there
        bool madeForCaller = false;    ///< made only where the caller's user qualifies (Qualify.h)
        bool removeSource = false;     ///< the part is removed after its files moved
        bool replaceBundles = false;   ///< each folder directly in it replaces its namesake whole (BundleExchange.h)
        MoveRules rules;
        MoveList files;
        bool volumeKnown = false;
        dev_t volume = 0;
        WalkedFolders walked; ///< the folders its walk went through
    };

    InstallationPlan(const std::string& productName, uid_t caller);

    /// Plans a move of |source| to |destination|: resolves the destination
    /// and walks the source now. A part that is missing or no folder has
    /// nothing to walk.
    Move& add(const ProductPart& source, const std::string& destination, MoveRules rules,
              bool removeSource);
    /// The same for a destination the caller resolved.
    Move& add(const ProductPart& source, DestinationFolder destination, MoveRules rules,
              bool removeSource);

    /// Ends the command when a destination volume is short; before any change.
    void checkSpace() const { space.check(product); }

    std::int64_t fileCount() const { return files; }
    std::int64_t copiedBytes() const { return bytes; }
    std::list<Move>& all() { return moves; }

    /// Whether the files of |folder| go to |move|'s volume by copying.
    static bool isCopied(const Move& move, const CollectedFolder& folder)
    {
        return move.rules.newFilesOfRoot || (move.volumeKnown && folder.device != move.volume);
    }

private:
    void account(const Move& move);

    std::string product;
    uid_t caller;
    std::list<Move> moves; // stable addresses: the rules refer to this plan
    std::set<std::string> takenFiles;
    std::set<std::string> takenFolders;
    SpaceNeeds space;
    std::int64_t files = 0;
    // Folders the walks may still keep open for their moves (Move.h).
    std::size_t folderHolds = getFolderHoldBudget();
    std::int64_t bytes = 0;
};

/// The product folder and the parts of it the plan moves, opened once.
/// |product| is opened by the caller; planProduct opens the rest.
struct ProductParts
{
    ProductPart product;
    ProductPart resources, database, images, nks, vst;
    std::list<ProductPart> formats;
    bool hasServiceCenterFile = false;
};

/// Resolves the destination folder |path| once (Resolve.h: resolveNearest).
DestinationFolder resolveDestination(const std::string& path, uid_t caller);

/// Builds the plan of installing |parts|.product as |productName| to
/// |targets|, step by step in the order of the install (each step a named
/// function); the moves report to |context| (progress, audit counts) and
/// judge for its caller. |installation| is the installation path as the
/// install resolved it. A folder that cannot be read throws.
void planProduct(InstallationPlan& plan, ProductParts& parts, const std::string& productName,
                 const InstallTargets& targets, DestinationFolder installation,
                 const RunContext& context);

/// The rules of a move to |destination| as the command runs it: the
/// progress lines of |context| when asked, the audit counts (moved=,
/// copied=) and its caller.
MoveRules makeMoveRules(const RunContext& context, bool removeEmptiedFolders,
                        const std::string& destination);

/// Calls |visit|(folder, file, path below the list's top) for each file of
/// |list|, in the order the move takes them: a folder's files before its
/// sub-folders'.
template <typename Visit>
void forEachCollectedFile(const MoveList& list, Visit visit)
{
    if (list.empty())
        return;
    struct Frame
    {
        std::size_t folder;
        std::size_t nextChild;
        std::string relative;
    };
    std::vector<Frame> frames{{0, 0, {}}};
    for (const CollectedFile& file : list[0].files)
        visit(list[0], file, file.name);
    while (!frames.empty())
    {
        Frame& frame = frames.back();
        const CollectedFolder& folder = list[frame.folder];
        if (frame.nextChild == folder.children.size())
        {
            frames.pop_back();
            continue;
        }
        const std::size_t index = folder.children[frame.nextChild++];
        const CollectedFolder& child = list[index];
        std::string relative = appendPath(frame.relative, child.name);
        for (const CollectedFile& file : child.files)
            visit(child, file, appendPath(relative, file.name));
        frames.push_back({index, 0, std::move(relative)});
    }
}
