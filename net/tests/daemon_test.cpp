// The daemon's side of the protocol, frame by frame over real TLS: the
// acceptance and refusal, command output and its end frame, the requests
// that get no frame at all, the start deadline and the connections that
// must not stop it from serving others.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include <signal.h>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/messages.h"
#include "net/session.h"
#include "runtime/guess_throttle.h"
#include "runtime/messages.h"
#include "net/tests/net_fixture_helper.h"
#include "runtime/unique_fd.h"

namespace {

using namespace net_test;
using net::MessageFrame;
using net::Tree;
namespace msg = net::msg;

const std::string acceptance_body = std::string("{\"success\":\"true\",\"respond\":\"") + msg::accepted + "\"}\n";
const std::string refusal_body = std::string("{\"success\":\"false\",\"respond\":\"") + msg::refused + "\"}\n";

std::string end_frame_body(const std::string& code)
{
    return "{\"success\":\"true\",\"type\":\"data\",\"data\":\"\",\"exit_code\":\"" + code + "\"}\n";
}

Tree parsed(const std::string& body, MessageFrame::Utf8 rule = MessageFrame::Utf8::checked)
{
    Tree tree;
    if (!MessageFrame::parse(body, &tree, rule))
        throw std::runtime_error("frame does not parse: " + body);
    return tree;
}

std::vector<std::string> exchange_frames(unsigned short port, const std::string& bytes)
{
    auto conn = connect_raw(port);
    conn->send(bytes);
    return read_frames(*conn);
}

std::vector<std::string> command_frames(unsigned short port, const std::string& command)
{
    return exchange_frames(port, frame_of({{"type", "command"}, {"passphrase", passphrase}, {"command", command}}));
}

// Waits up to timeout for the peer to close fd; true when it did.
bool closed_within(int fd, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    char sink[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0)
            return true;
    }
}

class DaemonTest : public ::testing::Test {
protected:
    Daemon daemon;
};

TEST_F(DaemonTest, CommandAnswersAcceptanceOutputAndEndFrame)
{
    const auto frames = command_frames(daemon.port(), "printf 'a/\"\\\\\\n\\001'; exit 3");
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.front(), acceptance_body);
    EXPECT_EQ(frames.back(), end_frame_body("3"));
    std::string output;
    for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
        const Tree frame = parsed(frames[i]);
        // Compact, in the protocol's member order: writing it again gives the same bytes.
        EXPECT_EQ(MessageFrame::body(frame), frames[i]);
        EXPECT_EQ(frame.get<std::string>("success"), "true");
        EXPECT_EQ(frame.get<std::string>("type"), "data");
        output += frame.get<std::string>("data");
    }
    EXPECT_EQ(output, "a/\"\\\n\x01");
    EXPECT_NE(frames[1].find("a\\/\\\"\\\\\\n\\u0001"), std::string::npos) << frames[1];
}

TEST_F(DaemonTest, SilentCommandGivesExactlyTwoFrames)
{
    for (const auto& [command, code] : std::vector<std::pair<std::string, std::string>>{
             {"true", "0"}, {"exit 3", "3"}, {"kill -9 $$", "137"}, {"/no/such/program", "127"}}) {
        const auto frames = command_frames(daemon.port(), command + " 2>/dev/null");
        ASSERT_EQ(frames.size(), 2u) << command;
        EXPECT_EQ(frames[0], acceptance_body) << command;
        EXPECT_EQ(frames[1], end_frame_body(code)) << command;
    }
}

// A work folder that is not there: no command runs, and the client is told
// why before the end frame.
TEST(DaemonWorkFolder, MissingWorkFolderIsNamedInTheOutput)
{
    Daemon daemon(Settings{{"general.workdir", "/nonexistent/zovnet-work"}});
    const auto frames = command_frames(daemon.port(), "echo should-not-run");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], acceptance_body);
    EXPECT_EQ(parsed(frames[1]).get<std::string>("data"),
              msg::cannot_run + std::string("work folder \"/nonexistent/zovnet-work\": No such file or directory\n"));
    EXPECT_EQ(frames[2], end_frame_body("1"));
    EXPECT_TRUE(daemon.log_contains(std::string("[error] ") + msg::cannot_run + "work folder"));
}

// Guesses from many addresses and connections share one slow queue of
// checks; an address with failures waits before it is checked, while the
// right passphrase from another address is served at once.
TEST_F(DaemonTest, WrongPassphrasesAreThrottledAcrossConnections)
{
    const std::string guess = frame_of({{"type", "command"}, {"passphrase", "guess-1234"}, {"command", "true"}});
    const auto send_from = [&](const std::string& source, const std::string& frame) {
        auto conn = std::make_unique<testkit::TlsConnection>(testkit::connect_loopback(daemon.port(), source),
                                                             testkit::shared_certs().ca_pem);
        conn->send(frame);
        return conn;
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<testkit::TlsConnection>> guesses;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 5; ++i)
            guesses.push_back(send_from(source, guess));
    }
    for (auto& conn : guesses) {
        const auto frames = read_frames(*conn, 60s);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], refusal_body);
    }
    // 20 checks, three at once, then one per 200 ms; the last refusal a
    // second after its check.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4400));

    // Three sequential failures from one more address: its next attempt,
    // even with the right passphrase, waits a second after the last answer
    // before it is checked. Another address is served as usual.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_frames(*send_from("127.0.0.6", guess), 30s).size(), 1u);
    const std::string right = frame_of({{"type", "command"}, {"passphrase", passphrase}, {"command", "true"}});
    const auto held_since = std::chrono::steady_clock::now();
    auto held = send_from("127.0.0.6", right);
    ASSERT_EQ(read_frames(*held, 30s).front(), acceptance_body);
    EXPECT_GE(std::chrono::steady_clock::now() - held_since, std::chrono::milliseconds(900));
    EXPECT_EQ(read_frames(*send_from("127.0.0.7", right), 30s).front(), acceptance_body);
}

// Under guessing from many fresh addresses, each passphrase waits for its
// turn on the event loop, holding no thread; a host that was answered with
// the right passphrase before gets in at once, and a guess whose turn lies
// more than 30 s ahead gets the refusal at once, unchecked.
TEST(DaemonGuessTest, KnownHostGetsInAtOnceWhileGuessesWaitWithoutThreads)
{
    runtime::GuessThrottle throttle;
    Daemon daemon;
    daemon.config.registry.insert(runtime::GuessThrottle::registry_name, &throttle);
    const auto send_from = [&](const std::string& source, const std::string& phrase) {
        auto conn = std::make_unique<testkit::TlsConnection>(testkit::connect_loopback(daemon.port(), source),
                                                             testkit::shared_certs().ca_pem);
        conn->send(frame_of({{"type", "command"}, {"passphrase", phrase}, {"command", "true"}}));
        return conn;
    };
    ASSERT_EQ(read_frames(*send_from("127.0.0.60", passphrase), 10s).front(), acceptance_body);
    ASSERT_TRUE(testkit::wait_until([] { return net::Session::live_sessions() <= 1; }, 10s));
    const int threads_before = testkit::thread_count();

    // 120 guesses from 40 fresh addresses: 24 s of turns.
    std::vector<std::unique_ptr<testkit::TlsConnection>> guesses;
    for (int i = 0; i < 120; ++i)
        guesses.push_back(send_from("127.0.0." + std::to_string(2 + i / 3), "guess-1234"));
    ASSERT_TRUE(testkit::wait_until([&] { return throttle.paced_turn() > throttle.now() + 15s; }, 30s));
    EXPECT_LE(testkit::thread_count(), threads_before + 12);

    const auto frames = read_frames(*send_from("127.0.0.60", passphrase), 10s);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), acceptance_body);
    EXPECT_GT(throttle.paced_turn(), throttle.now() + 5s);

    // 80 more push the last turns past 30 s: the last is refused at once.
    std::vector<std::unique_ptr<testkit::TlsConnection>> late;
    for (int i = 0; i < 80; ++i)
        late.push_back(send_from("127.0.0." + std::to_string(100 + i), "late-guess"));
    const auto refused = read_frames(*late.back(), 2s);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused.front(), refusal_body);
    EXPECT_EQ(throttle.failures("127.0.0.179"), 0u) << "refused unchecked";
}

TEST_F(DaemonTest, WrongPassphraseGetsOneLateRefusalWhateverTheType)
{
    for (const std::string type : {"command", "bogus"}) {
        const auto start = std::chrono::steady_clock::now();
        const auto frames = exchange_frames(daemon.port(), frame_of({{"type", type}, {"passphrase", "guess-1234"}, {"command", "true"}}));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(frames.size(), 1u) << type;
        EXPECT_EQ(frames[0], refusal_body);
        EXPECT_GE(took, std::chrono::milliseconds(900));
    }
    EXPECT_TRUE(daemon.log_contains(std::string("[warning] ") + msg::refused));
    EXPECT_TRUE(daemon.log_contains(msg::password_not_accepted));
    EXPECT_EQ(daemon.log_text().find("guess-1234"), std::string::npos);
    EXPECT_EQ(daemon.log_text().find(passphrase), std::string::npos);
}

TEST_F(DaemonTest, RequestsThatGetNoFrameAtAll)
{
    struct Row {
        std::string what;
        std::string bytes;
        std::string logged;
    };
    auto raw = [](const std::string& body) {
        char length[8];
        MessageFrame::put_length(length, body.size());
        return std::string(length, 8) + body;
    };
    const std::vector<Row> rows = {
        {"no passphrase", frame_of({{"type", "command"}, {"command", "true"}}), runtime::msg::session_error + std::string("No such node (passphrase)")},
        {"unknown type", frame_of({{"type", "dance"}, {"passphrase", passphrase}}), msg::password_accepted},
        {"no type", frame_of({{"passphrase", passphrase}}), runtime::msg::session_error + std::string("No such node (type)")},
        {"not JSON", raw("hello\n"), runtime::msg::session_error + std::string("frame is not valid JSON")},
        {"nested", raw("{\"passphrase\":{\"a\":\"b\"}}\n"), runtime::msg::session_error + std::string("frame is not valid JSON")},
        {"not UTF-8", raw("{\"type\":\"command\",\"passphrase\":\"\xff\"}\n"), runtime::msg::session_error + std::string("frame is not valid JSON")},
        {"longer than 64 KiB", raw(std::string((64 << 10) + 1, ' ')), runtime::msg::session_error + std::string("frame length 65537 is above the limit")},
        // Refused on its length alone: the daemon never waits for the body.
        {"1 MiB announced, no body", std::string("\0\0\x10\0\0\0\0\0", 8), runtime::msg::session_error + std::string("frame length 1048576 is above the limit")},
        {"2^40 announced", std::string("\0\0\0\0\0\x01\0\0", 8), runtime::msg::session_error + std::string("frame length 1099511627776 is above the limit")},
    };
    for (const auto& row : rows) {
        auto conn = connect_raw(daemon.port());
        try {
            conn->send(row.bytes);
        } catch (const std::exception&) {
            // A frame refused on its length is closed before all of it is written.
        }
        EXPECT_TRUE(read_frames(*conn).empty()) << row.what;
        EXPECT_TRUE(conn->wait_closed(100)) << row.what;
        EXPECT_TRUE(daemon.log_contains(row.logged)) << row.what;
    }
}

TEST_F(DaemonTest, CommandLineIsLoggedWithItsPasswordMasked)
{
    const auto frames = command_frames(daemon.port(), "printf done -p \"s3cr3t\\\"x\" more");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(parsed(frames[1]).get<std::string>("data"), "done");
    EXPECT_TRUE(daemon.log_contains(msg::got_command + std::string("printf done -p \"********\" more")));
    EXPECT_EQ(daemon.log_text().find("s3cr3t"), std::string::npos);
}

TEST(DaemonOutput, MultiByteOutputNeverSplitsASequenceAcrossFrames)
{
    Daemon daemon(Settings{{"general.buffer_size", "65536"}});
    std::string text;
    for (int i = 0; text.size() < (3u << 20) + 5; ++i)
        text += "line " + std::to_string(i) + " \xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\xd0\xb6\n";
    testkit::write_file(daemon.dir / "utf8.txt", text);

    const auto frames = command_frames(daemon.port(), "cat utf8.txt");
    ASSERT_GE(frames.size(), 3u + text.size() / 65539);
    std::string output;
    for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
        // Parsing with the UTF-8 check proves that the frame holds whole sequences.
        const std::string data = parsed(frames[i], MessageFrame::Utf8::checked).get<std::string>("data");
        EXPECT_LE(data.size(), 65536u + 3u);
        output += data;
    }
    EXPECT_EQ(output, text);
    EXPECT_EQ(frames.back(), end_frame_body("0"));

    const ClientResult r = run_command(daemon.port(), "cat utf8.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text);
}

TEST_F(DaemonTest, BrokenAndSilentConnectionsDoNotStopTheDaemon)
{
    // A few bytes, then gone, at every stage of the start.
    for (const std::string& bytes : std::vector<std::string>{"", "abc", std::string("\x16\x03\x01", 3)}) {
        const runtime::UniqueFd fd(testkit::connect_loopback(daemon.port()));
        ASSERT_TRUE(fd.valid());
        if (!bytes.empty()) {
            ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        }
    }
    {
        auto conn = connect_raw(daemon.port());
        conn->send(std::string("\x05\0\0", 3));
        conn->drop();
    }
    std::vector<runtime::UniqueFd> silent;
    for (int i = 0; i < 200; ++i) {
        silent.emplace_back(testkit::connect_loopback(daemon.port(), "127.0.0." + std::to_string(2 + i % 4)));
        ASSERT_TRUE(silent.back().valid()) << i;
    }
    const ClientResult r = run_command(daemon.port(), "printf served");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "served");
    silent.clear();
    // Every one of them ends; only the pending accept's session is left.
    EXPECT_TRUE(testkit::wait_until([] { return net::Session::live_sessions() == 1; }, 20s))
        << net::Session::live_sessions();
}

// A crowd of silent connections from one address: past the cap of one
// address each is closed at once, and none of them holds a thread; a client
// from another address is served meanwhile.
TEST_F(DaemonTest, SilentCrowdFromOneAddressIsCappedAndHoldsNoThread)
{
    const int threads_before = testkit::thread_count();
    std::vector<runtime::UniqueFd> crowd;
    for (int i = 0; i < 300; ++i) {
        crowd.emplace_back(testkit::connect_loopback(daemon.port(), "127.0.0.9"));
        ASSERT_TRUE(crowd.back().valid()) << i;
    }
    // The 65th and every later one are closed without waiting for anything.
    for (std::size_t i = 64; i < crowd.size(); ++i)
        EXPECT_TRUE(closed_within(crowd[i].get(), 10s)) << i;
    EXPECT_EQ(daemon.server().connections().from("127.0.0.9"), 64u);
    EXPECT_TRUE(daemon.log_contains(runtime::msg::connection_refused + std::string("connections from 127.0.0.9 at the limit of 64")));

    const ClientResult r = run_command(daemon.port(), "printf served");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "served");
    // The served client's thread may stay for the next connection; the
    // crowd started none.
    EXPECT_LE(testkit::thread_count(), threads_before + 3);
}

// A request frame of exactly the limit is read and served; one byte more is
// refused, and the client refuses to send a command that would make one.
TEST_F(DaemonTest, RequestFrameLimitBeforeThePassphrase)
{
    const auto padded = [](std::size_t body_size) {
        const std::string base = frame_of({{"type", "command"}, {"passphrase", passphrase}, {"command", "printf ok #"}});
        const std::size_t pad = body_size - (base.size() - MessageFrame::length_size);
        return frame_of({{"type", "command"}, {"passphrase", passphrase}, {"command", "printf ok #" + std::string(pad, 'x')}});
    };
    const auto frames = exchange_frames(daemon.port(), padded(MessageFrame::max_request_length));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(parsed(frames[1]).get<std::string>("data"), "ok");
    // The daemon may close before the client has written the whole frame.
    bool refused = false;
    try {
        refused = exchange_frames(daemon.port(), padded(MessageFrame::max_request_length + 1)).empty();
    } catch (const std::exception&) {
        refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(daemon.log_contains(runtime::msg::session_error + std::string("frame length 65537 is above the limit")));

    const ClientResult r = run_command(daemon.port(), "printf ok #" + std::string(70000, 'x'));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("above the daemon's limit of 65536 bytes"), std::string::npos) << r.err;
}

// The daemon's listener holds clients to the same TLS policy as the
// console's and the agent's.
TEST_F(DaemonTest, TlsPolicyTakesOnlyEcdheWithAeadFromTls12On)
{
    for (std::size_t i = 0; i < testkit::tls_policy_offer_count; ++i) {
        const testkit::TlsOffer& offer = testkit::tls_policy_offers[i];
        bool taken = true;
        try {
            testkit::TlsConnection c(testkit::offering_context(offer.max_version, offer.cipher_list), daemon.port());
            c.send(frame_of({{"type", "command"}, {"passphrase", passphrase}, {"command", "printf ok"}}));
            taken = read_frames(c).size() == 3;
        } catch (const std::exception&) {
            taken = false;
        }
        EXPECT_EQ(offer.taken, taken) << offer.what;
    }
}

TEST_F(DaemonTest, HandshakeAndRequestMustComeWithinTheStartDeadline)
{
    const auto start = std::chrono::steady_clock::now();
    const runtime::UniqueFd silent(testkit::connect_loopback(daemon.port()));
    ASSERT_TRUE(silent.valid());
    auto slow = connect_raw(daemon.port());
    slow->send(frame_of({{"type", "command"}, {"passphrase", passphrase}, {"command", "true"}}).substr(0, 12));

    EXPECT_TRUE(closed_within(silent.get(), 25s));
    EXPECT_TRUE(slow->wait_closed(10000));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, net::Session::start_timeout - 1s);
    EXPECT_LE(took, net::Session::start_timeout + 5s);
    EXPECT_TRUE(daemon.log_contains(runtime::msg::session_error));
}

TEST(DaemonStop, CutsEveryConnectionAndWaitsUntilItsThreadHasLetGo)
{
    auto daemon = std::make_unique<Daemon>();
    const unsigned short port = daemon->port();
    // A raw TCP client, or one past its handshake.
    struct Client {
        std::string what;
        runtime::UniqueFd fd;
        std::unique_ptr<testkit::TlsConnection> tls;
    };
    std::vector<Client> clients;
    for (const auto& start : testkit::stalled_starts()) {
        Client client{start.what, runtime::UniqueFd(testkit::connect_loopback(port)), nullptr};
        ASSERT_TRUE(client.fd.valid());
        if (!start.sent.empty()) {
            ASSERT_EQ(::send(client.fd.get(), start.sent.data(), start.sent.size(), 0),
                      static_cast<ssize_t>(start.sent.size()));
        }
        clients.push_back(std::move(client));
    }
    const std::string command = frame_of({{"type", "command"}, {"passphrase", passphrase}, {"command", "true"}});
    const struct {
        const char* what;
        std::string bytes;
    } tls_cases[] = {
        {"silent after the handshake", ""},
        {"stalled in the middle of the request frame", command.substr(0, 12)},
        {"stalled in the middle of a file", frame_of({{"type", "file"}, {"passphrase", passphrase},
                                                      {"file", daemon->dir / "stalled"}, {"compress", "1"},
                                                      {"size", "1000000"}})},
    };
    for (const auto& c : tls_cases) {
        Client client{c.what, runtime::UniqueFd(), connect_raw(port)};
        if (!c.bytes.empty())
            client.tls->send(c.bytes);
        clients.push_back(std::move(client));
    }
    // The file's acceptance has come: its session waits for the blocks.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return clients.back().tls->read_more(100) == 1 && clients.back().tls->rest.find(acceptance_body) != std::string::npos; },
        10s));
    Client late{"connected as the stop began", runtime::UniqueFd(testkit::connect_loopback(port)), nullptr};
    ASSERT_TRUE(late.fd.valid());
    clients.push_back(std::move(late));

    // The loop stops, the server goes, then the settings, the TLS context and
    // the loop itself: no connection thread may still be using any of them.
    daemon.reset();
    EXPECT_EQ(net::Session::live_sessions(), 0);
    for (auto& client : clients) {
        if (client.tls) {
            EXPECT_TRUE(client.tls->wait_closed(10000)) << client.what;
        } else {
            EXPECT_TRUE(closed_within(client.fd.get(), 10s)) << client.what;
            client.fd.reset();
        }
    }
}

}  // namespace

namespace {

// The process id a command wrote into file, 0 until it is there.
pid_t pid_in(const std::string& file)
{
    const std::string text = testkit::read_file(file);
    return text.empty() || text.back() != '\n' ? 0 : static_cast<pid_t>(std::stol(text));
}

// This process's resident size in KiB.
long resident_kib()
{
    const std::string status = testkit::read_file("/proc/self/status");
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

}  // namespace

// A client that goes in the middle of a remote command ends that command:
// one that prints without pause and one that prints nothing at all.
TEST_F(DaemonTest, ACommandEndsWhenItsClientGoes)
{
    // The busy one is ended when a write to its client fails (or when its
    // end is seen between two writes), the silent one when the client's end
    // is seen.
    const std::string gone = msg::client_gone;
    for (const auto& [program, logged] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"yes", {runtime::msg::session_error, gone}}, {"sleep 600", {gone}}}) {
        SCOPED_TRACE(program);
        const std::size_t mark = daemon.log_text().size();
        const std::string file = daemon.dir / "pid";
        ::unlink(file.c_str());
        auto conn = connect_raw(daemon.port());
        conn->send(frame_of({{"type", "command"}, {"passphrase", passphrase},
                             {"command", "echo $$ > " + testkit::sh_quote(file) + "; exec " + program}}));
        pid_t child = 0;
        ASSERT_TRUE(testkit::wait_until([&] { return (child = pid_in(file)) > 0; }, 10s));
        conn->drop();
        EXPECT_TRUE(testkit::wait_until([&] { return ::kill(child, 0) != 0; }, 10s)) << "the command runs on";
        EXPECT_TRUE(testkit::wait_until(
            [&, &logged = logged] {
                const std::string text = daemon.log_text().substr(mark);
                for (const std::string& line : logged)
                    if (text.find(line) != std::string::npos)
                        return true;
                return false;
            },
            10s));
    }
}

// A client that reads nothing holds the command back instead of growing the
// daemon: what the daemon holds for it stays bounded by a few chunks.
TEST_F(DaemonTest, AClientThatReadsNothingSlowsTheCommand)
{
    const std::string file = daemon.dir / "pid";
    auto conn = connect_raw(daemon.port());
    const long idle_kib = resident_kib();
    conn->send(frame_of({{"type", "command"}, {"passphrase", passphrase},
                         {"command", "echo $$ > " + testkit::sh_quote(file) + "; exec yes"}}));
    pid_t child = 0;
    ASSERT_TRUE(testkit::wait_until([&] { return (child = pid_in(file)) > 0; }, 10s));
    // yes writes far faster than this; unread, it would fill gigabytes.
    std::this_thread::sleep_for(3s);
    const long busy_kib = resident_kib();
    std::cout << "resident size with a command whose client reads nothing: " << busy_kib << " KiB, idle "
              << idle_kib << " KiB, ratio " << static_cast<double>(busy_kib) / idle_kib << std::endl;
    EXPECT_LT(busy_kib - idle_kib, 64 * 1024);
    EXPECT_EQ(::kill(child, 0), 0) << "the command waits, it is not ended";
    conn->drop();
    EXPECT_TRUE(testkit::wait_until([&] { return ::kill(child, 0) != 0; }, 10s));
}
