#pragma once

// Test-only companions of SimpleXMLParser: a literal transcription of its
// rules (each level copies its content, every search starts afresh), meant
// for small inputs only, and helpers to compare and print element trees.

#include "SimpleXMLParser.h"

#include <cstdint>
#include <string>

/// The reader's depth bound: levels of elements read, the root being one.
constexpr size_t kXmlMaxDepth = 256;

/// The reader's tree budget: the bytes of names and texts a tree of a text
/// of |textSize| bytes may hold; a larger tree raises std::bad_alloc.
inline size_t getXmlTreeBudget(size_t textSize)
{
    return 4 * textSize + (size_t{64} << 10);
}

namespace reference
{
inline std::string trimWhitespace(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\n\r");
    if (first == std::string::npos)
        return "";
    const auto last = s.find_last_not_of(" \t\n\r");
    return s.substr(first, last - first + 1);
}

/// |level| and |maxDepth| add the reader's depth bound (levels counted from
/// the root as 1): the children of an element at |maxDepth| are not read.
inline SimpleXMLElement parseElement(const std::string& text, size_t& position, size_t level = 1,
                                     size_t maxDepth = SIZE_MAX)
{
    SimpleXMLElement result;
    const auto open = text.find('<', position);
    if (open == std::string::npos)
        return result;
    const auto nameEnd = text.find_first_of(" >", open + 1);
    if (nameEnd == std::string::npos)
        return result;
    result.name = text.substr(open + 1, nameEnd - open - 1);
    const auto close = text.find('>', open);
    if (close == std::string::npos)
        return result;
    if (text[close - 1] == '/')
    {
        position = close + 1;
        return result;
    }
    const std::string endTag = "</" + result.name + ">";
    const auto end = text.find(endTag, close + 1);
    if (end == std::string::npos)
        return result;
    const std::string content = text.substr(close + 1, end - close - 1);
    if (content.find('<') == std::string::npos)
    {
        result.text = trimWhitespace(content);
    }
    else if (level < maxDepth)
    {
        size_t i = 0;
        while (i < content.size())
        {
            const auto start = content.find('<', i);
            if (start == std::string::npos)
                break;
            auto child = parseElement(content, i, level + 1, maxDepth);
            if (!child.name.empty())
                result.children.push_back(child);
            if (i <= start)
                i = start + 1;
        }
    }
    position = end + endTag.size();
    return result;
}

inline SimpleXMLElement parse(const std::string& text, size_t maxDepth = SIZE_MAX)
{
    size_t position = 0;
    return parseElement(text, position, 1, maxDepth);
}
} // namespace reference

/// "<r>" + body + "</r>", with unclosed tags and a long text before |body|
/// that make the real parser's plain end-tag searches scan enough for it to
/// switch to its end-tag index before it reaches |body|. The tags' names
/// differ (q0 to q23), since a failed search is remembered for its name.
inline std::string wrapAfterIndexSwitch(const std::string& body)
{
    std::string text = "<r>";
    for (int count = 0; count < 24; ++count)
        text += "<q" + std::to_string(count) + ">";
    return text + std::string(16384, ' ') + body + "</r>";
}

/// Exact equality of two trees: names, texts and children, in order.
inline bool isSameTree(const SimpleXMLElement& a, const SimpleXMLElement& b)
{
    if (a.name != b.name || a.text != b.text || a.children.size() != b.children.size())
        return false;
    for (size_t index = 0; index < a.children.size(); ++index)
    {
        if (!isSameTree(a.children[index], b.children[index]))
            return false;
    }
    return true;
}

/// Bytes of names and texts in a tree.
inline size_t getTreeBytes(const SimpleXMLElement& element)
{
    size_t bytes = element.name.size() + element.text.size();
    for (const auto& child : element.children)
        bytes += getTreeBytes(child);
    return bytes;
}

/// A tree on one line: name, then 'text' when there is one, then [children].
inline std::string describeTree(const SimpleXMLElement& element)
{
    std::string line = element.name;
    if (!element.text.empty())
        line += "'" + element.text + "'";
    if (!element.children.empty())
    {
        line += "[";
        for (size_t index = 0; index < element.children.size(); ++index)
            line += (index > 0 ? "," : "") + describeTree(element.children[index]);
        line += "]";
    }
    return line;
}

/// Levels of the tree, the root counting as one.
inline size_t getTreeDepth(const SimpleXMLElement& element)
{
    size_t depth = 1;
    const SimpleXMLElement* level = &element;
    // Only chains matter in these tests; follow the deepest child iteratively
    // so that a deep tree cannot exhaust the stack here.
    while (!level->children.empty())
    {
        const SimpleXMLElement* deepest = nullptr;
        for (const auto& child : level->children)
        {
            if (!child.children.empty())
            {
                deepest = &child;
                break;
            }
        }
        ++depth;
        if (deepest == nullptr)
            break;
        level = deepest;
    }
    return depth;
}
