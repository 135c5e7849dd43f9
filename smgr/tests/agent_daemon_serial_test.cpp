// The agent's daemon commands end to end: a console's requests reach zovsmgr
// (install, start, check, stop, uninstall of the stand-in tool's daemon for
// a QCF, under a throw-away account) and the tool's own daemon-action, and
// no password ever stands on a command line.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/tests/agent_fixture_helper.h"
#include "runtime/dir_listing.h"
#include "runtime/process_tree.h"
#include "smgr/tests/smgr_fixture_helper.h"
#include "tests/testkit/testkit.h"

namespace {

using agent_test::Tree;
using namespace std::chrono_literals;

// Every command line on the system that holds needle, looked for until
// stop is set.
class CommandLineWatch {
public:
    explicit CommandLineWatch(std::string needle) : needle_(std::move(needle))
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                scan();
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~CommandLineWatch() { finish(); }

    void finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    const std::vector<std::string>& found() const { return found_; }
    int scans() const { return scans_; }

private:
    void scan()
    {
        const runtime::DirListing proc(::opendir("/proc"));
        while (const dirent* d = proc ? ::readdir(proc.get()) : nullptr) {
            if (d->d_name[0] < '0' || d->d_name[0] > '9')
                continue;
            // A process that ends while it is read reads as nothing (the read
            // fails with ESRCH, which a stream buffer iterator would throw).
            const std::string line = testkit::read_file(std::string("/proc/") + d->d_name + "/cmdline");
            if (line.find(needle_) != std::string::npos)
                found_.push_back(line);
        }
        ++scans_;
    }

    std::string needle_;
    std::atomic<bool> stop_{false};
    std::vector<std::string> found_;
    int scans_ = 0;
    std::thread thread_;
};

class AgentDaemonTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "services need root";
        // The daemon the service runs keeps its state beside the tool, like
        // the one the agent's own calls reach.
        const std::string state = agent.standby_dir + "/state";
        agent.env["ZOVCTL_STATE_DIR"] = state;
        smgr = agent.install.add_program("smgr/zovsmgr", "zovsmgr");
        testkit::write_file(agent.root / "zovsmgr/conf/zovsmgr.conf",
                            "[general]\nservice_registry=" + (agent.root / "registry") +
                                "\nservice_rundir=" + (agent.root / "run") + "\ndebug=5\n");
        ::chmod(agent.root.path().c_str(), 0755);
        const testkit::CommandResult made = testkit::run_shell(
            "ZOVCTL_STATE_DIR=" + testkit::sh_quote(state) + " " + testkit::sh_quote(agent.standby_dir + "/zovctl") +
            " -o setup --action new --mode GUI -j " + testkit::sh_quote(answers_file()));
        ASSERT_EQ(made.exit_code, 0) << made.output;
        testkit::run_shell("chmod -R a+rwX " + testkit::sh_quote(state));
        ASSERT_NO_THROW(agent.start());
    }

    void TearDown() override
    {
        if (::geteuid() != 0)
            return;
        // A host left behind by a failure is ended by its pid, then removed.
        std::ifstream in(agent.root / "run/zovctl-alpha/status");
        int state = 0, check_point = 0;
        pid_t host = 0;
        if (in >> state >> check_point >> host && smgrtest::process_alive(host))
            runtime::ProcessTree::kill_tree(host);
        testkit::run_shell(testkit::sh_quote(smgr) + " --uninstall zovctl -d alpha >/dev/null 2>&1");
        agent.command("daemon-action", {{"qcf_name", "alpha"}, {"optional", "stop"}});
    }

    std::string answers_file()
    {
        const std::string path = agent.root / "answers.json";
        testkit::write_file(path, R"({"db_name":"PROD","standby_host":"hostB","standby_instance":"SB1",)"
                                  R"("standby_unique_name":"SB1U","env_file":"alpha"})");
        return path;
    }

    // The one record of a synchronous answer.
    Tree run(const std::string& command, const std::vector<std::pair<std::string, std::string>>& form)
    {
        const testkit::HttpReply reply = agent.command(command, form);
        const Tree answer = agent_test::parse_json(reply.text());
        const auto& data = answer.get_child("data");
        EXPECT_EQ(data.size(), 1u) << command << ": " << reply.text();
        return data.empty() ? Tree() : data.begin()->second;
    }

    std::vector<std::pair<std::string, std::string>> account_form(const std::string& password) const
    {
        return {{"qcf_name", "alpha"}, {"u", account.name()}, {"p", password}};
    }

    // "errorcode" and the block's "status" of a daemon-check.
    std::string check()
    {
        const Tree r = run("daemon-check", {{"qcf_name", "alpha"}});
        return r.get("errorcode", "?") + " " + r.get("JSON.service", "?") + "/" + r.get("JSON.status", "?");
    }

    std::string action(const std::string& what)
    {
        const Tree r = run("daemon-action", {{"qcf_name", "alpha"}, {"optional", what}});
        return r.get("errorcode", "?") + " " + r.get("JSON.status", "?");
    }

    smgrtest::ThrowAwayAccount account;
    agent_test::AgentInstall agent;
    std::string smgr;
};

TEST_F(AgentDaemonTest, ServiceCommandsAndTheToolsOwnDaemonAction)
{
    EXPECT_EQ(check(), "1 not installed or error during checking/stopped");

    CommandLineWatch watch(account.password());
    const Tree wrong = run("daemon-install-service", account_form(account.password() + "x"));
    EXPECT_EQ(wrong.get("errorcode", ""), "20");
    const Tree installed = run("daemon-install-service", account_form(account.password()));
    EXPECT_EQ(installed.get("errorcode", ""), "0") << installed.get("OUTPUT", "");
    EXPECT_EQ(installed.get("cmd", ""),
              "../standby/../zovsmgr/zovsmgr --install zovctl --mode GUI  -u \"" + account.name() +
                  "\" -p \"********\" -d alpha");
    watch.finish();
    EXPECT_GT(watch.scans(), 0);
    EXPECT_TRUE(watch.found().empty()) << watch.found().front();
    EXPECT_EQ(check(), "10 installed/stopped");

    EXPECT_EQ(run("daemon-start-service", {{"qcf_name", "alpha"}}).get("errorcode", ""), "0");
    EXPECT_EQ(check(), "0 installed/running");
    // The tool sees the daemon the service runs.
    EXPECT_EQ(action("status"), "0 running");
    const std::string log = testkit::read_file(agent.root / "zovsmgr/log/zovctl-alpha.zovsmgr.log");
    EXPECT_NE(log.find("'-D' 'start' '-d' 'alpha'"), std::string::npos) << log;

    EXPECT_EQ(run("daemon-stop-service", {{"qcf_name", "alpha"}}).get("errorcode", ""), "0");
    EXPECT_EQ(check(), "10 installed/stopped");
    EXPECT_EQ(action("status"), "10 stopped");

    // Without the service manager: the tool starts and stops its daemon.
    EXPECT_EQ(action("start"), "0 running");
    EXPECT_EQ(action("status"), "0 running");
    EXPECT_EQ(action("stop"), "0 stopped");
    EXPECT_EQ(action("status"), "10 stopped");

    EXPECT_EQ(run("daemon-uninstall-service", {{"qcf_name", "alpha"}}).get("errorcode", ""), "0");
    EXPECT_EQ(check(), "1 not installed or error during checking/stopped");
}

}  // namespace
