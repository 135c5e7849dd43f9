// The task store's protocol between pushes and polls, on a real file with
// its reader connections: a store wakes a held poll, also one that ends
// while the poll reads; a poll with nothing new is held no longer than its
// limit; a read that overlaps a store answers its own snapshot and keeps
// nothing of it; deleted rows are told to the sessions that remember them.

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/repo.h"
#include "console/task_store.h"
#include "console/tests/repo_test_util.h"
#include "tests/testkit/testkit.h"

using namespace repotest;

namespace {

using Clock = console::StoreSignal::Clock;

// Far enough that a wait that misses its wake-up fails the check instead of
// passing by chance; short enough that such a failure ends the test.
constexpr std::chrono::seconds kNoWakeUp{20};

class TaskStoreProtocolTest : public ::testing::Test {
protected:
    testkit::TempDir dir;
    std::string path = dir / "zovserver.db";
    console::Repo repo{path};
    console::TaskStore& store = repo.tasks();

    void SetUp() override
    {
        ASSERT_EQ("true", repo.execute(req({{"action", "reset-repo"}, {"par.password", "pw"}}))
                              .get<std::string>("success"));
    }

    void store_progress(const std::string& agent_task, const std::string& finished, const std::string& progress)
    {
        const ptree reply = repo.execute(push("1", {{agent_task, record(agent_task, "2024-01-01 10:00:0" + agent_task,
                                                                        finished, progress)}}));
        ASSERT_EQ("true", reply.get<std::string>("success")) << json(reply);
    }

    std::vector<console::TaskStore::Element> newest() { return store.elements(7, nullptr); }
};

TEST_F(TaskStoreProtocolTest, AStoreWakesAHeldPoll)
{
    store_progress("1", "null", "first");
    // The poll looks, finds nothing new, and is held; a push from another
    // thread ends the hold, and the next look finds it.
    std::promise<void> first_look;
    int looks = 0;
    std::thread pusher([&] {
        first_look.get_future().wait();
        store_progress("2", "null", "pushed");
    });
    const bool found = store.held(
        [&] {
            if (++looks == 1) {
                first_look.set_value();
                return false;
            }
            for (const auto& element : newest())
                if (element.text->find("\"pushed\"") != std::string::npos)
                    return true;
            return false;
        },
        Clock::now() + kNoWakeUp);
    pusher.join();
    EXPECT_TRUE(found);
    EXPECT_GE(looks, 2);
}

TEST_F(TaskStoreProtocolTest, AStoreThatEndsDuringTheLookIsNotWaitedFor)
{
    // The store lands while the poll reads (after its look began, before
    // it waits): the wait must not sleep through it to the limit.
    int looks = 0;
    const bool found = store.held(
        [&] {
            if (++looks == 1) {
                store_progress("3", "null", "during");
                return false;
            }
            return true;
        },
        Clock::now() + kNoWakeUp);
    EXPECT_TRUE(found);
    EXPECT_EQ(2, looks);
}

TEST_F(TaskStoreProtocolTest, APollWithNothingNewIsHeldAtMostItsLimit)
{
    // No store comes: each deadline ends the hold after one look, whether it
    // lies ahead or has passed already.
    for (const auto until : {Clock::now() + std::chrono::milliseconds(30), Clock::now() - std::chrono::seconds(1)}) {
        int looks = 0;
        EXPECT_FALSE(store.held([&] { ++looks; return false; }, until));
        EXPECT_EQ(1, looks);
    }
}

TEST_F(TaskStoreProtocolTest, AReadOverlappingAStoreKeepsNothingOfItsSnapshot)
{
    store_progress("4", "null", "before");
    ASSERT_EQ(1u, newest().size());  // its text kept
    for (int round = 0; round < 3; ++round) {
        const std::string old_text = "\"round " + std::to_string(round) + "\"";
        const std::string new_text = "\"round " + std::to_string(round + 1) + "\"";
        store_progress("4", "null", "round " + std::to_string(round));
        ASSERT_EQ(1u, newest().size());
        // A read in the middle of which the row changes (within the same
        // second, mostly: its stamp stays): it answers the row as its
        // snapshot has it...
        bool stored = false;
        const auto overlapped = store.elements(7, [&](long long) {
            if (!stored) {
                std::thread([&] { store_progress("4", "null", "round " + std::to_string(round + 1)); }).join();
                stored = true;
            }
            return false;
        });
        ASSERT_TRUE(stored);
        ASSERT_EQ(1u, overlapped.size());
        EXPECT_NE(std::string::npos, overlapped[0].text->find(old_text)) << *overlapped[0].text;
        // ...and the next read answers the row as it is now, not a text kept
        // from that snapshot.
        const auto after = newest();
        ASSERT_EQ(1u, after.size());
        EXPECT_NE(std::string::npos, after[0].text->find(new_text)) << *after[0].text;
    }
}

TEST_F(TaskStoreProtocolTest, DeletedRowsAreToldByIdOrAsLost)
{
    for (const char* task : {"1", "2", "3", "4", "5"})
        store_progress(task, "2024-01-02 00:00:00", "done");
    const console::TaskStore::Deleted start = store.deleted_since(0);
    ASSERT_FALSE(start.complete) << "the table was made anew";

    // autopurge keeps the 3 newest: the rows of the two oldest starts go.
    const long long first = std::stoll(Raw(path).text("SELECT min(id) FROM tasks"));
    ASSERT_EQ("true", repo.execute(req({{"action", "autopurge"}, {"par.count", "3"}})).get<std::string>("success"));
    console::TaskStore::Deleted deleted = store.deleted_since(start.next);
    EXPECT_TRUE(deleted.complete);
    std::sort(deleted.ids.begin(), deleted.ids.end());
    EXPECT_EQ((std::vector<long long>{first, first + 1}), deleted.ids);
    // Caught up: nothing more.
    const console::TaskStore::Deleted none = store.deleted_since(deleted.next);
    EXPECT_TRUE(none.complete);
    EXPECT_TRUE(none.ids.empty());

    // Another process deletes a row: which one is not known.
    Raw(path).exec("DELETE FROM tasks WHERE id=" + std::to_string(first + 2));
    store_progress("6", "null", "wakes the watch");
    EXPECT_FALSE(store.deleted_since(deleted.next).complete);
    const console::TaskStore::StoredIds stored = store.stored_ids();
    EXPECT_EQ((std::vector<long long>{first + 3, first + 4, first + 5}), stored.ids);
    EXPECT_EQ(first + 5, stored.highest);
}

}  // namespace
