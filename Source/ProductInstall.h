#pragma once

#include "FileDescriptor.h"

#include <string>

class ArgumentList;

/// The "--install-products" step: installs each folder/name pair in turn.
void runInstallProductsCommand(const ArgumentList& arguments, int& runResultCode);

// Destinations.
std::string getVSTInstallationPath(const ArgumentList& arguments);
std::string getBlobInstallationPath(const ArgumentList& arguments);
std::string getPluginFormats(const ArgumentList& arguments);
std::string getNksDbPath(const std::string& vendor, const std::string& productName);
std::string getNksImagePath(const std::string& vendor, const std::string& productName);
std::string getNksServiceCenterPath();

/// Creates the folder |directory| and the folders above it; the open folder.
FileDescriptor createDirectory(const std::string& directory);
/// The folder |directory|, created when nothing stands at its name; not open
/// when something else stands there (a move into it then says so).
FileDescriptor getDirectoryAndCreate(const std::string& directory);
/// Moves the files of |folderName| of the open product folder |product|
/// (its path |productFolder|; the whole product when the name is empty) to
/// |baseDirectory|, created first. Without |extension| every file moves and
/// the folder is removed afterwards; with it only such files move.
void moveHelper(int product, const std::string& productFolder, const std::string& folderName,
                const std::string& baseDirectory, const std::string& extension);

/// Installs one unpacked product folder; returns 0 or throws.
int installExtractedProduct(const std::string& productFolder, const std::string& productName,
                            const std::string& vstInstallationPath,
                            const std::string& blobInstallationPath,
                            const std::string& pluginFormats,
                            const std::string& installationPath,
                            const std::string& sharedUserPath);

/// Hands the parent folder of |sharedUserPath| to the caller's user.
void repairOwnershipAndPermissions(const std::string& sharedUserPath);
