#pragma once

// The searches of the XML reader (SimpleXMLParser.cpp), made fast: this file
// is all of the reader's speed-up. Each search of TextScanner answers what
// the plain search named in its comment answers; only the cost differs. To
// remove the speed-up, give TextScanner those plain bodies (a few lines in
// all): every text still reads the same, ordinary ones only slower, but
// hostile ones (many unclosed tags, each searching the rest of the text for
// its end tag) in quadratic time.
//
// How every text stays linear:
// - each delimiter search remembers its last answer, which also answers the
//   later questions that start before it (the reader asks in text order);
// - end tags are found by vector-step scans until those have read eight
//   times the text, then through an index of every end tag by its name;
// - the index looks a name up by its hash, and names that overlap ("<x<x<x")
//   are hashed from each other, so no look-up costs the length of a name.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

namespace xmlscan
{
constexpr size_t kNone = std::string_view::npos;

// End tags are first looked for by plain forward searches, which suit
// ordinary documents; once those have scanned this many times the text's
// length (plus the allowance), every later search uses an index instead.
constexpr size_t kPlainSearchPasses = 8;
constexpr size_t kPlainSearchAllowance = size_t{64} << 10;

// Sixteen bytes at a time, through the compilers' vector extension (SSE2 on
// x86-64, NEON on Arm). Comparing Bytes with a character marks each equal
// byte with all bits set.
typedef char Bytes __attribute__((vector_size(16)));
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "firstMarked reads bytes in memory order");

inline Bytes loadBytes(const char* from)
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

// The first '<' in [from, end), or kNone. Tags usually follow each other
// within a few bytes, where a few vector steps beat a call.
inline size_t findOpen(std::string_view text, size_t from, size_t end)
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

// Hashes modulo the Mersenne prime 2^61 - 1 with a base drawn at random, so
// that no text can be written to make many names collide. The hash of a name
// s is the sum of s[i] * base^i.
class NameHash
{
public:
    NameHash()
    {
        std::random_device device;
        const uint64_t drawn = (uint64_t{device()} << 32) ^ device();
        base = 256 + drawn % (kModulus - 512);
        inverse = power(base, kModulus - 2);
        for (size_t exponent = 0; exponent < 5; ++exponent)
            powers[exponent] = power(base, exponent);
    }

    // The hash of |byte| followed by the name whose hash is |hash|.
    uint64_t prepend(uint64_t hash, char byte) const
    {
        return reduce(multiply(hash, base) + static_cast<unsigned char>(byte));
    }

    // The hash of a name without its first byte |byte|, from the hash with it.
    uint64_t dropFirst(uint64_t hash, char byte) const
    {
        return multiply(reduce(hash + kModulus - static_cast<unsigned char>(byte)), inverse);
    }

    // Four chains of Horner's rule in base^4, each over every fourth byte,
    // run side by side: a single chain waits on each multiplication.
    uint64_t hashOf(std::string_view name) const
    {
        uint64_t chains[4] = {0, 0, 0, 0};
        for (size_t group = (name.size() + 3) / 4; group-- > 0;)
        {
            for (size_t lane = 0; lane < 4; ++lane)
            {
                const size_t index = 4 * group + lane;
                const uint64_t byte = index < name.size() ? static_cast<unsigned char>(name[index]) : 0u;
                chains[lane] = reduce(multiply(chains[lane], powers[4]) + byte);
            }
        }
        uint64_t hash = 0;
        for (size_t lane = 0; lane < 4; ++lane)
            hash = reduce(hash + multiply(chains[lane], powers[lane]));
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
        return reduce(static_cast<uint64_t>(product & kModulus) + static_cast<uint64_t>(product >> 61));
    }
    // By Fermat, base^(kModulus - 2) is the inverse of base.
    static uint64_t power(uint64_t value, uint64_t exponent)
    {
        uint64_t result = 1;
        for (; exponent > 0; exponent >>= 1)
        {
            if (exponent & 1)
                result = multiply(result, value);
            value = multiply(value, value);
        }
        return result;
    }

    uint64_t base = 0;
    uint64_t inverse = 0;
    uint64_t powers[5] = {}; // base^0 to base^4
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

    // The first "</name>" starting at or after |from| and ending by |limit|,
    // the name being text[nameStart, nameEnd).
    size_t find(size_t nameStart, size_t nameEnd, size_t from, size_t limit)
    {
        const size_t length = nameEnd - nameStart;
        const auto& group = groups[findGroup(length, hashName(nameStart, nameEnd))];
        if (group.first == kNone)
            return kNone;
        const auto name = text.substr(nameStart, length);
        const size_t* const first = positions.data() + group.begin;
        const size_t* const last = first + group.count;
        for (auto* tag = std::lower_bound(first, last, from); tag != last; ++tag)
        {
            const auto position = *tag;
            if (position + length + 3 > limit)
                return kNone;
            // Unequal only when two names' hashes collide. Equal, the element
            // is complete: the names of complete elements never overlap, so
            // these comparisons read each byte of the text at most once.
            if (text.compare(position + 2, length, name) == 0)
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

    // The hash of text[start, end). Names that overlap ("<x<x<x>") share their
    // end and are looked up in text order, the longest first: each drops the
    // bytes before it from the hash of the one before, so that a run of them
    // costs its length once, not once for each name.
    uint64_t hashName(size_t start, size_t end)
    {
        if (end != hashedEnd || start < hashedStart)
        {
            hashed = hash.hashOf(text.substr(start, end - start));
            hashedStart = start;
            hashedEnd = end;
        }
        for (; hashedStart < start; ++hashedStart)
            hashed = hash.dropFirst(hashed, text[hashedStart]);
        return hashed;
    }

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
        const auto name = text.substr(open + 2, close - open - 2);
        if (name.find("</") == kNone) // the run's only end tag, as most are
        {
            addTag(name.size(), hash.hashOf(name), open);
            return;
        }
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
    size_t hashedStart = kNone;
    size_t hashedEnd = kNone;
    uint64_t hashed = 0; // of text[hashedStart, hashedEnd)
};

// The searches of one parse over one text. Each '<' is measured at most once,
// and the tags of one content in text order, so the last answer of each
// delimiter search also answers every later question that starts before it;
// measuring a child's content afterwards starts one fresh search further back.
class TextScanner
{
public:
    explicit TextScanner(std::string_view scanned)
        : text(scanned), plainAllowance(kPlainSearchPasses * scanned.size() + kPlainSearchAllowance)
    {
    }

    const std::string_view text;

    // text.find('<', from), when that is before |limit|; kNone otherwise.
    size_t findOpen(size_t from, size_t limit) const { return xmlscan::findOpen(text, from, limit); }

    // text.find_first_of(" >", from), when that is before |limit|.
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

    // text.find('>', from), when that is before |limit|.
    size_t findTagClose(size_t from, size_t limit)
    {
        if (!(from >= closeFrom && from <= closeAt))
        {
            closeFrom = from;
            closeAt = text.find('>', from);
        }
        return closeAt < limit ? closeAt : kNone;
    }

    // findOpen(from, limit), asked just after a start tag (within one
    // content the starts never move backwards, as tags end in text order).
    size_t findContentOpen(size_t from, size_t limit)
    {
        if (!(from >= contentOpenFrom && from <= contentOpenAt))
        {
            contentOpenFrom = from;
            contentOpenAt = xmlscan::findOpen(text, from, text.size());
        }
        return contentOpenAt < limit ? contentOpenAt : kNone;
    }

    // text.find("</" + name + ">", from), when that ends by |limit|; the name
    // is text[nameStart, nameEnd), and |from| is a '<' after it. The last
    // search that found nothing is remembered: unclosed tags of one name in a
    // row all ask it again, from further on within the same range.
    size_t findEndTag(size_t nameStart, size_t nameEnd, size_t from, size_t limit)
    {
        const auto name = text.substr(nameStart, nameEnd - nameStart);
        // Most elements hold text only: their end tag is their first '<'.
        if (from + name.size() + 3 <= limit && isEndTagAt(from, name))
            return from;
        if (from >= missFrom && limit <= missLimit && name == missName)
            return kNone;
        size_t found;
        if (endTagIndex)
        {
            found = endTagIndex->find(nameStart, nameEnd, from, limit);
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
    std::unique_ptr<EndTagIndex> endTagIndex;
};
} // namespace xmlscan
