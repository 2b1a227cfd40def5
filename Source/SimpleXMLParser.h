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
    std::string getAllSubText() const;
};

/// A forgiving reader of XML-like text; never fails on malformed input.
class SimpleXMLParser
{
public:
    SimpleXMLElement parse(const std::string& text);
    SimpleXMLElement parseElement(const std::string& text, size_t& position);
    std::string trimWhitespace(const std::string& s);
};

/// The value of |key| in a property list's top dictionary, or empty text.
std::string getPListValue(const std::filesystem::path& path, const std::string& key);
/// The text of the element at |xmlElementPath| below the root, or "unknown".
std::string getXmlValue(const std::filesystem::path& path,
                        const std::vector<std::string>& xmlElementPath);
