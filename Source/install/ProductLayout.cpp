/*
 * Builds the paths an install writes to and decides which preference names belong to the platform.
 * The option readers supply getInstallTargets with one command's choices, while
 * getProductDestinations lists the folders for a product name from the fixed constants, the NKS
 * path builders and kLaterPluginFormats. No state is kept between calls, so the results depend
 * only on the arguments and the constants. isPlatformPreference stands apart from the path
 * building and works on names already split into components.
 */
#include "ProductLayout.h"

#include "ArgumentList.h"
#include "NameFolding.h"
#include "StringUtils.h"
#include "Vendor.h"

namespace
{
// Fixed destinations of the install-products command, spelled exactly as the
// caller and the other vendors' software expect them.
constexpr const char* kVSTFolder = "/Library/Audio/Plug-Ins/VST/";
constexpr const char* kNksServiceCenterFolder =
    "/Library/Application Support/Native Instruments/Service Center";
// The trailing separator matters here and in the image folder: the vendor name is appended
// directly to it.
constexpr const char* kNksDatabaseFolder = "/Users/Shared/NI Resources/dist_database/";
constexpr const char* kNksImageFolder = "/Users/Shared/NI Resources/image/";
constexpr const char* kDefaultPluginFormats = "vst2_vst3_au_aax";

// Preferences of the platform's own, never replaced by a product's: files
// whose names begin with these, and everything below first-level folders
// named so.
constexpr const char* kPlatformPreferencePrefixes[] = {"com.apple.", ".GlobalPreferences"};
constexpr const char* kPlatformPreferenceFolders[] = {"SystemConfiguration", "OpenDirectory",
                                                      "DirectoryService", "Logging"};

bool startsWithIgnoreCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && stringEqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}
} // namespace

InstallTargets getInstallTargets(const ArgumentList& arguments)
{
    // The values fill InstallTargets by position. All five members are strings, so a changed order
    // would still compile and send files to the wrong folder.
    return {getVSTInstallationPath(arguments), getBlobInstallationPath(arguments),
            getPluginFormats(arguments), arguments.getValueForOption("--installationPath"),
            arguments.getValueForOption("--sharedUserPath")};
}

std::vector<ProductDestination> getProductDestinations(const std::string& productName,
                                                       const std::string& installationPath,
                                                       const std::string& contentFolder)
{
    std::vector<ProductDestination> destinations = {{kVSTFolder + VENDOR, false}};
    for (const PluginFormatFolder& format : kLaterPluginFormats)
        destinations.push_back({format.destination, false});
    destinations.push_back({getNksServiceCenterPath(), false});
    destinations.push_back({getNksDbPath(VENDOR, productName), true});
    destinations.push_back({getNksImagePath(VENDOR, productName), true});
    destinations.push_back({kPreferencesFolder, false});
    // Turns "/Library/Preferences/" into "/Library/Preferences". It edits whichever entry is last,
    // so it must directly follow the push of the preferences folder.
    destinations.back().path.pop_back(); // the trailing separator
    // An empty path adds no entry, so the list never holds an empty destination from these two
    // parameters.
    if (!installationPath.empty())
        destinations.push_back({installationPath, true});
    if (!contentFolder.empty())
        destinations.push_back({contentFolder, true});
    return destinations;
}

std::string getVSTInstallationPath(const ArgumentList&)
{
    return kVSTFolder + VENDOR;
}

std::string getBlobInstallationPath(const ArgumentList& arguments)
{
    if (!arguments.containsOption("--blobPath"))
        return {};
    return arguments.getValueForOption("--blobPath");
}

std::string getPluginFormats(const ArgumentList& arguments)
{
    // The default, which selects every format, applies only when the option is absent; a given
    // value is passed on unchecked.
    if (!arguments.containsOption("--pluginFormats"))
        return kDefaultPluginFormats;
    return arguments.getValueForOption("--pluginFormats");
}

std::string getNksDbPath(const std::string& vendor, const std::string& productName)
{
    return kNksDatabaseFolder + vendor + "/" + productName;
}

std::string getNksImagePath(const std::string& vendor, const std::string& productName)
{
    return kNksImageFolder + vendor + "/" + productName;
}

std::string getNksServiceCenterPath()
{
    return kNksServiceCenterFolder;
}

// |relative| must hold at least one name, since its last element is read unconditionally. Folding
// can only add matches to the ASCII comparison, never remove one.
bool isPlatformPreference(const std::vector<std::string>& relative, bool foldsNames)
{
    const auto startsWith = [&](const std::string& name, const char* prefix) {
        return startsWithIgnoreCase(name, prefix) || (foldsNames && nameStartsWithWhenFolded(name, prefix));
    };
    const auto equals = [&](const std::string& name, const char* folder) {
        return stringEqualsIgnoreCase(name, folder) || (foldsNames && namesAreEqualWhenFolded(name, folder));
    };
    // The file's own name is tested at any depth, the first folder only when there is one:
    // {"com.apple.a.plist"} and {"com.apple.a", "b.plist"} both match.
    for (const char* prefix : kPlatformPreferencePrefixes)
        if (startsWith(relative.back(), prefix) || (relative.size() > 1 && startsWith(relative.front(), prefix)))
            return true;
    // A lone name is a file, not a folder: {"Logging"} passes, while {"logging", "a.plist"} is
    // refused.
    if (relative.size() > 1)
        for (const char* folder : kPlatformPreferenceFolders)
            if (equals(relative.front(), folder))
                return true;
    return false;
}
