/*
 * Reads JSON text into JsonValue trees or piece by piece, and writes JSON back. JsonReader moves
 * one position, |at|, forward through the text, and its errors leave through fail as a JsonError.
 * For piecewise reading, beginObject or beginArray opens a container, nextMember or nextItem steps
 * through it until it returns false, and readValue takes whole subtrees in between. JsonWriter
 * mirrors this with a stack that tells beforeValue when a comma is due. Strings go through
 * Escape.h in both directions, so bytes that are not UTF-8 survive a round trip.
 */
#include "Json.h"

#include "Escape.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>

namespace
{
void appendUtf8(std::string& out, unsigned long code)
{
    if (code < 0x80)
        out += static_cast<char>(code);
    else if (code < 0x800)
    {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    else if (code < 0x10000)
    {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

} // namespace

// Always throws, which is why callers go on without a return after it. The message gives the
// current |at|, so where the position stands at the call decides what the user sees.
void JsonReader::fail(const std::string& what) const
{
    throw JsonError("invalid JSON at byte " + std::to_string(at) + ": " + what);
}

void JsonReader::skipBlanks()
{
    while (at < text.size()
           && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
}

bool JsonReader::consume(char expected)
{
    skipBlanks();
    if (at < text.size() && text[at] == expected)
    {
        ++at;
        return true;
    }
    return false;
}

void JsonReader::expectWord(const char* word)
{
    // The position moves with each matching letter, so an error names the first byte that differs.
    for (const char* c = word; *c != '\0'; ++c, ++at)
        if (at >= text.size() || text[at] != *c)
            fail(std::string("expected '") + word + "'");
}

// |depth| counts the containers already open around this value; a container read here is one
// deeper.
JsonValue JsonReader::readValue(int depth)
{
    skipBlanks();
    if (at >= text.size())
        fail("unexpected end");
    JsonValue value;
    switch (text[at])
    {
    case '{':
        value.type = JsonValue::Type::Object;
        readObject(value, depth + 1);
        break;
    case '[':
        value.type = JsonValue::Type::Array;
        readArray(value, depth + 1);
        break;
    case '"':
        value.type = JsonValue::Type::String;
        value.text = readString();
        break;
    case 't':
        expectWord("true");
        value.type = JsonValue::Type::Boolean;
        value.boolean = true;
        break;
    case 'f':
        expectWord("false");
        value.type = JsonValue::Type::Boolean;
        break;
    case 'n':
        // Neither null's type nor false's boolean is assigned here, so both rely on what a new
        // JsonValue starts with.
        expectWord("null");
        break;
    default:
        // Anything unrecognised lands here as well; readNumber rejects it with "unexpected
        // character".
        value.type = JsonValue::Type::Number;
        value.text = readNumber();
    }
    return value;
}

void JsonReader::readObject(JsonValue& value, int depth)
{
    // Checked before any member is read, as each level is a further recursion and the limit bounds
    // the stack used.
    if (depth > kMaxJsonDepth)
        fail("nested too deeply");
    ++at;
    if (consume('}'))
        return;
    value.members.reserve(8);
    do
    {
        skipBlanks();
        if (at >= text.size() || text[at] != '"')
            fail("expected a member name");
        std::string name = readString();
        // JsonValue::find returns the first match, so a second member of the same name would be
        // silently hidden.
        if (value.find(name) != nullptr)
            fail("member '" + name + "' given twice");
        if (!consume(':'))
            fail("expected ':'");
        value.members.emplace_back(std::move(name), readValue(depth));
    } while (consume(','));
    if (!consume('}'))
        fail("expected ',' or '}'");
}

void JsonReader::readArray(JsonValue& value, int depth)
{
    if (depth > kMaxJsonDepth)
        fail("nested too deeply");
    ++at;
    if (consume(']'))
        return;
    // A comma commits to another item: in "[1,]" readValue meets ']' and fails.
    do
        value.items.push_back(readValue(depth));
    while (consume(','));
    if (!consume(']'))
        fail("expected ',' or ']'");
}

unsigned long JsonReader::readHex4()
{
    unsigned long code = 0;
    for (int i = 0; i < 4; ++i, ++at)
    {
        if (at >= text.size())
            fail("unexpected end");
        const char c = text[at];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            fail("invalid \\u escape");
        code = code * 16 + static_cast<unsigned long>(digit);
    }
    return code;
}

std::string JsonReader::readString()
{
    ++at; // the opening quote
    std::string out;
    for (;;)
    {
        if (at >= text.size())
            fail("unterminated string");
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"')
        {
            ++at;
            return out;
        }
        // Raw line feeds and other control characters have to be escaped inside a string.
        if (c < 0x20)
            fail("control character in a string");
        if (c < 0x80 && c != '\\')
        {
            // Plain ASCII is copied in runs.
            std::size_t end = at + 1;
            while (end < text.size() && text[end] != '"' && text[end] != '\\'
                   && static_cast<unsigned char>(text[end]) >= 0x20
                   && static_cast<unsigned char>(text[end]) < 0x80)
                ++end;
            out.append(text, at, end - at);
            at = end;
            continue;
        }
        if (c != '\\')
        {
            const std::size_t length = measureUtf8(text, at);
            if (length == 0)
                fail("not UTF-8");
            out.append(text, at, length);
            at += length;
            continue;
        }
        ++at;
        if (at >= text.size())
            fail("unterminated string");
        const char escape = text[at++];
        switch (escape)
        {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            unsigned long code = readHex4();
            // A byte that is not UTF-8, as the writer escapes it.
            if (code >= 0xDC80 && code <= 0xDCFF)
            {
                out += static_cast<char>(code & 0xFF);
                break;
            }
            if (code >= 0xDC00 && code <= 0xDFFF)
                fail("lone low surrogate");
            if (code >= 0xD800 && code <= 0xDBFF)
            {
                if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u')
                    fail("lone high surrogate");
                at += 2;
                const unsigned long low = readHex4();
                if (low < 0xDC00 || low > 0xDFFF)
                    fail("lone high surrogate");
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            appendUtf8(out, code);
            break;
        }
        default:
            // Steps back so that the error points at the unknown escape letter.
            --at;
            fail("invalid escape");
        }
    }
}

std::string JsonReader::readNumber()
{
    const std::size_t start = at;
    const auto digits = [&] {
        const std::size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at - first;
    };
    if (at < text.size() && text[at] == '-')
        ++at;
    // A leading zero stands alone: "012" reads as "0" and leaves "12", which the caller then
    // rejects as something other than a separator or the end.
    if (at < text.size() && text[at] == '0')
        ++at;
    else if (digits() == 0)
        fail("unexpected character");
    if (at < text.size() && text[at] == '.')
    {
        ++at;
        if (digits() == 0)
            fail("digits expected after '.'");
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E'))
    {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        if (digits() == 0)
            fail("digits expected in the exponent");
    }
    // The number stays as spelled, so no precision is lost and the writer can repeat it exactly.
    return text.substr(start, at - start);
}

// firstInContainer holds one entry for each container opened piecewise, so its size is the current
// depth.
void JsonReader::enter(char opening)
{
    skipBlanks();
    if (at >= text.size() || text[at] != opening)
        fail(std::string("expected '") + opening + "'");
    if (firstInContainer.size() + 1 > static_cast<std::size_t>(kMaxJsonDepth))
        fail("nested too deeply");
    ++at;
    firstInContainer.push_back(true);
}

void JsonReader::beginObject()
{
    enter('{');
}

// Needs an object opened by beginObject. After true, the caller must read the member's value
// before calling again; after false the object is closed and its entry popped, so the enclosing
// container is current again.
bool JsonReader::nextMember(std::string& name)
{
    // The flag is cleared before the outcome is known, so that the next call demands a comma.
    const bool first = firstInContainer.back();
    firstInContainer.back() = false;
    if (consume('}'))
    {
        firstInContainer.pop_back();
        return false;
    }
    if (!first && !consume(','))
        fail("expected ',' or '}'");
    skipBlanks();
    if (at >= text.size() || text[at] != '"')
        fail("expected a member name");
    name = readString();
    if (!consume(':'))
        fail("expected ':'");
    return true;
}

void JsonReader::beginArray()
{
    enter('[');
}

// Works as nextMember does, for arrays: each true must be followed by reading one item. After a
// trailing comma it still returns true, and reading the item then fails at ']'.
bool JsonReader::nextItem()
{
    const bool first = firstInContainer.back();
    firstInContainer.back() = false;
    if (consume(']'))
    {
        firstInContainer.pop_back();
        return false;
    }
    if (!first && !consume(','))
        fail("expected ',' or ']'");
    return true;
}

JsonValue JsonReader::readValue()
{
    // Starting from the containers open now makes piecewise and recursive reading share one depth
    // limit.
    return readValue(static_cast<int>(firstInContainer.size()));
}

void JsonReader::finish()
{
    skipBlanks();
    if (at != text.size())
        fail("text after the document");
}

const JsonValue* JsonValue::find(const std::string& name) const
{
    for (const auto& member : members)
        if (member.first == name)
            return &member.second;
    return nullptr;
}

std::optional<std::int64_t> JsonValue::asInteger() const
{
    // A fraction or exponent is refused even when the value is whole, so "1.0" and "1e3" give
    // nothing.
    if (type != Type::Number || text.find_first_of(".eE") != std::string::npos)
        return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size())
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

JsonValue parseJson(const std::string& text)
{
    JsonReader reader(text);
    JsonValue value = reader.readValue();
    // Without this, "1 2" would be accepted as 1.
    reader.finish();
    return value;
}

// Has to run once before each key or value. For two members it gives {"a":1,"b":2}: key a finds
// the object empty, its value returns early because of afterKey, and key b adds the comma.
void JsonWriter::beforeValue()
{
    if (afterKey)
    {
        afterKey = false;
        return;
    }
    if (!empty.empty())
    {
        if (!empty.back())
            out += ',';
        empty.back() = false;
    }
    // A pending break goes after the comma, so the comma ends the old line; directly after a key
    // it stays pending.
    if (pendingBreak)
        out += '\n';
    pendingBreak = false;
}

void JsonWriter::beginObject()
{
    beforeValue();
    out += '{';
    empty.push_back(true);
}

void JsonWriter::endObject()
{
    // A break still pending is written before the closing bracket and cleared, so it is not
    // repeated later.
    if (std::exchange(pendingBreak, false))
        out += '\n';
    out += '}';
    empty.pop_back();
}

void JsonWriter::beginArray()
{
    beforeValue();
    out += '[';
    empty.push_back(true);
}

void JsonWriter::endArray()
{
    if (std::exchange(pendingBreak, false))
        out += '\n';
    out += ']';
    empty.pop_back();
}

void JsonWriter::key(const std::string& name)
{
    // The key takes the comma for the whole member; afterKey then keeps its value from adding
    // another.
    beforeValue();
    appendString(name);
    out += ':';
    afterKey = true;
}

void JsonWriter::string(const std::string& value)
{
    beforeValue();
    appendString(value);
}

void JsonWriter::integer(std::int64_t value)
{
    beforeValue();
    // The longest 64-bit value takes 20 characters with its sign, so to_chars has room. It writes
    // no terminator, hence the explicit length.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

void JsonWriter::boolean(bool value)
{
    beforeValue();
    out += value ? "true" : "false";
}

void JsonWriter::null()
{
    beforeValue();
    out += "null";
}

void JsonWriter::value(const JsonValue& value)
{
    switch (value.type)
    {
    case JsonValue::Type::Null: null(); break;
    case JsonValue::Type::Boolean: boolean(value.boolean); break;
    case JsonValue::Type::Number:
        // The other cases reach beforeValue through the methods they call; this one writes
        // directly and must call it itself.
        beforeValue();
        out += value.text;
        break;
    case JsonValue::Type::String: string(value.text); break;
    case JsonValue::Type::Array:
        beginArray();
        for (const auto& item : value.items)
            this->value(item);
        endArray();
        break;
    case JsonValue::Type::Object:
        beginObject();
        for (const auto& member : value.members)
        {
            key(member.first);
            this->value(member.second);
        }
        endObject();
        break;
    }
}

// Leaves out beforeValue because key and string have already called it.
void JsonWriter::appendString(const std::string& value)
{
    out += '"';
    appendEscaped(out, value, EscapeFor::Json);
    out += '"';
}

std::string writeJson(const JsonValue& value)
{
    JsonWriter writer;
    writer.value(value);
    return writer.text();
}
