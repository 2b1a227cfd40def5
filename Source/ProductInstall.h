#pragma once

#include <filesystem>
#include <string>
#include <vector>

class ArgumentList;

/// The "--install-products" step: installs each folder/name pair in turn.
void runInstallProductsCommand(const ArgumentList& arguments, int& runResultCode);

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
std::string getAAXPluginName(const std::string& productName);
std::string getVSTPluginPath(const std::string& path);

// Folders and moving.
void createDirectory(const std::filesystem::path& directory);
std::filesystem::path getDirectoryAndCreate(const std::string& directory);
std::filesystem::path getDestinationDirectory(const std::string& folderName,
                                              const std::string& baseDirectory,
                                              const std::string& productName);
std::filesystem::path getAAXPluginDirectory(const std::string& baseDirectory,
                                            const std::string& productName);
void moveFiles(const std::filesystem::path& source, const std::filesystem::path& destination,
               const std::string& extension);
void moveHelper(const std::string& productFolder, const std::string& folderName,
                const std::string& baseDirectory, const std::string& productName,
                const std::string& extension);

/// Installs one unpacked product folder; returns 0 or throws.
int installExtractedProduct(const std::string& productFolder, const std::string& productName,
                            const std::string& vstInstallationPath,
                            const std::string& blobInstallationPath,
                            const std::string& pluginFormats,
                            const std::string& installationPath,
                            const std::string& sharedUserPath);

// Ownership.
std::string getActualUser();
void repairOwnershipAndPermissions(const std::string& sharedUserPath);
