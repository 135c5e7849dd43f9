/*
 * Scales the steady time elapsed since a fixed origin by pace, and steady_at inverts it: with pace
 * 10, a time 50 s past the origin is reached 5 s after it. Paces below 1 become 1.
 */
#include "tests/testkit/fast_clock.h"

namespace testkit {

FastClock::FastClock(int pace) : pace_(pace < 1 ? 1 : pace), origin_(std::chrono::steady_clock::now()) {}

FastClock::Time FastClock::now() const
{
    return origin_ + (std::chrono::steady_clock::now() - origin_) * pace_;
}

std::chrono::steady_clock::time_point FastClock::steady_at(Time t) const
{
    return origin_ + (t - origin_) / pace_;
}

runtime::GuessThrottle::Now FastClock::now_function() const
{
    return [this] { return now(); };
}

runtime::GuessThrottle::SteadyAt FastClock::steady_at_function() const
{
    return [this](Time t) { return steady_at(t); };
}

}  // namespace testkit
