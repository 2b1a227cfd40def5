#pragma once

#include "FileDescriptor.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Reading for the caller's user. Root reads some files out of places that a
// user controls (the package before its private copy, the choices file, the
// sources of a copy): it opens them with that user's credentials, so that the
// kernel itself refuses what the user could not read, on any volume and
// through every link and folder on the way. What root reads through a
// descriptor opened so is what the user could have read.

/// The user a command acts for.
struct CallerAccount
{
    uid_t user;
    gid_t group; ///< the account's primary group
    std::string name;
};

/// SUDO_USER, else the owner of /dev/console (the user at the screen, as
/// `stat -f %Su /dev/console` names it, without starting it); nothing when
/// neither names an account.
std::optional<CallerAccount> findCallerAccount();

/// While alive, the process's supplementary groups, effective group and
/// effective user are those of |user| (its groups from the account database,
/// read once per user, when it has an entry, else |group| alone); the
/// destructor switches back in reverse order. On macOS the thread takes on
/// |user| and |group| alone (pthread_setugid_np) and the directory service
/// resolves the user's other groups at each check, as it does for the
/// user's own processes; setgroups is never called there. Each switch costs six system
/// calls: code that reads many files holds one guard over the opens (openat)
/// of a batch of them rather than calling openForCaller for each
/// (bench/credentials). A switch that fails throws std::system_error with nothing
/// left switched. Nothing is switched when |user| is the effective user
/// already. The process must be single-threaded while it lives.
class CallerCredentials
{
public:
    CallerCredentials(uid_t user, gid_t group);
    ~CallerCredentials();
    CallerCredentials(const CallerCredentials&) = delete;
    CallerCredentials& operator=(const CallerCredentials&) = delete;

private:
    void restore() noexcept;

    uid_t savedUser;
    gid_t savedGroup;
    std::vector<gid_t> savedGroups;
    int steps = 0; ///< how many of the three switches are in force
};

/// Opens |name| in |folder| (openat; O_CLOEXEC added) with the credentials of
/// |user| and |group|: not open, errno set (EACCES for a file or a folder on
/// the way the user may not read or search), where that user could not open
/// it. Root's descriptor of |folder| gives no right of its own.
FileDescriptor openForCaller(int folder, const std::string& name, int flags, uid_t user, gid_t group);
