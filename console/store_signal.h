#pragma once
// A count of the pushes stored so far that a poll can wait on: a poll with
// nothing new waits until the count moves past what it saw, or a deadline.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace console {

class StoreSignal {
public:
    using Clock = std::chrono::steady_clock;

    uint64_t count() const;
    // One more store; wakes every waiter.
    void notify();
    // Waits until the count differs from seen or until is reached; true
    // when it moved.
    bool wait_past(uint64_t seen, Clock::time_point until) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable moved_;
    uint64_t count_ = 0;
};

}  // namespace console
