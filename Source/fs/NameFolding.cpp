/*
 * Reduces a name to one form, so that names differing only in case or in how their accents are
 * composed come out as equal bytes. foldName runs the whole path: decodeUtf8 gives code points,
 * decomposeCanonically, foldCase and decomposeCanonically again rewrite them, and encodeUtf8 turns
 * the result back into bytes. The two comparing functions fold both sides and then compare plain
 * strings. Nothing is kept between calls; the mappings come from tables searched by findRow.
 */
#include "NameFolding.h"

#include "NameFoldingTables.h"

#include <algorithm>
#include <optional>
#include <string>

namespace
{
// Hangul syllables decompose by arithmetic, not by table (Unicode 3.12).
constexpr char32_t kHangulFirstSyllable = 0xAC00;
constexpr char32_t kHangulFirstLeading = 0x1100;
constexpr char32_t kHangulFirstVowel = 0x1161;
// One below the first trailing consonant, U+11A8, because trailing index 0 stands for a syllable
// without one; the count of 28 includes that case.
constexpr char32_t kHangulFirstTrailing = 0x11A7;
constexpr char32_t kHangulVowelCount = 21;
constexpr char32_t kHangulTrailingCount = 28;
// 19 leading consonants by 21 vowels by 28 trailing choices make 11172 syllables, so the range
// ends at U+D7A3.
constexpr char32_t kHangulSyllableCount = 19 * kHangulVowelCount * kHangulTrailingCount;

constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr char32_t kFirstSurrogate = 0xD800;
constexpr char32_t kLastSurrogate = 0xDFFF;

/// The table row for |code|, or nullptr.
template <typename Row, std::size_t Count>
const Row* findRow(const Row (&table)[Count], char32_t code)
{
    // The binary search needs the table sorted by code. It stops at the first row not below the
    // wanted code, which may be a higher code or the end, hence the test that follows.
    const auto row = std::lower_bound(std::begin(table), std::end(table), code,
                                      [](const Row& entry, char32_t wanted) { return entry.code < wanted; });
    return row != std::end(table) && row->code == code ? row : nullptr;
}

// A code without a row counts as class 0, a starter, which the ordering step never moves.
unsigned getCombiningClass(char32_t code)
{
    const auto* row = findRow(NameFoldingTables::kCombiningClasses, code);
    return row != nullptr ? row->combiningClass : 0;
}

/// The code points of |text|, or nothing when it is not valid UTF-8 (overlong
/// forms, surrogates and values past U+10FFFF are invalid too).
std::optional<std::u32string> decodeUtf8(const std::string& text)
{
    std::u32string codes;
    codes.reserve(text.size());
    for (std::size_t index = 0; index < text.size();)
    {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length = 0;
        char32_t code = 0;
        // The lowest code point that needs this many bytes; a result below it is an overlong form.
        // C0 80 decodes to 0, below 0x80, and is refused.
        char32_t smallest = 0;
        if (lead < 0x80)
        {
            length = 1;
            code = lead;
        }
        else if ((lead & 0xE0) == 0xC0)
        {
            length = 2;
            code = lead & 0x1F;
            smallest = 0x80;
        }
        else if ((lead & 0xF0) == 0xE0)
        {
            length = 3;
            code = lead & 0x0F;
            smallest = 0x800;
        }
        else if ((lead & 0xF8) == 0xF0)
        {
            length = 4;
            code = lead & 0x07;
            smallest = 0x10000;
        }
        else
        {
            return std::nullopt;
        }
        // Checked before the continuation bytes are read, so that a sequence cut off by the end of
        // the text is refused and not read past it.
        if (index + length > text.size())
            return std::nullopt;
        for (std::size_t next = 1; next < length; ++next)
        {
            const auto byte = static_cast<unsigned char>(text[index + next]);
            if ((byte & 0xC0) != 0x80)
                return std::nullopt;
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29
            // = 0xE9.
            code = (code << 6) | (byte & 0x3F);
        }
        if (code < smallest || code > kLastCodePoint || (code >= kFirstSurrogate && code <= kLastSurrogate))
            return std::nullopt;
        codes.push_back(code);
        index += length;
    }
    return codes;
}

std::string encodeUtf8(const std::u32string& codes)
{
    std::string text;
    text.reserve(codes.size());
    for (const char32_t code : codes)
    {
        if (code < 0x80)
        {
            text.push_back(static_cast<char>(code));
        }
        else if (code < 0x800)
        {
            text.push_back(static_cast<char>(0xC0 | (code >> 6)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        else if (code < 0x10000)
        {
            text.push_back(static_cast<char>(0xE0 | (code >> 12)));
            text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        else
        {
            text.push_back(static_cast<char>(0xF0 | (code >> 18)));
            text.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return text;
}

/// Appends |code|'s replacement from |table| (|pool| holds the sequences),
/// or |code| itself when the table has none.
template <std::size_t Count, std::size_t PoolSize>
void appendMapped(std::u32string& out, const NameFoldingTables::SequenceMapping (&table)[Count],
                  const char32_t (&pool)[PoolSize], char32_t code)
{
    // A row gives a start and a length in the pool, so one code may become several, as ß becomes
    // two letters when case is folded.
    const auto* row = findRow(table, code);
    if (row == nullptr)
        out.push_back(code);
    else
        out.append(pool + row->first, row->length);
}

/// Canonical decomposition, then canonical ordering: marks between two
/// starters sorted by combining class, a stable sort so that marks of one
/// class keep their order.
std::u32string decomposeCanonically(const std::u32string& codes)
{
    std::u32string out;
    out.reserve(codes.size());
    for (const char32_t code : codes)
    {
        if (code >= kHangulFirstSyllable && code < kHangulFirstSyllable + kHangulSyllableCount)
        {
            // U+D55C has index 10588: 10588 / 588 = 18 gives U+1112, the remainder 4 / 28 = 0
            // gives U+1161, and 10588 % 28 = 4 gives U+11AB.
            const char32_t index = code - kHangulFirstSyllable;
            constexpr char32_t kPerLeading = kHangulVowelCount * kHangulTrailingCount;
            out.push_back(kHangulFirstLeading + index / kPerLeading);
            out.push_back(kHangulFirstVowel + (index % kPerLeading) / kHangulTrailingCount);
            if (index % kHangulTrailingCount != 0)
                out.push_back(kHangulFirstTrailing + index % kHangulTrailingCount);
            continue;
        }
        // The result is not looked up again, so a row has to hold the full decomposition, not just
        // its first step.
        appendMapped(out, NameFoldingTables::kCanonicalDecompositions,
                     NameFoldingTables::kCanonicalDecompositionsPool, code);
    }
    for (std::size_t start = 0; start < out.size();)
    {
        if (getCombiningClass(out[start]) == 0)
        {
            ++start;
            continue;
        }
        // From here to the next starter is one run of marks. U+0301 (class 230) followed by U+0323
        // (class 220) is swapped, so both typing orders give the same text.
        std::size_t end = start;
        while (end < out.size() && getCombiningClass(out[end]) != 0)
            ++end;
        std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(start),
                         out.begin() + static_cast<std::ptrdiff_t>(end), [](char32_t a, char32_t b) {
                             return getCombiningClass(a) < getCombiningClass(b);
                         });
        start = end;
    }
    return out;
}

std::u32string foldCase(const std::u32string& codes)
{
    std::u32string out;
    out.reserve(codes.size());
    for (const char32_t code : codes)
        appendMapped(out, NameFoldingTables::kCaseFoldings, NameFoldingTables::kCaseFoldingsPool, code);
    return out;
}
} // namespace

std::string foldName(const std::string& name)
{
    const auto codes = decodeUtf8(name);
    if (!codes)
        return name;
    // Marks must be in order before folding, since folding can turn a mark into a starter (U+0345
    // becomes U+03B9) that later sorting would not cross. The second decomposition takes apart and
    // reorders whatever the foldings brought in.
    return encodeUtf8(decomposeCanonically(foldCase(decomposeCanonically(*codes))));
}

bool namesAreEqualWhenFolded(const std::string& a, const std::string& b)
{
    // Equal bytes fold equally, so the common case costs no folding.
    return a == b || foldName(a) == foldName(b);
}

bool nameStartsWithWhenFolded(const std::string& name, const std::string& prefix)
{
    const std::string folded = foldName(name);
    const std::string foldedPrefix = foldName(prefix);
    // A folded name shorter than the prefix compares as unequal, and an empty prefix matches every
    // name. Lengths are taken after folding: "ß.txt" starts with "SS." because both sides begin
    // with "ss.".
    return folded.compare(0, foldedPrefix.size(), foldedPrefix) == 0;
}
