#include "SimpleXMLParser.h"

#include "FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string_view>

// The parser works on views into the one text it is given: an element's
// content is a range of that text, never a copy, and the tree's own strings
// are the only copies made. Every search that could be repeated from many
// places (the next delimiter, an end tag) is remembered or indexed, so that
// no input makes the parse quadratic.

namespace
{
constexpr size_t kNone = std::string_view::npos;

// Levels of elements read, the root being level 1. Elements at this level
// keep their name and a text without markup, but their child elements are
// not read: the tree is walked recursively (here, and when it is copied or
// freed), so its depth must stay small whatever the input.
constexpr unsigned kMaxDepth = 256;

// Bytes of names and texts a tree may hold: this many times the text's size,
// plus the allowance. Unfinished tags whose names overlap ("<x<x<x...>") make
// a tree quadratically larger than its text; beyond the budget the parse
// raises std::bad_alloc instead of exhausting the machine's memory. Real
// documents stay far below it: their names and texts are parts of the text.
constexpr size_t kTreeBytesPerTextByte = 64;
constexpr size_t kTreeBytesAllowance = size_t{64} << 20;

// End tags are first looked for by plain forward searches, which suit
// ordinary documents; once those have scanned this many times the text's
// length (plus the allowance), every later search uses an index instead.
constexpr size_t kPlainSearchPasses = 8;
constexpr size_t kPlainSearchAllowance = size_t{64} << 10;

// Only these four count as whitespace (not vertical tab or form feed).
bool isWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Sixteen bytes at a time, through the compilers' vector extension (SSE2 on
// x86-64, NEON on Arm). Comparing Bytes with a character marks each equal
// byte with all bits set.
typedef char Bytes __attribute__((vector_size(16)));
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "firstMarked reads bytes in memory order");

Bytes loadBytes(const char* from)
{
    Bytes bytes;
    std::memcpy(&bytes, from, sizeof bytes);
    return bytes;
}

// The index of the first marked byte, or 16 when none is marked. (Marks are
// vectors of signed char or of char, as the compiler makes them.)
template <typename Marks>
size_t firstMarked(Marks marks)
{
    static_assert(sizeof(Marks) == sizeof(Bytes), "one vector of marks");
    uint64_t halves[2];
    std::memcpy(halves, &marks, sizeof halves);
    if (halves[0] != 0)
        return static_cast<size_t>(__builtin_ctzll(halves[0])) / 8;
    if (halves[1] != 0)
        return 8 + static_cast<size_t>(__builtin_ctzll(halves[1])) / 8;
    return sizeof(Bytes);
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

// Hashes modulo the Mersenne prime 2^61 - 1 with a base drawn at random, so
// that no text can be written to make many names collide.
class NameHash
{
public:
    NameHash()
    {
        std::random_device device;
        const uint64_t drawn = (uint64_t{device()} << 32) ^ device();
        base = 256 + drawn % (kModulus - 512);
    }

    // One step of Horner's rule, walking a name from its last byte.
    uint64_t prepend(uint64_t hash, char byte) const
    {
        return reduce(multiply(hash, base) + static_cast<unsigned char>(byte));
    }

    uint64_t hashOf(std::string_view name) const
    {
        uint64_t hash = 0;
        for (size_t index = name.size(); index-- > 0;)
            hash = prepend(hash, name[index]);
        return hash;
    }

private:
    static constexpr uint64_t kModulus = (uint64_t{1} << 61) - 1;
    __extension__ typedef unsigned __int128 Wide;

    static uint64_t reduce(uint64_t value)
    {
        value = (value & kModulus) + (value >> 61);
        return value >= kModulus ? value - kModulus : value;
    }
    static uint64_t multiply(uint64_t a, uint64_t b)
    {
        const Wide product = static_cast<Wide>(a) * b;
        return reduce(static_cast<uint64_t>(product & kModulus)
                      + static_cast<uint64_t>(product >> 61));
    }

    uint64_t base = 0;
};

// Every end tag of a text ("</" + name + ">"), grouped by its name, each group
// in text order. A name holds neither a space nor '>', so each "</" belongs to
// at most one end tag: the one closed by the first '>' after it, when no space
// comes first. The "</" of one run ("</a</b>") share their suffix, so the
// names' hashes are built from the '>' backwards in one walk; one run adds at
// most one tag to each group (their names differ in length).
class EndTagIndex
{
public:
    explicit EndTagIndex(std::string_view indexed) : text(indexed)
    {
        groups.resize(64);
        size_t from = 0;
        while (from < text.size())
        {
            const auto open = text.find("</", from);
            if (open == kNone)
                break;
            const auto stop = text.find_first_of(" >", open + 2);
            if (stop == kNone)
                break;
            if (text[stop] == '>')
                addRun(open, stop);
            from = stop + 1;
        }

        // Each group's positions side by side, so that a question from any
        // position is answered by a binary search (the parse asks about the
        // children of one element before those of its children).
        positions.reserve(tags.size());
        for (auto& group : groups)
        {
            if (group.first == kNone)
                continue;
            group.begin = positions.size();
            for (auto tag = group.first; tag != kNone; tag = tags[tag].next)
                positions.push_back(tags[tag].position);
            group.count = positions.size() - group.begin;
        }
        std::vector<Tag>().swap(tags);
    }

    // The first "</name>" starting at or after |from| and ending by |limit|.
    size_t find(std::string_view name, size_t from, size_t limit) const
    {
        const auto& group = groups[findGroup(name.size(), hash.hashOf(name))];
        if (group.first == kNone)
            return kNone;
        const auto* const last = positions.data() + group.begin + group.count;
        for (auto* tag = std::lower_bound(positions.data() + group.begin, last, from); tag != last; ++tag)
        {
            const auto position = *tag;
            if (position + name.size() + 3 > limit)
                return kNone;
            if (text.compare(position + 2, name.size(), name) == 0)
                return position;
        }
        return kNone;
    }

private:
    struct Group
    {
        size_t length = 0;
        uint64_t hash = 0;
        size_t first = kNone; // kNone: a free slot
        size_t last = kNone;
        size_t begin = 0; // the group's tags in |positions|
        size_t count = 0;
    };
    struct Tag
    {
        size_t position;
        size_t next;
    };

    // The slot of the group (open addressing), or the free slot where it belongs.
    size_t findGroup(size_t length, uint64_t nameHash) const
    {
        const size_t mask = groups.size() - 1;
        for (size_t slot = static_cast<size_t>(nameHash ^ (length * 0x9e3779b97f4a7c15ULL)) & mask;;
             slot = (slot + 1) & mask)
        {
            const auto& group = groups[slot];
            if (group.first == kNone || (group.hash == nameHash && group.length == length))
                return slot;
        }
    }

    void addTag(size_t length, uint64_t nameHash, size_t position)
    {
        if (2 * (usedGroups + 1) > groups.size())
            growGroups();
        auto& group = groups[findGroup(length, nameHash)];
        tags.push_back(Tag{position, kNone});
        const size_t tag = tags.size() - 1;
        if (group.first == kNone)
        {
            group.length = length;
            group.hash = nameHash;
            group.first = tag;
            ++usedGroups;
        }
        else
        {
            tags[group.last].next = tag;
        }
        group.last = tag;
    }

    void growGroups()
    {
        std::vector<Group> old(groups.size() * 2);
        old.swap(groups);
        for (const auto& group : old)
        {
            if (group.first != kNone)
                groups[findGroup(group.length, group.hash)] = group;
        }
    }

    // Adds every end tag whose "</" lies in [open, close), close being its '>'.
    void addRun(size_t open, size_t close)
    {
        uint64_t suffix = 0; // hash of text[at, close)
        for (size_t at = close;; --at)
        {
            if (text[at - 2] == '<' && text[at - 1] == '/')
                addTag(close - at, suffix, at - 2);
            if (at == open + 2)
                break;
            suffix = hash.prepend(suffix, text[at - 1]);
        }
    }

    std::string_view text;
    NameHash hash;
    std::vector<Group> groups;
    size_t usedGroups = 0;
    std::vector<Tag> tags;
    std::vector<size_t> positions;
};

// The first '<' in [from, end), or kNone. Tags usually follow each other
// within a few bytes, where a few vector steps beat a call.
size_t findOpen(std::string_view text, size_t from, size_t end)
{
    const char* const data = text.data();
    if (from < end && data[from] == '<')
        return from;
    size_t at = from;
    for (const size_t nearEnd = std::min(end, from + 4 * sizeof(Bytes)); at + sizeof(Bytes) <= nearEnd;
         at += sizeof(Bytes))
    {
        const auto index = firstMarked(loadBytes(data + at) == '<');
        if (index < sizeof(Bytes))
            return at + index;
    }
    if (at >= end)
        return kNone;
    const auto* open = static_cast<const char*>(std::memchr(data + at, '<', end - at));
    return open == nullptr ? kNone : static_cast<size_t>(open - data);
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

// The searches of one parse over one text. Each '<' is measured at most
// once, and the tags of one content in text order, so the last answer of each
// delimiter search also answers every later question that starts before it;
// measuring a child's content afterwards starts one fresh search further back.
class TextScanner
{
public:
    explicit TextScanner(std::string_view scanned)
        : text(scanned), plainAllowance(kPlainSearchPasses * scanned.size() + kPlainSearchAllowance),
          treeBudget(scanned.size() > (std::numeric_limits<size_t>::max() - kTreeBytesAllowance)
                                          / kTreeBytesPerTextByte
                         ? std::numeric_limits<size_t>::max()
                         : kTreeBytesPerTextByte * scanned.size() + kTreeBytesAllowance)
    {
    }

    const std::string_view text;
    // The measured children of the elements being built, innermost last.
    std::vector<ElementSpan> spans;

    // Counts |bytes| more of names and texts against the tree's budget.
    void chargeTree(size_t bytes)
    {
        if (bytes > treeBudget)
            throw std::bad_alloc();
        treeBudget -= bytes;
    }

    // The first ' ' or '>' in [from, limit).
    size_t findNameEnd(size_t from, size_t limit)
    {
        if (!(from >= nameEndFrom && from <= nameEndAt))
        {
            nameEndFrom = from;
            nameEndAt = kNone;
            size_t at = from;
            for (; at + sizeof(Bytes) <= text.size(); at += sizeof(Bytes))
            {
                const auto bytes = loadBytes(text.data() + at);
                const auto index = firstMarked((bytes == ' ') | (bytes == '>'));
                if (index < sizeof(Bytes))
                {
                    nameEndAt = at + index;
                    break;
                }
            }
            for (; nameEndAt == kNone && at < text.size(); ++at)
            {
                if (text[at] == ' ' || text[at] == '>')
                    nameEndAt = at;
            }
        }
        return nameEndAt < limit ? nameEndAt : kNone;
    }

    // The first '>' in [from, limit).
    size_t findTagClose(size_t from, size_t limit)
    {
        if (!(from >= closeFrom && from <= closeAt))
        {
            closeFrom = from;
            closeAt = text.find('>', from);
        }
        return closeAt < limit ? closeAt : kNone;
    }

    // The first '<' in [from, limit), asked just after a start tag (within
    // one content the starts never move backwards, as tags end in text order).
    size_t findContentOpen(size_t from, size_t limit)
    {
        if (!(from >= contentOpenFrom && from <= contentOpenAt))
        {
            contentOpenFrom = from;
            contentOpenAt = findOpen(text, from, text.size());
        }
        return contentOpenAt < limit ? contentOpenAt : kNone;
    }

    // Whether "</name>" starts at |at| and ends by |limit|.
    bool hasEndTagAt(size_t at, std::string_view name, size_t limit) const
    {
        return at + name.size() + 3 <= limit && isEndTagAt(at, name);
    }

    // The first "</name>" that starts at or after |from| and ends by |limit|.
    // The last search that found nothing is remembered: unclosed tags of one
    // name in a row all ask it again, from further on within the same range.
    size_t findEndTag(std::string_view name, size_t from, size_t limit)
    {
        if (from >= missFrom && limit <= missLimit && name == missName)
            return kNone;
        size_t found;
        if (endTagIndex)
        {
            found = endTagIndex->find(name, from, limit);
        }
        else
        {
            found = findEndTagPlainly(name, from, limit);
            if (from < limit)
                plainScanned += (found == kNone ? limit : found) - from;
            if (plainScanned > plainAllowance)
                endTagIndex = std::make_unique<EndTagIndex>(text);
        }
        if (found == kNone)
        {
            missName = name;
            missFrom = from;
            missLimit = limit;
        }
        return found;
    }

private:
    // Compares a candidate from its '>' backwards. A name holds no '>', so
    // the comparison stops at the latest at the '>' before this one: all the
    // comparisons of one search together read each byte about once. A short
    // name (always a part of the text before the candidate) takes one vector step.
    bool isEndTagAt(size_t at, std::string_view name) const
    {
        const char* const tag = text.data() + at;
        if (tag[0] != '<' || tag[1] != '/' || tag[name.size() + 2] != '>')
            return false;
        if (name.size() <= sizeof(Bytes) && at + 2 + sizeof(Bytes) <= text.size())
            return firstMarked(~(loadBytes(tag + 2) == loadBytes(name.data()))) >= name.size();
        for (size_t index = name.size(); index > 0; --index)
        {
            if (tag[index + 1] != name[index - 1])
                return false;
        }
        return true;
    }

    size_t findEndTagPlainly(std::string_view name, size_t from, size_t limit) const
    {
        const size_t length = name.size() + 3;
        if (from > limit || limit - from < length)
            return kNone;
        const char* const data = text.data();
        size_t at = from;

        // Thirty-two windows at a time: a window is compared only when it
        // starts with "</" and has '>' where the end tag's would be.
        const auto load = [data](size_t offset) { return loadBytes(data + offset); };
        const auto markWindows = [&](size_t offset) {
            return (load(offset) == '<') & (load(offset + 1) == '/') & (load(offset + length - 1) == '>');
        };
        constexpr size_t kStep = 2 * sizeof(Bytes);
        for (; at + length - 1 + kStep <= limit; at += kStep)
        {
            const auto lowMarks = markWindows(at);
            const auto highMarks = markWindows(at + sizeof(Bytes));
            const auto marks = lowMarks | highMarks;
            uint64_t halves[2];
            std::memcpy(halves, &marks, sizeof halves);
            if ((halves[0] | halves[1]) == 0)
                continue;
            for (size_t window = at + firstMarked(lowMarks); window < at + sizeof(Bytes); ++window)
            {
                if (isEndTagAt(window, name))
                    return window;
            }
            for (size_t window = at + sizeof(Bytes) + firstMarked(highMarks); window < at + kStep; ++window)
            {
                if (isEndTagAt(window, name))
                    return window;
            }
        }
        for (; at + length <= limit; ++at)
        {
            if (isEndTagAt(at, name))
                return at;
        }
        return kNone;
    }

    size_t nameEndFrom = kNone;
    size_t nameEndAt = kNone;
    size_t closeFrom = kNone;
    size_t closeAt = kNone;
    size_t contentOpenFrom = kNone;
    size_t contentOpenAt = kNone;
    std::string_view missName;
    size_t missFrom = kNone;
    size_t missLimit = 0;
    size_t plainScanned = 0;
    const size_t plainAllowance;
    size_t treeBudget;
    std::unique_ptr<EndTagIndex> endTagIndex;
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
    const auto name = scanner.text.substr(open + 1, span.nameEnd - open - 1);

    // Attributes are passed over unread; a '>' inside a value ends the tag.
    span.close = scanner.text[span.nameEnd] == '>' ? span.nameEnd : scanner.findTagClose(span.nameEnd + 1, limit);
    if (span.close == kNone)
        return kNone;
    if (scanner.text[span.close - 1] == '/')
        return span.close + 1;

    // Closed by name with no count of nesting: the first end tag of the same
    // name ends the element, even when an element of that name is open inside.
    // Most elements hold text only, so their end tag is the first '<'.
    const auto firstOpen = scanner.findContentOpen(span.close + 1, limit);
    if (firstOpen == kNone)
        return kNone;
    const auto end = scanner.hasEndTagAt(firstOpen, name, limit) ? firstOpen
                                                                 : scanner.findEndTag(name, firstOpen, limit);
    if (end == kNone)
        return kNone;
    span.firstOpen = firstOpen;
    span.end = end;
    return end + name.size() + 3;
}

void readContent(TextScanner& scanner, size_t start, size_t end, unsigned level,
                 SimpleXMLElement& element);

// Builds the measured element, at |level| (the root being 1).
void buildElement(TextScanner& scanner, const ElementSpan& span, unsigned level, SimpleXMLElement& element)
{
    const auto name = scanner.text.substr(span.open + 1, span.nameEnd - span.open - 1);
    scanner.chargeTree(name.size());
    element.name = std::string(name.data(), name.size());
    if (span.end == kNone)
        return;
    if (span.end == span.firstOpen)
    {
        const auto ownText = trimView(scanner.text.substr(span.close + 1, span.end - span.close - 1));
        scanner.chargeTree(ownText.size());
        element.text = std::string(ownText.data(), ownText.size());
    }
    else if (level < kMaxDepth)
    {
        readContent(scanner, span.firstOpen, span.end, level, element);
    }
}

// The elements of a content whose first '<' is at |start| (the text around
// them is dropped). An unfinished child is kept, and the scan goes on just
// after its '<', so markup inside a comment is read as elements. All children
// are measured first (an element with an empty name is never stored, so only
// its extent matters), then built into a list of their exact number.
void readContent(TextScanner& scanner, size_t start, size_t end, unsigned level,
                 SimpleXMLElement& element)
{
    auto& spans = scanner.spans;
    const size_t base = spans.size();
    ElementSpan span;
    while (true)
    {
        const auto next = measureElement(scanner, start, end, span);
        if (span.hasName())
            spans.push_back(span);
        const size_t resume = next == kNone ? start + 1 : next;
        if (resume >= end)
            break;
        start = findOpen(scanner.text, resume, end);
        if (start == kNone)
            break;
    }

    // Building a child measures its own children on top of these.
    element.children.reserve(spans.size() - base);
    for (size_t index = base; index < spans.size(); ++index)
    {
        span = spans[index];
        buildElement(scanner, span, level + 1, element.children.emplace_back());
    }
    spans.resize(base);
}

// Reads the element whose '<' is at |open| into |element| (whose level is
// |level|); returns the index just past it, or kNone when it stays unfinished.
size_t readElement(TextScanner& scanner, size_t open, size_t limit, unsigned level, SimpleXMLElement& element)
{
    ElementSpan span;
    const auto next = measureElement(scanner, open, limit, span);
    if (span.nameEnd != kNone)
        buildElement(scanner, span, level, element);
    return next;
}

// The first element of |text| that is not a declaration, processing
// instruction, document type or comment (names beginning with '?' or '!'),
// found by the scan that reads content: constructs without an end tag are
// passed over just after their '<'.
SimpleXMLElement readDocumentElement(const std::string& text)
{
    TextScanner scanner(text);
    SimpleXMLElement element;
    for (auto start = text.find('<'); start != kNone;)
    {
        const auto nameEnd = scanner.findNameEnd(start + 1, text.size());
        const bool isDocumentElement =
            nameEnd != kNone && nameEnd != start + 1 && text[start + 1] != '?' && text[start + 1] != '!';
        if (isDocumentElement)
        {
            readElement(scanner, start, text.size(), 1, element);
            break;
        }
        ElementSpan span;
        const auto next = measureElement(scanner, start, text.size(), span);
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
    TextScanner scanner(text);
    const auto next = readElement(scanner, open, text.size(), 1, element);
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
