/*
 * Raises the process's soft descriptor limit and reports the one in force, so that callers can
 * size what they hold.
 */
#include "OpenFiles.h"

#include <algorithm>
#include <climits>
#include <sys/resource.h>

void raiseOpenFileLimit()
{
    struct rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    rlim_t wanted = static_cast<rlim_t>(kWantedOpenFiles);
#if defined(__APPLE__)
    // The kernel refuses a soft limit above OPEN_MAX, whatever the hard one.
    wanted = std::min<rlim_t>(wanted, static_cast<rlim_t>(OPEN_MAX));
#endif
    if (limit.rlim_max != RLIM_INFINITY)
        wanted = std::min(wanted, limit.rlim_max);
    // With a soft limit of 256 and a hard one of 1024, wanted falls from 4096 to 1024 and becomes
    // the new soft limit.
    if (limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t getOpenFileLimit()
{
    struct rlimit limit{};
    // A failed query counts as no limit.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return static_cast<std::size_t>(INT_MAX);
    return static_cast<std::size_t>(limit.rlim_cur);
}
