// zovnet as a program: what each mode prints and its exit status, and the
// modes that use the machine-wide pid store object "zovnet". They run one at
// a time, as the object's name is shared by the whole machine.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/messages.h"
#include "net/net_config.h"
#include "runtime/messages.h"
#include "runtime/pid_store.h"
#include "tests/testkit/install.h"
#include "tests/testkit/testkit.h"

namespace {

using testkit::ModeResult;
using testing::StartsWith;
using Settings = std::map<std::string, std::string>;

const char* const kName = "zovnet";

class ZovnetModes : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime::PidStore::remove(kName);
        program = install.add_program("net/zovnet", "zovnet");
    }
    void TearDown() override { runtime::PidStore::remove(kName); }

    // conf/zovnetd.conf with a passphrase, the listener on 127.0.0.1:conf_port and
    // the test certificates, changed by extra ("" removes a key).
    void write_conf(const Settings& extra = {})
    {
        const testkit::TestCerts& certs = testkit::shared_certs();
        Settings settings = {
            {"passphrase", "net passphrase"},
            {"listener_address", "127.0.0.1"},
            {"listener_port", std::to_string(conf_port)},
            {"cert", certs.cert_pem},
            {"prikey", certs.key_pem},
            {"certkey", certs.key_password},
            {"ca", certs.ca_pem},
            {"workdir", install.path()},
        };
        for (const auto& [key, value] : extra)
            settings[key] = value;
        std::string text = "[general]\n";
        for (const auto& [key, value] : settings)
            if (!value.empty())
                text += key + "=" + value + "\n";
        testkit::write_file(install / "zovnet/conf/zovnetd.conf", text);
    }

    ModeResult run(const std::vector<std::string>& args) const
    {
        return install.run(program, args, install / "zovnet");
    }

    static void leave_object(uint32_t pid)
    {
        runtime::PidStore::create(kName);
        runtime::PidStore::store_pid(kName, pid);
    }

    static std::optional<uint32_t> stored_pid()
    {
        try {
            return runtime::PidStore::read_pid(kName);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Starts "zovnet -d start" with extra arguments; waits until its pid is
    // in the object.
    std::unique_ptr<testkit::Child> start_daemon(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv = {program, "-d", "start"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        mark_log();
        auto child = std::make_unique<testkit::Child>(argv, install / "zovnet", std::map<std::string, std::string>{},
                                                      install / "daemon.out");
        const uint32_t pid = static_cast<uint32_t>(child->pid());
        EXPECT_TRUE(testkit::wait_until([&] { return stored_pid() == pid; }, std::chrono::seconds(10)));
        return child;
    }

    // Call before starting a daemon; reported_port then reads the port it
    // got from its log.
    void mark_log() { log_start_ = testkit::log_mark(log_file()); }
    unsigned short reported_port(testkit::Child& daemon) const
    {
        return daemon.wait_reported_port(log_file(), log_start_, std::chrono::seconds(10));
    }
    std::string log_file() const { return install / "zovnet/log/zovnetd.log"; }

    testkit::Install install;
    std::string program;
    // The listener port that write_conf writes: 0, the system's choice,
    // unless a test needs a port that is taken.
    unsigned short conf_port = 0;
    std::size_t log_start_ = 0;
};

std::string stop_line(uint32_t pid)
{
    return runtime::msg::stop_not_implemented + std::to_string(pid) + "\n";
}

}  // namespace

TEST_F(ZovnetModes, CommandLineAndSettingsModesPrintTheirTextAndStatus)
{
    const std::string help = net::NetConfig::help_text() + "\n";
    struct Row {
        std::string what;
        std::vector<std::string> args;
        Settings conf;  // over the usual file; {"<broken>", ""} writes a malformed file
        std::string out;
        std::string err;
        int exit_code;
    };
    const std::vector<Row> rows = {
        // Neither the file nor the defaults are read without a mode.
        {"no argument", {}, {{"<broken>", ""}}, help, "", 0},
        {"help", {"-h"}, {{"<broken>", ""}}, help, "", 0},
        {"version", {"-V", "-d", "start"}, {{"passphrase", ""}}, "2.0.10.18545\n", "", 0},
        {"bad daemon word", {"-d", "stp"}, {},
         "", std::string(runtime::msg::daemon_argument_invalid) + "\n", 1},
        {"test without server file", {"-t", "0", "--client-file", "c"}, {}, "", "", 1},
        {"unknown option", {"--frobnicate"}, {}, "", std::string(runtime::msg::error_prefix) + "unrecognised option '--frobnicate'\n", 1},
        {"no passphrase, status", {"-d", "status"}, {{"passphrase", ""}}, "", std::string(runtime::msg::passphrase_missing) + "\n", 1},
        {"no passphrase, killpid", {"-d", "killpid"}, {{"passphrase", ""}}, "", std::string(runtime::msg::passphrase_missing) + "\n", 1},
        {"command without remote address", {"-e", "/bin/true"}, {}, "", std::string(net::msg::remote_address_missing) + "\n", 1},
        {"file without remote port", {"-f", "/etc/hostname", "-a", "127.0.0.1"}, {},
         "", std::string(net::msg::remote_port_missing) + "\n", 1},
        {"test without remote port", {"-t", "0", "--client-file", "c", "--server-file", "s"},
         {{"remote_address", "127.0.0.1"}}, "", std::string(net::msg::remote_port_missing) + "\n", 1},
        {"buffer size below its bound", {"-d", "status"}, {{"buffer_size", "1000"}},
         "", "general.buffer_size must be a number from 4096 to 67108864\n", 1},
        {"negative sleep", {"-d", "start"}, {{"sleep", "-5"}},
         "", "general.sleep must be a number of milliseconds that is not negative\n", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.conf.count("<broken>"))
            testkit::write_file(install / "zovnet/conf/zovnetd.conf", "[general\npassphrase=x\n");
        else
            write_conf(row.conf);
        const ModeResult r = run(row.args);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.exit_code, row.exit_code);
    }

    // A malformed file stops every mode that reads it.
    testkit::write_file(install / "zovnet/conf/zovnetd.conf", "[general\npassphrase=x\n");
    const ModeResult broken = run({"-d", "status"});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_THAT(broken.err, testing::EndsWith(std::string(runtime::msg::config_unreadable) + "\n"));
    EXPECT_EQ(broken.out, "");
}

TEST_F(ZovnetModes, StatusStopAndKillpidReportWhatTheObjectHolds)
{
    write_conf();
    struct Row {
        std::string what;
        bool present;  // the object holds 1234 before the call
        std::string mode;
        std::string out;
        std::string err;
        int exit_code;
        bool present_after;
    };
    const std::vector<Row> rows = {
        {"status, absent", false, "status", std::string("zovnet") + runtime::msg::not_found + "\n", "", 0, false},
        {"stop, absent", false, "stop", "", std::string("zovnet") + runtime::msg::pid_not_found + "\n", 1, false},
        {"killpid, absent", false, "killpid", std::string("zovnet") + runtime::msg::pid_deleted + "\n", "", 0, false},
        {"status, present", true, "status", "", "", 0, true},
        {"stop, present", true, "stop", stop_line(1234), "", 0, true},
        {"killpid, present", true, "killpid", std::string("zovnet") + runtime::msg::pid_deleted + "\n", "", 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        runtime::PidStore::remove(kName);
        if (row.present)
            leave_object(1234);
        const ModeResult r = run({"-d", row.mode});
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.exit_code, row.exit_code);
        EXPECT_EQ(stored_pid().has_value(), row.present_after);
        if (row.present_after) {
            EXPECT_EQ(stored_pid(), 1234u);
        }
    }
}

TEST_F(ZovnetModes, AnObjectLeftBehindStopsAStartUntilKillpidRemovesIt)
{
    write_conf();
    leave_object(4321);
    const ModeResult refused = run({"-d", "start"});
    EXPECT_EQ(refused.out, std::string(runtime::msg::already_running) + "\n" + runtime::msg::stored_pid + "4321\n");
    EXPECT_EQ(refused.err, "");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(stored_pid(), 4321u);

    EXPECT_EQ(run({"-d", "killpid"}).out, std::string("zovnet") + runtime::msg::pid_deleted + "\n");
    auto daemon = start_daemon();
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->stop(std::chrono::seconds(10), SIGTERM), 0);
    EXPECT_FALSE(stored_pid());
}

TEST_F(ZovnetModes, ASecondStartIsRefusedWhileTheFirstRunsAndSigtermRemovesTheObject)
{
    write_conf();
    auto daemon = start_daemon();
    const uint32_t pid = static_cast<uint32_t>(daemon->pid());
    EXPECT_EQ(run({"-d", "status"}).out, "");
    EXPECT_EQ(run({"-d", "stop"}).out, stop_line(pid));

    const ModeResult second = run({"-d", "start"});
    EXPECT_EQ(second.out, std::string(runtime::msg::already_running) + "\n" + runtime::msg::stored_pid + std::to_string(pid) + "\n");
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(stored_pid(), pid);

    EXPECT_EQ(daemon->stop(std::chrono::seconds(10), SIGTERM), 0);
    EXPECT_FALSE(stored_pid());
    EXPECT_EQ(run({"-d", "status"}).out, std::string("zovnet") + runtime::msg::not_found + "\n");
    EXPECT_EQ(testkit::read_file(install / "daemon.out"), "");
}

TEST_F(ZovnetModes, StartsThatFailLeaveNoObjectBehind)
{
    struct Row {
        std::string what;
        Settings conf;
        std::string err_start;
    };
    const std::vector<Row> rows = {
        {"log folder missing", {{"logdir", "no-such-folder"}}, std::string(runtime::msg::log_unusable) + "\n"},
        {"listener address that does not resolve", {{"listener_address", "no-such-host.invalid"}},
         std::string(runtime::msg::exception_in_main) + "resolve"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        write_conf(row.conf);
        const ModeResult r = run({"-d", "start"});
        EXPECT_THAT(r.err, StartsWith(row.err_start));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_FALSE(stored_pid());
    }
}

TEST(ZovnetInstall, LaysOutTheProgramWithConfAndLogAndFindsThemFromAnywhere)
{
    testkit::Install install;
    install.install_all();
    const std::string folder = install / "zovnet";
    EXPECT_EQ(::access((folder + "/zovnet").c_str(), X_OK), 0);
    struct stat st {};
    for (const char* sub : {"/conf", "/log"}) {
        ASSERT_EQ(::stat((folder + sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    }
    // Started from another folder, it still reads its own conf/zovnetd.conf.
    testkit::write_file(folder + "/conf/zovnetd.conf", "[general]\npassphrase=p\n");
    runtime::PidStore::remove(kName);
    const ModeResult r = install.run(folder + "/zovnet", {"-d", "status"}, install.path());
    EXPECT_EQ(r.out, std::string("zovnet") + runtime::msg::not_found + "\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(install.run(folder + "/zovnet", {"-V"}, "/").out, "2.0.10.18545\n");
}

TEST_F(ZovnetModes, DaemonListensOnTheResolvedAddressAndServesUntilSigterm)
{
    write_conf({{"listener_address", "localhost"}});
    auto daemon = start_daemon();
    const unsigned short port = reported_port(*daemon);
    ASSERT_NE(port, 0) << testkit::read_file(install / "daemon.out");
    // The client mode against it: a remote command's output and status.
    const ModeResult r = run({"-e", "/bin/echo served", "-a", "127.0.0.1", "-p", std::to_string(port)});
    EXPECT_EQ(r.out, "served\n") << r.err;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(daemon->stop(std::chrono::seconds(10), SIGTERM), 0);
    EXPECT_FALSE(stored_pid());
}

TEST_F(ZovnetModes, NoDetachIgnoresAnObjectLeftBehindAndInstallsNoHandler)
{
    write_conf();
    leave_object(4321);
    mark_log();
    testkit::Child daemon({program, "-i", "-d", "start"}, install / "zovnet", {}, install / "daemon.out");
    ASSERT_NE(reported_port(daemon), 0) << testkit::read_file(install / "daemon.out");
    EXPECT_EQ(stored_pid(), 4321u);
    // Without a handler SIGTERM ends the process the default way.
    EXPECT_EQ(daemon.stop(std::chrono::seconds(10), SIGTERM), 128 + SIGTERM);
    EXPECT_EQ(stored_pid(), 4321u);
}

TEST_F(ZovnetModes, AStartWhosePortIsTakenEndsAndRemovesItsObject)
{
    write_conf();
    // Something else listens on the port that the daemon is then told.
    mark_log();
    testkit::Child holder({program, "-i", "-d", "start"}, install / "zovnet", {}, install / "holder.out");
    conf_port = reported_port(holder);
    ASSERT_NE(conf_port, 0) << testkit::read_file(install / "holder.out");
    write_conf();
    const ModeResult r = run({"-d", "start"});
    EXPECT_THAT(r.err, StartsWith(runtime::msg::exception_in_main));
    EXPECT_THAT(r.err, testing::HasSubstr("in use"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(stored_pid());
    holder.stop(std::chrono::seconds(10), SIGKILL);
}
