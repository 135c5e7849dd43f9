// The agent routes of a console that has no agents yet: launch-updates with
// nothing to ask, the task poll of an empty store, pushes without the
// console's token, and commands for agents it cannot find; launch-updates
// to stand-in agents that answer only once all are asked; a held poll.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "console/messages.h"
#include "console/tests/console_fixture_helper.h"
#include "runtime/messages.h"
#include "tests/testkit/testkit.h"
#include "runtime/gzip.h"
#include "tests/testkit/tls_listener.h"

namespace {

using console_test::ConsoleServer;
using console_test::HttpReply;
using console_test::agent_answer;

const std::string kDone = runtime::msg::operation_done;

class AgentRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(server.start(), "");
        admin = server.login("admin", ConsoleServer::admin_password);
        ASSERT_FALSE(admin.empty());
    }

    ConsoleServer server;
    std::string admin;
};

TEST_F(AgentRoutesTest, LaunchUpdatesWithoutAgentsAnswersAnEmptyAnswersObject)
{
    const HttpReply reply = server.post("/api/launch-updates", {}, admin);
    // (The JSON writer ends its text with a line feed.)
    EXPECT_EQ(reply.text(), "{\"data\":[\"\"],\"success\":true,\"response\":\"" + kDone + "\"}\n");
    // The page that opens renews its cookie.
    EXPECT_EQ(reply.header("Set-Cookie").rfind("session_id=" + admin + "; Path=/; Max-Age=604800;", 0),
              0u);
    const HttpReply poll = server.post("/api/get-task-updates", {{"limit", "7"}}, admin);
    const auto json = poll.json();
    EXPECT_EQ(json.get<std::string>("success", ""), "true") << poll.text();
    EXPECT_TRUE(json.get_child("data", boost::property_tree::ptree()).empty()) << poll.text();
}

TEST_F(AgentRoutesTest, PushWithoutAValidSessionIsRedirected)
{
    for (const std::string& token : {std::string(""), std::string("123456789012345678901234567890")}) {
        const HttpReply reply =
            server.post("/api/tasks", {{"agent_id", "1"}, {"gztasks", "x"}}, token);
        EXPECT_EQ(reply.status_line, "HTTP/1.1 307 OK") << token;
    }
}

TEST_F(AgentRoutesTest, CommandsForAgentsThatCannotBeFoundOrReached)
{
    const testkit::ClosedPort closed_port;
    const unsigned short closed = closed_port.port();
    // An unknown agent id: the address fields stay empty and nothing answers.
    const HttpReply unknown = server.post("/api/run/show-qcfs", {{"agentid", "42"}}, admin);
    const std::string said = unknown.json().get<std::string>("response", "");
    EXPECT_EQ(said.rfind(console::msg::agent_silent, 0), 0u) << unknown.text();

    // A probe of an address where nothing listens.
    const HttpReply refused = server.post(
        "/api/run/get-host-info",
        {{"host", "127.0.0.1"}, {"port", std::to_string(closed)}, {"passphrase", "p"}}, admin);
    EXPECT_EQ(refused.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(refused.json().get<std::string>("success", ""), "false");
    const std::string text = refused.json().get<std::string>("response", "");
    EXPECT_EQ(text.rfind(console::msg::agent_silent, 0), 0u) << text;
    EXPECT_NE(text.find("refused"), std::string::npos) << text;
}

// An agent's answer to launch-updates as a stand-in sends it.
// Both stand-in agents get their request before either answers, so the
// console must have asked them at the same time; the answers come back in
// the repository's order of the agents, the one that is down as "error".
TEST_F(AgentRoutesTest, LaunchUpdatesAsksTheAgentsAtOnceAndAnswersInTheirOrder)
{
    const testkit::TestCerts& certs = server.certs();
    testkit::TlsListener first(certs.cert_pem, certs.key_pem, certs.key_password);
    testkit::TlsListener second(certs.cert_pem, certs.key_pem, certs.key_password);
    const testkit::ClosedPort down;
    for (unsigned short port : {first.port(), down.port(), second.port()}) {
        const HttpReply added = server.post("/api/agent",
                                            {{"operation", "new"}, {"host", "127.0.0.1"},
                                             {"port", std::to_string(port)}, {"os", "linux"},
                                             {"passphrase", "pp"}, {"userids", ""}},
                                            admin);
        ASSERT_FALSE(console_test::id_of_new(added).empty()) << added.text();
    }
    auto launched = std::async(std::launch::async,
                               [&] { return server.post("/api/launch-updates", {}, admin); });
    const auto io = std::chrono::seconds(30);
    auto asked_first = first.accept(60000, io);
    ASSERT_TRUE(asked_first);
    auto asked_second = second.accept(60000, io);
    ASSERT_TRUE(asked_second) << "the second agent was not asked while the first had not answered";
    for (auto* asked : {asked_first.get(), asked_second.get()}) {
        const std::string request = asked->read_reply(30000);
        EXPECT_NE(request.find("X-zovagent-command: launch-updates\r\n"), std::string::npos) << request;
    }
    // The later agent in the list answers first.
    asked_second->send(agent_answer("{\"success\":true,\"data\":\"second\"}"));
    asked_first->send(agent_answer("{\"success\":true,\"data\":\"first\"}"));
    asked_second->close_notify();
    asked_first->close_notify();
    const HttpReply reply = launched.get();
    EXPECT_EQ(reply.text(), "{\"data\":[{\"1\":{\"success\":true,\"data\":\"first\"},\"2\":\"error\","
                            "\"3\":{\"success\":true,\"data\":\"second\"}}],\"success\":true,\"response\":\"" +
                                kDone + "\"}\n");
}

std::size_t count_of(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A browser whose poll finds nothing new is answered when a push lands:
// the poll that was already waiting carries the pushed task.
TEST(HeldPoll, APollWithNothingNewIsAnsweredWithTheNextPush)
{
    ConsoleServer server;
    ASSERT_EQ(server.start("debug=5\n"), "");
    const std::string admin = server.login("admin", ConsoleServer::admin_password);
    // The agent's token for its pushes comes with launch-updates.
    const std::string token = console_test::agent_push_token(server, admin);
    ASSERT_FALSE(token.empty());

    const auto push = [&](int task) {
        const std::string id = std::to_string(task);
        const std::string tasks = "{\"" + id + "\":{\"id\":" + id +
                                  ",\"cmd\":\"sync\",\"started\":\"2024-01-01 00:00:0" + id +
                                  "\",\"finished\":null,\"progress\":[\"p" + id + "\"]}}";
        const HttpReply stored = server.post("/api/tasks", {{"agent_id", "1"}, {"gztasks", runtime::gzip_string(tasks)}}, token);
        ASSERT_NE(stored.text().find("\"success\":true"), std::string::npos) << stored.text();
    };
    push(1);
    ASSERT_NE(server.post("/api/get-task-updates", {{"limit", "7"}}, admin).text().find("\"p1\""),
              std::string::npos);
    // The poll is known to have begun when its trace of the finished tasks
    // it leaves out is in the log;
    // a loaded machine may let a poll's wait run out before the push lands,
    // so a few rounds are allowed.
    bool carried = false;
    for (int task = 2; task <= 6 && !carried; ++task) {
        const std::size_t polls = count_of(server.log_text(""), console::msg::finished_tasks_traced);
        auto held = std::async(std::launch::async,
                               [&] { return server.post("/api/get-task-updates", {{"limit", "7"}}, admin); });
        ASSERT_TRUE(testkit::wait_until([&] { return count_of(server.log_text(""), console::msg::finished_tasks_traced) > polls; },
                                        std::chrono::seconds(30)));
        push(task);
        const HttpReply answer = held.get();
        ASSERT_EQ(answer.json().get<std::string>("success", ""), "true") << answer.text();
        carried = answer.text().find("\"p" + std::to_string(task) + "\"") != std::string::npos;
    }
    EXPECT_TRUE(carried);
}

}  // namespace
