/*
 * Pins down how command-line tokens become options and values, by building a list from literal
 * arguments and asking it for presence and value. A table covers the pairing rules, and separate
 * tests cover an argument list without options and one with a very long value and many tokens. The
 * small parse helper supplies the program path, so the tables list just what a user would type.
 */
#include "ArgumentList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Takes the vector by value, so the insertion below leaves the caller's arguments as they were;
// the table test still prints them afterwards.
ArgumentList parse(std::vector<const char*> arguments)
{
    // The first element stands for the program path and is not read as an option; without it the
    // first real argument would land there.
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

namespace
{
// Presence is kept apart from the value because an empty value is ambiguous: "--alpha=" is present
// with "", while an absent option also answers "".
struct Expected
{
    const char* name;
    bool present;
    std::string value;
};
} // namespace

// When an option repeats, the last occurrence decides, even without a value: "--alpha one --alpha"
// gives "true", not "one".
TEST(ArgumentList, ParsingRules)
{
    const struct
    {
        std::vector<const char*> arguments;
        std::vector<Expected> expected;
    } cases[] = {
        {{"--alpha", "one", "--beta"}, {{"--alpha", true, "one"}, {"--beta", true, "true"}}},
        {{"--alpha", "--beta", "two"}, {{"--alpha", true, "true"}, {"--beta", true, "two"}}},
        {{"--alpha=one=two"}, {{"--alpha", true, "one=two"}, {"--alpha=one", false, ""}}},
        {{"--alpha="}, {{"--alpha", true, ""}}},
        // The form with "=" never takes the next token; "two" stays bare.
        {{"--alpha=one", "two"}, {{"--alpha", true, "one"}, {"two", false, ""}}},
        {{"--alpha", ""}, {{"--alpha", true, ""}}},
        {{"--alpha", "-x"}, {{"--alpha", true, "-x"}, {"-x", false, ""}}},
        {{"--alpha", "one", "--alpha", "two"}, {{"--alpha", true, "two"}}},
        {{"--alpha", "one", "--alpha"}, {{"--alpha", true, "true"}}},
        {{"--"}, {{"--", true, "true"}}},
        {{"--", "x"}, {{"--", true, "x"}}},
        {{"one", "--alpha"}, {{"one", false, ""}, {"--alpha", true, "true"}}},
        {{"--=x"}, {{"--", true, "x"}}},
        // A value that begins with "--" needs the form with "=".
        {{"--delete", "--x"}, {{"--delete", true, "true"}, {"--x", true, "true"}}},
        {{"--delete=--x"}, {{"--delete", true, "--x"}}},
        {{"--Delete", "/tmp/x"}, {{"--delete", false, ""}, {"--Delete", true, "/tmp/x"}}},
        {{"-delete", "/tmp/x"}, {{"-delete", false, ""}, {"--delete", false, ""}}},
        // Bytes are bytes: blanks, quotes, shell characters, line ends, non-UTF-8.
        {{"--delete", "/a b/\"q\" '$HOME' `x`;\n\xff"},
         {{"--delete", true, "/a b/\"q\" '$HOME' `x`;\n\xff"}}},
        {{"--\xc3\xa9=\xfe"}, {{"--\xc3\xa9", true, "\xfe"}, {"--\xc3\x89", false, ""}}},
    };
    for (const auto& c : cases)
    {
        const auto list = parse(c.arguments);
        std::string line;
        for (const char* argument : c.arguments)
            line += std::string(argument) + " ";
        for (const auto& expected : c.expected)
        {
            EXPECT_EQ(list.containsOption(expected.name), expected.present)
                << "arguments: " << line << "option: " << expected.name;
            EXPECT_EQ(list.getValueForOption(expected.name), expected.value)
                << "arguments: " << line << "option: " << expected.name;
        }
    }
}

TEST(ArgumentList, OnlyTheProgramPathGivesNoOptions)
{
    const char* arguments[] = {"stowhand", nullptr};
    const ArgumentList list(1, arguments);
    for (const char* name : {"--delete", "--install-pkg", "--install-products", "", "--", "stowhand"})
    {
        EXPECT_FALSE(list.containsOption(name)) << name;
        EXPECT_EQ(list.getValueForOption(name), "") << name;
    }
    // With a count of zero there is not even a program path, and the list must still come out
    // empty.
    const ArgumentList empty(0, arguments);
    EXPECT_FALSE(empty.containsOption("--delete"));
}

TEST(ArgumentList, LongValuesAndManyTokens)
{
    const std::string longValue(1 << 20, 'v');
    std::vector<std::string> storage;
    storage.push_back("--delete");
    storage.push_back(longValue);
    for (int index = 0; index < 100000; ++index)
        storage.push_back(index % 2 == 0 ? "--option" + std::to_string(index) : std::string());
    // Pointers are collected only once storage is complete, since a growing vector moves its
    // strings and would leave earlier c_str() results dangling.
    std::vector<const char*> arguments;
    for (const auto& text : storage)
        arguments.push_back(text.c_str());
    const auto list = parse(arguments);
    EXPECT_EQ(list.getValueForOption("--delete"), longValue);
    // Each even option took the empty argument after it as its value.
    EXPECT_TRUE(list.containsOption("--option0"));
    // Index 99998 is the last even one, so its value is the empty string stored at 99999, the
    // final token.
    EXPECT_EQ(list.getValueForOption("--option99998"), "");
    EXPECT_FALSE(list.containsOption("--option99999"));
}
