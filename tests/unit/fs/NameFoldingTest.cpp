#include "NameFolding.h"

#include <gtest/gtest.h>

#include <string>

// Spellings a case-insensitive volume takes for one name, and spellings it
// keeps apart; UTF-8 written out as bytes where the character is unusual.
TEST(NameFolding, ComparesNamesAsACaseInsensitiveVolume)
{
    const struct
    {
        const char* first;
        const char* second;
        bool equal;
    } cases[] = {
        {"SystemConfiguration", "systemconfiguration", true},
        {"Sy\xC5\xBFtemconfiguration", "SystemConfiguration", true},           // U+017F long s
        {".GlobalPreference\xC5\xBF.plist", ".GlobalPreferences.plist", true}, // U+017F
        {"\xE2\x84\xAA" "ELVIN", "kelvin", true},                            // U+212A Kelvin sign
        {"caf\xC3\xA9", "cafe\xCC\x81", true},                                // precomposed, decomposed
        {"CAF\xC3\x89", "cafe\xCC\x81", true},                                // capital precomposed
        {"Stra\xC3\x9F" "e", "STRASSE", true},                                // full folding: ß is ss
        {"\xE1\xBA\x9E", "ss", true},                                         // U+1E9E capital sharp s
        {"\xCF\x82", "\xCE\xA3", true},                                       // final sigma, capital sigma
        {"a\xCC\xA3\xCC\x81", "a\xCC\x81\xCC\xA3", true},                     // marks in canonical order
        {"\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", true},       // Hangul syllable, its jamo
        {"cafe", "caf\xC3\xA9", false},                                       // an accent is not a case
        {"c\xD0\xBEm.apple", "com.apple", false},                             // Cyrillic o: look-alike only
        {"a\xCC\x81\xCC\x81", "a\xCC\x81", false},
        {"A\xFF", "A\xFF", true},                                             // invalid: the same bytes
        {"A\xFF", "a\xFF", false},                                            // invalid: bytewise
        {"\xC1\x81", "A", false},                                             // overlong form of A
        {"\xED\xA0\x80", "\xED\xA0\x80", true},                               // a surrogate: bytewise
        {"x\xE2\x84", "X\xE2\x84", false},                                    // cut short
    };
    for (const auto& test : cases)
    {
        EXPECT_EQ(namesAreEqualWhenFolded(test.first, test.second), test.equal)
            << "'" << test.first << "' and '" << test.second << "'";
        EXPECT_EQ(namesAreEqualWhenFolded(test.second, test.first), test.equal)
            << "'" << test.second << "' and '" << test.first << "'";
    }
}

TEST(NameFolding, FoldedFormIsDecomposedAndLowerCase)
{
    EXPECT_EQ(foldName("Sy\xC5\xBFtemConfiguration"), "systemconfiguration");
    EXPECT_EQ(foldName("\xC3\x89t\xC3\xA9"), "e\xCC\x81te\xCC\x81");
    EXPECT_EQ(foldName("Ma\xC3\x9F"), "mass");
    EXPECT_EQ(foldName("\xE2\x84\xAA"), "k");
    // U+1FB3 (alpha with ypogegrammeni) folds to alpha and iota.
    EXPECT_EQ(foldName("\xE1\xBE\xB3"), "\xCE\xB1\xCE\xB9");
    EXPECT_EQ(foldName("Name\xFF"), "Name\xFF");
    EXPECT_EQ(foldName(""), "");
}

TEST(NameFolding, PrefixesAreComparedFolded)
{
    EXPECT_TRUE(nameStartsWithWhenFolded("COM.Apple.finder.plist", "com.apple."));
    EXPECT_TRUE(nameStartsWithWhenFolded(".GlobalPreference\xC5\xBF.plist", ".GlobalPreferences"));
    EXPECT_TRUE(nameStartsWithWhenFolded("\xE2\x84\xAA" "eys", "k"));
    EXPECT_FALSE(nameStartsWithWhenFolded("com.quillmoor.plist", "com.apple."));
    EXPECT_FALSE(nameStartsWithWhenFolded("com", "com.apple."));
    EXPECT_FALSE(nameStartsWithWhenFolded("COM.APPLE.\xFF", "com.apple."));
}
