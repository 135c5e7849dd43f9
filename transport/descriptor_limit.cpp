/*
 * Reads the open-descriptor limit, lifting the soft limit to the hard one where allowed, and
 * derives the connection cap from it.
 */
#include "transport/descriptor_limit.h"

#include <algorithm>

#include <sys/resource.h>

namespace transport {

std::size_t DescriptorLimit::raise()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY)
        return 1u << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t DescriptorLimit::connection_cap(std::size_t configured, std::size_t limit)
{
    // Example: a limit of 1024 leaves 768; a limit of 300 is not above 320, so the cap is
    // least_cap, 64.
    const std::size_t room = limit > reserve + least_cap ? limit - reserve : least_cap;
    return configured == 0 ? room : std::min(configured, room);
}

}  // namespace transport
