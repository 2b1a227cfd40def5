/*
 * Turns the header's path tables into sets of folder identities, each built on first use and then
 * shared by reference, and matches a path's text against the first table.
 */
#include "SystemFolders.h"

#include "StringUtils.h"

#include <string>
#include <vector>

const ProtectedFolders& getSystemFolderIdentities()
{
    static const ProtectedFolders folders(
        [] {
            std::vector<std::string> paths;
            for (const SystemPath& entry : kSystemPaths)
                paths.emplace_back(entry.path);
            return paths;
        }(),
        true);
    return folders;
}

const ProtectedFolders& getFoldersOfOthersIdentities()
{
    static const ProtectedFolders folders(std::vector<std::string>(std::begin(kFoldersOfOthers),
                                                                   std::end(kFoldersOfOthers)),
                                          false);
    return folders;
}

bool isSystemFolderPath(const std::string& path)
{
    // The whole text must match: "/library" is found, "/Library/Fonts" is not, though its parent
    // is listed.
    for (const SystemPath& entry : kSystemPaths)
        if (stringEqualsIgnoreCase(path, entry.path))
            return true;
    return false;
}
