// Finished task records through crashes: the agent and the console killed
// with SIGKILL while final records are on their way, both started again;
// afterwards every finished task of the agent's repository is in the
// console's with the same end and exit code.

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include "runtime/json.h"
#include "runtime/unique_fd.h"
#include "tests/e2e/road_fixture_helper.h"

namespace {

using namespace std::chrono_literals;
using boost::property_tree::ptree;
using road_test::Fields;
using road_test::HttpReply;
using road_test::Installation;

// How a finished task ended, as either repository holds it.
struct End {
    std::string finished;
    std::string errorcode;
    bool operator==(const End& other) const { return finished == other.finished && errorcode == other.errorcode; }
};
using Ends = std::map<std::string, End>;   // by agent task id

// The rows of a repository that a running program may hold locked for a
// moment: read again until the read goes through; nothing on failure.
template <class Read>
std::optional<Ends> read_ends(const std::string& file, Read read)
{
    try {
        SQLite::Database db(file, SQLite::OPEN_READONLY, 2000);
        return read(db);
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

// Every finished task of the agent's repository.
std::optional<Ends> agent_ends(const std::string& file)
{
    return read_ends(file, [](SQLite::Database& db) {
        Ends ends;
        SQLite::Statement rows(db, "SELECT id, finished, errorcode FROM tasks WHERE finished IS NOT NULL");
        while (rows.executeStep())
            ends[rows.getColumn(0).getString()] = {rows.getColumn(1).getString(), rows.getColumn(2).getString()};
        return ends;
    });
}

// The finished tasks of one agent in the console's repository.
std::optional<Ends> console_ends(const std::string& file, const std::string& agent_id)
{
    return read_ends(file, [&](SQLite::Database& db) {
        Ends ends;
        SQLite::Statement rows(db, "SELECT agent_task_id, data FROM tasks WHERE agent_id=? AND finished != 'null'");
        rows.bind(1, agent_id);
        while (rows.executeStep()) {
            ptree record;
            if (!runtime::read_json_text(rows.getColumn(1).getString(), &record))
                continue;
            ends[rows.getColumn(0).getString()] = {record.get<std::string>("finished", ""),
                                                   record.get<std::string>("errorcode", "")};
        }
        return ends;
    });
}

std::string json_of(const HttpReply& reply, const std::string& key)
{
    return reply.json().get<std::string>(key, "");
}

TEST(TaskDelivery, FinishedRecordsSurviveKillsOfTheAgentAndTheConsole)
{
    std::signal(SIGPIPE, SIG_IGN);
    Installation road;
    ASSERT_EQ(road.start(), "") << road.outputs();
    std::string admin = road.login("admin", Installation::admin_password);
    ASSERT_FALSE(admin.empty());
    const HttpReply added = road.post("/api/agent",
                                      {{"operation", "new"}, {"host", "127.0.0.1"},
                                       {"port", std::to_string(road.agent_port[0])}, {"os", "linux"},
                                       {"passphrase", road.agent_passphrase[0]}, {"userids", ""}},
                                      admin);
    const std::string agent = json_of(added, "data..id");
    ASSERT_FALSE(agent.empty()) << added.text();
    const auto run = [&](const std::string& command, Fields fields) {
        fields.emplace_back("agentid", agent);
        return road.post("/api/run/" + command, fields, admin);
    };
    const HttpReply qcf = run("setup-new", {{"json", "{\"db_name\":\"PROD\",\"standby_host\":\"standby1\","
                                                     "\"standby_instance\":\"PRODSB\",\"standby_unique_name\":"
                                                     "\"PRODSB\",\"env_file\":\"alpha\"}"}});
    ASSERT_EQ(json_of(qcf, "data..JSON.created"), "Y") << qcf.text();

    // The tool's state lock, held here: each sync stops before its last step.
    const runtime::UniqueFd lock(::open((road.state_dir(1) + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock.valid());
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    std::vector<std::string> held;
    for (int i = 0; i < 3; ++i) {
        const HttpReply started = run("sync", {{"qcf_name", "alpha"}, {"detachable", "yes"},
                                               {"json", "{\"sync_method\":\"incremental\"}"}});
        held.push_back(json_of(started, "data..taskid"));
        ASSERT_FALSE(held.back().empty()) << started.text();
    }
    // A task that starts in a later second and ends at once: the console's
    // newest start is then later than that of every held task.
    bool later = false;
    ASSERT_TRUE(testkit::wait_until([&] {
        // The stamps' own clock: SQLite's, as the agent's repository writes them.
        const auto read = read_ends(road.repo_file(1), [&](SQLite::Database& db) {
            SQLite::Statement newest(db, "SELECT CURRENT_TIMESTAMP > max(started) FROM tasks");
            later = newest.executeStep() && newest.getColumn(0).getInt() == 1;
            return Ends();
        });
        return read && later;
    }, 10s));
    const HttpReply quick = run("standby-version", {{"detachable", "yes"}});
    const std::string quick_id = json_of(quick, "data..taskid");
    ASSERT_FALSE(quick_id.empty()) << quick.text();
    ASSERT_TRUE(testkit::wait_until([&] {
        const auto ends = console_ends(road.repo_file(0), agent);
        return ends && ends->count(quick_id) == 1;
    }, 60s)) << road.agent_log(0);

    // The console stops answering; the held tasks end in the same second,
    // and the agent dies with their final records unaccepted, then the console.
    road.pause_program(0, true);
    ASSERT_EQ(::flock(lock.get(), LOCK_UN), 0);
    ASSERT_TRUE(testkit::wait_until([&] {
        const auto ends = agent_ends(road.repo_file(1));
        if (!ends)
            return false;
        for (const std::string& id : held) {
            if (ends->count(id) == 0)
                return false;
        }
        return true;
    }, 60s)) << road.agent_log(0);
    road.kill_program(1);
    road.kill_program(0);

    ASSERT_EQ(road.restart_program(0), "");
    ASSERT_EQ(road.restart_program(1), "");
    admin = road.login("admin", Installation::admin_password);
    ASSERT_FALSE(admin.empty());
    const HttpReply launched = road.post("/api/launch-updates", {}, admin);
    ASSERT_EQ(json_of(launched, "success"), "true") << launched.text();

    // Every finished task of the agent reaches the console, as it ended.
    std::optional<Ends> in_agent;
    std::optional<Ends> in_console;
    const bool caught_up = testkit::wait_until([&] {
        in_agent = agent_ends(road.repo_file(1));
        in_console = console_ends(road.repo_file(0), agent);
        return in_agent && in_console && *in_agent == *in_console;
    }, 60s);
    ASSERT_TRUE(in_agent);
    EXPECT_EQ(in_agent->size(), held.size() + 1);
    for (const std::string& id : held)
        EXPECT_EQ(in_agent->at(id).errorcode, "0") << id;
    ASSERT_TRUE(caught_up) << road.agent_log(0);
}

}  // namespace
