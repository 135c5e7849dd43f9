#include "smgr/wake_event.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

#include "runtime/errno_error.h"

namespace smgr {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!fd_.valid())
        throw runtime::errno_error("eventfd");
}

void WakeEvent::notify() const
{
    const uint64_t one = 1;
    // Only a counter at its limit refuses, and that one is readable already.
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::clear() const
{
    uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace smgr
