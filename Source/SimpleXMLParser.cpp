#include "SimpleXMLParser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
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
    }

    // The first "</name>" starting at or after |from| and ending by |limit|.
    // The parse asks with |from| never decreasing, so each group keeps a
    // cursor past the tags that lie behind every later question.
    size_t find(std::string_view name, size_t from, size_t limit)
    {
        auto& group = groups[findGroup(name.size(), hash.hashOf(name))];
        if (group.first == kNone)
            return kNone;
        if (from < group.cursorFrom)
            group.cursor = group.first;
        group.cursorFrom = from;
        while (group.cursor != kNone && tags[group.cursor].position < from)
            group.cursor = tags[group.cursor].next;
        for (auto tag = group.cursor; tag != kNone; tag = tags[tag].next)
        {
            const auto position = tags[tag].position;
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
        size_t cursor = kNone;
        size_t cursorFrom = 0;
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
            group.first = group.cursor = tag;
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
};

// The first '<' in [from, end), or kNone. Tags usually follow each other
// within a few bytes, where a plain loop beats a call.
size_t findOpen(std::string_view text, size_t from, size_t end)
{
    const size_t nearEnd = std::min(end, from + 16);
    for (size_t at = from; at < nearEnd; ++at)
    {
        if (text[at] == '<')
            return at;
    }
    if (nearEnd == end)
        return kNone;
    const auto* open = static_cast<const char*>(std::memchr(text.data() + nearEnd, '<', end - nearEnd));
    return open == nullptr ? kNone : static_cast<size_t>(open - text.data());
}

// The searches of one parse over one text. The tags are visited in text
// order (each '<' at most once), so the last answer of each delimiter search
// also answers every later question that starts before it.
class TextScanner
{
public:
    explicit TextScanner(std::string_view scanned)
        : text(scanned), plainAllowance(kPlainSearchPasses * scanned.size() + kPlainSearchAllowance)
    {
    }

    const std::string_view text;

    // The first ' ' or '>' in [from, limit).
    size_t findNameEnd(size_t from, size_t limit)
    {
        if (!(from >= nameEndFrom && from <= nameEndAt))
        {
            nameEndFrom = from;
            nameEndAt = kNone;
            for (size_t at = from; at < text.size(); ++at)
            {
                if (text[at] == ' ' || text[at] == '>')
                {
                    nameEndAt = at;
                    break;
                }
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

    // The first '<' in [from, limit), asked just after a start tag (starts
    // never move backwards, as tags end in text order).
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
    size_t findEndTag(std::string_view name, size_t from, size_t limit)
    {
        if (endTagIndex)
            return endTagIndex->find(name, from, limit);
        const auto found = findEndTagPlainly(name, from, limit);
        if (from < limit)
            plainScanned += (found == kNone ? limit : found) - from;
        if (plainScanned > plainAllowance)
            endTagIndex = std::make_unique<EndTagIndex>(text);
        return found;
    }

private:
    // Compares a candidate from its '>' backwards. A name holds no '>', so
    // the comparison stops at the latest at the '>' before this one: all the
    // comparisons of one search together read each byte about once.
    bool isEndTagAt(size_t at, std::string_view name) const
    {
        const char* const tag = text.data() + at;
        if (tag[0] != '<' || tag[1] != '/' || tag[name.size() + 2] != '>')
            return false;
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

        // Eight windows at a time: a zero byte in |differ| marks a window
        // that starts with "</" and has '>' at the end; only those are compared.
        // (The bit trick may also flag a byte above a real zero; the
        // comparison weeds those out.)
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        constexpr uint64_t kHighs = 0x8080808080808080ULL;
        const auto loadWord = [data](size_t offset) {
            uint64_t word;
            std::memcpy(&word, data + offset, sizeof word);
            return word;
        };
        for (; at + length - 1 + sizeof(uint64_t) <= limit; at += sizeof(uint64_t))
        {
            const uint64_t differ = (loadWord(at) ^ (kOnes * '<')) | (loadWord(at + 1) ^ (kOnes * '/'))
                                    | (loadWord(at + length - 1) ^ (kOnes * '>'));
            if (((differ - kOnes) & ~differ & kHighs) == 0)
                continue;
            for (size_t window = at; window < at + sizeof(uint64_t); ++window)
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
    size_t plainScanned = 0;
    const size_t plainAllowance;
    std::unique_ptr<EndTagIndex> endTagIndex;
};

void readContent(TextScanner& scanner, size_t start, size_t end, unsigned level,
                 SimpleXMLElement& element);

// Reads the element whose '<' is at |open|, within [open, limit). Fills
// |element| when given; without it only the element's extent is found.
// Returns the index just past the element, or kNone when it stays
// unfinished (the name, when one was read, is kept).
size_t readElement(TextScanner& scanner, size_t open, size_t limit, unsigned level,
                   SimpleXMLElement* element)
{
    const auto nameEnd = scanner.findNameEnd(open + 1, limit);
    if (nameEnd == kNone)
        return kNone;
    const auto name = scanner.text.substr(open + 1, nameEnd - open - 1);
    if (element != nullptr)
        element->name.assign(name);

    // Attributes are passed over unread; a '>' inside a value ends the tag.
    const auto close =
        scanner.text[nameEnd] == '>' ? nameEnd : scanner.findTagClose(nameEnd + 1, limit);
    if (close == kNone)
        return kNone;
    if (scanner.text[close - 1] == '/')
        return close + 1;

    // Closed by name with no count of nesting: the first end tag of the same
    // name ends the element, even when an element of that name is open inside.
    // Most elements hold text only, so their end tag is the first '<'.
    const auto firstOpen = scanner.findContentOpen(close + 1, limit);
    if (firstOpen == kNone)
        return kNone;
    const auto end = scanner.hasEndTagAt(firstOpen, name, limit)
                         ? firstOpen
                         : scanner.findEndTag(name, firstOpen, limit);
    if (end == kNone)
        return kNone;
    if (element != nullptr && end == firstOpen)
        element->text.assign(trimView(scanner.text.substr(close + 1, end - close - 1)));
    else if (element != nullptr && level < kMaxDepth)
        readContent(scanner, firstOpen, end, level, *element);
    return end + name.size() + 3;
}

// The elements of a content whose first '<' is at |start| (the text around
// them is dropped). An unfinished child is kept, and the scan goes on just
// after its '<', so markup inside a comment is read as elements.
void readContent(TextScanner& scanner, size_t start, size_t end, unsigned level,
                 SimpleXMLElement& element)
{
    auto& children = element.children;
    while (true)
    {
        // An element with an empty name is never stored, so only its extent matters.
        const auto nameEnd = scanner.findNameEnd(start + 1, end);
        const bool keep = nameEnd != kNone && nameEnd != start + 1;
        if (keep && children.empty())
            children.reserve(4);
        const auto next =
            readElement(scanner, start, end, level + 1, keep ? &children.emplace_back() : nullptr);
        const size_t resume = next == kNone ? start + 1 : next;
        if (resume >= end)
            return;
        start = findOpen(scanner.text, resume, end);
        if (start == kNone)
            return;
    }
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
            readElement(scanner, start, text.size(), 1, &element);
            break;
        }
        const auto next = readElement(scanner, start, text.size(), 1, nullptr);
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

    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return FileState::Unreadable;
    struct Closer
    {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};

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
    const auto next = readElement(scanner, open, text.size(), 1, &element);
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
