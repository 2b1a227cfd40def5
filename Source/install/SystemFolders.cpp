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
                if (entry.folder)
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
    for (const SystemPath& entry : kSystemPaths)
        if (entry.folder && stringEqualsIgnoreCase(path, entry.path))
            return true;
    return false;
}

bool isInSystemTree(const std::string& path)
{
    for (const SystemPath& entry : kSystemPaths)
    {
        const std::string tree = entry.path;
        if (entry.tree && stringEqualsIgnoreCase(path.substr(0, tree.size()), tree)
            && (path.size() == tree.size() || path[tree.size()] == '/'))
            return true;
    }
    return false;
}
