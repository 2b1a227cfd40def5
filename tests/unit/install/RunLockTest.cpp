/*
 * Checks that one holder at a time has the run lock in a folder, that leaving its scope frees it,
 * and how the wait time is read from the environment.
 */
#include "RunLock.h"

#include "Messages.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

TEST(RunLock, SecondHolderGivesUpAndTheFirstReleases)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the tool's folder must be root's";
    const ScopedTempDir temporary;
    ASSERT_EQ(chmod(temporary.path().c_str(), 0755), 0);
    const std::string folder = (temporary / "Stowhand").string();
    {
        const RunLock first(nullptr, folder, 0);
        // Another open of the same file is another holder, even in this process.
        try
        {
            // With a wait of 0 seconds the constructor throws instead of waiting for the first
            // holder.
            const RunLock second(nullptr, folder, 0);
            FAIL() << "two holders";
        }
        catch (const CommandError& error)
        {
            EXPECT_STREQ(error.what(), "another run of stowhand still runs after 0 seconds: giving up");
        }
    }
    // The first lock went with its scope, so the same folder can be locked again.
    EXPECT_NO_THROW(RunLock(nullptr, folder, 0));
    struct stat status{};
    ASSERT_EQ(stat((temporary / "Stowhand/run.lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(RunLock, WaitFromTheEnvironment)
{
    // Whole numbers from 0 to 600 count as given; the other values here fall back to 600.
    const std::pair<const char*, int> cases[] = {
        {nullptr, 600}, {"", 600}, {"0", 0}, {"30", 30}, {"600", 600}, {"601", 600}, {"-1", 600}, {"5s", 600},
    };
    for (const auto& [text, seconds] : cases)
    {
        if (text == nullptr)
            unsetenv(kRunLockWaitVariable);
        else
            setenv(kRunLockWaitVariable, text, 1);
        EXPECT_EQ(getRunLockWait(), seconds) << (text ? text : "unset");
    }
    unsetenv(kRunLockWaitVariable);
}
