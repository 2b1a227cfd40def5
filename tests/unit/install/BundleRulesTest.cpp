#include "BundleRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Where each link lies (its names below the format folder, the bundle's
// first), its text, and whether it stays inside its bundle.
TEST(BundleRules, ALinkStaysInsideItsBundle)
{
    struct Case
    {
        std::vector<std::string> relative;
        std::string text;
        bool inside;
    };
    const std::vector<std::string> framework = {"A.vst3", "Contents", "Frameworks", "Engine.framework"};
    const auto in = [&](std::vector<std::string> below) {
        std::vector<std::string> names = framework;
        names.insert(names.end(), below.begin(), below.end());
        return names;
    };
    const Case cases[] = {
        // A framework as Apple lays it out.
        {in({"Versions", "Current"}), "A", true},
        {in({"Engine"}), "Versions/Current/Engine", true},
        {in({"Resources"}), "./Versions//Current/Resources/", true},
        // Climbing, as far as the bundle's top and no further.
        {in({"Versions", "A", "Shared"}), "../../../../../Contents/Info.plist", true},
        {{"A.vst3", "Contents", "License"}, "../Contents/Info.plist", true},
        {{"A.vst3", "Contents", "License"}, "../../License.txt", false},
        {{"A.vst3", "binary"}, "..", false},
        // Absolute, empty, or climbing after a name (through a link it may
        // climb out from wherever that link leads).
        {in({"Engine"}), "/Library/Frameworks/Engine.framework/Engine", false},
        {in({"Engine"}), "", false},
        {in({"Engine"}), "Versions/../../../../..", false},
        {in({"Engine"}), "Versions/..", false},
        // A link that is itself the format folder's entry stays in that folder.
        {{"B.vst3"}, "A.vst3", true},
        {{"B.vst3"}, "../AU/A.component", false},
        {{"B.vst3"}, "/Users/alice/B.vst3", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(staysInsideBundle(c.relative, c.text), c.inside) << "'" << c.text << "'";
}
