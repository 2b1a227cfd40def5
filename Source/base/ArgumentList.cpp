/*
 * Fills a map from option name, dashes included, to value in one pass over the arguments; the two
 * lookups then read that map.
 */
#include "ArgumentList.h"

#include "StringUtils.h"

ArgumentList::ArgumentList(int argc, const char* const* argv)
{
    for (int index = 1; index < argc; ++index)
    {
        const std::string token = argv[index] != nullptr ? argv[index] : "";
        if (stringStartsWith(token, "--"))
        {
            const auto equals = token.find('=');
            if (equals != std::string::npos)
            {
                options[token.substr(0, equals)] = token.substr(equals + 1);
            }
            else if (index + 1 < argc && argv[index + 1] != nullptr
                     && !stringStartsWith(argv[index + 1], "--"))
            {
                options[token] = argv[index + 1];
                ++index;
            }
            else
            {
                options[token] = "true";
            }
        }
        tokens.push_back(token);
    }
}

bool ArgumentList::containsOption(const std::string& name) const
{
    return options.find(name) != options.end();
}

std::string ArgumentList::getValueForOption(const std::string& name) const
{
    const auto found = options.find(name);
    return found != options.end() ? found->second : std::string();
}
