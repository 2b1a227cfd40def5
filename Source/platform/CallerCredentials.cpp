#include "CallerCredentials.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/kauth.h>
#endif

namespace
{
constexpr const char* kConsoleDevice = "/dev/console";

[[noreturn]] void throwSwitchError(const char* operation, int error)
{
    throw std::system_error(error, std::generic_category(),
                            std::string("failed to switch to the caller's credentials (") + operation + ")");
}

#if !defined(__APPLE__)
// The groups |user| belongs to, |group| first; |group| alone for an id
// without an account. At most the system's limit: a file
// readable only through a group beyond it is refused, never wrongly opened.
std::vector<gid_t> lookUpGroupsOf(uid_t user, gid_t group)
{
    const long limit = sysconf(_SC_NGROUPS_MAX);
    const size_t maximum = limit > 0 ? static_cast<size_t>(limit) : 16;
    const passwd* account = getpwuid(user);
    if (account == nullptr)
        return {group};
    const std::string name = account->pw_name;
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        std::vector<gid_t> found(static_cast<size_t>(count));
        const int result = getgrouplist(name.c_str(), group, found.data(), &count);
        if (result < 0)
        {
            count *= 2;
            continue;
        }
        std::vector<gid_t> groups;
        for (int index = 0; index < count && groups.size() < maximum; ++index)
            groups.push_back(static_cast<gid_t>(found[static_cast<size_t>(index)]));
        return groups;
    }
    return {group};
}

// The account database is read once per user and group: a copy that opens
// each of thousands of files as the caller must not read it for each one.
const std::vector<gid_t>& getGroupsOf(uid_t user, gid_t group)
{
    static std::map<std::pair<uid_t, gid_t>, std::vector<gid_t>> known;
    const auto key = std::make_pair(user, group);
    auto found = known.find(key);
    if (found == known.end())
        found = known.emplace(key, lookUpGroupsOf(user, group)).first;
    return found->second;
}

std::vector<gid_t> getCurrentGroups()
{
    const int count = getgroups(0, nullptr);
    if (count < 0)
        throwSwitchError("getgroups", errno);
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (count > 0 && getgroups(count, groups.data()) < 0)
        throwSwitchError("getgroups", errno);
    return groups;
}

int setGroupList(const std::vector<gid_t>& groups)
{
    return setgroups(groups.size(), groups.data());
}

#endif

std::optional<CallerAccount> makeAccount(const passwd* account)
{
    if (account == nullptr)
        return std::nullopt;
    return CallerAccount{account->pw_uid, account->pw_gid, account->pw_name};
}
} // namespace

std::optional<CallerAccount> findCallerAccount()
{
    const char* sudoUser = std::getenv("SUDO_USER");
    if (sudoUser != nullptr && *sudoUser != '\0')
        return makeAccount(getpwnam(sudoUser));
    struct stat console{};
    if (stat(kConsoleDevice, &console) != 0)
        return std::nullopt;
    return makeAccount(getpwuid(console.st_uid));
}

namespace
{
#if defined(__APPLE__)
// The thread takes on the user and group alone; its other groups are then
// the user's membership as the directory service resolves it, whenever a
// check asks (dynamic, nested groups included, no limit of 16), rather than
// a list fixed by setgroups, which would also take the whole process out
// of that resolution. Deprecated in the macOS 11 headers, with no
// replacement for a root process that must read as a user: kept, and its
// warning silenced here alone.
int assumeThreadCredentials(uid_t user, gid_t group)
{
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    return pthread_setugid_np(user, group);
#pragma clang diagnostic pop
}
#endif
} // namespace

#if defined(__APPLE__)
CallerCredentials::CallerCredentials(uid_t user, gid_t group)
    : savedUser(geteuid()), savedGroup(getegid())
{
    if (user == savedUser)
        return;
    if (assumeThreadCredentials(user, group) != 0)
        throwSwitchError("pthread_setugid_np", errno);
    steps = 3;
}

void CallerCredentials::restore() noexcept
{
    // KAUTH_UID_NONE gives the thread back the process's credentials; if
    // that ever failed, going on would run with the wrong rights.
    if (steps == 3 && assumeThreadCredentials(KAUTH_UID_NONE, KAUTH_GID_NONE) != 0)
    {
        std::cerr << "failed to switch back from the caller's credentials" << std::endl;
        std::abort();
    }
    steps = 0;
}
#else
CallerCredentials::CallerCredentials(uid_t user, gid_t group)
    : savedUser(geteuid()), savedGroup(getegid())
{
    if (user == savedUser)
        return;
    savedGroups = getCurrentGroups();
    const std::vector<gid_t>& groups = getGroupsOf(user, group);
    // Groups and group first: once the user is switched, root's right to
    // change them is gone until it is switched back.
    if (setGroupList(groups) != 0)
        throwSwitchError("setgroups", errno);
    steps = 1;
    if (setegid(group) != 0)
    {
        const int error = errno;
        restore();
        throwSwitchError("setegid", error);
    }
    steps = 2;
    if (seteuid(user) != 0)
    {
        const int error = errno;
        restore();
        throwSwitchError("seteuid", error);
    }
    steps = 3;
}

void CallerCredentials::restore() noexcept
{
    // Root kept as the saved user, so switching back cannot fail; if it ever
    // did, going on would run the rest of the command with the wrong rights.
    const bool restored = (steps < 3 || seteuid(savedUser) == 0)
                          && (steps < 2 || setegid(savedGroup) == 0)
                          && (steps < 1 || setGroupList(savedGroups) == 0);
    if (!restored)
    {
        std::cerr << "failed to switch back from the caller's credentials" << std::endl;
        std::abort();
    }
    steps = 0;
}
#endif

CallerCredentials::~CallerCredentials()
{
    restore();
}

FileDescriptor openForCaller(int folder, const std::string& name, int flags, uid_t user, gid_t group)
{
    int descriptor = -1;
    int error = 0;
    {
        const CallerCredentials asCaller(user, group);
        descriptor = openat(folder, name.c_str(), flags | O_CLOEXEC, 0);
        error = errno;
    }
    errno = error;
    return FileDescriptor(descriptor);
}
