/*
 * Pins down the text helpers that other code builds on: splitting lists, comparing with and
 * without letter case, joining paths, printf-style formatting and the time stamp. Most tests walk
 * a table of inputs and expected results and print the failing input. Together they fix two habits
 * of these helpers: strings are handled as plain bytes, with case folding for ASCII letters alone,
 * and paths are joined as text without being normalised.
 */
#include "StringUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using Items = std::vector<std::string>;
}

TEST(StringUtils, SplitStringKeepsEveryEmptyItemButATrailingOne)
{
    // A separator ends an item, it does not start one. In "a||" the first ends "a", the second
    // ends an empty item, and nothing follows, so the result has two items; "|" gives one empty
    // item and "" gives none.
    const struct
    {
        std::string text;
        Items items;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a|b", {"a", "b"}},
        {"a||b", {"a", "", "b"}},
        {"|a", {"", "a"}},
        {"a|", {"a"}},
        {"a||", {"a", ""}},
        {"|", {""}},
        {"||", {"", ""}},
        {"|||a||", {"", "", "", "a", ""}},
        {"/Library/A.vst3|/tmp/b c", {"/Library/A.vst3", "/tmp/b c"}},
        // Bytes that are not UTF-8, and line ends, are ordinary item bytes.
        {"\xff\xfe|a\nb|$`;'\"", {"\xff\xfe", "a\nb", "$`;'\""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitString(c.text, '|'), c.items) << "text: " << c.text;
}

TEST(StringUtils, SplitStringHandlesAHundredThousandItems)
{
    std::string text;
    // Each turn adds exactly one separator and so one item, "item" for even indexes and an empty
    // one for odd. The last separator closes item 99999 and adds no item after it.
    for (int index = 0; index < 100000; ++index)
        text += (index % 2 == 0 ? "item|" : "|");
    const Items items = splitString(text, '|');
    // ASSERT ends the test on a wrong count, since the lines below would otherwise index past the
    // end.
    ASSERT_EQ(items.size(), 100000u);
    EXPECT_EQ(items[0], "item");
    EXPECT_EQ(items[1], "");
    EXPECT_EQ(items[99999], "");
}

TEST(StringUtils, AffixAndContainsTests)
{
    // The pairs of É and é guard against folding by setting bit 0x20 on any byte: 0x89 would
    // become 0xA9 and the two letters would wrongly match.
    const struct
    {
        const char* function;
        // The shared signature, text first and part second, lets one table cover all of these
        // functions. The name is stored beside the pointer because a pointer says nothing useful
        // in a failure message.
        bool (*test)(const std::string&, const std::string&);
        std::string text;
        std::string part;
        bool expected;
    } cases[] = {
        {"stringContains", stringContains, "abc", "", true},
        {"stringContains", stringContains, "", "", true},
        {"stringContains", stringContains, "abc", "b", true},
        {"stringContains", stringContains, "abc", "B", false},
        {"stringContains", stringContains, "ab", "abc", false},
        {"stringStartsWith", stringStartsWith, "abc", "", true},
        {"stringStartsWith", stringStartsWith, "abc", "ab", true},
        {"stringStartsWith", stringStartsWith, "abc", "AB", false},
        {"stringStartsWith", stringStartsWith, "ab", "abc", false},
        {"stringEndsWith", stringEndsWith, "abc", "", true},
        {"stringEndsWith", stringEndsWith, "abc", "bc", true},
        {"stringEndsWith", stringEndsWith, "ab", "abc", false},
        {"stringEndsWith", stringEndsWith, "abc", "BC", false},
        {"stringContainsIgnoreCase", stringContainsIgnoreCase, "abc", "", true},
        {"stringContainsIgnoreCase", stringContainsIgnoreCase, "/Plug-Ins/VST3/x", "vst", true},
        {"stringContainsIgnoreCase", stringContainsIgnoreCase, "MyVstTool", "VST", true},
        {"stringContainsIgnoreCase", stringContainsIgnoreCase, "ab", "abc", false},
        {"stringContainsIgnoreCase", stringContainsIgnoreCase, "\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\xa9", false},
        {"stringEndsWithIgnoreCase", stringEndsWithIgnoreCase, "abc", "", true},
        {"stringEndsWithIgnoreCase", stringEndsWithIgnoreCase, "/Library/Audio/Plug-Ins/VST3/A.VST3", ".vst3", true},
        {"stringEndsWithIgnoreCase", stringEndsWithIgnoreCase, "a.vst3/", ".vst3", false},
        {"stringEndsWithIgnoreCase", stringEndsWithIgnoreCase, "st3", ".vst3", false},
        {"stringEndsWithIgnoreCase", stringEndsWithIgnoreCase, "caf\xc3\x89", "\xc3\xa9", false},
        {"stringEqualsIgnoreCase", stringEqualsIgnoreCase, ".PKG", ".pkg", true},
        {"stringEqualsIgnoreCase", stringEqualsIgnoreCase, "", "", true},
        {"stringEqualsIgnoreCase", stringEqualsIgnoreCase, "a", "", false},
        {"stringEqualsIgnoreCase", stringEqualsIgnoreCase, "", "a", false},
        {"stringEqualsIgnoreCase", stringEqualsIgnoreCase, ".pkg", ".pk", false},
        // UTF-8 É and é differ in a byte that no ASCII folding touches.
        {"stringEqualsIgnoreCase", stringEqualsIgnoreCase, "\xc3\x89", "\xc3\xa9", false},
        {"stringEqualsIgnoreCase", stringEqualsIgnoreCase, "\xc3\x89", "\xc3\x89", true},
        // Only A-Z fold: '@' (0x40) and '`' (0x60) stay apart, as do '[' and '{'.
        {"stringEqualsIgnoreCase", stringEqualsIgnoreCase, "@[", "`{", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.test(c.text, c.part), c.expected)
            << c.function << "(\"" << c.text << "\", \"" << c.part << "\")";
}

TEST(StringUtils, Paths)
{
    const struct
    {
        std::string path;
        // An empty path stays empty; adding a separator would turn it into the root folder.
        // Separators already there are neither doubled nor collapsed.
        std::string expected;
    } separatorCases[] = {{"", ""}, {"/", "/"}, {"a", "a/"}, {"a/", "a/"}, {"a//", "a//"}};
    for (const auto& c : separatorCases)
        EXPECT_EQ(addTrailingSeparator(c.path), c.expected) << "path: " << c.path;

    // Joining is done on text, unlike std::filesystem's operator/, where an absolute right side
    // such as "/b" would replace "/a". Dots stay in place, and an empty base returns the part
    // alone, so a relative part does not become absolute.
    const struct
    {
        std::string base;
        std::string part;
        std::string expected;
    } appendCases[] = {
        {"/Library/Preferences/", "com.x.plist", "/Library/Preferences/com.x.plist"},
        {"/Library/Preferences", "com.x.plist", "/Library/Preferences/com.x.plist"},
        {"/a", "/b", "/a//b"},
        {"/a", "", "/a/"},
        {"", "b", "b"},
        {"", "", ""},
        {"a/../b", "./c", "a/../b/./c"},
    };
    for (const auto& c : appendCases)
        EXPECT_EQ(appendPath(c.base, c.part), c.expected) << c.base << " + " << c.part;
}

TEST(StringUtils, FormatStringTakesOutsideTextOnlyAsArguments)
{
    EXPECT_EQ(formatString("%s.aaxplugin", "Foo"), "Foo.aaxplugin");
    // Percent signs inside an argument are copied as they are. Used as the format, the same text
    // would make the formatter read arguments that were not passed.
    EXPECT_EQ(formatString("%s.aaxplugin", "100%s %n %d"), "100%s %n %d.aaxplugin");
    EXPECT_EQ(formatString("failed to create directory '%s': %s", "/a b", "Operation not permitted"),
              "failed to create directory '/a b': Operation not permitted");
    EXPECT_EQ(formatString("failed to copy file '%s' to '%s': %s", "/a", "/b", "No space left on device"),
              "failed to copy file '/a' to '/b': No space left on device");
    EXPECT_EQ(formatString("%s", ""), "");

    // The result is 1,048,578 bytes long, which shows that output is not cut to some modest fixed
    // buffer.
    const std::string longText(1 << 20, 'x');
    EXPECT_EQ(formatString("[%s]", longText.c_str()), "[" + longText + "]");
}

TEST(StringUtils, FormatStringReportsAFormattingError)
{
    // A precision beyond INT_MAX makes the C library's formatter fail.
    try
    {
        formatString("%.9999999999s", "x");
        // FAIL records the failure and returns from the test; by default it does not throw, so the
        // handler below does not mistake it for the expected error.
        FAIL() << "no error";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "error during string formatting");
    }
}

TEST(StringUtils, CurrentTimeStringIsNineteenBytes)
{
    const std::string time = getCurrentTimeString();
    ASSERT_EQ(time.size(), 19u) << time;
    for (std::size_t index = 0; index < time.size(); ++index)
    {
        // The shape is four digits, then five groups of two, with five separators between them: 4
        // + 10 + 5 = 19. Here '0' stands for any digit. Only the shape is compared, so the result
        // does not depend on the clock.
        const char expected = index == 4 || index == 7 ? '-'
                              : index == 10            ? ' '
                              : index == 13 || index == 16 ? ':'
                                                           : '0';
        if (expected == '0')
            EXPECT_TRUE(time[index] >= '0' && time[index] <= '9') << time;
        else
            EXPECT_EQ(time[index], expected) << time;
    }
}
