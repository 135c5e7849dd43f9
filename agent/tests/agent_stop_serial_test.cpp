// zovagent's stop by SIGTERM with tasks in every state: children still
// running are ended with their whole process group (one that ignores SIGTERM
// too) and recorded as interrupted, a task that ended is recorded with its
// own exit code, and nothing is left open for the next start to guess at.
// Serial: the detached start uses the machine-wide pid store object.

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "agent/tests/agent_fixture_helper.h"
#include "runtime/pid_store.h"

namespace {

using namespace agent_test;
namespace fs = std::filesystem;

const char* const kName = "zovagent";

bool alive(int pid)
{
    // A zombie no longer runs; it waits only for its parent to reap it.
    const std::string stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool first_task_finished(const std::string& repo)
{
    SQLite::Database db(repo, SQLite::OPEN_READONLY, 5000);
    SQLite::Statement row(db, "SELECT finished IS NOT NULL FROM tasks WHERE id = 1");
    return row.executeStep() && row.getColumn(0).getInt() == 1;
}

std::vector<int> pids_in(const std::string& file)
{
    std::vector<int> pids;
    std::istringstream in(testkit::read_file(file));
    for (int pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

TEST(AgentStop, SigtermEndsTheChildrenAndStoresEveryEnd)
{
    runtime::PidStore::remove(kName);
    AgentInstall install;
    const std::string pids = install.root / "pids";
    // "calm" ends at SIGTERM; "stubborn" ignores it; both leave a
    // grandchild in their process group and note its and their own id.
    const std::string calm = install.standby_dir + "/calm.sh";
    const std::string stubborn = install.standby_dir + "/stubborn.sh";
    testkit::write_file(calm, "#!/bin/sh\nsleep 300 &\necho $$ $! >> " + testkit::sh_quote(pids) +
                                  "\nwait\n");
    testkit::write_file(stubborn, "#!/bin/sh\ntrap '' TERM\nsleep 300 &\necho $$ $! >> " +
                                      testkit::sh_quote(pids) + "\nwhile :; do sleep 0.1; done\n");
    fs::permissions(calm, fs::perms::owner_all);
    fs::permissions(stubborn, fs::perms::owner_all);
    install.write_conf("", "calm=calm.sh\nstubborn=stubborn.sh\n");
    ASSERT_NO_THROW(install.start({"-d", "start"}));

    const std::vector<std::string> commands = {"standby-version", "calm", "stubborn"};
    for (const auto& command : commands)
        ASSERT_NE(install.command(command, {{"detachable", "yes"}}).text().find("\"taskid\":"), std::string::npos)
            << command;
    ASSERT_TRUE(testkit::wait_until([&] { return pids_in(pids).size() == 4; }, 30s));
    // The tool's call is recorded as it starts; the stop must come after its end.
    const std::string repo = install.agent_dir + "/conf/zovagent.db";
    ASSERT_TRUE(testkit::wait_until([&] { return first_task_finished(repo); }, 30s));

    ASSERT_EQ(install.stop(SIGTERM), 0) << install.log_text();
    for (int pid : pids_in(pids))
        EXPECT_TRUE(testkit::wait_until([pid] { return !alive(pid); }, 10s))
            << pid << ": " << testkit::read_file("/proc/" + std::to_string(pid) + "/stat");

    SQLite::Database db(install.agent_dir + "/conf/zovagent.db", SQLite::OPEN_READONLY, 5000);
    SQLite::Statement rows(db, "SELECT id, finished IS NOT NULL, errorcode, progress FROM tasks ORDER BY id");
    std::vector<std::string> seen;
    while (rows.executeStep())
        seen.push_back(rows.getColumn(0).getString() + " " + rows.getColumn(1).getString() + " " +
                       rows.getColumn(2).getString());
    EXPECT_EQ(seen, (std::vector<std::string>{"1 1 0", "2 1 -1", "3 1 -1"}));
    EXPECT_FALSE(fs::exists(install.agent_dir + "/tmp") && !fs::is_empty(install.agent_dir + "/tmp"));
    runtime::PidStore::remove(kName);
}

// An agent killed outright leaves its tasks' children running; its next
// start ends their groups (a member that ignores SIGTERM included) and
// closes their rows as interrupted.
TEST(AgentStop, AStartEndsTheGroupsAKilledAgentLeftRunning)
{
    runtime::PidStore::remove(kName);
    AgentInstall install;
    const std::string pids = install.root / "pids";
    const std::string stubborn = install.standby_dir + "/stubborn.sh";
    testkit::write_file(stubborn, "#!/bin/sh\ntrap '' TERM\nsleep 300 &\necho $$ $! >> " +
                                      testkit::sh_quote(pids) + "\nwhile :; do sleep 0.1; done\n");
    fs::permissions(stubborn, fs::perms::owner_all);
    install.write_conf("", "stubborn=stubborn.sh\n");
    ASSERT_NO_THROW(install.start());
    ASSERT_NE(install.command("stubborn", {{"detachable", "yes"}}).text().find("\"taskid\":"), std::string::npos);
    ASSERT_TRUE(testkit::wait_until([&] { return pids_in(pids).size() == 2; }, 30s));
    const std::string repo = install.agent_dir + "/conf/zovagent.db";
    const auto group_stored = [&] {
        SQLite::Database db(repo, SQLite::OPEN_READONLY, 5000);
        SQLite::Statement row(db, "SELECT pgid FROM tasks WHERE id = 1");
        return row.executeStep() && !row.getColumn(0).isNull();
    };
    ASSERT_TRUE(testkit::wait_until(group_stored, 30s));

    install.stop(SIGKILL);
    for (int pid : pids_in(pids))
        EXPECT_TRUE(alive(pid)) << pid << " should outlive the killed agent";

    ASSERT_NO_THROW(install.start());
    for (int pid : pids_in(pids))
        EXPECT_TRUE(testkit::wait_until([pid] { return !alive(pid); }, 15s)) << pid;
    EXPECT_TRUE(install.log_contains("left running by an earlier run"));
    {
        SQLite::Database db(repo, SQLite::OPEN_READONLY, 5000);
        SQLite::Statement row(db, "SELECT finished IS NOT NULL, errorcode FROM tasks WHERE id = 1");
        ASSERT_TRUE(row.executeStep());
        EXPECT_EQ(row.getColumn(0).getInt(), 1);
        EXPECT_EQ(row.getColumn(1).getInt(), -1);
    }
    install.stop(SIGKILL);
    runtime::PidStore::remove(kName);
}

}  // namespace
