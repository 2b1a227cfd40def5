#pragma once

#include "FileDescriptor.h"

#include <string>
#include <vector>

class ArgumentList;
class AuditRecord;

/// The "--install-products" step: installs each folder/name pair in turn;
/// the files moved and copied and the entries handed over are counted into
/// |record| as they happen (moved=, copied=, handed-over=).
void runInstallProductsCommand(const ArgumentList& arguments, int& runResultCode,
                               AuditRecord* record = nullptr);

/// A folder an install puts things below; |ownedByProduct|: made for this
/// product alone (its own NKS folders, installation path, content folder),
/// so that removing the product may remove it too once it is empty.
struct ProductDestination
{
    std::string path;
    bool ownedByProduct;
};

/// Every folder an install of |productName| may place entries below.
std::vector<ProductDestination> getProductDestinations(const std::string& productName,
                                                       const std::string& installationPath,
                                                       const std::string& contentFolder);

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
