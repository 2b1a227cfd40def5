#pragma once

#include <string>

// Names as a case-insensitive volume compares them.
//
// APFS on a case-insensitive volume treats two names as one when their
// canonical caseless forms are equal: canonical decomposition (NFD), full
// Unicode case folding, and canonical decomposition again (the Unicode
// Standard's canonical caseless match, D145). So "Syſtemconfiguration"
// (U+017F, long s) is "SystemConfiguration", "é" precomposed is "e" with a
// combining acute, the Kelvin sign is "k" and "ß" is "ss". A check that
// protects a name must compare these forms, not ASCII letter case.
//
// Full folding (statuses C and F of CaseFolding.txt, not the Turkic ones) is
// chosen over simple folding because it is the wider equivalence: a check
// that protects names may refuse a name that a volume with simple folding
// would keep apart (ß and ss), but never lets through one that a volume
// with full folding treats as equal. The tables are generated from the
// Unicode Character Database by scripts/generate-name-folding.py.
//
// A name that is not valid UTF-8 (a volume that folds names refuses such
// names) is left as it is: it equals only the same bytes. A check that
// protects names keeps its ASCII letter-case test beside these, so that such
// a name is judged no more loosely than before.

/// The canonical caseless form of |name| in UTF-8; |name| itself when it is
/// not valid UTF-8.
std::string foldName(const std::string& name);

/// Whether a case-insensitive volume takes |a| and |b| for the same name.
bool namesAreEqualWhenFolded(const std::string& a, const std::string& b);

/// Whether |name|'s folded form begins with |prefix|'s folded form; |prefix|
/// must end with a character that nothing combines with (".", an ASCII
/// letter or digit), so that the comparison cannot cut a character apart.
bool nameStartsWithWhenFolded(const std::string& name, const std::string& prefix);
