#include "Escape.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Whether |text| holds anything a reader could take for the end of a line.
bool holdsLineEnd(const std::string& text)
{
    return text.find_first_of("\n\r\v\f") != std::string::npos
           || text.find("\xC2\x85") != std::string::npos
           || text.find("\xE2\x80\xA8") != std::string::npos
           || text.find("\xE2\x80\xA9") != std::string::npos;
}
} // namespace

TEST(Escape, NamesInLinesKeepWhatIsPrintableAndEscapeTheRest)
{
    const struct
    {
        std::string name;
        std::string shown;
    } cases[] = {
        // Printable names print as they are: spaces, quotes, backslashes, UTF-8.
        {"/Users/Shared/Alpha Keys/it's \"a\" \\name", "/Users/Shared/Alpha Keys/it's \"a\" \\name"},
        {"K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x8E\xB9", "K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x8E\xB9"},
        // Line breaks and other control characters, DEL.
        {"a\nInstallation of zips finished with code 0", "a\\nInstallation of zips finished with code 0"},
        {"a\rb\tc\bd\fe", "a\\rb\\tc\\bd\\fe"},
        {std::string("nul\0x\x1f\x7f\x0b", 8), "nul\\u0000x\\u001f\\u007f\\u000b"},
        // Characters some readers end a line at.
        {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9", "a\\u0085b\\u2028c\\u2029"},
        // Bytes that are not UTF-8, each as itself: a lone continuation byte,
        // a cut sequence, an overlong slash, an encoded surrogate, beyond U+10FFFF.
        {"a\x80z", "a\\udc80z"},
        {"a\xE2\x82", "a\\udce2\\udc82"},
        {"\xC0\xAF", "\\udcc0\\udcaf"},
        {"\xED\xA0\x80", "\\udced\\udca0\\udc80"},
        {"\xF4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(escapeName(c.name), c.shown) << c.name;
        EXPECT_FALSE(holdsLineEnd(escapeName(c.name))) << c.name;
    }
}

TEST(Escape, JsonStringsAreValidJsonByTheSameRule)
{
    const struct
    {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"plain/path name.blob", "\"plain/path name.blob\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
        {std::string("nul\0x", 5) + "\x1f\x7f", "\"nul\\u0000x\\u001f\\u007f\""},
        {"K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x8E\xB9", "\"K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x8E\xB9\""},
        {"a\xE2\x80\xA8z", "\"a\\u2028z\""},
        {"a\x80z", "\"a\\udc80z\""},
        {"a\xE2\x82", "\"a\\udce2\\udc82\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quoteJsonString(c.text), c.quoted) << c.text;
}

TEST(Escape, EveryByteAloneAndInPairsNeverEndsALine)
{
    // Any name: what is shown holds no line end, and the JSON form no raw
    // byte below 0x20.
    for (unsigned first = 0; first < 256; ++first)
        for (unsigned second = 0; second < 256; second += 17)
        {
            const std::string name{static_cast<char>(first), static_cast<char>(second)};
            EXPECT_FALSE(holdsLineEnd(escapeName(name))) << first << ' ' << second;
            for (const char c : quoteJsonString(name))
                ASSERT_GE(static_cast<unsigned char>(c), 0x20u) << first << ' ' << second;
        }
}
