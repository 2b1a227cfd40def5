#pragma once

#include <map>
#include <string>
#include <vector>

/// The command line as named options. "--name value", "--name=value" and a
/// bare "--name" (value "true") are accepted; the last occurrence wins.
class ArgumentList
{
public:
    ArgumentList(int argc, const char* const* argv);

    bool containsOption(const std::string& name) const;
    /// The option's value, or empty text when the option is absent.
    std::string getValueForOption(const std::string& name) const;

private:
    std::map<std::string, std::string> options;
    std::vector<std::string> tokens;
};
