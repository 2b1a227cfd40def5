/*
 * Checks the one-line text of an audit record: quoting, summed counts, and the length limit that
 * paths give way to.
 */
#include "AuditTrail.h"

#include <gtest/gtest.h>

TEST(AuditRecord, NamesUserCommandPathsCountsAndExitCode)
{
    // Quotes, backslashes and control characters are escaped, so a path cannot break the line.
    // Counts of one name add up, here 0 + 1 + 1 = 2, in the order of first use.
    AuditRecord record("delete", {"/a b", "/q\"uote\\", "/line\nend\x7f"});
    record.addCount("removed", 0);
    record.addCount("skipped", 1);
    record.addCount("removed", 1);
    record.addCount("removed", 1);
    EXPECT_EQ(record.format("alice", 0),
              "user=\"alice\" command=delete paths=[\"/a b\",\"/q\\\"uote\\\\\",\"/line\\nend\\u007f\"]"
              " removed=2 skipped=1 exit=0");
    EXPECT_EQ(AuditRecord("install-package", {}).format("root", -1),
              "user=\"root\" command=install-package paths=[] exit=-1");
}

TEST(AuditRecord, KeepsToItsLengthByLeavingPathsOut)
{
    // Two paths of 400 fit and the third becomes more-paths=1; counts and exit code are still
    // written.
    const std::string longPath(400, 'x');
    AuditRecord record("delete", {longPath, longPath, longPath});
    record.addCount("removed", 3);
    const std::string text = record.format("alice", 1);
    EXPECT_LE(text.size(), AuditRecord::kMaxLength);
    EXPECT_EQ(text, "user=\"alice\" command=delete paths=[\"" + longPath + "\",\"" + longPath
                        + "\"] more-paths=1 removed=3 exit=1");
    // A single path longer than a record is left out whole.
    EXPECT_EQ(AuditRecord("delete", {std::string(2000, 'y')}).format("alice", 0),
              "user=\"alice\" command=delete paths=[] more-paths=1 exit=0");
}
