#pragma once

#include <filesystem>
#include <string>
#include <vector>

/// One element of a parsed text: its name, its own trimmed text (only when
/// its content holds no markup) and its child elements.
class SimpleXMLElement
{
public:
    std::string name;
    std::string text;
    std::vector<SimpleXMLElement> children;

    /// The first direct child with exactly this name, or nullptr.
    SimpleXMLElement* getChildByName(const std::string& childName);
    /// A copy of the element's own text (empty when it has children).
    std::string getAllSubText() const;
};

/// A forgiving reader of XML-like text; never fails on malformed input, and
/// takes time linear in the text's length whatever the text holds.
/// Reads at most 256 levels of elements (the root being the first): an
/// element at the last level gets no children. A tree whose names and texts
/// would exceed 4 times the text's size plus 64 KiB (only overlapping
/// unfinished tags come near) raises std::bad_alloc, as memory exhaustion does.
class SimpleXMLParser
{
public:
    /// The first element of |text|; the empty element when there is none.
    SimpleXMLElement parse(const std::string& text);
    /// The element at the first '<' at or after |position|; |position| moves
    /// just past it only when the element is complete.
    SimpleXMLElement parseElement(const std::string& text, size_t& position);
    /// |s| without leading and trailing space, tab, line feed, carriage return.
    std::string trimWhitespace(const std::string& s);
};

/// The value of |key| in a property list's top dictionary, or empty text.
std::string getPListValue(const std::filesystem::path& path, const std::string& key);
/// The text of the element at |xmlElementPath| below the root, or "unknown".
std::string getXmlValue(const std::filesystem::path& path,
                        const std::vector<std::string>& xmlElementPath);
