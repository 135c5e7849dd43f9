/*
 * Closes the held descriptor once, setting it to -1 first so a repeat does nothing.
 */
#include "runtime/unique_fd.h"

#include <unistd.h>

namespace runtime {

int UniqueFd::close()
{
    if (fd_ < 0)
        return 0;
    return ::close(std::exchange(fd_, -1));
}

void UniqueFd::reset() noexcept
{
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

}  // namespace runtime
