/*
 * Checks how many bytes a file is counted as taking on disk, and how the needs of an install are
 * added up and refused when the volume is too small. The second test derives its needs from the
 * volume's real figure, so it does not depend on the size of the disk.
 */
#include "FreeSpace.h"
#include "Messages.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

TEST(FreeSpaceTest, CountsAllocatedBlocksNotHoles)
{
    ScopedTempDir temp;
    const std::string sparse = (temp / "sparse").native();
    {
        FileDescriptor file(open(sparse.c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_TRUE(file.isOpen());
        // The length becomes 67,108,864 bytes, but only the first byte is written below, so a
        // count based on st_size would fail the 1 MiB limit.
        ASSERT_EQ(ftruncate(file.get(), 64 * 1024 * 1024), 0);
        ASSERT_EQ(pwrite(file.get(), "x", 1, 0), 1);
    }
    struct stat status{};
    ASSERT_EQ(stat(sparse.c_str(), &status), 0);
    EXPECT_LT(getAllocatedBytes(status), 1024u * 1024u);
    EXPECT_GT(getAllocatedBytes(status), 0u);
}

TEST(FreeSpaceTest, AVolumeThatIsShortEndsTheCheckWithItsFigures)
{
    ScopedTempDir temp;
    FileDescriptor folder(open(temp.path().c_str(), O_RDONLY | O_DIRECTORY));
    std::uint64_t available = 0;
    ASSERT_TRUE(getAvailableBytes(folder.get(), available));

    SpaceNeeds fits;
    fits.add(folder.get(), "/fits", 4096);
    EXPECT_NO_THROW(fits.check("Alpha Keys"));

    SpaceNeeds shortOfSpace;
    // Either need would fit alone; only their sum is too large. With 8,192 bytes available they
    // are 4,096 and 4,097, together 8,193.
    shortOfSpace.add(folder.get(), "/Volumes/Content", available / 2);
    shortOfSpace.add(folder.get(), "/Volumes/Content/other", available / 2 + 1);
    EXPECT_EQ(shortOfSpace.totalBytes(), available + 1);
    try
    {
        shortOfSpace.check("Alpha Keys");
        FAIL() << "no shortage reported";
    }
    catch (const std::runtime_error& error)
    {
        // The folder first named shows the volume; what is available is
        // read at the check and may have moved since.
        const std::string prefix = "not enough space on the volume of '/Volumes/Content' for "
                                   "'Alpha Keys': "
                                   + std::to_string(addSpaceMargin(available + 1))
                                   + " bytes needed, ";
        // rfind from position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
        EXPECT_EQ(std::string(error.what()).substr(std::string(error.what()).size() - 10),
                  " available");
    }
}
