/*
 * Measures the folder trees of one product against its limits on entry count, folder depth and
 * path length, and throws CommandError at the first one exceeded. The entry count runs on across
 * calls of add, so it bounds all the trees added to one object together, while depth and path
 * length are judged for each tree from its own destination. The walk carries only numbers, and a
 * path is spelled out just for the error that names it.
 */
#include "ProductBounds.h"

#include "Escape.h"
#include "ExitCodes.h"
#include "Messages.h"
#include "StringUtils.h"

#include <vector>

namespace
{
// The path of folder |index| of |files| below |destination|, spelled out
// only for a message.
std::string spellFolder(const MoveList& files, const std::vector<std::size_t>& parents,
                        std::size_t index, const std::string& destination)
{
    std::vector<std::size_t> chain;
    // Climbs from the folder to the source, so the names come out deepest first and are joined in
    // reverse below. Index 0 adds no name, because the destination takes its place.
    for (; index != 0; index = parents[index])
        chain.push_back(index);
    std::string path = destination;
    for (auto at = chain.rbegin(); at != chain.rend(); ++at)
        path = appendPath(path, files[*at].name);
    return path;
}
} // namespace

ProductBounds::ProductBounds(std::string productName, ProductLimits productLimits)
    : product(std::move(productName)), limits(productLimits)
{
}

void ProductBounds::add(const MoveList& files, const std::string& destination)
{
    if (files.empty())
        return;
    // Per folder: its parent, its depth and the length of its path below
    // |destination|, from the source (index 0) down.
    std::vector<std::size_t> parents(files.size(), 0);
    std::vector<int> depths(files.size(), 0);
    std::vector<std::size_t> lengths(files.size(), 0);
    // An explicit stack keeps a deep tree from using up the call stack before its depth is
    // checked.
    std::vector<std::size_t> pending{0};
    const auto refuse = [&](const char* format, std::size_t limit, std::size_t folder, const std::string& name) {
        std::string path = spellFolder(files, parents, folder, destination);
        if (!name.empty())
            path = appendPath(path, name);
        throw CommandError(formatString(format, escapeName(product).c_str(), std::to_string(limit).c_str(),
                                        escapeName(path).c_str()),
                           kExitError);
    };
    while (!pending.empty())
    {
        const std::size_t index = pending.back();
        pending.pop_back();
        const CollectedFolder& folder = files[index];
        // The folder itself counts too: one with three files adds 4, an empty one 1.
        entries += folder.files.size() + 1;
        if (entries > limits.entries)
            throw CommandError(formatString(kProductTooManyEntries, escapeName(product).c_str(),
                                            std::to_string(limits.entries).c_str()),
                               kExitError);
        if (depths[index] > limits.depth)
            refuse(kProductTooDeep, static_cast<std::size_t>(limits.depth), index, {});
        // Length of the folder's path with a trailing slash: for "/opt/a" and "lib", 6 + 1 + 3 + 1
        // = 11. The folder alone is then 10 bytes, and its file "x.so" makes 15; a path exactly at
        // the limit passes.
        const std::size_t base = destination.size() + 1 + lengths[index] + (lengths[index] > 0 ? 1 : 0);
        if (base - 1 > limits.pathBytes)
            refuse(kProductPathTooLong, limits.pathBytes, index, {});
        for (const CollectedFile& file : folder.files)
            if (base + file.name.size() > limits.pathBytes)
                refuse(kProductPathTooLong, limits.pathBytes, index, file.name);
        for (const std::size_t child : folder.children)
        {
            // Set before the child is pushed, since its own turn reads all three.
            parents[child] = index;
            depths[child] = depths[index] + 1;
            lengths[child] = lengths[index] + (lengths[index] > 0 ? 1 : 0) + files[child].name.size();
            pending.push_back(child);
        }
    }
}
