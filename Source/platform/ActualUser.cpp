/*
 * Names the user to act for: SUDO_USER wins, else the console's owner, asked of the stat program
 * or, without starting one, of the system itself.
 */
#include "ActualUser.h"

#include "CallerCredentials.h"
#include "ProcessRunner.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>

namespace
{
constexpr const char* kTrailingBlanks = " \n\r\t";

std::string trimTrailingBlanks(const std::string& text)
{
    // For "anna\n" the last kept index is 3, so four characters stay; text of blanks alone gives
    // npos and becomes empty.
    const auto last = text.find_last_not_of(kTrailingBlanks);
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}
} // namespace

std::string getActualUser()
{
    const char* sudoUser = std::getenv("SUDO_USER");
    if (sudoUser != nullptr && *sudoUser != '\0')
        return sudoUser;
    const std::string output = runProgramForOutput(CommandLine{"stat", "-f", "%Su", "/dev/console"},
                                                   StandardError::Discard);
    return trimTrailingBlanks(output);
}

std::string getActualUserWithoutTools()
{
    const char* sudoUser = std::getenv("SUDO_USER");
    if (sudoUser != nullptr && *sudoUser != '\0')
        return sudoUser;
    struct stat console{};
    if (stat("/dev/console", &console) != 0)
        return {};
    // Null for an id without an account, which becomes the empty name.
    const passwd* account = getpwuid(console.st_uid);
    return account != nullptr ? account->pw_name : std::string();
}
