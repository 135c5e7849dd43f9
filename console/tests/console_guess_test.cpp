// Password guessing against a real zovserver from several loopback
// addresses: an address that keeps failing waits before its attempts are
// even checked while another one signs in at once, and however many
// addresses and connections guess, their passwords are checked a few a
// second.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/tests/console_fixture_helper.h"
#include "https/codecs.h"
#include "runtime/messages.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tls_connection.h"

namespace {

using namespace std::chrono_literals;
using console_test::ConsoleServer;
using Clock = std::chrono::steady_clock;

const std::string kRefused =
    "{\"success\": false,\"response\": \"" + std::string(runtime::msg::operation_not_done) + "\",\"data\":[]}";

// A login sent from the loopback address source, its answer not yet read.
std::unique_ptr<testkit::TlsConnection> send_login(const ConsoleServer& server, const std::string& source,
                                                   const std::string& password)
{
    const std::string body = "login=admin&password=" + https::url_encode(password);
    auto connection = std::make_unique<testkit::TlsConnection>(
        testkit::connect_loopback(server.port, source), server.certs().ca_pem);
    connection->send("POST /api/login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    return connection;
}

// The body of a login's answer; "" when none came within timeout_ms.
std::string body_of(testkit::TlsConnection& connection, int timeout_ms)
{
    const std::string reply = connection.read_reply(timeout_ms);
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

bool accepted(const std::string& body)
{
    return body.find("\"success\": true") != std::string::npos;
}

TEST(ConsoleGuessTest, AddressThatKeepsFailingWaitsWhileAnotherSignsInAtOnce)
{
    ConsoleServer server;
    ASSERT_EQ(server.start("refusal_delay_ms=3000"), "");
    // Its free failures, one after the other.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(body_of(*send_login(server, "127.0.0.2", "guess " + std::to_string(i)), 30000), kRefused);

    // Now even the right password from that address waits its turn...
    const auto held_since = Clock::now();
    auto held = send_login(server, "127.0.0.2", ConsoleServer::admin_password);
    // ...while the same from an address without failures is answered first.
    EXPECT_TRUE(accepted(body_of(*send_login(server, "127.0.0.3", ConsoleServer::admin_password), 30000)));
    EXPECT_EQ(held->rest, "");
    EXPECT_EQ(held->read_reply(0), "") << "the throttled address was answered first";
    EXPECT_TRUE(accepted(body_of(*held, 30000)));
    EXPECT_GE(Clock::now() - held_since, 2s);
}

TEST(ConsoleGuessTest, ChecksOfManyAddressesAndConnectionsShareOneSlowQueue)
{
    ConsoleServer server;
    ASSERT_EQ(server.start("refusal_delay_ms=100"), "");
    const auto start = Clock::now();
    std::vector<std::unique_ptr<testkit::TlsConnection>> guesses;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 5; ++i)
            guesses.push_back(send_login(server, source, "guess " + std::to_string(i)));
    }
    for (auto& guess : guesses)
        EXPECT_EQ(body_of(*guess, 60000), kRefused);
    // 20 guesses from fresh addresses: three checked at once, then one per
    // 200 ms, so the last no sooner than 3.4 s after the first could be.
    EXPECT_GE(Clock::now() - start, 3400ms);
}

}  // namespace
