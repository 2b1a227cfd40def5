/*
 * Checks how owner, group, mode and link count decide who could have changed an entry, and how
 * folders are told apart by identity. The first three tests judge stat structures built by
 * makeStatus, so no file has to belong to alice or bob. The last two use real folders in a
 * ScopedTempDir, because their answers come from the file system.
 */
#include "Trust.h"

#include "FileDescriptor.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace
{
constexpr uid_t kAlice = 501;
constexpr uid_t kBob = 502;
constexpr gid_t kStaff = 20;

// The mode carries the file type as well as the permissions; fields not set here, such as st_dev
// and st_ino, stay 0.
struct stat makeStatus(uid_t owner, gid_t group, mode_t mode, nlink_t links = 1)
{
    struct stat status{};
    status.st_uid = owner;
    status.st_gid = group;
    status.st_mode = mode;
    status.st_nlink = links;
    return status;
}
} // namespace

// Write permission for the group matters only if the group is not 0: 0775 passes with group 0 and
// fails with kStaff. An owner other than root fails even with 0755, since an owner can change the
// mode.
TEST(Trust, OnlyRootChangesFoldersOfRootThatNobodyElseMayWrite)
{
    const struct
    {
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool onlyRoot;
    } cases[] = {
        {0, 0, S_IFDIR | 0755, true},
        {0, 0, S_IFDIR | 0775, true},        // group root's
        {0, kStaff, S_IFDIR | 0755, true},
        {0, kStaff, S_IFDIR | 0775, false},  // a group of users
        {0, 0, S_IFDIR | 01777, false},      // sticky, but anyone adds entries
        {0, 0, S_IFDIR | 0757, false},
        {kAlice, kStaff, S_IFDIR | 0755, false},
    };
    for (const auto& test : cases)
        EXPECT_EQ(canOnlyRootChange(makeStatus(test.owner, test.group, test.mode)), test.onlyRoot)
            << test.owner << ":" << test.group << " " << std::oct << test.mode;
}

// A link that is not root's is put down to its own owner, even in another user's folder. For
// root's link the folder decides first: alice's gives alice, with one name or two. Only in root's
// folder does a second name turn the answer into kNoUser.
TEST(Trust, LinksAreRootsOnlyWithOneNameInRootsFolder)
{
    const auto rootFolder = makeStatus(0, 0, S_IFDIR | 0755);
    const auto aliceFolder = makeStatus(kAlice, kStaff, S_IFDIR | 0755);
    const auto sharedFolder = makeStatus(0, 0, S_IFDIR | 01777);
    const struct
    {
        const char* what;
        struct stat link;
        struct stat holder;
        bool ownershipIgnored;
        uid_t owner;
    } cases[] = {
        {"root's link in root's folder", makeStatus(0, 0, S_IFLNK | 0755), rootFolder, false, 0},
        {"a second name of root's link", makeStatus(0, 0, S_IFLNK | 0755, 2), rootFolder, false, kNoUser},
        {"root's link in alice's folder", makeStatus(0, 0, S_IFLNK | 0755), aliceFolder, false, kAlice},
        {"a hard link to root's link in alice's folder", makeStatus(0, 0, S_IFLNK | 0755, 2), aliceFolder,
         false, kAlice},
        {"root's link in a sticky folder", makeStatus(0, 0, S_IFLNK | 0755), sharedFolder, false, kNoUser},
        {"bob's link in alice's folder", makeStatus(kBob, kStaff, S_IFLNK | 0755), aliceFolder, false, kBob},
        {"root's link where ownership is ignored", makeStatus(0, 0, S_IFLNK | 0755), rootFolder, true, kAlice},
    };
    for (const auto& test : cases)
        EXPECT_EQ(judgeLinkOwner(test.link, test.holder, test.ownershipIgnored, kAlice), test.owner) << test.what;
}

TEST(Trust, OwnersOnVolumesIgnoringOwnershipAreTheCallersUser)
{
    const auto rootFile = makeStatus(0, 0, S_IFREG | 0644);
    EXPECT_EQ(judgeOwner(rootFile, true, kAlice), kAlice);
    EXPECT_EQ(judgeOwner(rootFile, false, kAlice), 0u);
    // The caller is passed on even when unknown, rather than falling back to the owner on record,
    // root.
    EXPECT_EQ(judgeOwner(rootFile, true, kNoUser), kNoUser);
}

TEST(Trust, ALocalFolderEnforcesOwnershipAndFoldsNoNames)
{
    ScopedTempDir temp;
    // Gives foldsNames an entry to judge by; for an empty folder it answers true, as the end of
    // this test shows.
    writeFile(temp / "Name.txt");
    FileDescriptor folder(open(temp.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(folder.isOpen());
    EXPECT_FALSE(isOwnershipIgnored(folder.get()));
    EXPECT_FALSE(foldsNames(folder.get()));

    std::filesystem::create_directory(temp / "empty");
    FileDescriptor empty(open((temp / "empty").c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(foldsNames(empty.get())) << "a folder that tells nothing is taken to fold";
}

TEST(Trust, ProtectedFoldersAreKnownByIdentity)
{
    ScopedTempDir temp;
    std::filesystem::create_directories(temp / "Protected");
    std::filesystem::create_directories(temp / "Other");
    std::filesystem::create_directory_symlink(temp / "Protected", temp / "Spelled");
    const ProtectedFolders protectedFolders({(temp / "Protected").string()}, false);
    struct stat parent{};
    struct stat entry{};
    ASSERT_EQ(stat(temp.path().c_str(), &parent), 0);
    // stat follows the link, so entry holds the device and inode of Protected under another path.
    ASSERT_EQ(stat((temp / "Spelled").c_str(), &entry), 0);
    EXPECT_TRUE(protectedFolders.contains(entry)) << "another spelling of the same folder";
    ASSERT_EQ(stat((temp / "Other").c_str(), &entry), 0);
    EXPECT_FALSE(protectedFolders.contains(entry));
    EXPECT_FALSE(isVolumeTop(entry, parent));
    // A changed device number in the copy imitates a mount point without mounting anything.
    auto otherDevice = parent;
    ++otherDevice.st_dev;
    EXPECT_TRUE(isVolumeTop(entry, otherDevice)) << "the top of another volume";
    ASSERT_EQ(stat("/", &entry), 0);
    EXPECT_TRUE(isVolumeTop(entry, entry)) << "the root folder is its own parent";
}
