#include "ProductName.h"

#include "Escape.h"
#include "ExitCodes.h"
#include "Messages.h"
#include "Progress.h"
#include "StringUtils.h"

namespace
{
// A component of a path is at most this long (NAME_MAX on macOS and Linux).
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kLongestSuffixBytes = 4; // ".xml"
} // namespace

std::string findProductNameFault(const std::string& name)
{
    if (name.empty())
        return "it is empty";
    if (name == "." || name == "..")
        return "it is '.' or '..'";
    for (const char character : name)
    {
        const auto byte = static_cast<unsigned char>(character);
        if (byte == '/')
            return "it holds '/'";
        if (byte < 0x20 || byte == 0x7f)
            return "it holds a control character";
    }
    // The longest component made of it: the service-center file NAME.xml.
    if (name.size() + kLongestSuffixBytes > kMaxNameBytes)
        return "it is longer than " + std::to_string(kMaxNameBytes - kLongestSuffixBytes) + " bytes";
    return {};
}

void requireProductName(const std::string& name)
{
    const std::string fault = findProductNameFault(name);
    // Shown as a JSON string: a hostile name cannot start or end a line.
    if (!fault.empty())
        throw CommandError(formatString(kInvalidProductName, quoteJsonString(name).c_str(), fault.c_str()),
                           kExitError);
}
