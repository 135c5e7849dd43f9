// Secrets wait for their turn on the event loop, over real TLS from several
// loopback addresses, with the program's throttle on a clock of the test's:
// a right secret from a fresh address behind wrong guesses from fresh
// addresses is checked no sooner than its turn, an address that signed in
// before the guessing gets in at once during it, the waiting guesses hold
// no thread, and a guess whose turn lies too far ahead is refused at once,
// unchecked.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "https/tests/tls_helper.h"
#include "tests/testkit/fast_clock.h"

using namespace tls_test;
using namespace std::chrono_literals;

namespace {

using Throttle = runtime::GuessThrottle;

// A server whose sessions use a throttle of the default limits on a clock
// that runs pace times faster than the steady clock.
struct GuessServer {
    explicit GuessServer(int pace)
        : clock(pace), throttle(Throttle::Limits(), clock.now_function(), clock.steady_at_function()), server({}, false)
    {
        server.config.registry.insert(Throttle::registry_name, &throttle);
        server.start();
    }

    // The secret sent from source as a request of its own; its answer is
    // not read yet.
    std::unique_ptr<TlsConnection> send_secret(const std::string& source, const std::string& secret) const
    {
        auto connection = std::make_unique<TlsConnection>(testkit::connect_loopback(server.port, source),
                                                          server.certs.ca_pem);
        connection->send("POST /api/secret HTTP/1.1\r\nHost: x\r\nX-Secret: " + secret +
                         "\r\nContent-Length: 0\r\n\r\n");
        return connection;
    }

    testkit::FastClock clock;
    Throttle throttle;
    ServerFixture server;
};

std::string body_of(TlsConnection& connection, int timeout_ms)
{
    return split_reply(connection.read_reply(timeout_ms)).second;
}

// Source address i of a run of fresh ones, three guesses each.
std::string source(int first, int i)
{
    return "127.0.0." + std::to_string(first + i / 3);
}

}  // namespace

TEST(GuessWait, RightSecretBehindWrongGuessesIsCheckedNoSoonerThanItsTurn)
{
    GuessServer s(4);
    constexpr int wrong = 24;
    const auto sent = s.clock.now();
    std::vector<std::unique_ptr<TlsConnection>> guesses;
    for (int i = 0; i < wrong; ++i)
        guesses.push_back(s.send_secret(source(2, i), "guess " + std::to_string(i)));
    auto right = s.send_secret("127.0.0.40", TestSession::right_secret);

    EXPECT_EQ(body_of(*right, 30000), "right");
    for (auto& guess : guesses)
        EXPECT_EQ(body_of(*guess, 30000), "wrong");

    const auto checks = TestSession::checks();
    ASSERT_EQ(checks.size(), static_cast<std::size_t>(wrong + 1));
    const auto& last = checks.back();
    EXPECT_EQ(last.address, "127.0.0.40");
    EXPECT_TRUE(last.right);
    // Three turns at once, then one per 200 ms: the secret after 24 others
    // has its turn 22 intervals after the first came at the earliest.
    EXPECT_GE(last.at - sent, 200ms * (wrong - 2));
}

TEST(GuessWait, KnownAddressGetsInAtOnceWhileGuessesWaitWithoutThreads)
{
    GuessServer s(1);
    // Signed in before the guessing starts.
    EXPECT_EQ(body_of(*s.send_secret("127.0.0.60", TestSession::right_secret), 10000), "right");
    ASSERT_TRUE(s.server.wait_idle());
    const int threads_before = testkit::thread_count();

    // 120 guesses from 40 fresh addresses: 24 s of turns.
    std::vector<std::unique_ptr<TlsConnection>> guesses;
    for (int i = 0; i < 120; ++i)
        guesses.push_back(s.send_secret(source(2, i), "guess " + std::to_string(i)));
    ASSERT_TRUE(testkit::wait_until([&] { return s.throttle.paced_turn() > s.clock.now() + 15s; }, 30s));
    // The waiting ones hold no thread: only the few being checked or
    // refused do.
    EXPECT_LE(testkit::thread_count(), threads_before + 12);

    // The known address is checked at once, far ahead of the queue.
    auto known = s.send_secret("127.0.0.60", TestSession::right_secret);
    EXPECT_EQ(body_of(*known, 10000), "right");
    EXPECT_GT(s.throttle.paced_turn(), s.clock.now() + 5s);

    // Guesses whose turn would come more than 30 s ahead are answered at
    // once with the refusal, unchecked.
    std::vector<std::unique_ptr<TlsConnection>> late;
    for (int i = 0; i < 80; ++i)
        late.push_back(s.send_secret("127.0.0." + std::to_string(100 + i), "late guess"));
    std::set<std::string> refused_now;
    for (int i = 79; i >= 0 && refused_now.size() < 5; --i) {
        if (body_of(*late[i], 2000) == "wrong")
            refused_now.insert("127.0.0." + std::to_string(100 + i));
    }
    EXPECT_EQ(refused_now.size(), 5u);
    for (const auto& check : TestSession::checks())
        EXPECT_EQ(refused_now.count(check.address), 0u) << check.address << " was checked";
    // The server stops with the rest still waiting for their turns.
}
