// zovserver as a black box: the built program copied into a temporary
// installation folder (program, conf/, log/), run in each of its modes.
// Serial: the daemon modes use the machine-wide pid store object
// "zovserver".

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "console/messages.h"
#include "console/repo.h"
#include "runtime/messages.h"
#include "runtime/pid_store.h"
#include "tests/testkit/install.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using boost::property_tree::ptree;

// The pid store object that SetUp, TearDown and TearDownTestSuite all remove, so a record left by
// a daemon already on this machine is saved before the suite and put back after it.
const char* const kStore = "zovserver";
// The start of every help output, compared as a prefix; the option entries after it are searched
// one by one in HelpAndVersionNeedNoConfigFile.
const std::string kCaption =
    "zovserver [-c config_file][-d start | stop | status | killpid][-a remote_address]"
    "[-p remote_port][-e remote_command][-f local_file][-o remote_file]\n:\n";
// The whole output of -V alone, newline included; with -h it is what follows the help's last blank
// line.
const std::string kVersion = "2.0.10.18545\n";
// Standard error, exact, for a -d argument that is not one of the accepted words; "Start" shows
// that the check is case-sensitive.
const std::string kDaemonError =
    std::string(runtime::msg::daemon_argument_invalid) + "\n";

using ModeRun = testkit::ModeResult;

// Runs a login action on the repository in this process, with no server, to check what -x and -a
// wrote; true only when the reply's "success" field reads "true", so a reply without that field
// yields "" and false.
bool login_works(const std::string& repo_path, const std::string& login,
                 const std::string& password)
{
    console::Repo repo(repo_path);
    ptree request;
    request.put("action", "login");
    request.put("par.login", login);
    request.put("par.password", password);
    return repo.execute(request).get<std::string>("success", "") == "true";
}

// Reading throws when there is no object under kStore, so nullopt is how these tests see an empty
// store.
std::optional<uint32_t> stored_pid()
{
    try {
        return runtime::PidStore::read_pid(kStore);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A socket listening on 127.0.0.1, on a port of the system's choice, for
// the life of the object.
class PortHolder {
public:
    // Binding to address, whose sin_port is 0 from value-initialization, lets the system pick the
    // port; getsockname then writes the chosen port back into address.
    PortHolder() : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The && chain stops at the first failing call, leaving ok_ false; port_ is read either
        // way and stays 0 unless getsockname filled it.
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 4) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        port_ = ntohs(address.sin_port);
    }
    // The socket keeps listening until destruction, so a server told to bind the same port fails
    // for as long as the holder lives.
    ~PortHolder()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return ok_; }
    unsigned short port() const { return port_; }

private:
    int fd_;
    bool ok_ = false;
    unsigned short port_ = 0;
};

class ConsoleModesTest : public ::testing::Test {
protected:
    // saved_pid_ must be read before SetUp first removes the object; the certificates are made
    // once and shared by every test.
    static void SetUpTestSuite()
    {
        // Whatever a daemon on this machine recorded is put back afterwards.
        saved_pid_ = stored_pid();
        certs_ = testkit::shared_certs();
    }

    // Clears whatever the last test left, then recreates the saved record only when there was one.
    static void TearDownTestSuite()
    {
        runtime::PidStore::remove(kStore);
        if (saved_pid_) {
            runtime::PidStore::create(kStore);
            runtime::PidStore::store_pid(kStore, *saved_pid_);
        }
    }

    // The store is cleared first so no record from an earlier test or daemon changes what this
    // test's runs report; a failed pack aborts the test and shows packarchive's output.
    void SetUp() override
    {
        runtime::PidStore::remove(kStore);
        ASSERT_NO_THROW(install.add_program("console/zovserver", ""));
        const std::string pack = std::string(ZOV_BINARY_DIR) + "/tools/packarchive";
        const auto packed = testkit::run_shell(
            pack + " " + testkit::sh_quote(dir / "conf/certs.archive") + " --entry /ca=" + certs_.ca_pem +
            " --entry /cert=" + certs_.cert_pem + " --entry /prikey=" + certs_.key_pem);
        ASSERT_EQ(packed.exit_code, 0) << packed.output;
        write_config("");
    }

    // A test may leave a record or a daemon's object behind; removing it keeps the next test's
    // start from seeing one.
    void TearDown() override { runtime::PidStore::remove(kStore); }

    std::string program() const { return dir / "zovserver"; }

    // conf/zovserver.conf: the test's listener (port 0, the system's
    // choice) plus extra lines for general.
    void write_config(const std::string& extra_general)
    {
        // Only a [general] section is written, so the extra lines land in it; debug=4 makes the
        // server log the debug lines that later checks search for.
        testkit::write_file(dir / "conf/zovserver.conf",
                            "[general]\nlistener_address=127.0.0.1\nlistener_port=0\ncertkey=" +
                                certs_.key_password +
                                "\ndebug=4\n" + extra_general);
    }

    // Runs the program from another folder: it must find conf/ by itself.
    ModeRun run(const std::vector<std::string>& args) { return install.run(program(), args, "/"); }

    // log_start_ marks the log's end before the child starts, so listening reads only the port
    // this start reports and not one left by an earlier run in the same log; the child's output
    // goes to server.txt.
    std::unique_ptr<testkit::Child> start(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{program()};
        argv.insert(argv.end(), args.begin(), args.end());
        log_start_ = testkit::log_mark(log_file());
        return std::make_unique<testkit::Child>(argv, "/", std::map<std::string, std::string>{},
                                                dir / "server.txt");
    }

    // True once the started server listens; port is then its port.
    bool listening(testkit::Child& server)
    {
        // A port of 0 means none was reported within 30 s.
        port = server.wait_reported_port(log_file(), log_start_, 30s);
        return port != 0;
    }

    std::string log_file() const { return dir / "log/zovserver.log"; }
    std::string server_output() { return testkit::read_file(dir / "server.txt"); }

    // A GET over TLS, verified against the test CA.
    testkit::CommandResult fetch(const std::string& path)
    {
        // --max-time bounds a hung server, and --cacert makes curl fail unless the server's
        // certificate chains to the test CA from the archive.
        return testkit::run_shell("curl -sS --max-time 20 --cacert " + certs_.ca_pem +
                                  " https://127.0.0.1:" + std::to_string(port) + path);
    }

    testkit::Install install;
    // Declared after install, so it is bound once install is built.
    const testkit::TempDir& dir = install.root;
    unsigned short port = 0;   // where the started server listens
    std::size_t log_start_ = 0;

    // Static and inline: filled once in SetUpTestSuite and read by every test, including the conf
    // lambda's default argument.
    static inline testkit::TestCerts certs_;
    static inline std::optional<uint32_t> saved_pid_;
};

// The broken file makes every run that reads it fail, so exit 0 with empty standard error proves
// that help and version skip the config; -d status at the end does read it and fails.
TEST_F(ConsoleModesTest, HelpAndVersionNeedNoConfigFile)
{
    // A broken file shows which runs read it.
    testkit::write_file(dir / "conf/zovserver.conf", "[general\n");
    struct Case {
        std::vector<std::string> args;
        bool help;
        std::string version;
    };
    // -v alone is verbose with no mode, so it prints nothing and exits 0; -h -V prints both the
    // help and the version.
    const std::vector<Case> cases = {
        {{}, true, ""},
        {{"-h"}, true, ""},
        {{"--help"}, true, ""},
        {{"-V"}, false, kVersion},
        {{"-h", "-V"}, true, kVersion},
        {{"-v"}, false, ""},
    };
    for (const auto& c : cases) {
        const std::string label = c.args.empty() ? "(none)" : c.args[0];
        const ModeRun r = run(c.args);
        EXPECT_EQ(r.exit_code, 0) << label;
        EXPECT_EQ(r.err, "") << label;
        if (c.help) {
            EXPECT_EQ(r.out.compare(0, kCaption.size(), kCaption), 0) << label << "\n" << r.out;
            // at carries over from one search to the next, so each entry must appear after the one
            // before; once one is missing, at stays npos and every later entry fails too.
            std::size_t at = 0;
            for (const char* entry :
                 {"-h [ --help ]", "-a [ --reset-admin ] arg", "-x [ --clear ] arg",
                  "-r [ --repo ] arg", "-p [ --purge ] arg", "-w [ --www ] arg",
                  "-d [ --daemon ] arg", "-c [ --config ] arg", "-V [ --version ]",
                  "-v [ --verbose ]", "-g [ --debug ]", "-i [ --no-detach ]"}) {
                at = r.out.find(std::string("\n  ") + entry, at);
                EXPECT_NE(at, std::string::npos) << label << ": " << entry << " missing or out of order";
            }
            EXPECT_NE(r.out.find("Resets repository, pass"), std::string::npos);
        }
        // With help, the text after the last blank line must equal version: "" for -h alone,
        // kVersion for -h -V; without help the whole output is compared.
        const std::string rest = c.help ? r.out.substr(r.out.rfind("\n\n") + 2) : r.out;
        EXPECT_EQ(rest, c.version) << label;
    }

    const ModeRun r = run({"-d", "status"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(runtime::msg::config_read_failed), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string(runtime::msg::config_unreadable) + "\n"), std::string::npos) << r.err;
}

TEST_F(ConsoleModesTest, CommandLineErrorsAndPidStoreModesWithoutObject)
{
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;   // exact, or a prefix when err_prefix
        bool err_prefix;
    };
    // SetUp emptied the store, so status prints not_found and exits 0, stop fails with 1, and
    // killpid exits 0 with pid_deleted; parser errors are compared only by their prefix.
    const std::vector<Case> cases = {
        {{"-d", "Start"}, 1, "", kDaemonError, false},
        {{"-d", "restart"}, 1, "", kDaemonError, false},
        {{"-p", "seven"}, 1, "", runtime::msg::error_prefix, true},
        {{"--no-such-option"}, 1, "", runtime::msg::error_prefix, true},
        {{"-d"}, 1, "", runtime::msg::error_prefix, true},
        {{"-d", "status"}, 0, std::string("zovserver") + runtime::msg::not_found + "\n", "", false},
        {{"-d", "stop"}, 1, "", std::string("zovserver") + runtime::msg::pid_not_found + "\n", false},
        {{"-d", "killpid"}, 0, std::string("zovserver") + runtime::msg::pid_deleted + "\n", "", false},
    };
    for (const auto& c : cases) {
        const std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        const ModeRun r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << label;
        EXPECT_EQ(r.out, c.out) << label;
        if (c.err_prefix)
            EXPECT_EQ(r.err.compare(0, c.err.size(), c.err), 0) << label << ": " << r.err;
        else
            EXPECT_EQ(r.err, c.err) << label;
    }
}

TEST_F(ConsoleModesTest, RepositoryModes)
{
    const std::string repo = dir / "conf/zovserver.db";

    // No schema yet: the action fails, silently.
    ModeRun r = run({"-a", "early"});
    // -a before any -x finds no schema and exits 1 with nothing on standard output.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");

    // -x creates the schema and an admin with the given password.
    r = run({"-x", "first-pass"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(console::msg::repo_reset) + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(repo.c_str(), &info), 0);
    // The mask keeps only the permission bits: owner read and write, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(login_works(repo, "admin", "first-pass"));

    r = run({"-a", "second-pass"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(console::msg::admin_reset) + "\n");
    EXPECT_TRUE(login_works(repo, "admin", "second-pass"));
    // The reset replaces the password: the old one is refused.
    EXPECT_FALSE(login_works(repo, "admin", "first-pass"));

    r = run({"-p", "7"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(runtime::msg::repo_purged) + "\n");

    // The later mode option wins: -x over -a (with -x's password), -p over -d.
    r = run({"-x", "from-x", "-a", "from-a"});
    EXPECT_EQ(r.out, std::string(console::msg::repo_reset) + "\n");
    EXPECT_TRUE(login_works(repo, "admin", "from-x"));
    // With -p last, the run purges and exits 0 without serving, so nothing is recorded in the
    // store.
    r = run({"-d", "start", "-p", "7"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(runtime::msg::repo_purged) + "\n");
    EXPECT_FALSE(stored_pid()) << "no server was started";

    // -r beats the file's general.repo.
    write_config("repo=conf/zovserver.db\n");
    // -r names a file outside conf/, so other.db gets the new admin while the configured
    // conf/zovserver.db keeps from-x.
    r = run({"-r", dir / "other.db", "-x", "other-pass"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(login_works(dir / "other.db", "admin", "other-pass"));
    EXPECT_TRUE(login_works(repo, "admin", "from-x"));

    // A repository that cannot be opened is reported, not a crash.
    r = run({"-r", dir / "no/such/folder/x.db", "-x", "pass"});
    EXPECT_EQ(r.exit_code, 1);
    // rfind with position 0 matches only at the start, a prefix test.
    EXPECT_EQ(r.err.rfind(runtime::msg::exception_in_main, 0), 0u) << r.err;
}

TEST_F(ConsoleModesTest, DaemonRecordsItsPidServesTlsAndEndsOnSigterm)
{
    // A host name is resolved to its numeric address before binding.
    testkit::write_file(dir / "conf/zovserver.conf",
                        "[general]\nlistener_address=localhost\nlistener_port=0\ncertkey=" +
                            certs_.key_password +
                            "\ndebug=4\n");
    // The start needs a repository with tables; without -x it fails with "no such table: tasks",
    // as FailedStartsEndWithStatusOne shows.
    ASSERT_EQ(run({"-x", "pw"}).exit_code, 0);
    auto server = start({"-d", "start"});
    ASSERT_TRUE(listening(*server)) << server_output();
    // The record may come after the log reports the port, so it is polled; it must equal the
    // child's own pid.
    ASSERT_TRUE(testkit::wait_until([&] { return stored_pid() == uint32_t(server->pid()); }, 10s));

    ModeRun r = run({"-d", "status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    r = run({"-d", "stop"});
    EXPECT_EQ(r.exit_code, 0);
    // stop only reports the recorded pid; the server keeps running.
    EXPECT_EQ(r.out, runtime::msg::stop_not_implemented + std::to_string(server->pid()) + "\n");
    EXPECT_TRUE(server->running()) << "stop stops nothing";

    // The certificate, CA and key came from conf/certs.archive.
    const auto page = fetch("/");
    EXPECT_EQ(page.exit_code, 0) << page.output;
    // The page served at / must equal the index.html in the source tree byte for byte.
    EXPECT_EQ(page.output, testkit::read_file(std::string(ZOV_SOURCE_DIR) + "/console/web/index.html"));

    server->signal(SIGTERM);
    // SIGTERM ends the daemon with status 0 and removes its object from the store.
    EXPECT_EQ(server->wait(30s), 0);
    EXPECT_FALSE(stored_pid());
    r = run({"-d", "status"});
    EXPECT_EQ(r.out, std::string("zovserver") + runtime::msg::not_found + "\n");
    // SetUp left the store empty, so the start gave no already_running warning.
    EXPECT_EQ(server_output().find(runtime::msg::already_running), std::string::npos);
    // The log was drained before the process ended.
    EXPECT_NE(testkit::read_file(dir / "log/zovserver.log").find(std::string("[debug] ") + runtime::msg::repo_used + "conf/zovserver.db"),
              std::string::npos);
}

TEST_F(ConsoleModesTest, ObjectLeftBehindIsReportedAndTakenOver)
{
    ASSERT_EQ(run({"-x", "pw"}).exit_code, 0);
    runtime::PidStore::create(kStore);
    runtime::PidStore::store_pid(kStore, 1234);
    // stop reports the stale pid 1234 just as it would a live one.
    ASSERT_EQ(run({"-d", "stop"}).out, std::string(runtime::msg::stop_not_implemented) + "1234\n");

    auto server = start({"-d", "start"});
    ASSERT_TRUE(listening(*server)) << server_output();
    // The start records its own pid over 1234 and warns on its output that the object was there.
    EXPECT_EQ(stored_pid(), uint32_t(server->pid()));
    EXPECT_NE(server_output().find(std::string(runtime::msg::already_running) + "\n"), std::string::npos);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(30s), 0);
    EXPECT_FALSE(stored_pid());
}

TEST_F(ConsoleModesTest, NoDetachLeavesThePidStoreAlone)
{
    ASSERT_EQ(run({"-x", "pw"}).exit_code, 0);
    runtime::PidStore::create(kStore);
    runtime::PidStore::store_pid(kStore, 1234);

    // -i keeps the record 1234 untouched, and the server stays reachable as usual.
    auto server = start({"-i", "-d", "start"});
    ASSERT_TRUE(listening(*server)) << server_output();
    EXPECT_EQ(stored_pid(), 1234u);
    // No handler: SIGTERM ends it the default way and the object stays.
    server->signal(SIGTERM);
    // Status 128 plus the signal number is what wait returns when the signal killed the child.
    EXPECT_EQ(server->wait(30s), 128 + SIGTERM);
    EXPECT_EQ(stored_pid(), 1234u);
    EXPECT_EQ(server_output().find(runtime::msg::already_running), std::string::npos);
}

// A script that starts the console in the background hands it SIGINT (and
// here SIGTERM too) ignored; either still ends it.
TEST_F(ConsoleModesTest, StopSignalsEndAStartThatInheritedThemIgnored)
{
    ASSERT_EQ(run({"-x", "pw"}).exit_code, 0);
    for (int sig : {SIGINT, SIGTERM}) {
        // A new log mark per signal, so listening does not read the port of the previous run.
        log_start_ = testkit::log_mark(log_file());
        // The shell ignores both signals and then execs the program, which inherits them ignored;
        // ending with 128 + sig shows the program itself resets them.
        testkit::Child server({"/bin/sh", "-c", "trap '' INT TERM; exec " + testkit::sh_quote(program()) +
                                                    " -i -d start"},
                              "/", {}, dir / "server.txt");
        ASSERT_TRUE(listening(server)) << server_output();
        server.signal(sig);
        EXPECT_EQ(server.wait(30s), 128 + sig) << strsignal(sig);
    }
}

TEST_F(ConsoleModesTest, AdminResetWaitsForALockHeldByAnotherProcess)
{
    ASSERT_EQ(run({"-x", "pw"}).exit_code, 0);
    auto reset = std::unique_ptr<testkit::Child>();
    {
        // What a running console holds while it writes.
        SQLite::Database other(dir / "conf/zovserver.db", SQLite::OPEN_READWRITE);
        // An exclusive transaction keeps every other connection from reading or writing the file
        // until ROLLBACK.
        other.exec("BEGIN EXCLUSIVE");
        // start, not run, so the test can watch the reset while the lock holds it.
        reset = start({"-a", "while-locked"});
        // Without a busy time-out the reset fails at once. With it, the
        // program pauses between tries: the lock is let go once it does.
        const pid_t pid = reset->pid();
        const bool pausing = testkit::wait_until(
            [&] {
                // The syscall the process is blocked in; a sleep shows the reset is pausing
                // between tries instead of failing.
                const auto call = testkit::blocked_call(pid, pid);
                return !reset->running() ||
                       (call && (call->number == SYS_nanosleep || call->number == SYS_clock_nanosleep));
            },
            30s);
        EXPECT_TRUE(pausing);
        // An early end means the reset gave up under the lock; its output then says why.
        EXPECT_TRUE(reset->running()) << server_output();
        // Releasing the lock here lets the pausing reset's next try succeed; the connection itself
        // closes at the end of the block.
        other.exec("ROLLBACK");
    }
    EXPECT_EQ(reset->wait(30s), 0) << server_output();
    EXPECT_EQ(server_output(), std::string(console::msg::admin_reset) + "\n");
}

TEST_F(ConsoleModesTest, FailedStartsEndWithStatusOne)
{
    ASSERT_EQ(run({"-x", "pw"}).exit_code, 0);
    // A listening socket on a known port, so a start told to bind it fails with "port in use".
    PortHolder busy;
    ASSERT_TRUE(busy.ok());
    // Port 0 where the start fails for another reason.
    const unsigned short any_port = 0;
    // Builds a valid config for port p with the right key password unless another is given, plus
    // extra lines.
    auto conf = [&](unsigned short p, const std::string& extra,
                    const std::string& key_password = certs_.key_password) {
        return "[general]\nlistener_address=127.0.0.1\nlistener_port=" + std::to_string(p) +
               "\ncertkey=" + key_password + "\n" + extra;
    };
    struct Case {
        std::string name;
        std::string config;
        std::string err;   // prefix of standard error
    };
    const std::vector<Case> cases = {
        {"port in use", conf(busy.port(), ""), runtime::msg::exception_in_main},
        {"port not a number", "[general]\nlistener_port=https4433\n", runtime::msg::exception_in_main},
        {"missing key file", conf(any_port, "prikey=" + (dir / "none.pem") + "\n"), runtime::msg::exception_in_main},
        {"Internal is a file name", conf(any_port, "cert=Internal\n"), runtime::msg::exception_in_main},
        {"wrong key password", conf(any_port, "", "wrong"), runtime::msg::exception_in_main},
        {"no log folder", conf(any_port, "logdir=" + (dir / "no-logs") + "\n"),
         std::string(runtime::msg::log_unusable) + "\n"},
        {"repository cannot open", conf(any_port, "repo=" + (dir / "no/such/x.db") + "\n"),
         runtime::msg::exception_in_main},
        // A repository that opens but cannot be read would fail every login.
        {"repository not a database", conf(any_port, "repo=" + (dir / "garbage.db") + "\n"),
         std::string(runtime::msg::exception_in_main) + "file is not a database\n"},
        {"repository without tables", conf(any_port, "repo=" + (dir / "empty.db") + "\n"),
         std::string(runtime::msg::exception_in_main) + "no such table: tasks\n"},
    };
    // 4096 bytes of 'x' open as a file but fail SQLite's header check; the empty file opens as a
    // database with no tables.
    testkit::write_file(dir / "garbage.db", std::string(4096, 'x'));
    testkit::write_file(dir / "empty.db", "");
    // Every case runs twice, the second time with a stale record of 4321, to show a failed start
    // neither removes nor overwrites it.
    for (const bool stale : {false, true}) {
        for (const auto& c : cases) {
            const std::string label = c.name + (stale ? " (object left behind)" : "");
            // Cleared before each case so the previous case cannot leave a record that changes
            // this one's result.
            runtime::PidStore::remove(kStore);
            if (stale) {
                runtime::PidStore::create(kStore);
                runtime::PidStore::store_pid(kStore, 4321);
            }
            testkit::write_file(dir / "conf/zovserver.conf", c.config);
            const ModeRun r = run({"-d", "start"});
            EXPECT_EQ(r.exit_code, 1) << label << ": " << r.err;
            // Only the start of standard error is fixed: the exception text after the prefix is
            // checked just for the two repository cases that spell it out.
            EXPECT_EQ(r.err.compare(0, c.err.size(), c.err), 0) << label << ": " << r.err;
            // A failed start leaves the store as it found it.
            EXPECT_EQ(stored_pid(), stale ? std::optional<uint32_t>(4321) : std::nullopt) << label;
        }
    }
}

}  // namespace
