// The budget of bodies in flight: room is held by grants and comes back when
// they go, a body that finds none waits for it or is refused, small bodies
// always pass, and the shares keep one sender (or all users together) from
// taking the room of agents' pushes or of other senders.

#include "https/body_budget.h"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Claim = https::BodyBudget::Claim;
using Grant = https::BodyBudget::Grant;
constexpr uint64_t MiB = 1ull << 20;

Claim from(uint64_t bytes, const std::string& address, const std::string& session = "")
{
    Claim claim;
    claim.bytes = bytes;
    claim.address = address;
    claim.session = session;
    return claim;
}

Claim push(uint64_t bytes, const std::string& address = "10.0.0.9")
{
    Claim claim = from(bytes, address, "agent token");
    claim.agent_push = true;
    return claim;
}

TEST(BodyBudget, GrantsHoldRoomUntilTheyGo)
{
    // Agents' share 8 MiB, everyone else's 8 MiB, 2 MiB for one sender.
    https::BodyBudget budget(16 * MiB, 0ms);
    EXPECT_EQ(budget.agents_share(), 8 * MiB);
    EXPECT_EQ(budget.others_share(), 8 * MiB);
    EXPECT_EQ(budget.sender_share(), 2 * MiB);
    Grant a, b, c;
    EXPECT_TRUE(budget.reserve(push(5 * MiB), a));
    EXPECT_TRUE(budget.reserve(push(3 * MiB), b));
    EXPECT_EQ(budget.in_use(), 8 * MiB);
    EXPECT_FALSE(budget.reserve(push(https::BodyBudget::small_body + 1), c));
    EXPECT_EQ(c.bytes(), 0u);

    // Small bodies pass however full the budget is, and hold nothing.
    EXPECT_TRUE(budget.reserve(push(https::BodyBudget::small_body), c));
    EXPECT_EQ(budget.in_use(), 8 * MiB);

    // A grant moved on still holds its room once; replacing it gives it back.
    Grant moved = std::move(a);
    EXPECT_EQ(budget.in_use(), 8 * MiB);
    moved = Grant();
    EXPECT_EQ(budget.in_use(), 3 * MiB);
    { Grant scoped = std::move(b); }
    EXPECT_EQ(budget.in_use(), 0u);

    // A push larger than the agents' share, or any other body larger than
    // one sender's share, never fits.
    EXPECT_FALSE(budget.reserve(push(8 * MiB + 1), c));
    EXPECT_TRUE(budget.reserve(push(8 * MiB), c));
    EXPECT_FALSE(budget.reserve(from(2 * MiB + 1, "10.0.0.1"), a));
    EXPECT_TRUE(budget.reserve(from(2 * MiB, "10.0.0.1"), a));
}

// Each case fills the budget with held bodies, then asks for one more.
TEST(BodyBudget, SharesKeepOneSenderFromTheRoomOfOthers)
{
    struct Case {
        const char* name;
        std::vector<Claim> held;
        Claim asked;
        bool granted;
    };
    const uint64_t half = MiB / 2;
    const std::vector<Case> cases = {
        {"one address holds its eighth", {from(MiB, "a"), from(MiB, "a")}, from(half, "a"), false},
        {"another address still gets room", {from(MiB, "a"), from(MiB, "a")}, from(MiB, "b"), true},
        {"one session from many addresses holds its eighth",
         {from(MiB, "a", "s1"), from(MiB, "b", "s1")}, from(half, "c", "s1"), false},
        {"another session from the same spread of addresses", {from(MiB, "a", "s1"), from(MiB, "b", "s1")},
         from(MiB, "c", "s2"), true},
        {"users fill their half: an agent's push still fits",
         {from(2 * MiB, "a"), from(2 * MiB, "b"), from(2 * MiB, "c"), from(2 * MiB, "d")}, push(8 * MiB), true},
        {"users fill their half: another user waits",
         {from(2 * MiB, "a"), from(2 * MiB, "b"), from(2 * MiB, "c"), from(2 * MiB, "d")}, from(MiB, "e"),
         false},
        {"agents fill their half: a user's form still fits", {push(8 * MiB)}, from(2 * MiB, "e", "s1"), true},
        {"agents fill their half: another push waits", {push(4 * MiB), push(4 * MiB, "10.0.0.8")},
         push(MiB), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        https::BodyBudget budget(16 * MiB, 0ms);
        std::vector<Grant> grants(c.held.size());
        for (std::size_t i = 0; i < c.held.size(); ++i)
            ASSERT_TRUE(budget.reserve(c.held[i], grants[i])) << i;
        Grant asked;
        EXPECT_EQ(budget.reserve(c.asked, asked), c.granted);
        EXPECT_EQ(asked.bytes(), c.granted ? c.asked.bytes : 0u);
        grants.clear();
        asked = Grant();
        EXPECT_EQ(budget.in_use(), 0u);
    }
}

// What a request keeps besides its body widens its grant, in the share its
// body is counted in: the room still wanted must fit, a grant never holds
// more than one claim may, and a failed widening leaves the grant as it was.
TEST(BodyBudget, GrantWidensWithinItsShare)
{
    https::BodyBudget budget(16 * MiB, 0ms);
    Grant text;
    EXPECT_TRUE(budget.widen(push(0), text, https::BodyBudget::small_body));
    EXPECT_EQ(budget.in_use(), 0u);
    ASSERT_TRUE(budget.widen(push(0), text, 3 * MiB));
    EXPECT_EQ(text.bytes(), 3 * MiB);

    Grant other;
    ASSERT_TRUE(budget.reserve(push(4 * MiB, "10.0.0.8"), other));
    EXPECT_EQ(budget.in_use(), 7 * MiB);
    // 3 MiB more would pass the agents' 8 MiB: refused, the 3 MiB still held.
    EXPECT_FALSE(budget.widen(push(0), text, 6 * MiB));
    EXPECT_EQ(text.bytes(), 3 * MiB);
    EXPECT_EQ(budget.in_use(), 7 * MiB);
    // Only what is still wanted is asked for: 1 MiB more.
    EXPECT_TRUE(budget.widen(push(0), text, 4 * MiB));
    EXPECT_TRUE(budget.widen(push(0), text, 2 * MiB));
    EXPECT_EQ(text.bytes(), 4 * MiB);
    EXPECT_EQ(budget.in_use(), 8 * MiB);
    // Users keep their half.
    Grant form;
    EXPECT_TRUE(budget.widen(from(0, "a"), form, 2 * MiB));
    EXPECT_FALSE(budget.widen(from(0, "a"), form, 2 * MiB + 1));
    // A grant held for one sender is not widened for another.
    EXPECT_THROW(budget.widen(from(0, "b"), text, 5 * MiB), std::logic_error);

    text = Grant();
    EXPECT_EQ(budget.in_use(), 6 * MiB);
    Grant whole;
    EXPECT_FALSE(budget.widen(push(0), whole, 8 * MiB + 1));
    other = Grant();
    form = Grant();
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(BodyBudget, BodyWaitsForRoomThatComesBack)
{
    https::BodyBudget budget(16 * MiB, 60s);
    auto held = std::make_unique<Grant>();
    ASSERT_TRUE(budget.reserve(from(2 * MiB, "a", "s"), *held));
    std::promise<void> asking;
    auto waiter = std::async(std::launch::async, [&] {
        Grant grant;
        asking.set_value();
        // Same session from another address: waits for its session's room.
        const bool got = budget.reserve(from(MiB, "b", "s"), grant);
        return std::make_pair(got, grant.bytes());
    });
    asking.get_future().wait();
    held.reset();   // the room comes back while the waiter waits
    const auto [got, bytes] = waiter.get();
    EXPECT_TRUE(got);
    EXPECT_EQ(bytes, MiB);
    EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
