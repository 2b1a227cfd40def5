/*
 * Drives the JSON reader and writer against each other and against fixed expectations. A text is
 * parsed, written and parsed again to show that nothing shifts on the way, a table of malformed
 * texts pins down the message and byte offset of each refusal, and strings with bytes outside
 * UTF-8 go through the writer and back. Whole texts are compared, so a reworded message or a
 * different escape fails here.
 */
#include "Json.h"

#include <gtest/gtest.h>

#include <string>

TEST(Json, WrittenTextReadsBackToTheSameValues)
{
    const std::string text = R"({"a":[1,-0,2.5e-3,true,false,null,"\u00e9\ud83c\udfb9\"\\/\b\f\n\r\t\u0001"],"b":{},"c":[]})";
    const JsonValue value = parseJson(text);
    const std::string written = writeJson(value);
    // Numbers must come back as spelled: a writer going through a double could turn 2.5e-3 into
    // 0.0025.
    EXPECT_EQ(written,
              R"({"a":[1,-0,2.5e-3,true,false,null,"é🎹\"\\/\b\f\n\r\t\u0001"],"b":{},"c":[]})");
    const JsonValue again = parseJson(written);
    EXPECT_EQ(writeJson(again), written);
    EXPECT_EQ(value.find("a")->items[6].text, "\xC3\xA9\xF0\x9F\x8E\xB9\"\\/\b\f\n\r\t\x01");
    EXPECT_EQ(value.find("a")->items[0].asInteger(), 1);
    // A fraction gives an empty optional, not a value truncated to 0.
    EXPECT_FALSE(value.find("a")->items[2].asInteger().has_value());
}

TEST(Json, ReaderRefusesWhatIsNotStrictJson)
{
    // Offsets count bytes from 0 and may lie past the culprit: the repeated 'a' is reported at 10,
    // the colon after its closing quote.
    const struct
    {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "invalid JSON at byte 0: unexpected end"},
        {"{} x", "invalid JSON at byte 3: text after the document"},
        {"{\"a\":1,}", "invalid JSON at byte 7: expected a member name"},
        {"[1,]", "invalid JSON at byte 3: unexpected character"},
        {"{\"a\":1,\"a\":2}", "invalid JSON at byte 10: member 'a' given twice"},
        {"[01]", "invalid JSON at byte 2: expected ',' or ']'"},
        {"[1.]", "invalid JSON at byte 3: digits expected after '.'"},
        {"[NaN]", "invalid JSON at byte 1: unexpected character"},
        {"// c\n{}", "invalid JSON at byte 0: unexpected character"},
        {"\"a\tb\"", "invalid JSON at byte 2: control character in a string"},
        {"\"\\x\"", "invalid JSON at byte 2: invalid escape"},
        {"\"\\ud800\"", "invalid JSON at byte 7: lone high surrogate"},
        {"\"\\udc00\"", "invalid JSON at byte 7: lone low surrogate"},
        {"\"\xC0\xAF\"", "invalid JSON at byte 1: not UTF-8"},         // overlong '/'
        {"\"\xED\xA0\x80\"", "invalid JSON at byte 1: not UTF-8"},     // an encoded surrogate
        {"\"\xF4\x90\x80\x80\"", "invalid JSON at byte 1: not UTF-8"}, // beyond U+10FFFF
        {"\"abc", "invalid JSON at byte 4: unterminated string"},
        {"\xEF\xBB\xBF{}", "invalid JSON at byte 0: unexpected character"}, // a byte-order mark
        {std::string(kMaxJsonDepth + 1, '['), "invalid JSON at byte 64: nested too deeply"},
        {"tru", "invalid JSON at byte 3: expected 'true'"},
    };
    for (const auto& c : cases)
    {
        try
        {
            parseJson(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        }
        catch (const JsonError& error)
        {
            EXPECT_EQ(error.what(), c.error) << c.text;
        }
    }
    // The limit itself is still allowed; one bracket more, at index kMaxJsonDepth, is what the
    // table refuses at byte 64.
    EXPECT_NO_THROW(parseJson(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
}

TEST(Json, BytesThatAreNotUtf8ReadBackExactly)
{
    // Each byte outside a valid sequence is written as \udcXX and read back
    // as that byte; valid UTF-8 around it is kept as it is.
    const struct
    {
        std::string bytes;
        std::string written;
    } cases[] = {
        {"a\xFFz", "\"a\\udcffz\""},
        {"\xC3\xA9\xC3", "\"\xC3\xA9\\udcc3\""},               // a cut sequence after a whole one
        {"\xC0\xAF", "\"\\udcc0\\udcaf\""},                    // overlong '/'
        {"\xED\xA0\x80", "\"\\udced\\udca0\\udc80\""},        // an encoded surrogate
        {"\xE2\x80\xA8\xC2\x85", "\"\\u2028\\u0085\""},        // line ends to some readers
        {std::string("nul\0\x7f", 5), "\"nul\\u0000\\u007f\""},
    };
    for (const auto& c : cases)
    {
        JsonWriter writer;
        writer.string(c.bytes);
        EXPECT_EQ(writer.text(), c.written);
        const JsonValue value = parseJson(writer.text());
        EXPECT_EQ(value.text, c.bytes);
    }
    // Lone low surrogates outside the byte range stay refused.
    EXPECT_THROW(parseJson("\"\\udc7f\""), JsonError);
    EXPECT_THROW(parseJson("\"\\udd00\""), JsonError);
}
