// Two installed zovnet programs on loopback, each a daemon for the other
// and a client of it: files of every block layout at several levels arrive
// intact, failed transfers leave nothing half-written, and a daemon keeps
// serving after clients that break off.

#include <signal.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/messages.h"
#include "net/part_file.h"
#include "net/tests/net_fixture_helper.h"
#include "net/tests/remote_command_helper.h"
#include "tests/testkit/install.h"

namespace {

using namespace std::chrono_literals;
using testkit::ModeResult;
namespace fs = std::filesystem;
namespace msg = net::msg;

// One host: its zovnet install under ROOT/name and its daemon.
struct Host {
    std::string dir;       // ROOT/name/zovnet
    std::string program;
    unsigned short port = 0;   // where its daemon listens (0 before the start)
    std::string extra_conf;    // more lines of its [general] section
    std::unique_ptr<testkit::Child> daemon;
};

class ZovnetHosts : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"a", "b"}) {
            Host h;
            h.program = install.add_program("net/zovnet", std::string(name) + "/zovnet");
            h.dir = install / (std::string(name) + "/zovnet");
            hosts.push_back(std::move(h));
        }
        // Each daemon listens on a port of the system's choice, read from
        // its log; then each host's client is told the other's port.
        for (auto& h : hosts) {
            write_conf(h, 0);
            start_daemon(h);
            ASSERT_NE(h.port, 0) << testkit::read_file(install / "daemon.out");
        }
        for (std::size_t i = 0; i < hosts.size(); ++i)
            write_conf(hosts[i], hosts[1 - i].port);
        fs::create_directories(install / "in");
    }

    // Starts h's daemon (argv_prefix in front of the program) on its port,
    // or on one of the system's choice read from its log when it has none
    // yet; h.port is 0 when it does not listen.
    void start_daemon(Host& h, const std::vector<std::string>& argv_prefix = {})
    {
        const std::string log_file = h.dir + "/log/zovnetd.log";
        const std::size_t log_start = testkit::log_mark(log_file);
        std::vector<std::string> argv = argv_prefix;
        for (const char* arg : {"-i", "-d", "start"})
            argv.push_back(arg);
        argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(argv_prefix.size()), h.program);
        h.daemon = std::make_unique<testkit::Child>(argv, install.path(), std::map<std::string, std::string>{},
                                                    install / "daemon.out");
        if (h.port == 0)
            h.port = h.daemon->wait_reported_port(log_file, log_start, 30s);
        else if (!h.daemon->wait_listening(h.port, 30s))
            h.port = 0;
    }

    // Host i takes the extra settings; its daemon starts again with them
    // on the port it had.
    void reconfigure(std::size_t i, const std::string& extra, const std::vector<std::string>& argv_prefix = {})
    {
        Host& h = hosts[i];
        const unsigned short port = h.port;
        h.daemon->stop(10s, SIGTERM);
        h.extra_conf = extra;
        write_conf(h, hosts[1 - i].port);
        start_daemon(h, argv_prefix);
        ASSERT_EQ(h.port, port) << testkit::read_file(install / "daemon.out");
    }

    void TearDown() override
    {
        for (auto& h : hosts) {
            if (h.daemon)
                h.daemon->stop(10s, SIGKILL);
        }
    }

    void write_conf(const Host& h, unsigned short remote_port, const std::string& passphrase = net_test::passphrase)
    {
        const testkit::TestCerts& certs = testkit::shared_certs();
        testkit::write_file(h.dir + "/conf/zovnetd.conf",
                            "[general]\npassphrase=" + passphrase + "\nlistener_address=127.0.0.1\nlistener_port=" +
                                std::to_string(h.port) + "\nremote_address=127.0.0.1\nremote_port=" +
                                std::to_string(remote_port) + "\ncert=" + certs.cert_pem + "\nprikey=" +
                                certs.key_pem + "\ncertkey=" + certs.key_password + "\nca=" + certs.ca_pem +
                                "\nworkdir=" + install.path() + "\ndebug=5\nsleep=1\n" + h.extra_conf);
    }

    // Host b's client against host a's daemon, or host a's against b's.
    ModeResult client(const std::vector<std::string>& args, std::size_t from = 1) const
    {
        return install.run(hosts[from].program, args, install.path());
    }

    static bool same_file(const std::string& a, const std::string& b)
    {
        return testkit::run_shell("cmp -s " + testkit::sh_quote(a) + " " + testkit::sh_quote(b)).exit_code == 0;
    }

    // size bytes, half log-like text and half bytes that do not compress.
    void make_file(const std::string& path, uint64_t size)
    {
        net_test::write_mixed_file(path, size);
    }

    testkit::Install install;
    std::vector<Host> hosts;
};

TEST_F(ZovnetHosts, FilesOfEveryBlockLayoutArriveIntactAtEveryLevel)
{
    const std::vector<uint64_t> sizes = {0, 1, 65535, 65536, 65537, 65536 + 131072 + 1, (5u << 20) + 3};
    for (const uint64_t size : sizes) {
        const std::string source = install / ("src-" + std::to_string(size));
        make_file(source, size);
        for (const std::string level : {"0", "1", "3", "19"}) {
            const std::string target = install / ("in/" + std::to_string(size) + "-" + level);
            const ModeResult r = client({"-f", source, "-o", target, "-z", level});
            ASSERT_EQ(r.exit_code, 0) << size << " at " << level << ": " << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(same_file(source, target)) << size << " at " << level;
            EXPECT_FALSE(fs::exists(target + ".part"));
        }
    }
}

TEST_F(ZovnetHosts, LargeFileWithProgressAndAnExistingTargetReplaced)
{
    const std::string source = install / "large";
    make_file(source, 200u << 20);
    const std::string target = install / "in/large";
    testkit::write_file(target, "old content");
    const ModeResult r = client({"-f", source, "-o", target, "-v"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(same_file(source, target));
    EXPECT_NE(r.out.find('\r' + std::string(msg::wait_for_sync) + std::string(41, ' ')), std::string::npos);
    EXPECT_NE(r.out.find(std::string("\r") + msg::file_size + std::to_string(200u << 20) + '\n' + msg::send_bytes), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 5), msg::send_done + std::string("\n"));
}

TEST_F(ZovnetHosts, RefusedAndFailedSendsAndWhatTheyPrint)
{
    const std::string source = install / "small";
    make_file(source, 1000);
    // The client runs in its own folder: a bare name is found there.
    make_file(hosts[1].dir + "/small", 1000);
    struct Row {
        std::string what;
        std::vector<std::string> args;
        std::string err;
    };
    const std::string missing_folder = std::string(msg::connection_error) + msg::missing_folder + "\n";
    const std::vector<Row> rows = {
        {"missing folder", {"-f", source, "-o", install / "nowhere/x"}, missing_folder},
        {"no folder part", {"-f", "small"}, missing_folder},
        {"missing local file", {"-f", install / "absent", "-o", install / "in/absent"},
         msg::file_word + install / "absent" + msg::not_found + "\n"},
    };
    for (const auto& row : rows) {
        const ModeResult r = client(row.args);
        EXPECT_EQ(r.exit_code, 1) << row.what;
        EXPECT_EQ(r.err, row.err) << row.what;
        EXPECT_EQ(r.out, "") << row.what;
    }
    EXPECT_FALSE(fs::exists(install / "nowhere"));
    EXPECT_FALSE(fs::exists(install / "in/absent"));

    write_conf(hosts[1], hosts[0].port, "wrong");
    const ModeResult refused = client({"-f", source, "-o", install / "in/refused"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, std::string(msg::connection_error) + msg::refused + "\n");
    EXPECT_FALSE(fs::exists(install / "in/refused"));
}

// A host's general.buffer_size sets the blocks it sends, never what it
// takes: hosts with different settings send each other files both ways.
TEST_F(ZovnetHosts, HostsWithDifferentBufferSizesSendFilesBothWays)
{
    reconfigure(0, "buffer_size=65536\n");
    reconfigure(1, "buffer_size=4194304\n");
    for (const uint64_t size : {200000ull, 5ull << 20}) {
        const std::string source = install / ("mixed-" + std::to_string(size));
        make_file(source, size);
        for (const std::size_t from : {0u, 1u}) {
            SCOPED_TRACE(std::to_string(size) + " bytes from host " + std::to_string(from));
            const std::string target = install / ("in/" + std::to_string(size) + "-from-" + std::to_string(from));
            const ModeResult r = client({"-f", source, "-o", target}, from);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(same_file(source, target));
        }
    }
}

// A daemon that gives up half-way (here it may not reserve room for the
// file) says why in its last frame; the client prints that once, although
// its own writes failed when the daemon closed.
TEST_F(ZovnetHosts, ATransferRefusedHalfWayPrintsTheDaemonsReasonOnce)
{
    // Files of at most 1 MiB, and the signal of a larger one ignored, so
    // that reserving room fails with an error instead.
    reconfigure(0, "", {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1024; exec \"$0\" \"$@\""});
    const std::string source = install / "too-large";
    make_file(source, 5u << 20);
    const std::string target = install / "in/too-large";
    const ModeResult r = client({"-f", source, "-o", target, "-z", "0"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string(msg::server_error) + "cannot reserve " + std::to_string(5u << 20) + " bytes for " +
                         target + ".part: File too large\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target + ".part"));
    // The daemon serves on: a small file still arrives.
    make_file(source, 1000);
    EXPECT_EQ(client({"-f", source, "-o", target}).exit_code, 0);
}

TEST_F(ZovnetHosts, AbortedTransferKeepsTheOldTargetAndRemovesItsPart)
{
    const std::string target = install / "in/kept";
    testkit::write_file(target, "old content");
    auto conn = net_test::connect_raw(hosts[0].port);
    conn->send(net_test::frame_of({{"type", "file"}, {"passphrase", net_test::passphrase}, {"file", target},
                                   {"compress", "1"}, {"size", "1000000"}}));
    conn->send(std::string("\0\0\0\0\0\x01\0\0", 8));   // a block of 2^40 bytes
    const auto frames = net_test::read_frames(*conn);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "{\"success\":\"true\",\"respond\":\"OK\"}\n");
    net::Tree end;
    ASSERT_TRUE(net::MessageFrame::parse(frames[1], &end, net::MessageFrame::Utf8::checked));
    EXPECT_EQ(end.get<std::string>("success"), "false");
    EXPECT_EQ(end.get<std::string>("type"), "file");
    EXPECT_NE(end.get<std::string>("respond"), "");
    EXPECT_EQ(testkit::read_file(target), "old content");
    EXPECT_FALSE(fs::exists(target + ".part"));
}

namespace {

// A block of level 0: its length field and its bytes.
std::string raw_block(const std::string& bytes)
{
    std::string field(8, '\0');
    for (int i = 0; i < 8; ++i)
        field[i] = static_cast<char>((bytes.size() >> (8 * i)) & 0xFF);
    return field + bytes;
}

// A transfer of 100000 bytes of `fill` to target over a raw connection,
// held open after its first block until finish().
class HeldTransfer {
public:
    HeldTransfer(unsigned short port, const std::string& target, char fill)
        : conn_(net_test::connect_raw(port)), fill_(fill)
    {
        conn_->send(net_test::frame_of({{"type", "file"}, {"passphrase", net_test::passphrase}, {"file", target},
                                        {"compress", "0"}, {"size", "100000"}}));
        conn_->send(raw_block(std::string(65536, fill_)));
    }
    // The rest of the file and the end marker; the frames that came.
    std::vector<std::string> finish()
    {
        conn_->send(raw_block(std::string(100000 - 65536, fill_)) + std::string(8, '\0'));
        return net_test::read_frames(*conn_);
    }
    static std::string content(char fill) { return std::string(100000, fill); }

private:
    std::unique_ptr<testkit::TlsConnection> conn_;
    char fill_;
};

std::string respond_of(const std::string& frame)
{
    net::Tree tree;
    return net::MessageFrame::parse(frame, &tree, net::MessageFrame::Utf8::checked)
               ? tree.get<std::string>("success") + " " + tree.get<std::string>("respond")
               : "unreadable";
}

}  // namespace

// Two transfers to one target: the second is refused while the first holds
// the ".part", so exactly one succeeds and the target is its source whole.
TEST_F(ZovnetHosts, ASecondTransferToATargetBeingReceivedIsRefused)
{
    const std::string target = install / "in/shared";
    const std::string other = install / "other-src";
    make_file(other, 300000);

    HeldTransfer first(hosts[0].port, target, 'a');
    ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(target + ".part"); }, 30s));
    const ModeResult second = client({"-f", other, "-o", target});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, std::string(msg::connection_error) + net::PartFile::busy_text + "\n");

    const std::vector<std::string> frames = first.finish();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(respond_of(frames[1]), "true ");
    EXPECT_TRUE(testkit::read_file(target) == HeldTransfer::content('a'));
    EXPECT_FALSE(fs::exists(target + ".part"));

    // A ".part" that nobody holds is left over from a transfer that died:
    // replaced.
    testkit::write_file(target + ".part", "left over");
    const ModeResult after = client({"-f", other, "-o", target});
    EXPECT_EQ(after.exit_code, 0) << after.err;
    EXPECT_TRUE(same_file(target, other));
    EXPECT_FALSE(fs::exists(target + ".part"));
}

// A transfer renames only the ".part" it created: one put in its place
// meanwhile is neither renamed over the target nor removed.
TEST_F(ZovnetHosts, APartFileReplacedDuringTheTransferIsNotRenamed)
{
    const std::string target = install / "in/swapped";
    testkit::write_file(target, "old content");
    HeldTransfer transfer(hosts[0].port, target, 'b');
    ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(target + ".part"); }, 30s));
    fs::rename(target + ".part", target + ".moved");
    testkit::write_file(target + ".part", "someone else's");

    const std::vector<std::string> frames = transfer.finish();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(respond_of(frames[1]).rfind("false ", 0), 0u) << respond_of(frames[1]);
    EXPECT_NE(respond_of(frames[1]).find("was replaced"), std::string::npos) << respond_of(frames[1]);
    EXPECT_EQ(testkit::read_file(target), "old content");
    EXPECT_EQ(testkit::read_file(target + ".part"), "someone else's");
}

// A folder at the target's name is refused before anything is written.
TEST_F(ZovnetHosts, AFolderTargetIsRefusedAndNoPartIsLeft)
{
    const std::string source = install / "small";
    make_file(source, 1000);
    const std::string target = install / "in/folder";
    fs::create_directories(target);
    for (const char* size_case : {"1000 bytes", "empty"}) {
        SCOPED_TRACE(size_case);
        if (std::string(size_case) == "empty")
            testkit::write_file(source, "");
        const ModeResult r = client({"-f", source, "-o", target});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, msg::connection_error + target + msg::target_is_folder + "\n");
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_TRUE(fs::is_empty(target));
        EXPECT_FALSE(fs::exists(target + ".part"));
    }
}

TEST_F(ZovnetHosts, ClientKilledMidTransferLeavesNoPartAndTheDaemonServesOn)
{
    const std::string source = install / "killed-src";
    make_file(source, 200u << 20);
    const std::string target = install / "in/killed";
    testkit::Child sender({hosts[1].program, "-f", source, "-o", target, "-z", "19"}, install.path());
    ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(target + ".part"); }, 30s));
    sender.kill_group();
    sender.finish(10s);
    EXPECT_TRUE(testkit::wait_until([&] { return !fs::exists(target + ".part"); }, 60s));
    EXPECT_FALSE(fs::exists(target));

    const ModeResult r = client({"-e", "printf still-here; exit 300"});
    EXPECT_EQ(r.exit_code, 44);
    EXPECT_EQ(r.out, "still-here");
}

namespace {

// The threads of process pid now.
std::size_t thread_count(pid_t pid)
{
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// The process id a command wrote into file, 0 until it is there.
pid_t pid_in(const std::string& file)
{
    const std::string text = testkit::read_file(file);
    return text.empty() || text.back() != '\n' ? 0 : static_cast<pid_t>(std::stol(text));
}

}  // namespace

// A client that dies in the middle of a remote command (killed, or stopped
// with Ctrl-C) takes the command's whole process group with it, whatever the
// command did with its output, and the daemon lets go of the connection and
// its thread.
TEST_F(ZovnetHosts, ACommandEndsWithItsClientWhateverItDidWithItsOutput)
{
    const pid_t daemon = hosts[0].daemon->pid();
    ASSERT_EQ(client({"-e", "true"}).exit_code, 0);
    ASSERT_TRUE(testkit::wait_until([&] { return thread_count(daemon) > 0; }, 10s));
    const std::size_t idle_threads = thread_count(daemon);
    const std::string pid_file = install / "command.pid";
    const struct {
        const char* what;
        const char* command;
        int signal;
    } cases[] = {
        {"sent its output to a file, client killed", "exec >job.log 2>&1; sleep 30", SIGKILL},
        {"sent its output to a file, Ctrl-C", "exec >job.log 2>&1; sleep 30", SIGINT},
        {"closed its output, client killed", "exec >&- 2>&-; sleep 30", SIGKILL},
        {"prints without pause, client killed", "yes", SIGKILL},
        {"prints without pause, Ctrl-C", "yes", SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(pid_file.c_str());
        testkit::Child sender({hosts[1].program, "-e", "echo $$ > " + testkit::sh_quote(pid_file) + "; " + c.command},
                              install.path(), {}, "/dev/null");
        pid_t group = 0;
        ASSERT_TRUE(testkit::wait_until([&] { return (group = pid_in(pid_file)) > 0; }, 30s));
        EXPECT_GT(thread_count(daemon), idle_threads) << "the command has a thread of the daemon";
        sender.signal_group(c.signal);
        sender.finish(10s);
        EXPECT_TRUE(testkit::wait_until([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }, 20s))
            << "the command runs on without its client";
        EXPECT_TRUE(testkit::wait_until([&] { return thread_count(daemon) <= idle_threads; }, 20s))
            << "the daemon holds the connection's thread: " << thread_count(daemon) << " threads, "
            << idle_threads << " when idle";
        if (::kill(-group, 0) == 0)
            ::kill(-group, SIGKILL);
    }
    const ModeResult r = client({"-e", "printf served-on"});
    EXPECT_EQ(r.out, "served-on");
}

TEST_F(ZovnetHosts, RemoteCommandModeOutputAndStatus)
{
    net_test::expect_remote_command_cases([&](const std::string& command) {
        const ModeResult r = client({"-e", command});
        return net_test::ClientResult{r.exit_code, r.out, r.err};
    });
    write_conf(hosts[1], hosts[0].port, "wrong");
    const ModeResult refused = client({"-e", "true"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, std::string(msg::connection_error) + msg::refused + "\n");
}

}  // namespace
