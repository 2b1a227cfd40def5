#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// JSON (RFC 8259) for the tool's own records: a writer that produces it and
// a strict reader for text that must be exactly what the writer could have
// produced in form. The reader refuses, with the byte offset: anything after
// the document, comments, trailing commas, leading zeros, control characters
// and invalid escapes in strings, lone surrogates, text that is not UTF-8
// (overlong forms included), duplicate member names, and nesting deeper than
// kMaxJsonDepth. Numbers are kept as their text; asInteger reads them.
//
// Strings carry any bytes: the writer escapes them by the rule of Escape.h
// (a byte that is not part of valid UTF-8 as the lone low surrogate \udcXX),
// and the reader turns \udc80 to \udcff back into the bytes 80 to ff, so
// that a name is read back exactly as it was written. The text itself is
// always UTF-8.

/// The deepest nesting of arrays and objects the reader accepts.
constexpr int kMaxJsonDepth = 64;

/// A JSON text the reader refuses.
class JsonError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// One value of a document; members keep the document's order.
struct JsonValue
{
    enum class Type { Null, Boolean, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::string text; ///< a String's content, a Number's text
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    /// The member |name| of an Object, or nullptr.
    const JsonValue* find(const std::string& name) const;
    /// A Number without fraction or exponent that fits, else nothing.
    std::optional<std::int64_t> asInteger() const;
};

/// Parses a whole document; throws JsonError.
JsonValue parseJson(const std::string& text);

/// Reads a document piece by piece, with the same rules, so that a long
/// array of small objects is never held as one tree: the caller enters the
/// containers it expects and reads the values inside them whole. Member
/// names of the containers entered this way are the caller's to check for
/// duplicates. Every method throws JsonError.
class JsonReader
{
public:
    explicit JsonReader(const std::string& input) : text(input) {}

    void beginObject();
    /// The next member's name, or false at the end of the object.
    bool nextMember(std::string& name);
    void beginArray();
    /// Whether another item follows in the array (false at its end).
    bool nextItem();
    /// The next value, whole.
    JsonValue readValue();
    /// The document must end here.
    void finish();
    [[noreturn]] void fail(const std::string& what) const;

private:
    void skipBlanks();
    bool consume(char expected);
    void expectWord(const char* word);
    JsonValue readValue(int depth);
    void readObject(JsonValue& value, int depth);
    void readArray(JsonValue& value, int depth);
    unsigned long readHex4();
    std::string readString();
    std::string readNumber();
    void enter(char opening);

    const std::string& text;
    std::size_t at = 0;
    std::vector<bool> firstInContainer; // of the containers entered
};

/// Writes JSON text to a string, one call per token; the writer adds the
/// commas and colons. Strings may hold any bytes (see above).
class JsonWriter
{
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    /// The name of the next member of the current object.
    void key(const std::string& name);
    void string(const std::string& value);
    void integer(std::int64_t value);
    void boolean(bool value);
    void null();
    /// A line break before the next value (after its comma), for readers of
    /// the text.
    void breakLine() { pendingBreak = true; }
    /// Writes |value| whole.
    void value(const JsonValue& value);

    const std::string& text() const { return out; }
    /// Room for |bytes| of text, so that a long document is not copied as
    /// it grows.
    void reserve(std::size_t bytes) { out.reserve(bytes); }
    /// Drops the text written so far (after the caller wrote it out); what
    /// is open stays open.
    void clearText() { out.clear(); }
    /// The text written, moved out; the writer is empty afterwards.
    std::string release() { return std::move(out); }

private:
    void beforeValue();
    void appendString(const std::string& value);

    std::string out;
    std::vector<bool> empty; // per open container: nothing written in it yet
    bool afterKey = false;
    bool pendingBreak = false;
};

/// |value| as one JSON text.
std::string writeJson(const JsonValue& value);
