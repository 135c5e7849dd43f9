// console::Repo from 8 threads at once: mixed actions for a bounded time on
// one Repo; no action may fail and the counts must add up afterwards.

#include <atomic>
#include <iostream>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/repo.h"
#include "console/tests/repo_test_util.h"
#include "tests/testkit/testkit.h"

using namespace repotest;

namespace {

// Per-thread counters. Each worker writes only tallies[t], so the threads need no lock on them.
// They are read only after every thread has joined: summed into one total and compared with what
// the tables hold.
struct Tally {
    long agents_created = 0;
    long agents_deleted = 0;
    long users_created = 0;
    long task_rows = 0;
    long grants_alive = 0;
    long logins = 0;
    long actions = 0;
    long failures = 0;
    // Text of the first mismatch in this thread. Later failures only raise the failures count, so
    // the report stays short and points at the earliest break.
    std::string first_failure;
};

}  // namespace

// Runs the same fixed sequence of actions per round in eight threads against one Repo, then checks
// that the table counts equal the per-thread bookkeeping. A lost update, a half-applied change or
// a failed action under contention shows up as a count mismatch or a nonzero failure total.
TEST(RepoConcurrency, EightThreadsMixedActions)
{
    testkit::TempDir dir;
    const std::string path = dir / "repo.db";
    console::Repo repo(path);
    // A second handle on the same file, used only after the join, to count rows directly instead
    // of trusting the Repo's own answers.
    Raw raw(path);
    ASSERT_EQ("true", repo.execute(req({{"action", "reset-repo"}, {"par.password", "admin-pw"}}))
                          .get<std::string>("success"));
    // After reset the admin is user 1, so "shared" becomes user 2. That is why agents below grant
    // "1,2" and why the final user count starts from 2.
    ASSERT_EQ("true", repo.execute(req({{"action", "user"}, {"par.operation", "new"}, {"par.login", "shared"},
                                        {"par.password", "shared-pw"}, {"par.role", "user"}}))
                          .get<std::string>("success"));

    const int kThreads = 8;
    const int kMaxRounds = 200;  // per thread; the deadline usually ends it first
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Sized before any thread starts, so no reallocation can move a Tally while a worker holds a
    // reference to it.
    std::vector<Tally> tallies(kThreads);

    auto worker = [&](int t) {
        Tally& tally = tallies[t];
        // Runs one action, counts it and compares its success text. It returns the reply either
        // way, so callers can read ids and data from it.
        auto expect = [&](const ptree& request, const std::string& success, const char* what) {
            ptree reply = repo.execute(request);
            ++tally.actions;
            if (reply.get<std::string>("success", "") != success) {
                // The post-increment compares the old count, so this is true only on the thread's
                // first failure.
                if (tally.failures++ == 0)
                    tally.first_failure = std::string(what) + ": " + json(reply);
            }
            return reply;
        };
        for (int round = 0; round < kMaxRounds && std::chrono::steady_clock::now() < deadline; ++round) {
            // Unique per thread and round (thread 3, round 17 gives "t3-r17"). Agent creation
            // therefore never hits the unique host and port index across threads.
            const std::string host = "t" + std::to_string(t) + "-r" + std::to_string(round);
            ptree created = expect(req({{"action", "agent"}, {"par.operation", "new"}, {"par.host", host},
                                        {"par.port", "8443"}, {"par.os", "linux"}, {"par.passphrase", "pp"},
                                        {"par.userids", "1,2"}}),
                                   "true", "agent new");
            // "data..id" walks into the first, unnamed array element of data. An empty id means
            // the create failed; that failure is already counted, so the round is skipped.
            const std::string id = created.get<std::string>("data..id", "");
            if (id.empty())
                continue;
            ++tally.agents_created;
            // Inserts three running tasks for the new agent; the start second of task 1 varies
            // with the thread number.
            expect(push(id, {{"1", record("1", "2024-01-01 00:00:0" + std::to_string(t), "null", "1")},
                             {"2", record("2", "2024-01-01 00:01:00", "null", "1")},
                             {"3", record("3", "2024-01-01 00:02:00", "null", "1")}}),
                   "true", "tasks insert");
            tally.task_rows += 3;
            // Updates tasks 1 and 2 of the same agent without adding rows. Afterwards each agent
            // has task 1 finished and tasks 2 and 3 still 'null', which the final per-status
            // counts rely on.
            expect(push(id, {{"1", record("1", "2024-01-01 00:00:00", "2024-01-01 00:05:00", "100")},
                             {"2", record("2", "2024-01-01 00:01:00", "null", "50")}}),
                   "true", "tasks update");
            // A limit of 7 must hold even while other threads insert tasks concurrently.
            ptree updates = expect(req({{"action", "get-task-updates"}, {"par.limit", "7"}, {"par.displayed-tasks", "0"}}),
                                   "true", "get-task-updates");
            if (updates.get_child("data").size() > 7 && tally.failures++ == 0)
                tally.first_failure = "more than 7 task updates";
            // User 2 was granted this agent at creation, so the permit must be "1".
            ptree permit = expect(req({{"action", "check-host-permit"}, {"par.user_id", "2"}, {"par.agent_id", id}}),
                                  "true", "check-host-permit");
            if (permit.get<std::string>("result", "") != "1" && tally.failures++ == 0)
                tally.first_failure = "permit: " + json(permit);
            // Replaces the grants with user 1 alone, so this agent has exactly one grant from here
            // on.
            expect(req({{"action", "agent"}, {"par.operation", "update"}, {"par.agentid", id}, {"par.host", host},
                        {"par.port", "8443"}, {"par.os", "linux"}, {"par.passphrase", "pp2"}, {"par.userids", "1"}}),
                   "true", "agent update");
            long grants = 1;
            expect(req({{"action", "list-agents"}}), "true", "list-agents");
            expect(req({{"action", "list-qcfs"}}), "true", "list-qcfs");
            // Every fourth round adds a user granted this agent. Such rounds are also even, so the
            // delete below drops that grant again, while the user row remains and is counted.
            if (round % 4 == 0) {
                expect(req({{"action", "user"}, {"par.operation", "new"}, {"par.login", "u-" + host},
                            {"par.password", "pass-word"}, {"par.role", "user"}, {"par.agentids", id}}),
                       "true", "user new");
                ++tally.users_created;
                ++grants;
            }
            // Rounds 1, 9, 17 and so on try one right and one wrong password for the shared user.
            // The wrong one must answer "false".
            if (round % 8 == 1) {
                expect(req({{"action", "login"}, {"par.login", "shared"}, {"par.password", "shared-pw"}}), "true",
                       "login right");
                expect(req({{"action", "login"}, {"par.login", "shared"}, {"par.password", "nope"}}), "false",
                       "login wrong");
                tally.logins += 2;
            }
            // Even rounds delete the agent. No QCF references it, so the delete is allowed, and it
            // takes the agent's grants with it.
            if (round % 2 == 0) {
                expect(req({{"action", "agent"}, {"par.operation", "delete"}, {"par.agentid", id}}), "true",
                       "agent delete");
                ++tally.agents_deleted;
                grants = 0;
            }
            // Only agents from odd rounds survive, each with exactly one grant, so this sum must
            // equal the rows left in user_agent_map.
            tally.grants_alive += grants;
            expect(req({{"action", "last-updates"}}), "true", "last-updates");
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(worker, t);
    for (auto& thread : threads)
        thread.join();

    Tally total;
    for (const Tally& t : tallies) {
        total.agents_created += t.agents_created;
        total.agents_deleted += t.agents_deleted;
        total.users_created += t.users_created;
        total.task_rows += t.task_rows;
        total.grants_alive += t.grants_alive;
        total.logins += t.logins;
        total.actions += t.actions;
        total.failures += t.failures;
        // Reports each thread's first failure text next to its count.
        EXPECT_EQ(0, t.failures) << t.first_failure;
    }
    EXPECT_EQ(0, total.failures);
    for (const Tally& t : tallies)
        EXPECT_GE(t.agents_created, 1);  // every thread got at least one round done
    // After reset there are no agents, so the survivors are exactly created minus deleted.
    EXPECT_EQ(total.agents_created - total.agents_deleted, raw.count("SELECT count(*) FROM agents"));
    EXPECT_EQ(2 + total.users_created, raw.count("SELECT count(*) FROM users"));
    // Deleting an agent must leave its task rows, because every pushed row is expected here.
    EXPECT_EQ(total.task_rows, raw.count("SELECT count(*) FROM tasks"));
    // Per agent, task 1 is finished and tasks 2 and 3 are still the text 'null': one third and two
    // thirds of the rows.
    EXPECT_EQ(total.task_rows / 3, raw.count("SELECT count(*) FROM tasks WHERE agent_task_id=1 AND finished<>'null'"));
    EXPECT_EQ(total.task_rows / 3 * 2, raw.count("SELECT count(*) FROM tasks WHERE finished='null'"));
    EXPECT_EQ(total.grants_alive, raw.count("SELECT count(*) FROM user_agent_map"));
    // No grant may point at an agent that no longer exists.
    EXPECT_EQ(0, raw.count("SELECT count(*) FROM user_agent_map WHERE agent_id NOT IN (SELECT id FROM agents)"));
    std::cout << "actions " << total.actions << ", agents " << total.agents_created << ", logins " << total.logins
              << std::endl;
}
