/*
 * Makes text fit for one output line or a JSON string. appendEscaped does the work: it copies runs
 * of printable ASCII whole, hands the remaining ASCII bytes to appendAsciiEscape, and has
 * measureUtf8 size everything else, so that a valid sequence is copied or escaped whole and a bad
 * byte is escaped alone. escapeName and quoteJsonString wrap it for the two uses. No state is kept
 * between calls.
 */
#include "Escape.h"

namespace
{
constexpr const char* kHexDigits = "0123456789abcdef";

void appendCodeEscape(std::string& out, unsigned code)
{
    out += "\\u";
    out += kHexDigits[(code >> 12) & 0xF];
    out += kHexDigits[(code >> 8) & 0xF];
    out += kHexDigits[(code >> 4) & 0xF];
    out += kHexDigits[code & 0xF];
}

// Appends the escape of the ASCII byte |c|; false when it stays as it is.
bool appendAsciiEscape(std::string& out, unsigned char c, EscapeFor use)
{
    switch (c)
    {
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '"':
    case '\\':
        if (use != EscapeFor::Json)
            return false;
        out += '\\';
        out += static_cast<char>(c);
        return true;
    default:
        if (c >= 0x20 && c != 0x7F)
            return false;
        appendCodeEscape(out, c);
        return true;
    }
}

// U+0085, U+2028 or U+2029 in the |length| bytes at |at|: line ends to
// some readers.
unsigned findLineEndCharacter(const std::string& text, std::size_t at, std::size_t length)
{
    // No bounds check here: |length| must come from measureUtf8 for the same position, which has
    // already found those bytes inside the text.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (length == 2 && byte(0) == 0xC2 && byte(1) == 0x85)
        return 0x85;
    if (length == 3 && byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9))
        return byte(2) == 0xA8 ? 0x2028 : 0x2029;
    return 0;
}
} // namespace

std::size_t measureUtf8(const std::string& text, std::size_t at)
{
    // Bytes past the end read as 0, which is no continuation byte, so a sequence cut off by the
    // end of the text measures 0.
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned first = byte(at);
    const auto continuation = [&](std::size_t i) { return (byte(at + i) & 0xC0u) == 0x80u; };
    if (first < 0x80)
        return 1;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (first >= 0xC2 && first <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (first >= 0xE0 && first <= 0xEF)
    {
        const unsigned second = byte(at + 1);
        // After E0 a second byte below A0 would be overlong; after ED one from A0 up would encode
        // a surrogate, D800 to DFFF.
        if ((first == 0xE0 && second < 0xA0) || (first == 0xED && second >= 0xA0))
            return 0;
        return continuation(1) && continuation(2) ? 3 : 0;
    }
    if (first >= 0xF0 && first <= 0xF4)
    {
        const unsigned second = byte(at + 1);
        // F0 needs a second byte of at least 90 to reach U+10000; F4 with 90 or more would pass
        // U+10FFFF.
        if ((first == 0xF0 && second < 0x90) || (first == 0xF4 && second >= 0x90))
            return 0;
        return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

void appendEscaped(std::string& out, const std::string& text, EscapeFor use)
{
    for (std::size_t at = 0; at < text.size();)
    {
        // Printable ASCII goes in runs.
        std::size_t end = at;
        while (end < text.size())
        {
            const auto c = static_cast<unsigned char>(text[end]);
            if (c < 0x20 || c >= 0x7F || (use == EscapeFor::Json && (c == '"' || c == '\\')))
                break;
            ++end;
        }
        out.append(text, at, end - at);
        at = end;
        if (at == text.size())
            break;
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80)
        {
            if (!appendAsciiEscape(out, c, use))
                out += static_cast<char>(c);
            ++at;
            continue;
        }
        const std::size_t length = measureUtf8(text, at);
        if (length == 0)
        {
            appendCodeEscape(out, 0xDC00u | c);
            ++at;
            continue;
        }
        if (const unsigned code = findLineEndCharacter(text, at, length))
            appendCodeEscape(out, code);
        else
            out.append(text, at, length);
        at += length;
    }
}

std::string escapeName(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    appendEscaped(out, name, EscapeFor::Line);
    return out;
}

std::string quoteJsonString(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    appendEscaped(out, text, EscapeFor::Json);
    out += '"';
    return out;
}
