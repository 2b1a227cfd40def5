/*
 * Checks the journal that lets a later run undo an install that was cut off. Constructing an
 * InstallJournal reads the journal left for the same product and installation path and moves files
 * back; recordPlan writes down moves before they are made; finish removes the journal. The tests
 * imitate a killed run by letting the object go out of scope without finish, or by writing the
 * file themselves, and then construct another one on the same folders.
 */
#include "Journal.h"
#include "Messages.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// A product folder, an installation path and a receipt folder of root's.
class Journal : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the journal lives in a folder that only root may change";
        // Folders made under a looser mask could be writable by others, and the journal's folder
        // must be one that only root may change.
        umask(022);
        writeFile(temp / "product/Presets/a.nksf", "a");
        writeFile(temp / "product/Presets/b.nksf", "b");
    }

    // The name depends on the product and the installation path but not on the caller, so runs of
    // different users for one install meet at the same file.
    std::string journalPath() const
    {
        return receipts + "/" + getJournalFileName("Alpha Keys", install);
    }

    // Must stay the first member: members are initialised in order of declaration, and the three
    // paths below are built from it.
    ScopedTempDir temp;
    const std::string product = (temp / "product").string();
    const std::string install = (temp / "install").string();
    const std::string receipts = (temp / "Stowhand/Receipts").string();
};
} // namespace

TEST_F(Journal, ACutOffInstallIsRecoveredOnceWholeAndTheJournalGoesOnSuccess)
{
    {
        InstallJournal journal("Alpha Keys", product, install, {}, receipts);
        EXPECT_TRUE(journal.covers(install + "/Presets"));
        EXPECT_FALSE(journal.covers(temp.path().string() + "/elsewhere"));
        // Recorded before any file moves, so that the journal already names a.nksf when the run is
        // cut off after moving it.
        journal.recordPlan(product + "/Presets", install + "/Presets", {"a.nksf", "b.nksf"});
        // Cut off after the first file moved, in the middle of a later plan.
        std::filesystem::create_directories(install + "/Presets");
        std::filesystem::rename(product + "/Presets/a.nksf", install + "/Presets/a.nksf");
        // This plan ends in the middle of a file line, with no line break and no end line with its
        // count.
        std::ofstream(journalPath(), std::ios::app) << "plan Presets " << install << "/More\nfile c";
    }
    const std::string cutText = readFile(journalPath());

    // Capturing has to start before the constructor runs, because recovery happens there and
    // reports to stderr. Only a.nksf had moved, so one file is recovered although the plan names
    // two.
    testing::internal::CaptureStderr();
    {
        InstallJournal again("Alpha Keys", product, install, {}, receipts);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "recovered 1 files of an interrupted install of 'Alpha Keys' into '" + product + "'\n");
        EXPECT_EQ(readFile(product + "/Presets/a.nksf"), "a");
        EXPECT_FALSE(std::filesystem::exists(install + "/Presets/a.nksf"));
        // The plan that a crash cut short is gone; the whole one stays.
        const std::string text = readFile(journalPath());
        // rfind finds the last plan, the torn one, so the expected text is all that stood before
        // it.
        EXPECT_EQ(text, cutText.substr(0, cutText.rfind("plan Presets")));
        EXPECT_NE(text.find("\nfile b.nksf\nend 2\n"), std::string::npos);
        again.finish();
    }
    EXPECT_FALSE(std::filesystem::exists(journalPath()));
}

TEST_F(Journal, AJournalThatCannotBeTrustedEndsTheCommandAndStaysAsItIs)
{
    // Five lines; a plan's first line is the sixth.
    const std::string header = "stowhand-journal 1\nproduct Alpha%20Keys\ninstallation-path " + install
                               + "\nproduct-folder " + product + "\nstarted 2026-12-17T00:00:00Z\n";
    // Each reason is the tail of the full error message. The file with mode 0666 also has a header
    // that is cut short, yet the mode is what gets reported: permissions are judged before the
    // text.
    const struct
    {
        std::string text;
        mode_t mode;
        std::string reason;
    } cases[] = {
        {"stowhand-journal 1\nproduct Beta\ninstallation-path " + install + "\nproduct-folder "
             + product + "\nstarted 2026-12-17T00:00:00Z\n",
         0644, "it is named for another install"},
        {"stowhand-journal 1\nproduct %ZZ\n", 0644, "not a journal: a field holds a broken escape"},
        {"a journal of another kind\n", 0644, "not a journal: line 1: not a journal of this format"},
        {"stowhand-journal 1\n", 0666, "others may write it"},
        // Every line the reader meets out of place, numbered.
        {"stowhand-journal 1\nproduct Alpha%20Keys\n", 0644,
         "not a journal: line 2: the header is cut short"},
        {"stowhand-journal 1\nproduct Alpha%20Keys\nstarted 2026-12-17T00:00:00Z\n", 0644,
         "not a journal: line 3: expected 'installation-path'"},
        {header + "file a.nksf\n", 0644, "not a journal: line 6: expected 'plan'"},
        {header + "plan Presets\nfile a.nksf\nend 1\n", 0644,
         "not a journal: line 6: a plan names no destination"},
        {header + "plan Presets " + install + "/Presets\nfile a.nksf\nend 2\n", 0644,
         "not a journal: line 8: the plan's count differs"},
        {header + "plan Presets " + install + "/Presets\nstarted 2026-12-17T00:00:00Z\nend 0\n", 0644,
         "not a journal: line 7: expected 'file'"},
    };
    for (const auto& c : cases)
    {
        {
            InstallJournal make("Alpha Keys", product, install, {}, receipts); // the folder
        }
        writeFile(journalPath(), c.text);
        // Set explicitly, since the mask from SetUp keeps write permission for group and others
        // off new files and the 0666 case needs it.
        ASSERT_EQ(chmod(journalPath().c_str(), c.mode), 0);
        try
        {
            InstallJournal journal("Alpha Keys", product, install, {}, receipts);
            // Unlike FAIL, this does not leave the test, so the checks and the unlink below still
            // run.
            ADD_FAILURE() << "no error for: " << c.reason;
        }
        catch (const CommandError& error)
        {
            EXPECT_EQ(std::string(error.what()),
                      "Cannot read journal '" + journalPath() + "': " + c.reason);
            EXPECT_EQ(error.exitCode(), 1);
        }
        // Never replaced.
        EXPECT_EQ(readFile(journalPath()), c.text);
        // The next round first constructs a journal outside the try block; a broken file left here
        // would make that one throw and end the test.
        ASSERT_EQ(unlink(journalPath().c_str()), 0);
    }
}

// The uid is written into the journal as a user line. A run for another uid is refused by an
// exception, and the first caller's journal keeps its text, so his recovery remains possible.
TEST_F(Journal, AJournalBelongsToTheCallerWhoseRunWroteIt)
{
    CallerUser his;
    his.uid = 501;
    CallerUser her;
    her.uid = 502;
    {
        InstallJournal cut("Alpha Keys", product, install, his, receipts);
        ASSERT_TRUE(cut.records());
        cut.recordPlan(product + "/Presets", install + "/Presets", {"a.nksf"});
    }
    const std::string text = readFile(journalPath());
    EXPECT_NE(text.find("\nuser 501\n"), std::string::npos);
    EXPECT_THROW(InstallJournal("Alpha Keys", product, install, her, receipts), CommandError);
    EXPECT_EQ(readFile(journalPath()), text);
}

// To be removed, an entry needs both the right name, .stowhand- and 16 hexadecimal digits, and the
// right type, a regular file. The folder and the link have such names but stay for their type; the
// last file stays because its name ends in g.
TEST_F(Journal, OnlyTheToolsOwnTemporaryFilesAKilledRunLeftGo)
{
    {
        InstallJournal make("Alpha Keys", product, install, {}, receipts); // the folder
        make.finish();
    }
    const std::string left = receipts + "/.stowhand-0123456789abcdef";
    const std::string folder = receipts + "/.stowhand-fedcba9876543210";
    const std::string link = receipts + "/.stowhand-00000000000000aa";
    const std::string other = receipts + "/.stowhand-0123456789abcdeg";
    writeFile(left, "cut off");
    writeFile(other, "not a temporary name");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(symlink(".stowhand-0123456789abcdef", link.c_str()), 0);
    {
        InstallJournal next("Alpha Keys", product, install, {}, receipts);
        next.finish();
    }
    struct stat status{};
    EXPECT_NE(lstat(left.c_str(), &status), 0);
    EXPECT_EQ(lstat(folder.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // lstat looks at the link itself. Its target, the first temporary file, is gone by now, so
    // stat would fail here.
    EXPECT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(readFile(other), "not a temporary name");
}
