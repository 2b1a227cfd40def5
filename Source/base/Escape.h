#pragma once

#include <cstddef>
#include <string>

// Names in what the tool writes: lines, the audit record, JSON.
//
// Rule: every name the tool writes (a path, a product name, a link's text)
// to standard output, standard error, the audit record or a JSON document
// goes through appendEscaped, so that no name can start or end a line and
// every JSON string is valid JSON. Escaped, the same way everywhere: line
// feed, carriage return, tab, backspace and form feed as \n \r \t \b \f; the
// other control characters, DEL, U+0085, U+2028 and U+2029 as \uXXXX; and
// each byte that is not part of a valid UTF-8 sequence as \udcXX, XX being
// the byte (80 to ff). The last is a lone low surrogate, which valid UTF-8
// cannot spell: the JSON reader turns it back into that very byte, so a
// name that is not UTF-8 is recorded losslessly. Everything else (spaces,
// quotes, backslashes, other characters) stays as it is in a line; in a
// JSON string '"' and '\' are escaped as well.

/// The length of the UTF-8 sequence at |at| in |text| (1 to 4), or 0 when
/// the bytes there are no valid sequence: overlong forms, encoded
/// surrogates and values beyond U+10FFFF are not.
std::size_t measureUtf8(const std::string& text, std::size_t at);

/// Where escaped text goes.
enum class EscapeFor
{
    Line, ///< a line of text: '"' and '\' stay as they are
    Json, ///< the inside of a JSON string: '"' and '\' escaped too
};

/// Appends |text| to |out|, escaped for |use|.
void appendEscaped(std::string& out, const std::string& text, EscapeFor use);

/// |name| as a line shows it.
std::string escapeName(const std::string& name);

/// |text| as a JSON string, quotes included.
std::string quoteJsonString(const std::string& text);
