/*
 * A mutex guards the counter; notify wakes waiters after releasing it, and wait_past's predicate
 * guards against spurious wakeups.
 */
#include "console/store_signal.h"

namespace console {

uint64_t StoreSignal::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

void StoreSignal::notify()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
    }
    moved_.notify_all();
}

bool StoreSignal::wait_past(uint64_t seen, Clock::time_point until) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return moved_.wait_until(lock, until, [&] { return count_ != seen; });
}

}  // namespace console
