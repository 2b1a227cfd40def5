// Fuzzes the XML reader and its two lookups. Every input's tree must equal
// the one of the literal transcription of the parsing rules (with the depth
// bound), read from the start, from a position taken from the input and once
// the parser has switched to its end-tag index.

#include "ReferenceXmlParser.h"
#include "SimpleXMLParser.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace
{
constexpr size_t kCompareUpTo = 4096;

std::string documentPath;

void removeDocument()
{
    std::remove(documentPath.c_str());
}

[[noreturn]] void reportDifference(const char* what, const std::string& text)
{
    std::fprintf(stderr, "%s differ for text of %zu bytes\n", what, text.size());
    std::abort();
}

void compareTrees(const SimpleXMLElement& real, const SimpleXMLElement& rule, const std::string& text,
                  const char* what)
{
    if (!isSameTree(real, rule))
    {
        std::fprintf(stderr, "real: %s\nrule: %s\n", describeTree(real).c_str(), describeTree(rule).c_str());
        reportDifference(what, text);
    }
}

// The lookups' answer read off the rules' own tree.
std::string lookUpByRule(const SimpleXMLElement& root, const std::vector<std::string>& names)
{
    const SimpleXMLElement* element = &root;
    for (const auto& name : names)
    {
        const SimpleXMLElement* next = nullptr;
        for (const auto& child : element->children)
        {
            if (child.name == name)
            {
                next = &child;
                break;
            }
        }
        if (next == nullptr)
            return "unknown";
        element = next;
    }
    return element->text;
}
} // namespace

// A small quarantine: fresh pages for every freed block cost more than the parse.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=8";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The lookups' not-found lines would only drown the fuzzer's own report.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    documentPath = "/tmp/stowhand-xml-fuzzer." + std::to_string(getpid()) + ".xml";
    std::atexit(removeDocument);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    SimpleXMLParser parser;
    const auto root = parser.parse(text);

    size_t position = size == 0 ? 0 : data[0] % (size + 1);
    const size_t start = position;
    const auto element = parser.parseElement(text, position);
    if (position != start && (position <= start || position > size))
        reportDifference("positions", text);

    if (size <= kCompareUpTo)
    {
        compareTrees(root, reference::parse(text, kXmlMaxDepth), text, "trees");
        size_t rulePosition = start;
        compareTrees(element, reference::parseElement(text, rulePosition, 1, kXmlMaxDepth), text,
                     "trees from a position");
        if (rulePosition != position)
            reportDifference("positions", text);
        if (size > 0 && data[size - 1] % 4 == 0)
        {
            const auto indexed = wrapAfterIndexSwitch(text);
            compareTrees(parser.parse(indexed), reference::parse(indexed, kXmlMaxDepth), text,
                         "trees after the switch");
        }
    }

    // The lookups, with a key and a path of names taken from the text; on
    // every other input, since each one writes and reads a file.
    if (size > 0 && data[0] % 2 == 1)
        return 0;
    std::ofstream(documentPath, std::ios::binary | std::ios::trunc) << text;
    std::vector<std::string> names;
    const size_t depth = size == 0 ? 0 : data[size / 2] % 4;
    for (const char* name : {"dict", "key", "a", "r"})
    {
        if (names.size() < depth)
            names.emplace_back(name);
    }
    const std::string key = size < 2 ? "" : std::string(1, static_cast<char>(data[1] % 3 + 'a'));
    const auto value = getXmlValue(documentPath, names);
    getPListValue(documentPath, key);
    getPListValue(documentPath, "key");
    if (size <= kCompareUpTo && value != lookUpByRule(reference::parse(text, kXmlMaxDepth), names))
        reportDifference("element values", text);
    return 0;
}
