// The throttle of wrong guesses on a clock that the test moves: per-address
// waits that double up to their ceiling, one queue of refusals for the whole
// program, and an address in good standing never waiting.

#include "runtime/guess_throttle.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Time = runtime::GuessThrottle::Time;
using Verdict = runtime::GuessThrottle::Verdict;

// A clock that moves only when the throttle sleeps (or the test says so).
struct FakeClock {
    Time now = Time() + 1000h;
    std::vector<std::chrono::milliseconds> sleeps;

    runtime::GuessThrottle make(runtime::GuessThrottle::Limits limits = runtime::GuessThrottle::Limits())
    {
        return runtime::GuessThrottle(
            limits, [this] { return now; },
            [this](Time until) {
                sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
                if (until > now)
                    now = until;
            });
    }
    std::chrono::milliseconds since(Time start) const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    }
};

const auto right = [] { return true; };
const auto wrong = [] { return false; };

TEST(GuessThrottle, RightSecretFromAGoodAddressIsAnsweredAtOnceAndWrongOneLate)
{
    FakeClock clock;
    runtime::GuessThrottle throttle = clock.make();
    const Time start = clock.now;
    EXPECT_EQ(throttle.attempt("10.0.0.1", right), Verdict::accepted);
    EXPECT_EQ(clock.since(start), 0ms);

    EXPECT_EQ(throttle.attempt("10.0.0.1", wrong), Verdict::refused);
    EXPECT_EQ(clock.since(start), 1000ms);   // the least pause of a refusal
    EXPECT_EQ(throttle.failures("10.0.0.1"), 1u);
    // A right one clears the record.
    EXPECT_EQ(throttle.attempt("10.0.0.1", right), Verdict::accepted);
    EXPECT_EQ(throttle.failures("10.0.0.1"), 0u);
}

TEST(GuessThrottle, AddressWaitsDoubleAfterItsFreeFailuresUpToTheCeiling)
{
    FakeClock clock;
    runtime::GuessThrottle throttle = clock.make();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(throttle.attempt("10.0.0.1", wrong), Verdict::refused);

    // Each further attempt waits before it is checked, counted from its
    // previous answer, and is refused after the least pause as before.
    clock.sleeps.clear();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(throttle.attempt("10.0.0.1", wrong), Verdict::refused);
    const std::vector<std::chrono::milliseconds> expected = {
        1000ms, 1000ms, 2000ms, 1000ms, 4000ms, 1000ms, 8000ms, 1000ms,
        16000ms, 1000ms, 30000ms, 1000ms, 30000ms, 1000ms, 30000ms, 1000ms};
    EXPECT_EQ(clock.sleeps, expected);

    // Another address is not held up meanwhile.
    const Time before = clock.now;
    EXPECT_EQ(throttle.attempt("10.0.0.2", right), Verdict::accepted);
    EXPECT_EQ(clock.now, before);
    // A right secret from the throttled address waits its turn, then clears it.
    EXPECT_EQ(throttle.attempt("10.0.0.1", right), Verdict::accepted);
    EXPECT_EQ(clock.since(before), 30000ms);
    EXPECT_EQ(throttle.failures("10.0.0.1"), 0u);
}

// Many connections from one address take turns: opening more does not
// make the guesses come faster, and a turn too far ahead is dropped unchecked.
TEST(GuessThrottle, ParallelAttemptsOfOneAddressTakeTurns)
{
    FakeClock clock;
    runtime::GuessThrottle throttle = clock.make();
    const Time start = clock.now;
    for (int i = 0; i < 4; ++i)
        throttle.refuse_at("10.0.0.1");   // answered at 1 s; then 2000 ms apart
    std::vector<std::chrono::milliseconds> turns;
    for (int i = 0; i < 30; ++i) {
        const auto turn = throttle.check_at("10.0.0.1");
        if (!turn)
            break;
        turns.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*turn - start));
    }
    // Turns at 3 s (2 s after the last answer), then every 2 s while within
    // 30 s.
    ASSERT_EQ(turns.size(), 14u);
    for (std::size_t i = 0; i < turns.size(); ++i)
        EXPECT_EQ(turns[i], std::chrono::milliseconds(3000 + 2000 * i)) << i;
    int checked = 0;
    EXPECT_EQ(throttle.attempt("10.0.0.1", [&] { return ++checked, true; }), Verdict::dropped);
    EXPECT_EQ(checked, 0);
}

// However many addresses guess, refusals leave one per interval; a guess
// whose turn would be too far off waits the longest delay and gets none.
TEST(GuessThrottle, RefusalsOfAllAddressesShareOneQueue)
{
    FakeClock clock;
    runtime::GuessThrottle throttle = clock.make();
    const Time start = clock.now;
    std::vector<std::chrono::milliseconds> answers;
    int dropped = 0;
    for (int i = 0; i < 400; ++i) {
        const auto turn = throttle.refuse_at("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
        if (turn)
            answers.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*turn - start));
        else
            ++dropped;
    }
    // 5 a second for the 30 s ahead (none before the least pause), the rest
    // none.
    ASSERT_EQ(answers.size(), 151u);
    EXPECT_EQ(dropped, 249);
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i], std::chrono::milliseconds(std::max<int>(1000, 200 * i))) << i;

    // A right secret from a fresh address still passes at once.
    const Time before = clock.now;
    EXPECT_EQ(throttle.attempt("10.9.9.9", right), Verdict::accepted);
    EXPECT_EQ(clock.now, before);
    // A wrong one waits the longest delay and is not answered.
    EXPECT_EQ(throttle.attempt("10.9.9.8", wrong), Verdict::dropped);
    EXPECT_EQ(clock.since(before), 30000ms);
}

TEST(GuessThrottle, FailuresAreForgottenAndAddressesBounded)
{
    FakeClock clock;
    runtime::GuessThrottle::Limits limits;
    limits.max_addresses = 3;
    runtime::GuessThrottle throttle = clock.make(limits);
    for (int i = 0; i < 3; ++i)
        throttle.refuse_at("10.0.0.1");
    EXPECT_EQ(throttle.failures("10.0.0.1"), 3u);
    clock.now += 15min;
    EXPECT_EQ(throttle.failures("10.0.0.1"), 0u);
    EXPECT_EQ(*throttle.check_at("10.0.0.1"), clock.now);

    // A fourth address pushes out the one whose last failure is oldest.
    for (const char* address : {"a", "b", "c"}) {
        throttle.refuse_at(address);
        clock.now += 1s;
    }
    throttle.refuse_at("d");
    EXPECT_EQ(throttle.failures("a"), 0u);
    EXPECT_EQ(throttle.failures("b"), 1u);
    EXPECT_EQ(throttle.failures("d"), 1u);
}

TEST(GuessThrottle, UnthrottledLimitsNeverWait)
{
    FakeClock clock;
    runtime::GuessThrottle throttle = clock.make(runtime::GuessThrottle::unthrottled());
    const Time start = clock.now;
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(throttle.attempt("10.0.0.1", wrong), Verdict::refused);
    EXPECT_EQ(throttle.attempt("10.0.0.1", right), Verdict::accepted);
    EXPECT_EQ(clock.now, start);
}

}  // namespace
