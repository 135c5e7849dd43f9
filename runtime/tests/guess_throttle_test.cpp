// The throttle of guesses on a clock that the test moves: the program's pace
// of checks for strangers, the fast lane of addresses that showed the right
// secret, each address's own spacing after its free failures, the grouping
// of IPv6 addresses by /64 and the bounds of both tables.

#include "runtime/guess_throttle.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Throttle = runtime::GuessThrottle;
using Time = Throttle::Time;
using Turn = Throttle::Turn;

// A clock that moves only when the test says so.
struct FakeClock {
    Time now = Time() + 1000h;

    Throttle make(Throttle::Limits limits = Throttle::Limits())
    {
        return Throttle(limits, [this] { return now; });
    }
    std::chrono::milliseconds since(Time start, Time t) const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - start);
    }
};

std::string stranger(int i)
{
    return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
}

// Takes the turn of a secret from address that may wait the longest delay.
Turn turn_of(Throttle& throttle, const std::string& address)
{
    return throttle.take_turn(address, throttle.max_delay());
}

TEST(GuessThrottle, AddressesAreCountedAsIpv4OrByTheirIpv6Slash64)
{
    struct Row {
        const char* address;
        const char* group;
    };
    const Row rows[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.0.0.2", "127.0.0.2"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:0db8:0001:0002:0000:0000:0000:0001", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"fe80::1:2:3:4", "fe80::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Throttle::group_of(row.address), row.group) << row.address;

    // Guesses from one /64 share its record and its lane.
    FakeClock clock;
    Throttle throttle = clock.make();
    throttle.refused("2001:db8:1:2::1", turn_of(throttle, "2001:db8:1:2::1"));
    throttle.refused("2001:db8:1:2::ffff", turn_of(throttle, "2001:db8:1:2::ffff"));
    EXPECT_EQ(throttle.failures("2001:db8:1:2:dead:beef:0:1"), 2u);
    EXPECT_EQ(throttle.failures("2001:db8:1:3::1"), 0u);
    throttle.accepted("2001:db8:1:2::1", turn_of(throttle, "2001:db8:1:2::1"));
    EXPECT_TRUE(throttle.in_fast_lane("2001:db8:1:2::42"));
    EXPECT_FALSE(throttle.in_fast_lane("2001:db8:1:3::42"));
}

// Secrets from strangers are checked in the program's turns, whatever
// their own failures: a few at once, then five a second, and one whose turn
// lies more than the longest delay ahead is refused unchecked and takes
// no turn.
TEST(GuessThrottle, StrangersTakeTheProgramsTurnsBeforeTheirCheck)
{
    FakeClock clock;
    Throttle throttle = clock.make();
    const Time start = clock.now;
    std::vector<std::chrono::milliseconds> turns;
    int refused = 0;
    for (int i = 0; i < 400; ++i) {
        const Turn turn = turn_of(throttle, stranger(i));
        if (turn.refused) {
            ++refused;
            EXPECT_FALSE(turn.paced);
            continue;
        }
        EXPECT_TRUE(turn.paced);
        turns.push_back(clock.since(start, turn.at));
    }
    // Three at once, then one per 200 ms up to 30 s ahead.
    ASSERT_EQ(turns.size(), 153u);
    EXPECT_EQ(refused, 247);
    for (std::size_t i = 0; i < turns.size(); ++i)
        EXPECT_EQ(turns[i], std::chrono::milliseconds(i < 3 ? 0 : 200 * (i - 2))) << i;

    // A secret that may not wait at all is refused while the queue is long.
    EXPECT_TRUE(throttle.take_turn("10.9.9.9", 0ms).refused);

    // Once the turns have passed, strangers are checked at once again.
    clock.now += 31s;
    EXPECT_EQ(turn_of(throttle, "10.9.9.9").at, clock.now);
}

// What sets the pace is wrong answers: a right secret gives its turn back,
// a wrong one from the fast lane takes one.
TEST(GuessThrottle, RightSecretsGiveTheirTurnBack)
{
    FakeClock clock;
    Throttle throttle = clock.make();
    for (int i = 0; i < 50; ++i)
        throttle.accepted(stranger(i), turn_of(throttle, stranger(i)));
    EXPECT_EQ(turn_of(throttle, "10.9.9.1").at, clock.now);

    FakeClock other;
    Throttle paced = other.make();
    for (int i = 0; i < 3; ++i)
        paced.accepted("10.9.9." + std::to_string(i), turn_of(paced, "10.9.9." + std::to_string(i)));
    // Wrong answers from the fast lane (no turn taken) count all the same.
    for (int i = 0; i < 3; ++i) {
        const Turn turn = turn_of(paced, "10.9.9." + std::to_string(i));
        EXPECT_FALSE(turn.paced);
        paced.refused("10.9.9." + std::to_string(i), turn);
    }
    EXPECT_EQ(other.since(other.now, turn_of(paced, "10.8.8.8").at), 200ms);
}

// An address that showed the right secret is checked at once however long
// the program's queue, until it fails free_failures times; at most
// max_known addresses are kept, the stalest going first, and none for
// longer than known_for.
TEST(GuessThrottle, FastLaneIsBoundedAndEndsWithFailuresOrAge)
{
    FakeClock clock;
    Throttle::Limits limits;
    limits.max_known = 2;
    Throttle throttle = clock.make(limits);
    throttle.accepted("10.0.0.1", turn_of(throttle, "10.0.0.1"));
    clock.now += 1s;
    throttle.known("10.0.0.2");
    for (int i = 0; i < 100; ++i)
        turn_of(throttle, stranger(i));

    for (const char* known : {"10.0.0.1", "10.0.0.2"}) {
        const Turn turn = turn_of(throttle, known);
        EXPECT_EQ(turn.at, clock.now) << known;
        EXPECT_FALSE(turn.paced) << known;
    }
    EXPECT_GT(turn_of(throttle, "10.0.0.3").at, clock.now + 10s);

    // A third pushes out the stalest.
    throttle.known("10.0.0.3");
    EXPECT_FALSE(throttle.in_fast_lane("10.0.0.1"));
    EXPECT_TRUE(throttle.in_fast_lane("10.0.0.2"));
    EXPECT_TRUE(throttle.in_fast_lane("10.0.0.3"));

    // Its free failures used up, an address waits like a stranger.
    for (int i = 0; i < 3; ++i)
        throttle.refused("10.0.0.2", turn_of(throttle, "10.0.0.2"));
    EXPECT_FALSE(throttle.in_fast_lane("10.0.0.2"));
    EXPECT_TRUE(turn_of(throttle, "10.0.0.2").paced);

    // A week on the lane is empty.
    clock.now += limits.known_for;
    EXPECT_FALSE(throttle.in_fast_lane("10.0.0.3"));
}

TEST(GuessThrottle, AddressWaitsDoubleAfterItsFreeFailuresUpToTheCeiling)
{
    FakeClock clock;
    Throttle::Limits limits;
    limits.check_interval = 0ms;   // the address's own spacing alone
    Throttle throttle = clock.make(limits);
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 10; ++i) {
        const Turn turn = turn_of(throttle, "10.0.0.1");
        ASSERT_FALSE(turn.refused);
        waits.push_back(clock.since(clock.now, turn.at));
        clock.now = turn.at;
        const Time answer = throttle.refused("10.0.0.1", turn);
        EXPECT_EQ(clock.since(clock.now, answer), 1000ms);
        clock.now = answer;
    }
    const std::vector<std::chrono::milliseconds> expected = {
        0ms, 0ms, 0ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms};
    EXPECT_EQ(waits, expected);

    // Parallel secrets of the address take turns at its spacing.
    const Time now = clock.now;
    EXPECT_EQ(clock.since(now, turn_of(throttle, "10.0.0.1").at), 30000ms);
    EXPECT_TRUE(turn_of(throttle, "10.0.0.1").refused);
    // A right one clears the record.
    clock.now += 30s;
    throttle.accepted("10.0.0.1", Turn{clock.now});
    EXPECT_EQ(throttle.failures("10.0.0.1"), 0u);
}

// Failures are forgotten after a while, and the table keeps a bounded
// number of addresses, pushing out the one whose last failure is oldest. An
// address pushed out is a stranger again: its checks still wait for the
// program's turns.
TEST(GuessThrottle, FailuresAreForgottenAndAddressesBoundedWithoutAFreePass)
{
    FakeClock clock;
    Throttle::Limits limits;
    limits.max_addresses = 3;
    Throttle throttle = clock.make(limits);
    for (int i = 0; i < 3; ++i)
        throttle.refused("10.0.0.1", Turn{clock.now, false, true});
    EXPECT_EQ(throttle.failures("10.0.0.1"), 3u);
    clock.now += 15min;
    EXPECT_EQ(throttle.failures("10.0.0.1"), 0u);

    for (const char* address : {"a", "b", "c"}) {
        throttle.refused(address, Turn{clock.now, false, true});
        clock.now += 1s;
    }
    throttle.refused("d", Turn{clock.now, false, true});
    EXPECT_EQ(throttle.failures("a"), 0u);
    EXPECT_EQ(throttle.failures("b"), 1u);
    EXPECT_EQ(throttle.failures("d"), 1u);

    // Under a long queue the pushed-out address waits like anyone else.
    for (int i = 0; i < 20; ++i)
        turn_of(throttle, stranger(i));
    const Turn again = turn_of(throttle, "a");
    EXPECT_TRUE(again.paced);
    EXPECT_GE(again.at, clock.now + 3s);
}

// A full table of the largest size takes new addresses, each pushing out
// the stalest, and forgets the old ones when they go stale.
TEST(GuessThrottle, FullTablePushesOutTheStalest)
{
    FakeClock clock;
    Throttle::Limits limits;
    limits.check_interval = 0ms;
    Throttle throttle = clock.make(limits);
    for (std::size_t i = 0; i < limits.max_addresses; ++i) {
        throttle.refused(stranger(static_cast<int>(i)), Turn{clock.now});
        if (i % 1024 == 0)
            clock.now += 1ms;
    }
    EXPECT_EQ(throttle.failures(stranger(0)), 1u);
    clock.now += 1ms;
    throttle.refused("10.255.0.1", Turn{clock.now});
    EXPECT_EQ(throttle.failures(stranger(0)), 0u);
    EXPECT_EQ(throttle.failures(stranger(1)), 1u);
    EXPECT_EQ(throttle.failures("10.255.0.1"), 1u);
}

TEST(GuessThrottle, UnthrottledLimitsNeverWait)
{
    FakeClock clock;
    Throttle throttle = clock.make(Throttle::unthrottled());
    for (int i = 0; i < 100; ++i) {
        const Turn turn = turn_of(throttle, "10.0.0.1");
        EXPECT_EQ(turn.at, clock.now);
        EXPECT_EQ(throttle.refused("10.0.0.1", turn), clock.now);
    }
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(turn_of(throttle, stranger(i)).at, clock.now);
}

}  // namespace
