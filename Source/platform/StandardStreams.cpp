#include "StandardStreams.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace
{
constexpr const char* kNullDevice = "/dev/null";
constexpr int kStandardStreams = 3;
} // namespace

bool openMissingStandardStreams() noexcept
{
    for (int stream = 0; stream < kStandardStreams; ++stream)
    {
        if (fcntl(stream, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is |stream|: the ones below it are open.
        const int opened = open(kNullDevice, (stream == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
        if (opened != stream)
        {
            if (opened >= 0)
                close(opened);
            return false;
        }
    }
    return true;
}
