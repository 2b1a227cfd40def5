#pragma once

#include <filesystem>
#include <string>
#include <vector>

class ArgumentList;

/// The "--delete" step: deletes each listed path that passes the whitelist.
void runDeleteCommand(const ArgumentList& arguments, int& runResultCode);

/// Removes every item that exists and passes the whitelist; returns 0.
int deleteFilesAndFolders(const std::vector<std::string>& items);

/// True when |path| (already resolved) may be removed recursively.
bool isPathWhitelistedForDeletion(const std::filesystem::path& path);
