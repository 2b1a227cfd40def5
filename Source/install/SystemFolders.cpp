#include "SystemFolders.h"

#include <string>
#include <vector>

const ProtectedFolders& getSystemFolderIdentities()
{
    static const ProtectedFolders folders(std::vector<std::string>(std::begin(kSystemFolders),
                                                                   std::end(kSystemFolders)),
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
