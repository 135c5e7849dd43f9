// What a stranger can make a real zovserver bear: bodies read before anyone
// has shown who they are, a late answer to a wrong password, and a flood of
// slow connections from one address.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/messages.h"
#include "console/tests/console_fixture_helper.h"
#include "runtime/gzip.h"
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

    // Starts the console with a body budget of 8 MiB (4 MiB for agents'
    // pushes), signs admin in and registers an agent whose push token it
    // keeps.
    void start_with_agent(const std::string& extra)
    {
        start("body_budget_size=8388608\nrefusal_delay_ms=0\n" + extra);
        admin = server.login("admin", ConsoleServer::admin_password);
        ASSERT_FALSE(admin.empty());
        push_token = console_test::agent_push_token(server, admin);
        ASSERT_FALSE(push_token.empty());
    }

    ConsoleServer server;
    std::string admin;
    std::string push_token;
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

// A sender that has sent a head and all of a 1 MiB form but its last byte:
// it holds its room in the body budget (far above the least rate) until it
// sends that byte.
class HeldForm {
public:
    HeldForm(const ConsoleServer& server, const std::string& source, const std::string& token)
        : connection_(testkit::connect_loopback(server.port, source), server.certs().ca_pem)
    {
        const std::string body = form_body();
        connection_.send(head(token, body.size()) + body.substr(0, body.size() - 1));
    }
    // The last byte; the answer.
    std::string finish()
    {
        connection_.send("p");
        return connection_.read_reply(30000);
    }

    static std::string form_body() { return "padding=" + std::string((1 << 20) - 8, 'p'); }
    static std::string head(const std::string& token, std::size_t length)
    {
        return "POST /api/get-version HTTP/1.1\r\nCookie: session_id=" + token +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }

private:
    testkit::TlsConnection connection_;
};

// The JSON body of a reply.
std::string body_of(const std::string& reply)
{
    const std::size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The body budget has shares: one session or one address holds an eighth of
// it at most, so one account's held bodies cannot keep another user's form
// out; and users together hold half of it at most, so agents' pushes always
// find room. A body that finds no room within a short wait is read, dropped
// and answered with a failure that says the console is busy.
TEST_F(ConsoleLoadTest, BodyBudgetSharesKeepRoomForOthersAndForAgents)
{
    // 8 MiB: agents 4 MiB, users 4 MiB, 1 MiB for one session or address.
    ASSERT_NO_FATAL_FAILURE(start_with_agent("debug=4\n"));
    std::vector<std::string> users;
    for (const std::string name : {"mallory", "user1", "user2", "user3"}) {
        ASSERT_NE(console_test::id_of_new(server.post(
                      "/api/user", {{"operation", "new"}, {"login", name}, {"password", name + " password"},
                                    {"name", name}, {"email", name + "@example.org"}, {"role", "user"},
                                    {"agentids", ""}},
                      admin)),
                  "");
        users.push_back(server.login(name, name + " password"));
        ASSERT_FALSE(users.back().empty());
    }
    const std::string busy = "{\"success\": false,\"response\": \"" + std::string(console::msg::console_busy) +
                             "\",\"data\":[]}";
    const std::string body = HeldForm::form_body();
    const auto form_from = [&](const std::string& source, const std::string& token) {
        testkit::TlsConnection c(testkit::connect_loopback(server.port, source), server.certs().ca_pem);
        c.send(HeldForm::head(token, body.size()) + body);
        return body_of(c.read_reply(30000));
    };
    const auto heads_read = [&] {
        const std::string log = server.log_text("");
        std::size_t n = 0;
        for (std::size_t at = log.find(runtime::msg::head_parsed); at != std::string::npos;
             at = log.find(runtime::msg::head_parsed, at + 1))
            ++n;
        return n;
    };
    std::size_t heads = heads_read();
    const auto hold = [&](std::vector<std::unique_ptr<HeldForm>>& held, const std::string& source,
                          const std::string& token) {
        held.push_back(std::make_unique<HeldForm>(server, source, token));
        ASSERT_TRUE(testkit::wait_until([&] { return heads_read() > heads; }, 20s));
        heads = heads_read();
    };

    // Mallory holds her session's share: her next form is refused, from any
    // address; the admin's form, from an address of its own, is answered.
    std::vector<std::unique_ptr<HeldForm>> held;
    hold(held, "127.0.0.2", users[0]);
    EXPECT_EQ(form_from("127.0.0.3", users[0]), busy);
    EXPECT_NE(form_from("127.0.0.4", admin).find("\"success\": true"), std::string::npos);
    EXPECT_NE(server.log_text("no room for a body").find("no room for a body of 1048576 bytes"), std::string::npos);

    // Four users hold all of the users' half: another form waits and is
    // refused, while an agent's push of the same size is stored.
    hold(held, "127.0.0.5", users[1]);
    hold(held, "127.0.0.6", users[2]);
    hold(held, "127.0.0.7", users[3]);
    EXPECT_EQ(form_from("127.0.0.8", admin), busy);
    const std::string tasks =
        "{\"1\":{\"id\":1,\"cmd\":\"sync\",\"started\":\"2024-01-01 00:00:01\",\"finished\":null,\"progress\":[\"p\"]}}";
    const HttpReply stored = server.post(
        "/api/tasks",
        {{"agent_id", "1"}, {"gztasks", runtime::gzip_string(tasks)}, {"padding", std::string(1 << 20, 'p')}},
        push_token);
    EXPECT_NE(stored.text().find("\"success\":true"), std::string::npos) << stored.text();

    // Room comes back as the held forms are answered.
    for (auto& form : held)
        EXPECT_NE(body_of(form->finish()).find("\"success\": true"), std::string::npos);
    held.clear();
    EXPECT_NE(form_from("127.0.0.8", admin).find("\"success\": true"), std::string::npos);
}

// The gzip member of a push of one running task whose text is text_size
// bytes.
std::string pushed_text(int task, std::size_t text_size)
{
    const std::string head = "{\"" + std::to_string(task) + "\":{\"id\":" + std::to_string(task) +
                             ",\"cmd\":\"sync\",\"started\":\"2024-01-01 00:00:0" + std::to_string(task) +
                             "\",\"finished\":null,\"progress\":[\"";
    const std::string tail = "\"]}}";
    return runtime::gzip_string(head + std::string(text_size - head.size() - tail.size(), 'p') + tail);
}

// A push's inflated text is held in the agents' share of the body budget
// while it is stored, as its body is: a push whose text would not fit is
// answered that the console is busy and stores nothing, one that fits is
// stored, and the room comes back after each. The bodies here are a few KiB;
// only the texts are large.
TEST_F(ConsoleLoadTest, InflatedPushIsHeldInTheAgentsShare)
{
    ASSERT_NO_FATAL_FAILURE(start_with_agent("debug=4\n"));
    const std::string busy = "{\"success\": false,\"response\": \"" + std::string(console::msg::console_busy) +
                             "\",\"data\":[]}";
    const auto push = [&](int task, std::size_t text_size) {
        return server.post("/api/tasks", {{"agent_id", "1"}, {"gztasks", pushed_text(task, text_size)}}, push_token)
            .text();
    };
    struct Case {
        int task;
        std::size_t text_size;
        bool stored;
    };
    // 1.5 MiB of text holds 3 MiB, for itself and its records: it fits,
    // twice in a row only when the first gave its room back. 3 MiB would
    // want 6 MiB, 5 MiB 10 MiB.
    const std::vector<Case> cases = {
        {1, 3 * (1u << 19), true},
        {2, 5u << 20, false},
        {3, 3u << 20, false},
        {4, 3 * (1u << 19), true},
        {5, 3 * (1u << 19), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task);
        const std::string answer = push(c.task, c.text_size);
        if (c.stored)
            EXPECT_NE(answer.find("\"success\":true"), std::string::npos) << answer.substr(0, 200);
        else
            EXPECT_EQ(answer, busy);
    }
    EXPECT_NE(server.log_text(console::msg::push_without_room).find(std::string(console::msg::push_without_room) + "1"),
              std::string::npos);
    // Only the pushes that fit were stored.
    std::set<std::string> stored;
    const auto updates = server.post("/api/get-task-updates", {}, admin).json();
    for (const auto& element : updates.get_child("data"))
        stored.insert(element.second.get<std::string>("agent_task_id", ""));
    for (const Case& c : cases)
        EXPECT_EQ(stored.count(std::to_string(c.task)), c.stored ? 1u : 0u) << c.task;
}

// Pushes at once that each need most of the agents' share take turns: each
// waits for all its room while holding none, so none is left busy by the
// others' halves.
TEST_F(ConsoleLoadTest, PushesAtOnceTakeTurnsForTheAgentsShare)
{
    ASSERT_NO_FATAL_FAILURE(start_with_agent(""));
    std::vector<std::string> bodies, answers(3);
    for (int task = 1; task <= 3; ++task)
        bodies.push_back(pushed_text(task, 3 * (1u << 19)));
    std::vector<std::thread> pushes;
    for (std::size_t i = 0; i < bodies.size(); ++i)
        pushes.emplace_back([&, i] {
            answers[i] = server.post("/api/tasks", {{"agent_id", "1"}, {"gztasks", bodies[i]}}, push_token).text();
        });
    for (std::thread& push : pushes)
        push.join();
    for (const std::string& answer : answers)
        EXPECT_NE(answer.find("\"success\":true"), std::string::npos) << answer.substr(0, 200);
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
