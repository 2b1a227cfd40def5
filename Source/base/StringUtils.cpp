/*
 * Splits, formats, compares and joins byte strings, and gives the local time as text. The
 * ignore-case tests share one byte-wise fold, so they agree on which letters match. The
 * formatString overloads fix the number of arguments and hand them to one template, which throws
 * when snprintf fails. The path helpers work on the text alone, so links, "." and ".." are not
 * resolved.
 */
#include "StringUtils.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace
{
char foldCase(char c)
{
    // tolower is undefined for negative values other than EOF, and a plain char of 0x80 or above
    // can be negative, hence the cast first.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string foldedCopy(const std::string& text)
{
    std::string folded(text);
    std::transform(folded.begin(), folded.end(), folded.begin(), foldCase);
    return folded;
}

// The formatting core; callers pass the fixed format of this program and
// outside text only as arguments.
template <typename... Arguments>
std::string formatWith(const char* format, Arguments... arguments)
{
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    // With no buffer and size 0 this call only measures, returning the length without the
    // terminator. The arguments are read again by the second call, so their pointers must stay
    // valid through both.
    const int needed = std::snprintf(nullptr, 0, format, arguments...);
    if (needed < 0)
        throw std::runtime_error("error during string formatting");
    // One byte more for the terminating null: 5 characters take 6 bytes, and without it the last
    // character would be cut. The resize below drops it again.
    std::string result(static_cast<size_t>(needed) + 1, '\0');
    if (std::snprintf(result.data(), result.size(), format, arguments...) < 0)
        throw std::runtime_error("error during string formatting");
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    result.resize(static_cast<size_t>(needed));
    return result;
}
} // namespace

std::vector<std::string> splitString(const std::string& text, char separator)
{
    std::vector<std::string> items;
    std::string::size_type start = 0;
    // Empty text gives no items, while empty items before a separator are kept: "a||b" gives "a",
    // "", "b", and "|" gives one empty item.
    while (start < text.size())
    {
        const auto end = text.find(separator, start);
        if (end == std::string::npos)
        {
            items.push_back(text.substr(start));
            break;
        }
        items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

std::string formatString(const char* format, const char* argument)
{
    return formatWith(format, argument);
}

std::string formatString(const char* format, const char* first, const char* second)
{
    return formatWith(format, first, second);
}

std::string formatString(const char* format, const char* first, const char* second,
                         const char* third)
{
    return formatWith(format, first, second, third);
}

std::string getCurrentTimeString()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    std::ostringstream stream;
    stream << std::put_time(&local, "%Y-%m-%d %H:%M:%S");
    return stream.str();
}

bool stringContains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool stringStartsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool stringEndsWith(const std::string& text, const std::string& suffix)
{
    // The size test must come first: the unsigned subtraction would wrap for a shorter text, and
    // compare would throw out_of_range.
    return text.size() >= suffix.size()
           && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool stringContainsIgnoreCase(const std::string& text, const std::string& part)
{
    return foldedCopy(text).find(foldedCopy(part)) != std::string::npos;
}

bool stringEndsWithIgnoreCase(const std::string& text, const std::string& suffix)
{
    if (text.size() < suffix.size())
        return false;
    return foldedCopy(text.substr(text.size() - suffix.size())) == foldedCopy(suffix);
}

bool stringEqualsIgnoreCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::string::size_type i = 0; i < a.size(); ++i)
        if (foldCase(a[i]) != foldCase(b[i]))
            return false;
    return true;
}

std::string addTrailingSeparator(const std::string& path)
{
    // Keeping an empty path empty lets appendPath("", "x") give the relative "x", not "/x".
    if (path.empty() || path.back() == '/')
        return path;
    return path + "/";
}

std::string appendPath(const std::string& base, const std::string& part)
{
    return addTrailingSeparator(base) + part;
}

std::string getParentPath(const std::string& path)
{
    const auto separator = path.rfind('/');
    // "a/b" gives "a" and "/a" gives "/". A trailing separator counts as the last one, so "a/b/"
    // gives "a/b".
    return separator == std::string::npos ? std::string(".")
           : separator == 0               ? std::string("/")
                                          : path.substr(0, separator);
}
