/*
 * Checks two pure text functions behind package installation, without running any installer. The
 * first decides from a printed signature report whether a package is acceptable; the tests build
 * such reports from parts and vary one aspect at a time. The second derives the path of a status
 * file from a package's path and a suffix.
 */
#include "PackageInstall.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
const std::string kOurs = "QUILLMOOR PRODUCTIONS LTD (R7TB2XN59E)";
// One of three status wordings that the cases below expect to be accepted. The wording has to
// match in full and in the same letter case; only blanks around it are ignored.
const std::string kTrusted = "signed by a developer certificate issued by Apple for distribution";

// A report laid out as the platform prints it.
std::string makeReport(const std::string& status, const std::string& leaf,
                       const std::string& packageName = "Product.pkg",
                       const std::string& lowerLines = "")
{
    // The package name goes in first and unescaped, so line ends in it produce extra lines ahead
    // of the report's own status and chain. lowerLines goes in last, below the leaf entry numbered
    // 1.
    return "Package \"" + packageName + "\":\n"
           "   Status: " + status + "\n"
           "   Notarization: trusted by the Apple notary service\n"
           "   Signed with a trusted timestamp on: 2025-03-07 14:05:09 +0000\n"
           "   Certificate Chain:\n"
           "    1. " + leaf + "\n"
           "       Expires: 2027-02-01 22:12:15 +0000\n"
           "       SHA256 Fingerprint:\n"
           "           B8 67 9C 01 ...\n"
           "       ------------------------------------------------------------------------\n"
           "    2. Developer ID Certification Authority\n"
           "    3. Apple Root CA\n"
           + lowerLines;
}

std::string makeLeaf(const std::string& identity)
{
    // The prefix is part of what must match: the same identity after "Developer ID Application: "
    // is refused.
    return "Developer ID Installer: " + identity;
}

struct ReportCase
{
    // Labels the case when it fails, since printing a whole report would not show which aspect was
    // varied.
    const char* name;
    std::string report;
    bool accepted;
};
} // namespace

TEST(SignatureReport, AcceptsOnlyTrustedStatusWithAcceptedLeafSigner)
{
    // A leaf in the proper form but with a foreign identity. Combined with an accepted identity in
    // the package name or in entry 4, it shows that searching the report for the identity is not
    // enough; entry 1 of the chain decides.
    const std::string other = makeLeaf("Someone Else Ltd (AAAAAAAAAA)");
    // Acceptance needs both parts at once: an accepted status line, and a chain heading whose
    // entry 1 is an accepted signer. Indentation and a final line end do not matter, but a chain
    // starting at "2." is refused, and so is a leaf line with no chain heading above it. The
    // identity must match to its end, so an added word or a missing bracketed code fails.
    const ReportCase cases[] = {
        {"example", makeReport(kTrusted, makeLeaf(kOurs)), true},
        {"first identity", makeReport(kTrusted, makeLeaf("Brenvik Music Technology GmbH (4KQD8WM31Z)")), true},
        {"second identity", makeReport(kTrusted, makeLeaf("Tolvane Music Technology GmbH (4KQD8WM31Z)")), true},
        {"trusted by macOS", makeReport("signed by a certificate trusted by macOS", makeLeaf(kOurs)), true},
        {"trusted by Mac OS X", makeReport("signed by a certificate trusted by Mac OS X", makeLeaf(kOurs)), true},
        {"trailing blanks", makeReport(kTrusted + " \t", makeLeaf(kOurs) + "  "), true},
        {"no line end at all", "Status: " + kTrusted + "\nCertificate Chain:\n1. " + makeLeaf(kOurs), true},
        {"tab indented", "\tStatus: " + kTrusted + "\n\tCertificate Chain:\n\t 1. " + makeLeaf(kOurs) + "\n", true},

        {"empty", "", false},
        {"identity alone", kOurs + "\n", false},
        {"untrusted", makeReport("signed by untrusted certificate", makeLeaf(kOurs)), false},
        {"expired", makeReport("signed by a certificate that has since expired", makeLeaf(kOurs)), false},
        {"revoked", makeReport("revoked signature", makeLeaf(kOurs)), false},
        {"unsigned, name holds identity",
         "Package \"" + kOurs + ".pkg\":\n   Status: no signature\n", false},
        {"status with more words", makeReport(kTrusted + " (expired)", makeLeaf(kOurs)), false},
        {"status in other case", makeReport("Signed by a certificate trusted by macOS", makeLeaf(kOurs)), false},
        {"other leaf, identity in name", makeReport(kTrusted, other, makeLeaf(kOurs) + ".pkg"), false},
        {"other leaf, identity lower down",
         makeReport(kTrusted, other, "Product.pkg", "    4. " + makeLeaf(kOurs) + "\n"), false},
        {"leaf in other letter case", makeReport(kTrusted, makeLeaf("Quillmoor Productions Ltd (R7TB2XN59E)")), false},
        {"application certificate", makeReport(kTrusted, "Developer ID Application: " + kOurs), false},
        {"identity with more words", makeReport(kTrusted, makeLeaf(kOurs + " Fake")), false},
        {"identity prefix only", makeReport(kTrusted, makeLeaf("QUILLMOOR PRODUCTIONS LTD")), false},
        {"trusted status without chain", "   Status: " + kTrusted + "\n   " + makeLeaf(kOurs) + "\n", false},
        {"chain without first entry", "   Status: " + kTrusted + "\n   Certificate Chain:\n    2. " + makeLeaf(kOurs) + "\n", false},
        {"no status line", "   Certificate Chain:\n    1. " + makeLeaf(kOurs) + "\n", false},
        // A file name may hold line ends: a status line and a chain quoted in
        // it must not stand in for the report's own.
        {"status and chain forged in the name",
         makeReport("no signature", "Developer ID Certification Authority",
                    "x\n   Status: " + kTrusted + "\n   Certificate Chain:\n    1. " + makeLeaf(kOurs) + "\n.pkg"),
         false},
        {"chain forged in the name",
         makeReport(kTrusted, other, "x\n   Certificate Chain:\n    1. " + makeLeaf(kOurs) + "\n.pkg"), false},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(isSignatureReportAccepted(entry.report), entry.accepted) << entry.name;
}

TEST(StatusFiles, PathIsScratchFolderFileNameAndSuffix)
{
    // What follows the last '/' is kept whole, extension and letter case included, and the suffix
    // is appended to it. The package's own folder plays no part: "/elsewhere/Product.pkg" gives
    // "Product.pkg.installing" in the scratch folder. A path that is empty or ends in '/' has no
    // file name, which leaves the suffix alone.
    const struct
    {
        const char* packagePath;
        const char* suffix;
        const char* expected;
    } cases[] = {
        {"/Users/Shared/Downloads/Product Installer.pkg", ".installing",
         "/tmp/brenvik/Product Installer.pkg.installing"},
        {"/Users/Shared/Downloads/Product Installer.pkg", ".installChoices",
         "/tmp/brenvik/Product Installer.pkg.installChoices"},
        {"/Users/Shared/Downloads/Product Installer.pkg", ".result.json",
         "/tmp/brenvik/Product Installer.pkg.result.json"},
        {"Product.PKG", ".result.json", "/tmp/brenvik/Product.PKG.result.json"},
        {"/elsewhere/Product.pkg", ".installing", "/tmp/brenvik/Product.pkg.installing"},
        {"", ".installing", "/tmp/brenvik/.installing"},
        {"/Users/Shared/Downloads/", ".result.json", "/tmp/brenvik/.result.json"},
        {"/a/.pkg", ".installing", "/tmp/brenvik/.pkg.installing"},
        {"/a/x.pkg", "", "/tmp/brenvik/x.pkg"},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(getStatusFilePath(entry.packagePath, entry.suffix), entry.expected)
            << entry.packagePath << " " << entry.suffix;
}
