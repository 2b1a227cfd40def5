#include "Qualify.h"

#include "Messages.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Users without accounts here.
constexpr uid_t kUser = 64111;
constexpr gid_t kGroup = 64111;
constexpr uid_t kOtherUser = 64112;

class QualifyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "judging with a user's credentials needs root";
        ASSERT_EQ(getpwuid(kUser), nullptr) << "the test user id has an account here";
        ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
        makeFolder("shared", 0, 01777);
        makeFolder("shared/made", 0, 0755);
        makeFolder("shared/made/made", 0, 0755);
        makeFolder("shared/made/made/unrecorded", 0, 0755);
        makeFolder("shared/unrecorded", 0, 0755);
        makeFolder("shared/theirs", kOtherUser, 0755);
        makeFolder("shared/theirs/made", 0, 0755);
        makeFolder("shared/mine", kUser, 0700);
        makeFolder("system", 0, 0755);
        makeFolder("system/made", 0, 0755);
        makeFolder("private", kOtherUser, 0700);
        makeFolder("private/open", kOtherUser, 0777);
    }

    void makeFolder(const std::string& relative, uid_t owner, mode_t mode)
    {
        const std::string path = (root / relative).string();
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }

    // Records the folder |relative| as made by the tool.
    void recordMade(MadeFolders& made, const std::string& relative)
    {
        const std::string path = (root / relative).string();
        const auto slash = path.rfind('/');
        const FileDescriptor parent(open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY));
        made.add(parent.get(), path.substr(slash + 1));
    }

    bool qualifies(const std::string& relative, const CallerUser& caller, const MadeFolders& made)
    {
        const std::string path = (root / relative).string();
        const FileDescriptor folder(open(path.c_str(), O_RDONLY | O_DIRECTORY));
        return doesFolderQualify(folder.get(), path, caller, made);
    }

    ScopedTempDir root;
};
} // namespace

TEST_F(QualifyTest, ByIdentityAndRightsAndMadeFolders)
{
    const std::string tool = (root / "Tool").string();
    {
        MadeFolders made(tool);
        for (const char* folder : {"shared/made", "shared/made/made", "shared/theirs/made", "system/made"})
            recordMade(made, folder);
    }
    // Read back from the record, as the next run does.
    const MadeFolders made(tool);
    const CallerUser user{kUser, kGroup};
    const CallerUser nobody{};
    const CallerUser administrator{0, 0};
    struct Case
    {
        const char* folder;
        bool forUser;
        bool forNobody;
    };
    const Case cases[] = {
        {"shared", true, true},                       // she may write it
        {"shared/made", true, true},                  // made, in a folder she may write
        {"shared/made/made", true, true},             // a chain of made folders
        {"shared/made/made/unrecorded", false, false}, // root's, not made by the tool
        {"shared/unrecorded", false, false},
        {"shared/mine", true, false},                 // hers
        {"shared/theirs", false, false},              // another user's
        {"shared/theirs/made", false, false},         // made, in another user's
        {"system", false, false},
        {"system/made", false, false},                // made, but in root's folder
        {"private/open", false, false},               // another user's, even open
    };
    for (const Case& entry : cases)
    {
        EXPECT_EQ(qualifies(entry.folder, user, made), entry.forUser) << entry.folder;
        EXPECT_EQ(qualifies(entry.folder, nobody, made), entry.forNobody) << entry.folder;
        EXPECT_TRUE(qualifies(entry.folder, administrator, made)) << entry.folder;
    }
    EXPECT_FALSE(qualifies("system/made", user, MadeFolders((root / "missing").string())));
}

TEST_F(QualifyTest, ContentFolderIsMadeOnlyWhereItsNearestFolderQualifies)
{
    const std::string tool = (root / "Tool").string();
    MadeFolders made(tool);
    const CallerUser user{kUser, kGroup};
    const std::string refused = (root / "system/new/Content").string();
    try
    {
        makeQualifiedFolder(refused, user, made, nullptr);
        FAIL() << "no refusal";
    }
    catch (const CommandError& error)
    {
        EXPECT_EQ(std::string(error.what()), "refusing content folder '" + refused + "': '"
                                                 + (root / "system").string()
                                                 + "' is not the caller's user's and not in a folder she may write");
    }
    EXPECT_FALSE(std::filesystem::exists(root / "system/new"));

    const std::string content = (root / "shared/Vendor/Product").string();
    EXPECT_TRUE(makeQualifiedFolder(content, user, made, nullptr).isOpen());
    // Both folders are recorded: the next product under the vendor folder
    // qualifies in a later run.
    EXPECT_TRUE(doesPathQualify((root / "shared/Vendor/Other").string(), user, MadeFolders(tool)));
    EXPECT_FALSE(doesPathQualify((root / "shared/unrecorded/Other").string(), user, MadeFolders(tool)));
}

// A run cut off between making a folder and recording its identity: the
// intent recorded before the folder was made still counts it as made, for
// that name in that folder only, and only until the identity closes it.
TEST_F(QualifyTest, FolderMadeByARunCutOffBeforeItsIdentityIsRecordedStillCounts)
{
    const std::string tool = (root / "Tool").string();
    const CallerUser user{kUser, kGroup};
    const FileDescriptor shared(open((root / "shared").c_str(), O_RDONLY | O_DIRECTORY));
    {
        MadeFolders made(tool);
        made.intend(shared.get(), "Cut");
        made.intend(shared.get(), "Closed");
    }
    makeFolder("shared/Cut", 0, 0755);
    makeFolder("shared/Closed", 0, 0755);
    makeFolder("shared/Other", 0, 0755);
    EXPECT_TRUE(qualifies("shared/Cut", user, MadeFolders(tool)));
    EXPECT_TRUE(qualifies("shared/Closed", user, MadeFolders(tool)));
    EXPECT_FALSE(qualifies("shared/Other", user, MadeFolders(tool)));
    EXPECT_FALSE(qualifies("shared/unrecorded", user, MadeFolders(tool)));
    {
        MadeFolders made(tool);
        made.add(shared.get(), "Closed");
    }
    // Closed by its identity: the name alone no longer counts, that folder does.
    struct stat above{};
    ASSERT_EQ(fstat(shared.get(), &above), 0);
    EXPECT_FALSE(MadeFolders(tool).wasAboutToMake(above, "Closed"));
    EXPECT_TRUE(MadeFolders(tool).wasAboutToMake(above, "Cut"));
    EXPECT_TRUE(qualifies("shared/Closed", user, MadeFolders(tool)));

    // Making a content folder records both lines for every folder it makes.
    MadeFolders made(tool);
    ASSERT_TRUE(makeQualifiedFolder((root / "shared/Vendor/Product").string(), user, made, nullptr).isOpen());
    const std::string record = readFile(tool + "/" + kMadeFoldersName);
    EXPECT_EQ(std::count(record.begin(), record.end(), '+'), 4);
    EXPECT_EQ(std::count(record.begin(), record.end(), '-'), 3);
    EXPECT_TRUE(qualifies("shared/Vendor/Product", user, MadeFolders(tool)));
}
