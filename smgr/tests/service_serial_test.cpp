// Services installed, started, queried, stopped and removed for real, as
// root, under a throw-away account, with registry and run folders of the
// test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/messages.h"
#include "runtime/tagged_output.h"
#include "runtime/process_tree.h"
#include "runtime/unique_fd.h"
#include "net/messages.h"
#include "smgr/messages.h"
#include "smgr/tests/smgr_fixture_helper.h"
#include "tests/testkit/testkit.h"

namespace {

namespace msg = smgr::msg;
using namespace std::chrono_literals;
using smgrtest::process_alive;

class ServiceTest : public testing::Test {
protected:
    static void SetUpTestSuite() { account_ = std::make_unique<smgrtest::ThrowAwayAccount>(); }
    static void TearDownTestSuite() { account_.reset(); }

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "services need root";
    }

    testkit::ModeResult install_zovnet()
    {
        return env.smgr({"--install", "zovnet", "-u", account_->name(), "-p", account_->password()});
    }

    static std::unique_ptr<smgrtest::ThrowAwayAccount> account_;
    smgrtest::SmgrInstall env;
};

std::unique_ptr<smgrtest::ThrowAwayAccount> ServiceTest::account_;

// True once no process of tree lives any more.
bool none_alive(const std::vector<runtime::ProcessTree::Entry>& tree)
{
    return std::none_of(tree.begin(), tree.end(),
                        [](const runtime::ProcessTree::Entry& e) { return runtime::ProcessTree::alive(e); });
}

// The session id of a process (the sixth field of its stat line); 0 when it
// is gone.
pid_t session_of(pid_t pid)
{
    const std::string text = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    return session;
}

// The command name of a process ("" when it is gone).
std::string command_name(pid_t pid)
{
    std::string name = testkit::read_file("/proc/" + std::to_string(pid) + "/comm");
    return name.substr(0, name.find('\n'));
}

// The JSON block of a status query, read the way the agent reads it.
std::string block_status(const std::string& out)
{
    const auto tree = runtime::TaskOutput::build(out, runtime::GuiTagSet::defaults());
    return tree.get<std::string>("JSON.service", "?") + "/" + tree.get<std::string>("JSON.status", "?");
}

TEST_F(ServiceTest, WholeLifeOfAServiceUnderItsAccount)
{
    // A wrong password and an unknown user create nothing.
    EXPECT_EQ(env.smgr({"--install", "zovnet", "-u", account_->name(), "-p", "wrong"}).exit_code, 20);
    EXPECT_EQ(env.smgr({"--install", "zovnet", "-u", "nobody-zz", "-p", "x"}).exit_code, 20);
    EXPECT_EQ(env.smgr({"--status", "zovnet"}).exit_code, 1);

    const testkit::ModeResult installed = install_zovnet();
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    EXPECT_EQ(installed.out, std::string(msg::installed) + "\n" + msg::security_updated + "\n" +
                                 msg::logon_right_taken + "\n");
    const std::string registration = testkit::read_file(env.registry() + "/zovnet");
    EXPECT_EQ(registration.find(account_->password()), std::string::npos);
    const testkit::ModeResult again = install_zovnet();
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find(msg::create_failed), std::string::npos);

    testkit::ModeResult status = env.smgr({"--status", "zovnet", "--mode", "GUI"});
    EXPECT_EQ(status.exit_code, 10);
    EXPECT_EQ(status.out.substr(0, status.out.find('\n')), std::string("Zovnet") + msg::status_stopped);
    EXPECT_EQ(block_status(status.out), "installed/stopped");

    const std::size_t log_start = env.zovnet_log_mark();
    const testkit::ModeResult started = env.smgr({"--start", "zovnet"});
    ASSERT_EQ(started.exit_code, 0) << started.out;
    EXPECT_NE(started.out.find(std::string(msg::starting) + " Zovnet" + msg::service_word), std::string::npos);
    EXPECT_NE(started.out.find(std::string("\n") + msg::start_complete + "\n"), std::string::npos);
    EXPECT_EQ(env.smgr({"--start", "zovnet"}).exit_code, 1);  // already running

    status = env.smgr({"--status", "zovnet", "--mode", "GUI"});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.out.substr(0, status.out.find('\n')), std::string("Zovnet") + msg::status_running);
    EXPECT_EQ(block_status(status.out), "installed/running");

    // The daemon serves under the service's account: a remote command
    // through it runs as that account.
    ASSERT_TRUE(env.wait_zovnet_listening(log_start)) << env.log_text("zovnet");
    const testkit::ModeResult whoami = env.zovnet({"-e", "id -un"});
    EXPECT_EQ(whoami.exit_code, 0) << whoami.err;
    EXPECT_EQ(whoami.out, account_->name() + "\n");
    const pid_t host = env.host_pid("zovnet");
    const pid_t target = env.target_pid(host);
    const pid_t grandchild = env.leave_grandchild();
    ASSERT_TRUE(process_alive(host));
    ASSERT_TRUE(process_alive(target));
    ASSERT_TRUE(process_alive(grandchild));
    // It writes its own log, in a log folder the installation left to root.
    EXPECT_TRUE(testkit::wait_until(
        [&] {
            return testkit::read_file(env.folder("zovnet") + "/log/zovnetd.log").find(net::msg::got_command + std::string("id -un")) !=
                   std::string::npos;
        },
        5s));

    // Anyone may ask; only root may stop.
    EXPECT_EQ(env.smgr_as(account_->uid(), account_->gid(), {"--status", "zovnet"}), 0);
    EXPECT_EQ(env.smgr_as(account_->uid(), account_->gid(), {"--stop", "zovnet"}), 1);
    EXPECT_TRUE(process_alive(target));

    const testkit::ModeResult stopped = env.smgr({"--stop", "zovnet"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.out;
    EXPECT_NE(stopped.out.find(std::string(msg::stopping) + " Zovnet" + msg::service_word), std::string::npos);
    EXPECT_NE(stopped.out.find(std::string("\n") + msg::stop_complete + "\n"), std::string::npos);
    EXPECT_FALSE(process_alive(target));
    EXPECT_FALSE(testkit::port_open(env.zovnet_port));
    EXPECT_TRUE(testkit::wait_until([&] { return !process_alive(grandchild); }, 2s));
    EXPECT_TRUE(testkit::wait_until([&] { return !process_alive(host); }, 2s));
    EXPECT_EQ(env.smgr({"--status", "zovnet"}).exit_code, 10);

    // Stopping a stopped service says nothing.
    const testkit::ModeResult quiet = env.smgr({"--stop", "zovnet"});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");

    const std::string log = env.log_text("zovnet");
    EXPECT_NE(log.find(msg::host_starting), std::string::npos);
    EXPECT_NE(log.find(std::string("[debug] ") + msg::host_stopping), std::string::npos);
    EXPECT_NE(log.find(std::string("[debug] ") + msg::host_stopped), std::string::npos);

    const testkit::ModeResult removed = env.smgr({"--uninstall", "zovnet"});
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(removed.out, std::string("Zovnet") + msg::uninstalled + "\n");
    EXPECT_EQ(env.smgr({"--status", "zovnet"}).exit_code, 1);
}

TEST_F(ServiceTest, UninstallStopsARunningServiceFirst)
{
    ASSERT_EQ(install_zovnet().exit_code, 0);
    const std::size_t log_start = env.zovnet_log_mark();
    ASSERT_EQ(env.smgr({"--start", "zovnet"}).exit_code, 0);
    ASSERT_TRUE(env.wait_zovnet_listening(log_start));
    const pid_t grandchild = env.leave_grandchild();
    ASSERT_TRUE(process_alive(grandchild));
    const testkit::ModeResult removed = env.smgr({"--uninstall", "zovnet"});
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(removed.out.rfind(msg::uninstall_stopping, 0), 0u) << removed.out;
    EXPECT_NE(removed.out.find(std::string("\n") + msg::uninstall_stopped + "\nZovnet" + msg::uninstalled + "\n"), std::string::npos);
    EXPECT_TRUE(testkit::wait_until([&] { return !process_alive(grandchild); }, 2s));
}

TEST_F(ServiceTest, AHostKilledOutrightReadsAsStoppedAndCanStartAgain)
{
    ASSERT_EQ(install_zovnet().exit_code, 0);
    const std::size_t log_start = env.zovnet_log_mark();
    ASSERT_EQ(env.smgr({"--start", "zovnet"}).exit_code, 0);
    ASSERT_TRUE(env.wait_zovnet_listening(log_start));
    ASSERT_TRUE(process_alive(env.leave_grandchild()));
    const pid_t host = env.host_pid("zovnet");
    // The daemon and the grandchild it started for a command.
    std::vector<runtime::ProcessTree::Entry> tree;
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            tree = runtime::ProcessTree::below(host);
            return tree.size() >= 2;
        },
        5s));
    ASSERT_GT(env.target_pid(host), 0);
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    // Neither the target nor what it started outlives its host, and the
    // port is free again.
    EXPECT_TRUE(testkit::wait_until([&] { return none_alive(tree); }, 5s));
    EXPECT_TRUE(testkit::wait_until([&] { return !testkit::port_open(env.zovnet_port); }, 5s));
    EXPECT_EQ(env.smgr({"--status", "zovnet"}).exit_code, 10);
    // Its status file still says running; the lock says otherwise.
    EXPECT_NE(testkit::read_file(env.rundir() + "/zovnet/status").rfind("4 ", 0), std::string::npos);

    const std::size_t restart_log_start = env.zovnet_log_mark();
    EXPECT_EQ(env.smgr({"--start", "zovnet"}).exit_code, 0);
    EXPECT_NE(env.host_pid("zovnet"), host);
    EXPECT_TRUE(env.wait_zovnet_listening(restart_log_start));
    EXPECT_EQ(env.smgr({"--stop", "zovnet"}).exit_code, 0);
}

// A target whose tree leaves it in every way a process can: an orphan that
// the host adopts, a child in a process group of its own, and below that a
// grandchild in a session of its own. Whichever of the two zovsmgr
// processes of the service is killed outright (the host, or the guardian
// above it), the whole tree ends, and the service can start again.
TEST_F(ServiceTest, TheWholeTreeEndsWhenTheHostOrItsGuardianIsKilled)
{
    smgrtest::SmgrInstall tree_env(false);
    ::mkdir(tree_env.folder("zovnet").c_str(), 0755);
    testkit::write_file(tree_env.folder("zovnet") + "/zovnet",
                        "#!/bin/sh\n"
                        "( sleep 600 & )\n"
                        "perl -e 'setpgrp(0, 0); exec @ARGV' /bin/sh -c 'setsid sleep 600 & exec sleep 600' &\n"
                        "wait\n");
    ::chmod((tree_env.folder("zovnet") + "/zovnet").c_str(), 0755);
    ASSERT_EQ(tree_env.smgr({"--install", "zovnet", "-u", account_->name(), "-p", account_->password()}).exit_code,
              0);

    enum class Victim { host, guardian };
    for (const Victim victim : {Victim::host, Victim::guardian}) {
        SCOPED_TRACE(victim == Victim::host ? "host killed" : "guardian killed");
        const testkit::ModeResult started = tree_env.smgr({"--start", "zovnet"});
        ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
        const pid_t host = tree_env.host_pid("zovnet");
        runtime::ProcessTree::Entry host_entry, guardian_entry;
        ASSERT_TRUE(runtime::ProcessTree::find(host, &host_entry));
        ASSERT_TRUE(runtime::ProcessTree::find(host_entry.parent, &guardian_entry));

        // The target, the orphan, level 1 and level 2.
        std::vector<runtime::ProcessTree::Entry> tree;
        ASSERT_TRUE(testkit::wait_until(
            [&] {
                tree = runtime::ProcessTree::below(host);
                return tree.size() >= 4;
            },
            5s));
        const auto found = [&](const std::function<bool(const runtime::ProcessTree::Entry&)>& test) {
            return std::find_if(tree.begin(), tree.end(), test) != tree.end();
        };
        EXPECT_TRUE(found([&](const auto& e) { return e.parent != host && e.group == e.pid; })) << "no own group";
        EXPECT_TRUE(found([&](const auto& e) { return session_of(e.pid) == e.pid; })) << "no own session";

        // An adopted orphan that ends is reaped by the host: it leaves no
        // zombie behind.
        const auto orphan = std::find_if(tree.begin(), tree.end(), [&](const auto& e) {
            return e.parent == host && command_name(e.pid) == "sleep";
        });
        ASSERT_NE(orphan, tree.end());
        ASSERT_EQ(::kill(orphan->pid, SIGKILL), 0);
        EXPECT_TRUE(testkit::wait_until(
            [&] {
                runtime::ProcessTree::Entry left;
                return !runtime::ProcessTree::find(orphan->pid, &left);
            },
            5s));

        ASSERT_EQ(::kill(victim == Victim::host ? host : guardian_entry.pid, SIGKILL), 0);
        EXPECT_TRUE(testkit::wait_until(
            [&] {
                return none_alive(tree) && !runtime::ProcessTree::alive(host_entry) &&
                       !runtime::ProcessTree::alive(guardian_entry);
            },
            5s));
        if (victim == Victim::guardian) {
            // The host stops its service first, as for a stop request.
            EXPECT_TRUE(testkit::wait_until([&] { return tree_env.smgr({"--status", "zovnet"}).exit_code == 10; },
                                            5s));
        }
        const testkit::ModeResult again = tree_env.smgr({"--start", "zovnet"});
        EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
        EXPECT_EQ(tree_env.smgr({"--stop", "zovnet"}).exit_code, 0);
    }
}

// A target that cannot start ends the service, and the host's log says why
// at the default level (the target's output is logged only when tracing).
TEST_F(ServiceTest, ATargetThatEndsAtOnceLeavesItsReasonInTheHostLog)
{
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string reason;
    };
    const std::string moved = env.folder("zovnet-moved");
    const Case cases[] = {
        {"no passphrase", [&] { env.write_zovnet_conf("[general]\nlistener_address=127.0.0.1\n"); },
         msg::target_ended + std::string("1: ") + runtime::msg::passphrase_missing},
        {"no program folder", [&] { ASSERT_EQ(::rename(env.folder("zovnet").c_str(), moved.c_str()), 0); },
         msg::target_ended + std::string("1: ") + msg::target_not_run + "work folder \"" + env.folder("zovsmgr") +
             "/../zovnet/\": No such file or directory"},
    };
    ASSERT_EQ(install_zovnet().exit_code, 0);
    for (const Case& c : cases) {
        c.spoil();
        // The previous case's host may still be ending (it has reported
        // "stopped"); the start waits for it. A target that ends at once
        // makes the start fail with the reason.
        const testkit::ModeResult started = env.smgr({"--start", "zovnet"});
        ASSERT_EQ(started.out.find(msg::already_running), std::string::npos) << c.what << ": " << started.out;
        EXPECT_EQ(started.exit_code, 1) << c.what << ": " << started.out;
        const std::size_t failed = started.out.find(std::string(msg::start_failed) + "\n");
        ASSERT_NE(failed, std::string::npos) << c.what << ": " << started.out;
        EXPECT_NE(started.out.find(c.reason + "\n", failed), std::string::npos)
            << c.what << ": [" << started.out << "] [" << c.reason << "]";
        ASSERT_TRUE(testkit::wait_until([&] { return env.smgr({"--status", "zovnet"}).exit_code == 10; }, 10s))
            << c.what;
        EXPECT_TRUE(testkit::wait_until(
            [&] { return env.log_text("zovnet").find("[error] " + c.reason) != std::string::npos; }, 5s))
            << c.what << "\n" << env.log_text("zovnet");
    }
    ::rename(moved.c_str(), env.folder("zovnet").c_str());
}

// A stand-in host: holds the lock of zovnet and reports `status` text; with
// `ends_once_read`, it ends (letting go of the lock) right after someone else
// has read that report.
class FakeHost {
public:
    FakeHost(const std::string& folder, const std::string& status, bool ends_once_read = false)
    {
        ::mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0755);
        ::mkdir(folder.c_str(), 0755);
        int ends[2];
        if (::pipe(ends) != 0)
            throw std::runtime_error("pipe");
        const runtime::UniqueFd ready(ends[0]);
        runtime::UniqueFd host_end(ends[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open((folder + "/lock").c_str(), O_RDWR | O_CREAT, 0644);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            ::fcntl(fd, F_SETLK, &lock);
            std::string text = status;
            const std::string mine = std::to_string(::getpid());
            const std::size_t at = text.find("PID");
            if (at != std::string::npos)
                text.replace(at, 3, mine);
            const int out = ::open((folder + "/status").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (::write(out, text.data(), text.size()) < 0)
                ::_exit(1);
            ::close(out);
            const int watch = ends_once_read ? ::inotify_init1(IN_CLOEXEC) : -1;
            if (watch >= 0 && ::inotify_add_watch(watch, (folder + "/status").c_str(), IN_CLOSE_NOWRITE) < 0)
                ::_exit(1);
            host_end.reset();
            if (watch >= 0) {
                char events[4096];
                while (::read(watch, events, sizeof events) < 0 && errno == EINTR) {
                }
                ::_exit(0);
            }
            ::pause();
            ::_exit(0);
        }
        host_end.reset();
        char byte;
        while (::read(ready.get(), &byte, 1) < 0 && errno == EINTR) {
        }
    }
    ~FakeHost()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// Every state a status query can meet, its text, exit status and block.
TEST_F(ServiceTest, StatusOfEveryStateAndItsBlock)
{
    ASSERT_EQ(install_zovnet().exit_code, 0);
    struct Case {
        std::string status_file;
        int exit_code;
        std::string line;
        std::string block;
    };
    const Case cases[] = {
        {"4 1 PID\n", 0, std::string("Zovnet") + msg::status_running, "installed/running"},
        {"2 0 PID\n", 2, std::string("Zovnet") + msg::status_starting, "installed/starting"},
        {"3 2 PID\n", 3, std::string("Zovnet") + msg::status_stopping, "installed/stopping"},
        {"1 4 PID\n", 10, std::string("Zovnet") + msg::status_stopped, "installed/stopped"},
        // The lock is held, but the report is an older host's: starting.
        {"4 1 1\n", 2, std::string("Zovnet") + msg::status_starting, "installed/starting"},
        {"7 1 PID\n", 1, std::string("Zovnet") + msg::status_unknown + "7",
         "not installed or error during checking/stopped"},
    };
    for (const Case& c : cases) {
        FakeHost host(env.rundir() + "/zovnet", c.status_file);
        const testkit::ModeResult r = env.smgr({"--status", "zovnet", "--mode", "GUI"});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.status_file;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.line) << c.status_file;
        EXPECT_EQ(block_status(r.out), c.block) << c.status_file;
    }
    // Without any host the status file does not count.
    EXPECT_EQ(env.smgr({"--status", "zovnet"}).exit_code, 10);
}

// A host that has reported "stopped" still holds its lock until its last
// clean-up is done; a start in that moment (a stop, then a start at once)
// waits for it instead of calling the service already running.
TEST_F(ServiceTest, AStartRightAfterTheStoppedReportWaitsForTheEndingHost)
{
    ASSERT_EQ(install_zovnet().exit_code, 0);
    {
        const std::string folder = env.rundir() + "/zovnet";
        FakeHost ending(folder, "1 4 PID\n", true);
        // Left as the real host leaves them: its account's.
        for (const char* file : {"/lock", "/status"})
            ASSERT_EQ(::chown((folder + file).c_str(), account_->uid(), account_->gid()), 0);
        const testkit::ModeResult started = env.smgr({"--start", "zovnet"});
        ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
        EXPECT_NE(started.out.find(std::string("\n") + msg::start_complete + "\n"), std::string::npos) << started.out;
    }
    EXPECT_EQ(env.smgr({"--status", "zovnet"}).exit_code, 0);
    EXPECT_EQ(env.smgr({"--stop", "zovnet"}).exit_code, 0);
}

// The run folder is the service account's: whatever it puts there (a FIFO
// for the lock or the status, a link to /dev/zero for the status) is never
// opened in a way that blocks or reads without end. Whether the service runs
// is then unknown: status, stop and start fail, naming the file.
TEST_F(ServiceTest, PlantedRunFilesFailTheCommandsWithinTheDeadline)
{
    ASSERT_EQ(install_zovnet().exit_code, 0);
    const std::string folder = env.rundir() + "/zovnet";
    ASSERT_EQ(::mkdir(env.rundir().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // Bounded, so that a zovsmgr that blocks fails the test instead of hanging it.
    const auto smgr = [&](const std::string& args) {
        return testkit::run_shell("timeout 30 " + testkit::sh_quote(env.smgr_path) + " " + args);
    };
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string why;
    };
    const Case cases[] = {
        {"FIFO lock", [&] { ASSERT_EQ(::mkfifo((folder + "/lock").c_str(), 0644), 0); }, folder + "/lock is a FIFO"},
        {"FIFO status", [&] { ASSERT_EQ(::mkfifo((folder + "/status").c_str(), 0644), 0); },
         folder + "/status is a FIFO"},
        {"status linked to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", (folder + "/status").c_str()), 0); },
         folder + "/status is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((folder + "/lock").c_str());
        ::unlink((folder + "/status").c_str());
        c.plant();
        const std::string sentence = msg::run_file_unreadable + c.why;
        const testkit::CommandResult status = smgr("--status zovnet --mode GUI");
        EXPECT_EQ(status.exit_code, 1) << status.output;
        EXPECT_NE(status.output.find(std::string("Zovnet") + msg::status_unreadable + "\n"), std::string::npos)
            << status.output;
        EXPECT_NE(status.output.find(sentence), std::string::npos) << status.output;
        EXPECT_EQ(block_status(status.output), "not installed or error during checking/stopped");
        for (const char* command : {"--stop zovnet", "--start zovnet"}) {
            const testkit::CommandResult r = smgr(command);
            EXPECT_EQ(r.exit_code, 1) << command << ": " << r.output;
            EXPECT_NE(r.output.find(sentence), std::string::npos) << command << ": " << r.output;
        }
    }
    // No start went as far as a host.
    ::unlink((folder + "/lock").c_str());
    ::unlink((folder + "/status").c_str());
    EXPECT_EQ(env.host_pid("zovnet"), 0);
}

}  // namespace
