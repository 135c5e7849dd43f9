// zovagent's modes that use the process-wide pid store object "zovagent":
// status, stop, killpid, and the start mode with and without -i. They run
// one at a time, as the object's name is shared by the whole machine.

#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/messages.h"
#include "agent/tests/agent_fixture_helper.h"
#include "runtime/messages.h"
#include "runtime/pid_store.h"

namespace {

using namespace agent_test;

const char* const kName = "zovagent";

class AgentPidStoreTest : public ::testing::Test {
protected:
    void SetUp() override { runtime::PidStore::remove(kName); }
    void TearDown() override { runtime::PidStore::remove(kName); }

    // A pid store object left behind by some earlier run.
    static void leave_object(uint32_t pid)
    {
        runtime::PidStore::create(kName);
        runtime::PidStore::store_pid(kName, pid);
    }

    static bool object_exists()
    {
        try {
            runtime::PidStore::read_pid(kName);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    std::string stop_line(uint32_t pid) const { return runtime::msg::stop_not_implemented + std::to_string(pid) + "\n"; }

    AgentInstall install;
};

TEST_F(AgentPidStoreTest, StatusStopAndKillpidReportWhatTheObjectHolds)
{
    struct Row {
        std::string what;
        bool present;          // the object holds 1234 before the call
        bool passphrase;
        std::string args;
        std::string out;
        std::string err;
        int exit_code;
        bool present_after;
    };
    const std::vector<Row> rows = {
        {"status, absent", false, true, "-d status", std::string("zovagent") + runtime::msg::not_found + "\n", "", 0, false},
        {"stop, absent", false, true, "-d stop", "", std::string("zovagent") + runtime::msg::pid_not_found + "\n", 1, false},
        {"killpid, absent", false, true, "-d killpid", std::string("zovagent") + runtime::msg::pid_deleted + "\n", "", 0, false},
        {"status, present", true, true, "-d status", "", "", 0, true},
        {"stop, present", true, true, "-d stop", stop_line(1234), "", 0, true},
        {"killpid, present", true, true, "-d killpid", std::string("zovagent") + runtime::msg::pid_deleted + "\n", "", 0, false},
        {"status, no passphrase", true, false, "-d status", "", std::string(runtime::msg::passphrase_missing) + "\n", 1, true},
        {"stop, no passphrase", true, false, "-d stop", "", std::string(runtime::msg::passphrase_missing) + "\n", 1, true},
        {"killpid, no passphrase", true, false, "-d killpid", "", std::string(runtime::msg::passphrase_missing) + "\n", 1, true},
    };
    for (const auto& row : rows) {
        runtime::PidStore::remove(kName);
        if (row.present)
            leave_object(1234);
        install.write_conf("", "", row.passphrase);
        const ModeResult r = install.run(row.args);
        EXPECT_EQ(r.exit_code, row.exit_code) << row.what;
        EXPECT_EQ(r.out, row.out) << row.what;
        EXPECT_EQ(r.err, row.err) << row.what;
        EXPECT_EQ(object_exists(), row.present_after) << row.what;
        if (row.present_after) {
            EXPECT_EQ(runtime::PidStore::read_pid(kName), 1234u) << row.what;
        }
    }
}

TEST_F(AgentPidStoreTest, DaemonStartRecordsItsPidAndSigtermRemovesIt)
{
    ASSERT_NO_THROW(install.start({"-d", "start"}));
    const uint32_t pid = static_cast<uint32_t>(install.agent->pid());
    EXPECT_EQ(install.run("-d status").out, "");
    EXPECT_EQ(install.run("-d stop").out, stop_line(pid));

    // The log writer that was stopped and started again still writes, and
    // what it holds at SIGTERM reaches the file before the process ends.
    EXPECT_EQ(install.command("get-host-info").header("X-zovagent"), "yes");
    EXPECT_EQ(install.stop(SIGTERM), 0);
    EXPECT_NE(install.log_text().find(std::string(agent::msg::command_received) + "get-host-info"), std::string::npos);
    EXPECT_FALSE(object_exists());
    EXPECT_EQ(install.run("-d status").out, std::string("zovagent") + runtime::msg::not_found + "\n");
    EXPECT_EQ(testkit::read_file(install.output_file), "");
}

// A script that starts the agent in the background hands it SIGINT (and
// here SIGTERM too) ignored; either still ends it, whether it runs with a
// SIGTERM handler of its own or without (-i).
TEST_F(AgentPidStoreTest, StopSignalsEndAStartThatInheritedThemIgnored)
{
    const struct {
        const char* args;
        int sig;
        int status;
    } rows[] = {
        {"-i -d start", SIGINT, 128 + SIGINT},
        {"-i -d start", SIGTERM, 128 + SIGTERM},
        {"-d start", SIGINT, 128 + SIGINT},
        {"-d start", SIGTERM, 0},
    };
    for (const auto& row : rows) {
        const std::string what = std::string(row.args) + ", " + strsignal(row.sig);
        ASSERT_NO_THROW(install.start_command(
            {"/bin/sh", "-c", "trap '' INT TERM; exec " + testkit::sh_quote(install.program) + " " + row.args}))
            << what;
        // Still listening: the signals were ignored until the agent began.
        EXPECT_EQ(install.command("get-host-info").header("X-zovagent"), "yes") << what;
        EXPECT_EQ(install.stop(row.sig), row.status) << what << ": " << testkit::read_file(install.output_file);
        runtime::PidStore::remove(kName);
    }
}

TEST_F(AgentPidStoreTest, AnObjectLeftBehindIsTakenOverWithoutAWord)
{
    leave_object(4321);
    ASSERT_NO_THROW(install.start({"-d", "start"}));
    EXPECT_EQ(install.run("-d stop").out, stop_line(static_cast<uint32_t>(install.agent->pid())));
    EXPECT_EQ(install.stop(SIGTERM), 0);
    EXPECT_EQ(testkit::read_file(install.output_file), "");
    EXPECT_FALSE(object_exists());
}

TEST_F(AgentPidStoreTest, NoDetachLeavesTheObjectAloneAndInstallsNoHandler)
{
    leave_object(4321);
    ASSERT_NO_THROW(install.start({"-i", "-d", "start"}));
    EXPECT_EQ(install.run("-d stop").out, stop_line(4321));
    // Without a handler SIGTERM ends the process the default way.
    EXPECT_EQ(install.stop(SIGTERM), 128 + SIGTERM);
    EXPECT_EQ(runtime::PidStore::read_pid(kName), 4321u);
}

TEST_F(AgentPidStoreTest, AStartThatFailsPutsTheObjectBack)
{
    ConsoleStub port_holder;
    install.conf_port = port_holder.port();
    install.write_conf();
    for (bool left_behind : {false, true}) {
        runtime::PidStore::remove(kName);
        if (left_behind)
            leave_object(4321);
        const ModeResult r = install.run("-d start");
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.err.rfind(runtime::msg::exception_in_main, 0), 0u) << r.err;
        EXPECT_EQ(object_exists(), left_behind);
        if (left_behind) {
            EXPECT_EQ(runtime::PidStore::read_pid(kName), 4321u);
        }
    }
}

TEST_F(AgentPidStoreTest, ASecondStartOverwritesTheStoredPid)
{
    ASSERT_NO_THROW(install.start({"-d", "start"}));
    // The second agent of the same installation listens elsewhere: the
    // same settings, port 0 included, from another file.
    testkit::write_file(install.agent_dir + "/conf/second.conf",
                        testkit::read_file(install.agent_dir + "/conf/zovagent.conf"));
    const std::size_t log_start = testkit::log_mark(install.log_file);
    testkit::Child second({install.program, "-c", "conf/second.conf", "-d", "start"}, install.root.path(), {},
                          install.root / "second.out");
    const unsigned short second_port = second.wait_reported_port(install.log_file, log_start, 30s);
    ASSERT_NE(second_port, 0) << testkit::read_file(install.root / "second.out");
    EXPECT_NE(second_port, install.port);

    EXPECT_EQ(install.run("-d stop").out, stop_line(static_cast<uint32_t>(second.pid())));
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(testkit::read_file(install.root / "second.out"), "");
    EXPECT_FALSE(object_exists());
    EXPECT_TRUE(install.running());
}

}  // namespace
