#include "CallerCredentials.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// A user and groups that have no account here: the user's group list is then
// its primary group alone.
constexpr uid_t kUser = 64101;
constexpr gid_t kUserGroup = 64101;
constexpr gid_t kOtherGroup = 64102;

std::vector<gid_t> getGroups()
{
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    if (!groups.empty())
        groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    std::sort(groups.begin(), groups.end());
    return groups;
}

class CallerCredentialsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "switching credentials needs root";
        ASSERT_EQ(getpwuid(kUser), nullptr) << "the test user id has an account here";
        // The user may search the test's folder, as a user's downloads folder.
        ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
        descriptor = FileDescriptor(open(folder.path().c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(descriptor.isOpen());
    }

    void makeFile(const std::string& name, uid_t owner, gid_t group, mode_t mode)
    {
        writeFile(folder / name, name);
        ASSERT_EQ(chown((folder / name).c_str(), owner, group), 0);
        ASSERT_EQ(chmod((folder / name).c_str(), mode), 0);
    }

    ScopedTempDir folder;
    FileDescriptor descriptor;
};

TEST_F(CallerCredentialsTest, OpensOnlyWhatTheUserCouldRead)
{
    const struct
    {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool opens;
    } cases[] = {
        {"root-private", 0, 0, 0600, false},
        {"root-readable", 0, 0, 0644, true},
        {"users-own", kUser, kUserGroup, 0600, true},
        {"users-own-unreadable", kUser, kUserGroup, 0200, false},
        {"group-not-the-users", 0, kOtherGroup, 0640, false},
        {"group-the-users", 0, kUserGroup, 0640, true},
    };
    for (const auto& entry : cases)
        makeFile(entry.name, entry.owner, entry.group, entry.mode);
    for (const auto& entry : cases)
    {
        errno = 0;
        const FileDescriptor file =
            openForCaller(descriptor.get(), entry.name, O_RDONLY | O_NOFOLLOW, kUser, kUserGroup);
        EXPECT_EQ(file.isOpen(), entry.opens) << entry.name;
        if (!entry.opens)
        {
            EXPECT_EQ(errno, EACCES) << entry.name;
        }
    }
    // Root itself still reads them all.
    EXPECT_TRUE(FileDescriptor(openat(descriptor.get(), "root-private", O_RDONLY)).isOpen());
}

// Root's descriptor of a folder the user may not search lends no right: the
// user could not reach the file, so it is not opened, even the user's own.
TEST_F(CallerCredentialsTest, FolderTheUserCannotSearchIsRefusedThroughRootsDescriptor)
{
    ASSERT_EQ(mkdir((folder / "private").c_str(), 0700), 0);
    writeFile(folder / "private/users-own", "secret");
    ASSERT_EQ(chown((folder / "private/users-own").c_str(), kUser, kUserGroup), 0);
    const FileDescriptor privateFolder(open((folder / "private").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(privateFolder.isOpen());

    errno = 0;
    EXPECT_FALSE(openForCaller(privateFolder.get(), "users-own", O_RDONLY, kUser, kUserGroup).isOpen());
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(openForCaller(descriptor.get(), "private/users-own", O_RDONLY, kUser, kUserGroup).isOpen());
    EXPECT_EQ(errno, EACCES);
}

TEST_F(CallerCredentialsTest, SwitchesAndRestoresUserGroupAndGroupList)
{
    const std::vector<gid_t> rootGroups = getGroups();
    const gid_t rootGroup = getegid();
    {
        const CallerCredentials asUser(kUser, kUserGroup);
        EXPECT_EQ(geteuid(), kUser);
        EXPECT_EQ(getegid(), kUserGroup);
        EXPECT_EQ(getGroups(), std::vector<gid_t>{kUserGroup});
        EXPECT_EQ(getuid(), 0u); // the real user stays root: switching back needs it
    }
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), rootGroup);
    EXPECT_EQ(getGroups(), rootGroups);

    // Errors of the open are the caller's to see, after the switch back.
    errno = 0;
    EXPECT_FALSE(openForCaller(descriptor.get(), "missing", O_RDONLY, kUser, kUserGroup).isOpen());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(geteuid(), 0u);
}
} // namespace
