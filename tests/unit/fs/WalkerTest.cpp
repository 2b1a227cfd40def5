#include "Walker.h"
#include "FileDescriptor.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// A listing read straight from the system gives every entry once, with its
// type and its own inode number, but "." and "..": also one that takes many
// reads (3,000 long names, well over one read's buffer), and it leaves the
// caller's descriptor open.
TEST(ReadFolderEntries, GivesEveryEntryWithTypeAndInode)
{
    ScopedTempDir dir;
    const std::string padding(120, 'x');
    std::vector<std::string> expected;
    for (int index = 0; index < 3000; ++index)
    {
        const std::string name = std::to_string(index) + padding;
        if (index % 3 == 0)
            fs::create_directory(dir / name);
        else if (index % 3 == 1)
            writeFile(dir / name, "f");
        else
            fs::create_symlink("nowhere", dir / name);
        expected.push_back(name);
    }
    const FileDescriptor folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<ListedEntry> entries;
    ASSERT_TRUE(readFolderEntries(folder.get(), entries));
    std::vector<std::string> names;
    for (const ListedEntry& entry : entries)
    {
        names.push_back(entry.name);
        struct stat status{};
        ASSERT_EQ(fstatat(folder.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(entry.inode, status.st_ino) << entry.name;
        if (entry.type != DT_UNKNOWN)
        {
            EXPECT_EQ(entry.type, S_ISDIR(status.st_mode) ? DT_DIR : S_ISLNK(status.st_mode) ? DT_LNK : DT_REG)
                << entry.name;
        }
    }
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    struct stat still{};
    EXPECT_EQ(fstat(folder.get(), &still), 0);
}
