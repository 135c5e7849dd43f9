// Connection threads: each job gets a thread at once (none waits for
// another to end), and a thread whose job has ended takes the next one.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "transport/connection_threads.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

// Jobs that each hold their thread until all of them have started.
struct Rendezvous {
    explicit Rendezvous(int count) : expected(count) {}

    void arrive()
    {
        std::unique_lock<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        ++arrived;
        all_in.notify_all();
        all_in.wait_for(lock, 20s, [this] { return arrived >= expected; });
        ++left;
    }

    std::mutex mutex;
    std::condition_variable all_in;
    const int expected;
    int arrived = 0;
    std::set<std::thread::id> threads;
    std::atomic<int> left{0};
};

}  // namespace

TEST(ConnectionThreads, EveryJobRunsAtOnceOnAThreadOfItsOwn)
{
    // More jobs than threads may wait idle: none of them can finish before
    // all have started, so any job left waiting for a thread would keep the
    // rest from finishing.
    const int count = static_cast<int>(transport::ConnectionThreads::max_idle) + 16;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Rendezvous rendezvous(count);
        for (int i = 0; i < count; ++i)
            transport::ConnectionThreads::run([&rendezvous] { rendezvous.arrive(); });
        ASSERT_TRUE(testkit::wait_until([&] { return rendezvous.left.load() == count; }, 30s));
        std::lock_guard<std::mutex> lock(rendezvous.mutex);
        EXPECT_EQ(std::size_t(count), rendezvous.threads.size());
        // The threads wait for more work, but only so many of them.
        EXPECT_TRUE(testkit::wait_until(
            [] { return transport::ConnectionThreads::idle() == transport::ConnectionThreads::max_idle; }, 10s))
            << transport::ConnectionThreads::idle();
    }
}

TEST(ConnectionThreads, AnEndedJobsThreadTakesTheNextJob)
{
    // Threads left waiting by an earlier test of this process take jobs too.
    const std::size_t waiting = std::max<std::size_t>(1, transport::ConnectionThreads::idle());
    std::mutex mutex;
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 5; ++i) {
        const std::size_t before = ran_on.size();
        transport::ConnectionThreads::run([&] {
            std::lock_guard<std::mutex> lock(mutex);
            ran_on.push_back(std::this_thread::get_id());
        });
        ASSERT_TRUE(testkit::wait_until(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return ran_on.size() > before;
            },
            10s));
        // The thread is back waiting before the next job is handed over.
        ASSERT_TRUE(testkit::wait_until([&] { return transport::ConnectionThreads::idle() == waiting; }, 10s));
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_LE(std::set<std::thread::id>(ran_on.begin(), ran_on.end()).size(), waiting);
}

TEST(ConnectionThreads, RunAllDoesEachIndexOnceAtMostWidthAtOnce)
{
    struct Case {
        std::size_t count;
        std::size_t width;
    };
    for (const Case c : {Case{50, 4}, Case{3, 16}, Case{1, 16}, Case{0, 4}, Case{7, 1}}) {
        SCOPED_TRACE(std::to_string(c.count) + " by " + std::to_string(c.width));
        const std::size_t together = std::min(c.count, c.width);
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t active = 0, most = 0, started = 0;
        std::vector<int> done(c.count, 0);
        std::set<std::thread::id> threads;
        transport::ConnectionThreads::run_all(
            c.count, c.width,
            [&](std::size_t i) {
                std::unique_lock<std::mutex> lock(mutex);
                ++done[i];
                threads.insert(std::this_thread::get_id());
                most = std::max(most, ++active);
                // The first ones wait for each other: they can only all be
                // in at once when they really run side by side.
                if (++started <= together) {
                    changed.notify_all();
                    changed.wait_for(lock, 20s, [&] { return started >= together; });
                }
                --active;
            },
            [](const std::exception& e) { ADD_FAILURE() << "no thread: " << e.what(); });
        // Back only when every index is done, each once.
        EXPECT_EQ(std::vector<int>(c.count, 1), done);
        EXPECT_EQ(together, most);
        EXPECT_EQ(together, threads.size());
    }
}
