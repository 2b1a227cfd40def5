#include "Privacy.h"

#include <cerrno>
#include <cstdlib>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace
{
constexpr const char* kPrivacyRefusal =
    "macOS privacy protection refused reading it: allow Full Disk Access for the application "
    "that starts stowhand (";
// Where the setting is: System Settings from macOS 13 on, System
// Preferences before.
constexpr const char* kSettingFrom13 = "System Settings > Privacy & Security > Full Disk Access";
constexpr const char* kSettingBefore13 =
    "System Preferences > Security & Privacy > Privacy > Full Disk Access";
constexpr int kFirstSystemSettingsVersion = 13;

#if defined(__APPLE__)
// The running macOS version's first number ("13.4" is 13); 0 when unknown.
int getMajorSystemVersion()
{
    char version[32] = {};
    std::size_t size = sizeof version - 1;
    if (sysctlbyname("kern.osproductversion", version, &size, nullptr, 0) != 0)
        return 0;
    return std::atoi(version);
}
#endif
} // namespace

bool isPrivacyRefusal(int error)
{
#if defined(__APPLE__)
    return error == EPERM;
#else
    (void)error;
    return false;
#endif
}

std::string describePrivacyRefusal()
{
#if defined(__APPLE__)
    const int major = getMajorSystemVersion();
#else
    const int major = kFirstSystemSettingsVersion;
#endif
    // An unknown version is a newer one.
    const bool systemSettings = major == 0 || major >= kFirstSystemSettingsVersion;
    return std::string(kPrivacyRefusal) + (systemSettings ? kSettingFrom13 : kSettingBefore13) + ")";
}
