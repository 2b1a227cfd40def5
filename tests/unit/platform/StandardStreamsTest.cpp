#include "StandardStreams.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// In a child process: closes the descriptors in |closed| (a bit per
// descriptor 0-2), calls openMissingStandardStreams and then opens a file;
// exits 0 when every standard stream is open with the right access mode, 1,
// 2 and 3 for the first check that fails.
int runWithClosedStreams(unsigned closed)
{
    const pid_t child = fork();
    if (child == 0)
    {
        for (int stream = 0; stream < 3; ++stream)
            if ((closed & (1u << stream)) != 0)
                close(stream);
        if (!openMissingStandardStreams())
            _exit(1);
        for (int stream = 0; stream < 3; ++stream)
        {
            const int flags = fcntl(stream, F_GETFL);
            if (flags == -1)
                _exit(2);
            if ((closed & (1u << stream)) != 0
                && (flags & O_ACCMODE) != (stream == 0 ? O_RDONLY : O_WRONLY))
                _exit(2);
        }
        // The next file the tool opens never takes a standard stream's number.
        const int next = open("/dev/null", O_RDONLY);
        _exit(next > 2 ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

TEST(StandardStreamsTest, EveryClosedStreamIsOpenedOnTheNullDevice)
{
    for (unsigned closed = 0; closed < 8; ++closed)
        EXPECT_EQ(runWithClosedStreams(closed), 0) << "closed streams (bits): " << closed;
}
