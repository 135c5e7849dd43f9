#pragma once
// A clock for a GuessThrottle that runs a whole number of times faster
// than the steady clock, from the moment it is made: a program's waits of
// seconds pass in a test in a fraction of the time, and the throttle's
// timers and sleeps still wake when the clock shows their time.

#include <chrono>

#include "runtime/guess_throttle.h"

namespace testkit {

class FastClock {
public:
    using Time = runtime::GuessThrottle::Time;

    explicit FastClock(int pace);

    Time now() const;
    // The steady-clock moment at which this clock shows t.
    std::chrono::steady_clock::time_point steady_at(Time t) const;

    // A throttle with limits on this clock (which must outlive it).
    runtime::GuessThrottle::Now now_function() const;
    runtime::GuessThrottle::SteadyAt steady_at_function() const;

private:
    int pace_;
    std::chrono::steady_clock::time_point origin_;
};

}  // namespace testkit
