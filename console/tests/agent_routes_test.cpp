// The agent routes of a console that has no agents yet: launch-updates with
// nothing to ask, the task poll of an empty store, pushes without the
// console's token, and commands for agents it cannot find.

#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "console/tests/console_fixture_helper.h"
#include "tests/testkit/testkit.h"

namespace {

using console_test::ConsoleServer;
using console_test::HttpReply;

const std::string kDone = "operation has been executed successfully";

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
    EXPECT_EQ(said.rfind("Agent does not respond (", 0), 0u) << unknown.text();

    // A probe of an address where nothing listens.
    const HttpReply refused = server.post(
        "/api/run/get-host-info",
        {{"host", "127.0.0.1"}, {"port", std::to_string(closed)}, {"passphrase", "p"}}, admin);
    EXPECT_EQ(refused.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(refused.json().get<std::string>("success", ""), "false");
    const std::string text = refused.json().get<std::string>("response", "");
    EXPECT_EQ(text.rfind("Agent does not respond (", 0), 0u) << text;
    EXPECT_NE(text.find("refused"), std::string::npos) << text;
}

}  // namespace
