// Fuzzes the XML reader and its two lookups. Every input's tree must equal
// the one of the literal transcription of the parsing rules (with the depth
// bound), read from the start, from a position taken from the input and once
// the parser has switched to its end-tag index; a tree is refused (bad_alloc)
// exactly when the rules' tree goes beyond the reader's budget.

#include "ReferenceXmlParser.h"
#include "SimpleXMLParser.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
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

// The reader's element at |position|, or nothing when its budget refused it.
std::optional<SimpleXMLElement> parseUnlessRefused(const std::string& text, size_t& position)
{
    try
    {
        return SimpleXMLParser().parseElement(text, position);
    }
    catch (const std::bad_alloc&)
    {
        return std::nullopt;
    }
}

void compareTrees(const std::optional<SimpleXMLElement>& real, const SimpleXMLElement& rule,
                  const std::string& text, const char* what)
{
    const bool beyond = getTreeBytes(rule) > getXmlTreeBudget(text.size());
    if (!real.has_value() || beyond)
    {
        if (real.has_value() || !beyond)
        {
            std::fprintf(stderr, "%s beyond the tree budget, %s\n", beyond ? "tree" : "no tree",
                         beyond ? "but read" : "but refused");
            reportDifference(what, text);
        }
        return;
    }
    if (!isSameTree(*real, rule))
    {
        std::fprintf(stderr, "real: %s\nrule: %s\n", describeTree(*real).c_str(), describeTree(rule).c_str());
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
    size_t rootPosition = 0;
    const auto root = parseUnlessRefused(text, rootPosition);

    size_t position = size == 0 ? 0 : data[0] % (size + 1);
    const size_t start = position;
    const auto element = parseUnlessRefused(text, position);
    if (position != start && (position <= start || position > size || !element.has_value()))
        reportDifference("positions", text);

    std::optional<SimpleXMLElement> rule;
    if (size <= kCompareUpTo)
    {
        rule = reference::parse(text, kXmlMaxDepth);
        compareTrees(root, *rule, text, "trees");
        size_t rulePosition = start;
        const auto ruleElement = reference::parseElement(text, rulePosition, 1, kXmlMaxDepth);
        compareTrees(element, ruleElement, text, "trees from a position");
        if (element.has_value() && rulePosition != position)
            reportDifference("positions", text);
        if (size > 0 && data[size - 1] % 4 == 0)
        {
            const auto indexed = wrapAfterIndexSwitch(text);
            size_t indexedPosition = 0;
            compareTrees(parseUnlessRefused(indexed, indexedPosition), reference::parse(indexed, kXmlMaxDepth),
                         indexed, "trees after the switch");
        }
    }

    // The lookups, with a key and a path of names taken from the text; on
    // every other small input and one large input in eight, since each one
    // writes a file and parses it three times. A refused tree passes on as
    // bad_alloc.
    if (size > 0 && data[0] % (size <= kCompareUpTo ? 2 : 8) != 0)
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
    std::optional<std::string> value;
    try
    {
        value = getXmlValue(documentPath, names);
    }
    catch (const std::bad_alloc&)
    {
    }
    try
    {
        getPListValue(documentPath, key);
        getPListValue(documentPath, "key");
    }
    catch (const std::bad_alloc&)
    {
    }
    if (value.has_value() != root.has_value())
        reportDifference("refusals of the lookup", text);
    if (rule.has_value() && value.has_value() && *value != lookUpByRule(*rule, names))
        reportDifference("element values", text);
    return 0;
}
