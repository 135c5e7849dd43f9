/*
 * Writes the whole text with repeated write calls, resuming after partial writes and retrying when
 * a signal interrupts one.
 */
#include "runtime/write_all.h"

#include <cerrno>

#include <unistd.h>

namespace runtime {

int write_all(int fd, std::string_view text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // Without this, a write that keeps writing nothing would loop forever.
        if (n == 0)
            return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace runtime
