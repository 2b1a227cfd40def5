#pragma once

#include <string>
#include <vector>

// Byte-string helpers shared by the driver and the commands. Nothing here
// decodes characters; the ignore-case forms fold ASCII letters only.

/// Splits |text| at every |separator|; a trailing separator adds no empty item.
std::vector<std::string> splitString(const std::string& text, char separator);

/// printf-style formatting; outside text must only ever be an argument.
std::string formatString(const char* format, const char* argument);
std::string formatString(const char* format, const char* first, const char* second);
std::string formatString(const char* format, const char* first, const char* second,
                         const char* third);

/// Local time as "%Y-%m-%d %H:%M:%S".
std::string getCurrentTimeString();

bool stringContains(const std::string& text, const std::string& part);
bool stringStartsWith(const std::string& text, const std::string& prefix);
bool stringEndsWith(const std::string& text, const std::string& suffix);
bool stringContainsIgnoreCase(const std::string& text, const std::string& part);
bool stringEndsWithIgnoreCase(const std::string& text, const std::string& suffix);
bool stringEqualsIgnoreCase(const std::string& a, const std::string& b);

/// The path with a "/" at its end; an empty path stays empty.
std::string addTrailingSeparator(const std::string& path);
/// base + "/" + part, with no separator doubled at base's end.
std::string appendPath(const std::string& base, const std::string& part);
/// The folder part of |path|: "/" for an entry in "/", "." for a bare name.
std::string getParentPath(const std::string& path);
