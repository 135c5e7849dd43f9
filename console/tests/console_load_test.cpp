// What a stranger can make a real zovserver bear: bodies read before anyone
// has shown who they are, a late answer to a wrong password, and a flood of
// slow connections from one address.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/tests/console_fixture_helper.h"
#include "runtime/messages.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tls_connection.h"

namespace {

using namespace std::chrono_literals;
using console_test::ConsoleServer;
using console_test::HttpReply;

std::string login_request(const std::string& body)
{
    return "POST /api/login HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// True when the peer has ended the connection fd (without waiting).
bool ended(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

class ConsoleLoadTest : public ::testing::Test {
protected:
    void start(const std::string& extra)
    {
        ASSERT_EQ(server.start(extra), "");
    }

    ConsoleServer server;
};

// The ceiling of a body is decided from its head: without a valid session
// cookie a request may bring 64 KiB, with one a form of 1 MiB.
TEST_F(ConsoleLoadTest, BodyCeilingFollowsTheSessionCookie)
{
    start("refusal_delay_ms=0\ndebug=2\n");
    const std::string admin = server.login("admin", ConsoleServer::admin_password);
    ASSERT_FALSE(admin.empty());
    struct Case {
        const char* name;
        std::string token;
        std::size_t padding;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"no cookie, small form", "", 60 << 10, true},
        {"no cookie, just over 64 KiB", "", 64 << 10, false},
        {"no cookie, large form", "", 1 << 20, false},
        {"unknown cookie, large form", "12345678901234567890", 1 << 20, false},
        {"session cookie, 1 MiB form", admin, (1 << 20) - 8, true},
        {"session cookie, 1 MiB and a byte", admin, (1 << 20) - 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = server.post(
            "/api/get-version", {{"padding", std::string(c.padding, 'p')}}, c.token);
        if (c.answered) {
            EXPECT_NE(reply.raw, "");
        } else {
            EXPECT_EQ(reply.raw, "");
            EXPECT_TRUE(reply.closed);
        }
    }
    EXPECT_NE(server.log_text("Content-Length above the limit").find("Content-Length above the limit"),
              std::string::npos);
}

// All bodies in flight share one budget: a body that finds no room within a
// short wait is read, dropped and answered with the plain failure, and the
// room comes back once the bodies that held it have been answered.
TEST_F(ConsoleLoadTest, BodiesWithoutRoomInTheBudgetAreAnsweredWithAFailure)
{
    start("body_budget_size=3145728\nrefusal_delay_ms=0\ndebug=4\n");
    const std::string admin = server.login("admin", ConsoleServer::admin_password);
    ASSERT_FALSE(admin.empty());
    const std::string body = "padding=" + std::string((1 << 20) - 8, 'p');
    const std::string head = "POST /api/get-version HTTP/1.1\r\nCookie: session_id=" + admin +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const auto heads_read = [&] {
        const std::string log = server.log_text("");
        std::size_t n = 0;
        for (std::size_t at = log.find(runtime::msg::head_parsed); at != std::string::npos; at = log.find(runtime::msg::head_parsed, at + 1))
            ++n;
        return n;
    };

    // Three heads whose bodies have not come take the whole budget.
    const std::size_t before = heads_read();
    std::vector<std::unique_ptr<testkit::TlsConnection>> holders;
    for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<testkit::TlsConnection>(server.port, server.certs().ca_pem));
        holders.back()->send(head);
    }
    ASSERT_TRUE(testkit::wait_until([&] { return heads_read() >= before + 3; }, 20s));

    testkit::TlsConnection late(server.port, server.certs().ca_pem);
    late.send(head);
    late.send(body);
    const std::string refused = late.read_reply(30000);
    EXPECT_EQ(refused.substr(refused.find("\r\n\r\n") + 4),
              "{\"success\": false,\"response\": \"" + std::string(runtime::msg::operation_not_done) + "\",\"data\":[]}");
    EXPECT_NE(server.log_text("no room for a body").find("no room for a body of 1048576 bytes"), std::string::npos);

    for (auto& holder : holders) {
        holder->send(body);
        EXPECT_NE(holder->read_reply(30000).find("\"success\": true"), std::string::npos);
    }
    holders.clear();
    // The room is back: three bodies at once fit again.
    for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<testkit::TlsConnection>(server.port, server.certs().ca_pem));
        holders.back()->send(head);
    }
    for (auto& holder : holders) {
        holder->send(body);
        EXPECT_NE(holder->read_reply(30000).find("\"success\": true"), std::string::npos);
    }
}

// A wrong password is answered after a pause on its own connection only: a
// right login sent meanwhile is answered first.
TEST_F(ConsoleLoadTest, WrongPasswordIsAnsweredLateWithoutHoldingOthers)
{
    start("refusal_delay_ms=4000");
    testkit::TlsConnection pending(server.port, server.certs().ca_pem);
    pending.send(login_request("login=admin&password=guess"));

    EXPECT_FALSE(server.login("admin", ConsoleServer::admin_password).empty());
    EXPECT_EQ(pending.read_reply(0), "") << "the refusal came before the right login";
    const std::string refusal = pending.read_reply(10000);
    EXPECT_NE(refusal.find("\"success\": false"), std::string::npos) << refusal;
}

// 600 slow clients from one address take at most their address's share of
// the listener: those over the cap are closed at once, and a user from
// another address logs in and works as usual.
TEST_F(ConsoleLoadTest, SlowClientFloodFromOneAddressLeavesOthersServed)
{
    // The held connections stay for the whole test.
    start("session_io_timeout_ms=60000\ndebug=2\n");
    constexpr int flood = 600;
    constexpr int per_address = 64;   // the default cap
    std::vector<int> fds;
    struct Closer {
        std::vector<int>& fds;
        ~Closer()
        {
            for (int fd : fds)
                ::close(fd);
        }
    } closer{fds};
    for (int i = 0; i < flood; ++i) {
        const int fd = testkit::connect_loopback(server.port, "127.0.0.2");
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    const auto count_ended = [&] {
        int n = 0;
        for (int fd : fds)
            n += ended(fd) ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(testkit::wait_until([&] { return count_ended() == flood - per_address; }, 20s))
        << count_ended() << " of " << flood << " closed";

    const auto before = std::chrono::steady_clock::now();
    const std::string token = server.login("admin", ConsoleServer::admin_password);
    const auto login_time = std::chrono::steady_clock::now() - before;
    ASSERT_FALSE(token.empty());
    const HttpReply users = server.post("/api/list-users", {}, token);
    EXPECT_NE(users.text().find("\"success\":true"), std::string::npos) << users.text();
    std::cout << "login during the flood took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(login_time).count() << " ms\n";

    // The held ones are still held, no more were closed meanwhile.
    EXPECT_EQ(count_ended(), flood - per_address);
    const std::string log = server.log_text(runtime::msg::connection_refused + std::string("connections from 127.0.0.2"));
    EXPECT_NE(log.find(runtime::msg::connection_refused + std::string("connections from 127.0.0.2 at the limit of 64")),
              std::string::npos);
}

}  // namespace
