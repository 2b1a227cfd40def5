/*
 * Judges a symbolic link by its text alone, without reading the disk, and hooks that test into a
 * move's link check, where a link that leaves its bundle ends the install by exception.
 */
#include "BundleRules.h"

#include "Escape.h"
#include "ExitCodes.h"
#include "Messages.h"
#include "Names.h"
#include "StringUtils.h"

bool staysInsideBundle(const std::vector<std::string>& relative, const std::string& text)
{
    if (relative.empty() || text.empty() || text.front() == '/')
        return false;
    // Folders between the bundle and the link: how far a link may climb.
    std::size_t depth = relative.size() >= 2 ? relative.size() - 2 : 0;
    // With relative as {"A.vst3", "Contents", "link"} the depth is 1: "../x" passes, "../../x"
    // fails. An entry of the format folder itself has depth 0, so no ".." passes.
    bool descended = false;
    for (const std::string& name : splitString(text, '/'))
    {
        if (name.empty() || name == ".")
            continue;
        if (name != "..")
        {
            descended = true;
            continue;
        }
        // A ".." after a name may climb out of where a link there leads.
        if (descended || depth == 0)
            return false;
        --depth;
    }
    return true;
}

MoveRules keepLinksInsideBundles(MoveRules rules, const std::string& formatFolder)
{
    // Taken out before checkLink is overwritten, so that a check set earlier still runs first and
    // may throw its own error.
    auto earlier = std::move(rules.checkLink);
    rules.checkLink = [formatFolder, earlier](const std::vector<std::string>& relative,
                                              const std::string& text) {
        if (earlier)
            earlier(relative, text);
        if (staysInsideBundle(relative, text))
            return;
        std::string link = formatFolder;
        for (const std::string& name : relative)
            link = joinName(link, name);
        throw CommandError(formatString(kLinkLeavesBundle,
                                        escapeName(joinName(formatFolder, relative.front())).c_str(),
                                        escapeName(link).c_str(), escapeName(text).c_str()),
                           kExitError);
    };
    return rules;
}
