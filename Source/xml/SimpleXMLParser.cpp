#include "SimpleXMLParser.h"

#include "FileDescriptor.h"
#include "SimpleXMLScanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// The reader in two parts: here the rules (what an element is: measureElement,
// buildElement, readContent) and the bounds of the tree it builds; in
// SimpleXMLScanner.h the searches, made fast. The reader works on views into
// the one text it is given: an element's content is a range of that text,
// never a copy, and the tree's own strings are the only copies made.

namespace
{
using xmlscan::kNone;
using xmlscan::TextScanner;

// Levels of elements read, the root being level 1. Elements at this level
// keep their name and a text without markup, but their child elements are
// not read: the tree is walked recursively (here, and when it is copied or
// freed), so its depth must stay small whatever the input.
constexpr unsigned kMaxDepth = 256;

// Bytes of names and texts a tree may hold: this many times the text's size,
// plus the allowance. Unfinished tags whose names overlap ("<x<x<x...>") make
// a tree quadratically larger than its text; beyond the budget the parse
// raises std::bad_alloc, as running out of memory does, instead of spending
// the machine's time and memory. Real documents stay far below it: their
// names and texts are disjoint parts of the text (only names that hold '<'
// overlap). A name is charged as soon as its element is measured, so that a
// refused parse ends early.
constexpr size_t kTreeBytesPerTextByte = 4;
constexpr size_t kTreeBytesAllowance = size_t{64} << 10;

// Only these four count as whitespace (not vertical tab or form feed).
bool isWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimView(std::string_view s)
{
    size_t first = 0;
    size_t last = s.size();
    while (first < last && isWhitespace(s[first]))
        ++first;
    while (last > first && isWhitespace(s[last - 1]))
        --last;
    return s.substr(first, last - first);
}

// Where the parts of one element lie in the text. An element is measured
// (every search done) before it is built, so that its parent can size its
// list of children exactly.
struct ElementSpan
{
    size_t open = kNone;      // its '<'
    size_t nameEnd = kNone;   // the space or '>' after its name; kNone: no name
    size_t close = kNone;     // the '>' of its start tag
    size_t firstOpen = kNone; // the first '<' of its content
    size_t end = kNone;       // its end tag; kNone: self-closing or unfinished

    bool hasName() const { return nameEnd != kNone && nameEnd != open + 1; }
};

// One parse of one text: its searches, the measured children of the elements
// being built (innermost last) and what is left of the tree's budget.
class Parse
{
public:
    explicit Parse(std::string_view text)
        : scanner(text),
          treeBudget(text.size() > (std::numeric_limits<size_t>::max() - kTreeBytesAllowance) / kTreeBytesPerTextByte
                         ? std::numeric_limits<size_t>::max()
                         : kTreeBytesPerTextByte * text.size() + kTreeBytesAllowance)
    {
    }

    TextScanner scanner;
    std::vector<ElementSpan> spans;

    // Counts |bytes| more of names and texts against the tree's budget.
    void chargeTree(size_t bytes)
    {
        if (bytes > treeBudget)
            throw std::bad_alloc();
        treeBudget -= bytes;
    }

private:
    size_t treeBudget;
};

// Measures the element whose '<' is at |open|, within [open, limit).
// Returns the index just past the element, or kNone when it stays
// unfinished (the name, when one was read, is kept).
size_t measureElement(TextScanner& scanner, size_t open, size_t limit, ElementSpan& span)
{
    span = ElementSpan{};
    span.open = open;
    span.nameEnd = scanner.findNameEnd(open + 1, limit);
    if (span.nameEnd == kNone)
        return kNone;
    // Attributes are passed over unread; a '>' inside a value ends the tag.
    span.close = scanner.text[span.nameEnd] == '>' ? span.nameEnd : scanner.findTagClose(span.nameEnd + 1, limit);
    if (span.close == kNone)
        return kNone;
    if (scanner.text[span.close - 1] == '/')
        return span.close + 1;

    // Closed by name with no count of nesting: the first end tag of the same
    // name ends the element, even when an element of that name is open inside.
    const auto firstOpen = scanner.findContentOpen(span.close + 1, limit);
    if (firstOpen == kNone)
        return kNone;
    const auto end = scanner.findEndTag(open + 1, span.nameEnd, firstOpen, limit);
    if (end == kNone)
        return kNone;
    span.firstOpen = firstOpen;
    span.end = end;
    return end + (span.nameEnd - open - 1) + 3;
}

void readContent(Parse& parse, size_t start, size_t end, unsigned level, SimpleXMLElement& element);

// Builds the measured element, at |level| (the root being 1), whose name is
// already charged.
void buildElement(Parse& parse, const ElementSpan& span, unsigned level, SimpleXMLElement& element)
{
    const auto text = parse.scanner.text;
    const auto name = text.substr(span.open + 1, span.nameEnd - span.open - 1);
    element.name = std::string(name.data(), name.size());
    if (span.end == kNone)
        return;
    if (span.end == span.firstOpen)
    {
        const auto ownText = trimView(text.substr(span.close + 1, span.end - span.close - 1));
        parse.chargeTree(ownText.size());
        element.text = std::string(ownText.data(), ownText.size());
    }
    else if (level < kMaxDepth)
    {
        readContent(parse, span.firstOpen, span.end, level, element);
    }
}

// The elements of a content whose first '<' is at |start| (the text around
// them is dropped). An unfinished child is kept, and the scan goes on just
// after its '<', so markup inside a comment is read as elements. All children
// are measured first (an element with an empty name is never stored, so only
// its extent matters), then built into a list of their exact number.
void readContent(Parse& parse, size_t start, size_t end, unsigned level, SimpleXMLElement& element)
{
    auto& spans = parse.spans;
    const size_t base = spans.size();
    ElementSpan span;
    while (true)
    {
        const auto next = measureElement(parse.scanner, start, end, span);
        if (span.hasName())
        {
            parse.chargeTree(span.nameEnd - span.open - 1);
            spans.push_back(span);
        }
        const size_t resume = next == kNone ? start + 1 : next;
        if (resume >= end)
            break;
        start = parse.scanner.findOpen(resume, end);
        if (start == kNone)
            break;
    }

    // Building a child measures its own children on top of these.
    element.children.reserve(spans.size() - base);
    for (size_t index = base; index < spans.size(); ++index)
    {
        span = spans[index];
        buildElement(parse, span, level + 1, element.children.emplace_back());
    }
    spans.resize(base);
}

// Reads the element whose '<' is at |open| into |element| (whose level is
// |level|); returns the index just past it, or kNone when it stays unfinished.
size_t readElement(Parse& parse, size_t open, size_t limit, unsigned level, SimpleXMLElement& element)
{
    ElementSpan span;
    const auto next = measureElement(parse.scanner, open, limit, span);
    if (span.nameEnd != kNone)
    {
        parse.chargeTree(span.nameEnd - span.open - 1);
        buildElement(parse, span, level, element);
    }
    return next;
}

// The first element of |text| that is not a declaration, processing
// instruction, document type or comment (names beginning with '?' or '!'),
// found by the scan that reads content: constructs without an end tag are
// passed over just after their '<'.
SimpleXMLElement readDocumentElement(const std::string& text)
{
    Parse parse(text);
    SimpleXMLElement element;
    for (auto start = text.find('<'); start != kNone;)
    {
        const auto nameEnd = parse.scanner.findNameEnd(start + 1, text.size());
        const bool isDocumentElement =
            nameEnd != kNone && nameEnd != start + 1 && text[start + 1] != '?' && text[start + 1] != '!';
        if (isDocumentElement)
        {
            readElement(parse, start, text.size(), 1, element);
            break;
        }
        ElementSpan span;
        const auto next = measureElement(parse.scanner, start, text.size(), span);
        start = text.find('<', next == kNone ? start + 1 : next);
    }
    return element;
}

enum class FileState
{
    Read,
    Missing,    // absent, or not a regular file
    Unreadable, // there, but it cannot be opened or read
};

// Reads the whole file, byte for byte. The path is looked up once more when
// it is opened, so the open file itself must again be a regular file: a path
// swapped meanwhile for a pipe or a device is neither waited on nor read.
FileState readDocument(const std::filesystem::path& path, std::string& content)
{
    // Throwing form: a state that cannot be determined is the caller's error.
    if (!std::filesystem::is_regular_file(path))
        return FileState::Missing;

    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen())
        return FileState::Unreadable;
    const int descriptor = file.get();

    struct stat info;
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode))
        return FileState::Unreadable;

    content.clear();
    size_t filled = 0;
    content.resize(static_cast<size_t>(info.st_size) + 1);
    while (true)
    {
        if (filled == content.size())
            content.resize(content.size() * 2);
        const auto got = ::read(descriptor, content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return FileState::Unreadable;
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    content.resize(filled);
    return FileState::Read;
}
} // namespace

SimpleXMLElement* SimpleXMLElement::getChildByName(const std::string& childName)
{
    for (auto& child : children)
    {
        if (child.name == childName)
            return &child;
    }
    return nullptr;
}

std::string SimpleXMLElement::getAllSubText() const
{
    return text;
}

SimpleXMLElement SimpleXMLParser::parse(const std::string& text)
{
    size_t position = 0;
    return parseElement(text, position);
}

SimpleXMLElement SimpleXMLParser::parseElement(const std::string& text, size_t& position)
{
    SimpleXMLElement element;
    const auto open = position < text.size() ? text.find('<', position) : kNone;
    if (open == kNone)
        return element;
    Parse parse(text);
    const auto next = readElement(parse, open, text.size(), 1, element);
    if (next != kNone)
        position = next;
    return element;
}

std::string SimpleXMLParser::trimWhitespace(const std::string& s)
{
    return std::string(trimView(s));
}

std::string getPListValue(const std::filesystem::path& path, const std::string& key)
{
    std::string content;
    const auto state = readDocument(path, content);
    if (state == FileState::Unreadable)
        return {};

    if (state == FileState::Read)
    {
        auto root = SimpleXMLParser().parse(content);
        auto* dictionary = root.name == "plist" || root.name == "?xml" ? root.getChildByName("dict")
                                                                         : nullptr;
        // An XML declaration has no end tag, so it is the root and holds
        // nothing: the dictionary is then that of the "plist" element after it.
        if (dictionary == nullptr && root.name == "?xml")
        {
            root = readDocumentElement(content);
            if (root.name == "plist")
                dictionary = root.getChildByName("dict");
        }
        if (dictionary != nullptr)
        {
            const auto& entries = dictionary->children;
            for (size_t index = 0; index + 1 < entries.size(); ++index)
            {
                if (entries[index].name == "key" && entries[index].text == key)
                    return entries[index + 1].text;
            }
        }
    }
    std::cout << "Could not find key " << key << " in " << path.string() << std::endl;
    return {};
}

std::string getXmlValue(const std::filesystem::path& path,
                        const std::vector<std::string>& xmlElementPath)
{
    std::string content;
    const auto state = readDocument(path, content);
    if (state == FileState::Unreadable)
        return "unknown";

    if (state == FileState::Read)
    {
        auto root = SimpleXMLParser().parse(content);
        SimpleXMLElement* element = &root;
        for (const auto& name : xmlElementPath)
        {
            element = element->getChildByName(name);
            if (element == nullptr)
                break;
        }
        if (element != nullptr)
            return element->getAllSubText();
    }
    std::cout << "Could not find xmlElementPath in " << path.string() << std::endl;
    return "unknown";
}
