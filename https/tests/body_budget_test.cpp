// The budget of bodies in flight: room is held by grants and comes back when
// they go, a body that finds none waits for it or is refused, and small
// bodies always pass.

#include "https/body_budget.h"

#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
constexpr uint64_t MiB = 1ull << 20;

TEST(BodyBudget, GrantsHoldRoomUntilTheyGo)
{
    https::BodyBudget budget(3 * MiB, 0ms);
    https::BodyBudget::Grant a, b, c;
    EXPECT_TRUE(budget.reserve(2 * MiB, a));
    EXPECT_TRUE(budget.reserve(MiB, b));
    EXPECT_EQ(budget.in_use(), 3 * MiB);
    EXPECT_FALSE(budget.reserve(https::BodyBudget::small_body + 1, c));
    EXPECT_EQ(c.bytes(), 0u);

    // Small bodies pass however full the budget is, and hold nothing.
    EXPECT_TRUE(budget.reserve(https::BodyBudget::small_body, c));
    EXPECT_EQ(budget.in_use(), 3 * MiB);

    // A grant moved on still holds its room once; replacing it gives it back.
    https::BodyBudget::Grant moved = std::move(a);
    EXPECT_EQ(budget.in_use(), 3 * MiB);
    moved = https::BodyBudget::Grant();
    EXPECT_EQ(budget.in_use(), MiB);
    { https::BodyBudget::Grant scoped = std::move(b); }
    EXPECT_EQ(budget.in_use(), 0u);

    // A body larger than the whole budget never fits.
    EXPECT_FALSE(budget.reserve(3 * MiB + 1, c));
    EXPECT_TRUE(budget.reserve(3 * MiB, c));
}

TEST(BodyBudget, BodyWaitsForRoomThatComesBack)
{
    https::BodyBudget budget(2 * MiB, 60s);
    auto held = std::make_unique<https::BodyBudget::Grant>();
    ASSERT_TRUE(budget.reserve(2 * MiB, *held));
    std::promise<void> asking;
    auto waiter = std::async(std::launch::async, [&] {
        https::BodyBudget::Grant grant;
        asking.set_value();
        const bool got = budget.reserve(MiB, grant);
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
