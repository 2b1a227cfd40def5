/*
 * Names the user behind the run: SUDO_USER when it is non-empty, otherwise the owner of
 * /dev/console as printed by stat.
 */
#include "ActualUser.h"

#include "ProcessRunner.h"

#include <cstdlib>

namespace
{
constexpr const char* kTrailingBlanks = " \n\r\t";

std::string trimTrailingBlanks(const std::string& text)
{
    const auto last = text.find_last_not_of(kTrailingBlanks);
    // With only blanks or no text, last is npos; "amy\n" has last 2 and keeps 3 characters.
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
