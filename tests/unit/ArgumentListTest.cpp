/*
 * Checks, with a program name put in front of the arguments, that an option takes the next token
 * as its value, or "true" when none follows.
 */
#include "ArgumentList.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
ArgumentList parse(std::vector<const char*> arguments)
{
    arguments.insert(arguments.begin(), "stowhand");
    return ArgumentList(static_cast<int>(arguments.size()), arguments.data());
}
} // namespace

TEST(ArgumentList, ValueAttachesToOptionUnlessItIsAnOption)
{
    const auto list = parse({"--alpha", "one", "--beta"});
    EXPECT_EQ(list.getValueForOption("--alpha"), "one");
    EXPECT_EQ(list.getValueForOption("--beta"), "true");
}
