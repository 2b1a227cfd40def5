#pragma once

#include <string>
#include <vector>

class ArgumentList;

// The product's layout: where each part of an unpacked product goes.
//
// Rule: every folder an install places things in is named here and only
// here: the fixed plug-in, content, NKS, service-center and preferences
// folders (spelled exactly as the caller and other makers' software expect
// them), the product folder's own sub-folders, and the options that move
// them. The install plans from this table and the receipt commands judge
// receipts by it; neither spells a destination of its own.

/// The product folder's own sub-folders and the files picked out of them.
inline constexpr const char* kResourcesFolderName = "NKS_Resources";
inline constexpr const char* kNksDatabaseFolderName = "dist_database";
inline constexpr const char* kNksImageFolderName = "image";
inline constexpr const char* kNksFolderName = "NKS";
inline constexpr const char* kVstFolderName = "VST";
inline constexpr const char* kPreferencesExtension = ".plist";
inline constexpr const char* kBlobExtension = ".blob";
/// The preferences folder (its trailing separator as the caller spells it).
inline constexpr const char* kPreferencesFolder = "/Library/Preferences/";

/// A plug-in format installed after the content step (VST2 comes before
/// it): the product sub-folder moved when the selection holds the token.
struct PluginFormatFolder
{
    const char* token;
    const char* folderName;
    const char* destination;
};
inline constexpr PluginFormatFolder kLaterPluginFormats[] = {
    {"vst3", "VST3", "/Library/Audio/Plug-Ins/VST3"},
    {"au", "AU", "/Library/Audio/Plug-Ins/Components"},
    {"aax", "AAX", "/Library/Application Support/Avid/Audio/Plug-Ins"},
};

/// Where one install-products command puts things, from its options.
struct InstallTargets
{
    std::string vstFolder;
    std::string contentFolder; ///< --blobPath; empty: content stays with the rest
    std::string pluginFormats;
    std::string installationPath;
    std::string sharedUserPath;
};
InstallTargets getInstallTargets(const ArgumentList& arguments);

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

/// Whether a preference file at |relative| (its names below the resources
/// folder) would replace one of the platform's, which no product replaces.
/// Names are compared ignoring ASCII letter case, and, when |foldsNames|
/// (the preferences folder's volume folds names, as APFS does when
/// case-insensitive), also as that volume compares them:
/// "Syſtemconfiguration" is "SystemConfiguration" there.
bool isPlatformPreference(const std::vector<std::string>& relative, bool foldsNames);
