#include "ProductBounds.h"

#include "Messages.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// A chain of |levels| folders named |name| below the source, with one file
// |file| in the deepest.
MoveList makeChain(int levels, const std::string& name, const std::string& file = "f")
{
    MoveList list(static_cast<std::size_t>(levels) + 1);
    for (std::size_t index = 1; index < list.size(); ++index)
    {
        list[index].name = name;
        list[index - 1].children.push_back(index);
    }
    list.back().files.push_back(CollectedFile{file, 0, 0, 0});
    return list;
}

std::string refusalOf(const MoveList& list, const std::string& destination, ProductLimits limits = {})
{
    try
    {
        ProductBounds bounds("Alpha", limits);
        bounds.add(list, destination);
    }
    catch (const CommandError& error)
    {
        return error.what();
    }
    return {};
}
} // namespace

TEST(ProductBounds, DepthPathLengthAndEntries)
{
    EXPECT_EQ(refusalOf(makeChain(kMaxProductDepth, "d"), "/I"), "");
    EXPECT_EQ(refusalOf(makeChain(3, "d"), "/I", {2, kMaxProductEntries, kMaxPlacedPathBytes}),
              "product 'Alpha' is deeper than 2 levels: '/I/d/d/d'");

    // "/I/" and 5 folders "dd/": 3 + 15 bytes, then the file's name.
    ProductLimits limits{kMaxProductDepth, kMaxProductEntries, 20};
    EXPECT_EQ(refusalOf(makeChain(5, "dd", "ab"), "/I", limits), "");
    EXPECT_EQ(refusalOf(makeChain(5, "dd", "abc"), "/I", limits),
              "product 'Alpha' would place a path longer than 20 bytes: '/I/dd/dd/dd/dd/dd/abc'");
    EXPECT_EQ(refusalOf(makeChain(7, "dd"), "/I", limits),
              "product 'Alpha' would place a path longer than 20 bytes: '/I/dd/dd/dd/dd/dd/dd/dd'");

    // Entries count across the parts of one product: folders and files.
    ProductBounds bounds("Alpha", {kMaxProductDepth, 5, kMaxPlacedPathBytes});
    EXPECT_NO_THROW(bounds.add(makeChain(1, "d"), "/I")); // 3 entries
    try
    {
        bounds.add(makeChain(1, "d"), "/J");
        FAIL() << "no refusal";
    }
    catch (const CommandError& error)
    {
        EXPECT_STREQ(error.what(), "product 'Alpha' has more than 5 entries");
    }
}
