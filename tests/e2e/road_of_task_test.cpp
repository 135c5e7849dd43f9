// The road of one task through the installed programs: a browser's command
// forwarded by zovserver to a zovagent, the tool's progress pushed back and
// polled, downloads passed on, and what the console answers when the other
// end is down, foreign, or not allowed.

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/messages.h"
#include "console/messages.h"
#include "https/codecs.h"
#include "runtime/gzip.h"
#include "runtime/messages.h"
#include "tests/e2e/road_fixture_helper.h"

namespace {

using namespace std::chrono_literals;
using boost::property_tree::ptree;
using road_test::Fields;
using road_test::FakeServer;
using road_test::HttpReply;
using road_test::Installation;

// Message constants from the console and runtime, compared below against reply texts, so the tests
// follow any change to their wording.
const char* const denied = console::msg::agent_denied;
const char* const done_text = runtime::msg::operation_done;
// The console refuses inflated pushes larger than this here.
const int push_ceiling = 65536;

// A reply without "response" gives "", so a mismatch shows an empty value instead of throwing.
std::string response_of(const HttpReply& reply)
{
    return reply.json().get<std::string>("response", "");
}

class RoadTest : public ::testing::Test {
protected:
    // The whole suite shares one Installation, started once. max_push_size goes into the console's
    // [general] section so the oversized-push cases can pass push_ceiling with a modest body.
    static void SetUpTestSuite()
    {
        // A server that hangs up must fail the write, not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        // road is a raw pointer made here and deleted in TearDownTestSuite, whose Installation
        // destructor stops all three programs.
        road = new Installation;
        setup_error = road->start("max_push_size=" + std::to_string(push_ceiling) + "\n");
        // populate runs only after a clean start. Any failure text lands in setup_error, which
        // SetUp asserts empty, so each test fails showing the programs' output instead of running
        // against a half-built installation.
        if (setup_error.empty())
            setup_error = populate();
    }

    static void TearDownTestSuite()
    {
        // The fake agent's serving thread is joined before the programs are stopped.
        fake.reset();
        delete road;
        road = nullptr;
    }

    void SetUp() override { ASSERT_EQ(setup_error, "") << road->outputs(); }

    // Agents, a user limited to the first agent, a stand-in agent and a QCF
    // on the first agent, all through the API.
    static std::string populate()
    {
        const std::string admin = road->login("admin", Installation::admin_password);
        // Each step returns text naming what failed, so populate stops at the first failure.
        if (admin.empty())
            return "admin login refused";
        for (int i = 0; i < 2; ++i) {
            // agent_id[i] pairs with agent_port[i] and agent_passphrase[i]. Index 0 is program 1
            // and index 1 is program 2.
            agent_id[i] = new_agent(admin, road->agent_port[i], road->agent_passphrase[i]);
            if (agent_id[i].empty())
                return "agent " + std::to_string(i + 1) + " not added";
        }
        // Held for the whole suite, so nothing else takes the port.
        dead_port_holder = std::make_unique<testkit::ClosedPort>();
        // The ClosedPort stays held for the suite, so this stored agent's address never answers.
        // It is the agent that is down in later tests.
        dead_agent_id = new_agent(admin, dead_port_holder->port(), "nobody-listens");
        // fake answers each request with fake_json dressed as an agent reply until a test changes
        // it. It is stored as an agent but granted to no user.
        fake = std::make_unique<FakeServer>(road->certs(), FakeServer::agent_reply(fake_json));
        fake_agent_id = new_agent(admin, fake->port(), "fake-pass");
        // The operator user is granted only agent_id[0] through agentids. The grant tests rely on
        // the second agent and the fake being outside that grant.
        const HttpReply user = road->post("/api/user",
                                          {{"operation", "new"}, {"login", "operator"},
                                           {"password", "Op3rator pass"}, {"name", "Op"},
                                           {"email", "op@example.com"}, {"role", "user"},
                                           {"agentids", agent_id[0]}},
                                          admin);
        if (user.json().get<std::string>("success", "") != "true")
            return "user not added: " + user.text();
        // setup-new on the first agent creates QCF alpha, which the show-qcfs, sync and get-file
        // tests later expect.
        const HttpReply qcf = run(admin, "setup-new",
                                  {{"agentid", agent_id[0]},
                                   {"json", "{\"db_name\":\"PROD\",\"standby_host\":\"standby1\","
                                            "\"standby_instance\":\"PRODSB\",\"standby_unique_name\":"
                                            "\"PRODSB\",\"env_file\":\"alpha\"}"}});
        // The path "data..JSON.created" passes through the empty key that ptree gives array
        // elements, reaching the first element of data, whose created must be "Y".
        if (qcf.json().get<std::string>("data..JSON.created", "") != "Y")
            return "QCF alpha not created: " + qcf.text();
        return "";
    }

    static std::string new_agent(const std::string& admin, unsigned short port,
                                 const std::string& passphrase)
    {
        const HttpReply reply = road->post("/api/agent",
                                           {{"operation", "new"}, {"host", "127.0.0.1"},
                                            {"port", std::to_string(port)}, {"os", "linux"},
                                            {"passphrase", passphrase}, {"userids", ""}},
                                           admin);
        const ptree json = reply.json();
        if (json.get<std::string>("success", "") != "true")
            return "";
        // An empty id tells populate which agent was not added; otherwise the id comes from the
        // first element of data.
        return json.get<std::string>("data..id", "");
    }

    static HttpReply run(const std::string& token, const std::string& command, Fields fields,
                         bool gzip = false)
    {
        // The command becomes the last path segment, so "show-qcfs" posts to /api/run/show-qcfs;
        // gzip is passed through to post.
        return road->post("/api/run/" + command, fields, token, gzip);
    }

    static std::vector<ptree> poll(const std::string& token)
    {
        // Each element of "data" becomes one ptree. A reply without "data" yields an empty vector,
        // not an error.
        const HttpReply reply = road->post("/api/get-task-updates", {{"limit", "7"}}, token);
        std::vector<ptree> tasks;
        const ptree json = reply.json();
        if (const auto data = json.get_child_optional("data")) {
            for (const auto& element : *data)
                tasks.push_back(element.second);
        }
        return tasks;
    }

    static std::optional<ptree> find_task(const std::vector<ptree>& tasks, const std::string& agent,
                                          const std::string& agent_task_id)
    {
        // Both agent_id and agent_task_id must match, so the same task id under another agent is
        // never taken.
        for (const ptree& task : tasks) {
            if (task.get<std::string>("agent_id", "") == agent &&
                task.get<std::string>("agent_task_id", "") == agent_task_id)
                return task;
        }
        return std::nullopt;
    }

    // Polls as token every 200 ms until the poll shows agent's task
    // agent_task_id in a state that done accepts; that task, or nothing
    // within 60 s.
    static std::optional<ptree> wait_for_task(const std::string& token, const std::string& agent,
                                              const std::string& agent_task_id,
                                              const std::function<bool(const ptree&)>& done)
    {
        std::optional<ptree> found;
        const bool seen = testkit::wait_until(
            [&] {
                // The sleep comes first, so polls are at least 200 ms apart.
                std::this_thread::sleep_for(200ms);
                found = find_task(poll(token), agent, agent_task_id);
                return found && done(*found);
            },
            60s);
        // found holds the last poll's match even when it failed done, so it is returned only when
        // wait_until succeeded.
        return seen ? found : std::nullopt;
    }

    // The token the console gives the fake agent (stored under
    // fake_agent_id) with its launch-updates request.
    static std::string fake_agent_token()
    {
        const std::string admin = road->login("admin", Installation::admin_password);
        // The reply is reset first, so the launch gets an agent's answer whatever an earlier test
        // set.
        fake->set_reply(FakeServer::agent_reply(fake_json));
        road->post("/api/launch-updates", {}, admin);
        // The last recorded request is this launch's call to the fake. The admin's launch reaches
        // it, since a user's launch asks only granted agents.
        return token_in(fake->requests().back());
    }

    // The token header's value in a request the console sent an agent.
    static std::string token_in(const std::string& request)
    {
        const std::string name = "X-quorserver-server-session_id: ";
        const std::size_t at = request.find(name);
        if (at == std::string::npos)
            return "";
        // Takes the text between the header name and the next CRLF. For example, "...session_id:
        // 123\r\n" gives "123". A request without the header gives "".
        return request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
    }

    static HttpReply push(const std::string& token, const std::string& agent,
                          const std::string& gztasks)
    {
        // Both fields are URL-encoded, so the raw gzip bytes survive form decoding.
        const std::string body = "agent_id=" + https::url_encode(agent) + "&gztasks=" + https::url_encode(gztasks);
        // Written by hand instead of through post, so it carries X-zovagent and puts the given
        // token in a session_id cookie. This lets the same push be tried with an agent's or a
        // browser's token.
        return road->send_raw("POST /api/tasks HTTP/1.1\r\nAccept-Encoding: gzip\r\nX-zovagent: yes\r\n"
                              "Cookie: session_id=" + token + "\r\nConnection: close\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    // Suite-wide state: every test shares these, so each test must leave the installation and
    // stored agents usable for the next.
    static Installation* road;
    static std::string setup_error;
    static std::string agent_id[2];
    static std::string dead_agent_id;
    static std::unique_ptr<testkit::ClosedPort> dead_port_holder;
    static std::string fake_agent_id;
    static std::unique_ptr<FakeServer> fake;
    static const char* const fake_json;
};

Installation* RoadTest::road = nullptr;
std::string RoadTest::setup_error;
std::string RoadTest::agent_id[2];
std::string RoadTest::dead_agent_id;
std::unique_ptr<testkit::ClosedPort> RoadTest::dead_port_holder;
std::string RoadTest::fake_agent_id;
std::unique_ptr<FakeServer> RoadTest::fake;
// Answered by the fake agent; tests compare the console's forwarded text with it exactly.
const char* const RoadTest::fake_json =
    "{\"success\": true,\"response\": \"fake agent here\",\"data\":[{\"os\":\"fake\"}]}";

TEST_F(RoadTest, SynchronousCommandAnswersWithTheToolsParsedJson)
{
    const std::string admin = road->login("admin", Installation::admin_password);
    // The browser's own "username" does not reach the agent: the session's
    // login does.
    const HttpReply reply =
        run(admin, "show-qcfs", {{"agentid", agent_id[0]}, {"username", "mallory"}}, true);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    // The request asked for gzip (true above), and the synchronous answer comes back gzip-encoded.
    EXPECT_EQ(reply.header("Content-Encoding"), "gzip");
    // A command answer sets no cookie; launch-updates does, as checked later.
    EXPECT_FALSE(reply.has_header("Set-Cookie"));
    const ptree json = reply.json();
    ASSERT_EQ(json.get<std::string>("success", ""), "true") << reply.text();
    // rfind(x, 0) == 0 checks that the text starts with x, so "data" must be the first key.
    EXPECT_EQ(reply.text().rfind("{\"data\":", 0), 0u) << reply.text();
    // front() of data is the one task the command ran.
    const ptree& task = json.get_child("data").front().second;
    EXPECT_EQ(task.get<std::string>("errorcode", ""), "0");
    EXPECT_EQ(task.get<std::string>("username", ""), "admin");
    EXPECT_NE(task.get<std::string>("cmd", "").find("-f qcf_list"), std::string::npos);
    // populate created exactly one QCF, alpha on the first agent, so the list holds just it.
    const auto qcfs = task.get_child_optional("JSON.qcf_list");
    ASSERT_TRUE(qcfs && qcfs->size() == 1) << reply.text();
    EXPECT_EQ(qcfs->front().second.get<std::string>("qcf", ""), "alpha");
    EXPECT_EQ(qcfs->front().second.get<std::string>("db_name", ""), "PROD");
}

TEST_F(RoadTest, UserReachesOnlyTheAgentsGrantedToIt)
{
    const std::string user = road->login("operator", "Op3rator pass");
    ASSERT_FALSE(user.empty());
    // The granted agent answers, so the refusals below come from the grants, not from the user's
    // login.
    EXPECT_EQ(run(user, "show-qcfs", {{"agentid", agent_id[0]}}).json().get<std::string>("success", ""),
              "true");

    const std::string port2 = std::to_string(road->agent_port[1]);
    const struct {
        const char* name;
        Fields fields;
        std::string response;
    } refused[] = {
        {"other agent", {{"agentid", agent_id[1]}}, denied},
        {"other agent by address",
         {{"host", "127.0.0.1"}, {"port", port2}, {"passphrase", road->agent_passphrase[1]}},
         denied},
        {"unknown agent", {{"agentid", "98765"}}, console::msg::agent_not_found},
    };
    for (const auto& c : refused) {
        const HttpReply reply = run(user, "show-qcfs", c.fields);
        EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK") << c.name;
        EXPECT_EQ(reply.json().get<std::string>("success", ""), "false") << c.name;
        EXPECT_EQ(response_of(reply), c.response) << c.name;
    }
    // Nothing ran on the second agent for the refused requests.
    EXPECT_EQ(road->agent_log(1).find(std::string(agent::msg::command_received) + "show-qcfs"), std::string::npos);

    const HttpReply anonymous = run("", "show-qcfs", {{"agentid", agent_id[0]}});
    // With no token the console answers with the same 307 status that other unauthenticated
    // requests get below.
    EXPECT_EQ(anonymous.status_line, "HTTP/1.1 307 OK");
}

// Launch-updates asks only the agents granted to a user: none for a user
// without grants, so the answer tells nothing about which agents are up.
TEST_F(RoadTest, LaunchUpdatesAsksOnlyGrantedAgents)
{
    const std::string admin = road->login("admin", Installation::admin_password);
    const HttpReply made = road->post("/api/user", {{"operation", "new"}, {"login", "nogrant"},
                                                    {"password", "N0grant pass"}, {"name", "n"},
                                                    {"email", "n@example.org"}, {"role", "user"},
                                                    {"agentids", ""}},
                                      admin);
    ASSERT_EQ(made.json().get<std::string>("success", ""), "true") << made.text();
    // The whole body is compared: for a user with no grants, data holds one empty string and no
    // per-agent answers.
    const std::string empty_answers = "{\"data\":[\"\"],\"success\":true,\"response\":\"" +
                                      std::string(done_text) + "\"}\n";
    fake->set_reply(FakeServer::agent_reply(fake_json));

    // Taken before both launches, so any request either one sends to the fake would show.
    const std::size_t before = fake->requests().size();
    const std::string nogrant = road->login("nogrant", "N0grant pass");
    ASSERT_FALSE(nogrant.empty());
    EXPECT_EQ(road->post("/api/launch-updates", {}, nogrant).text(), empty_answers);

    const std::string user = road->login("operator", "Op3rator pass");
    const ptree answers =
        road->post("/api/launch-updates", {}, user).json().get_child("data").front().second;
    // The operator's answers have one key, the first agent's id, and nothing for the second agent
    // or the fake.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.front().first, agent_id[0]);
    // The fake agent is granted to nobody: neither launch asked it.
    EXPECT_EQ(fake->requests().size(), before);
}

TEST_F(RoadTest, UserPollShowsOnlyTasksOfGrantedAgents)
{
    const std::string admin = road->login("admin", Installation::admin_password);
    const std::string user = road->login("operator", "Op3rator pass");
    ASSERT_FALSE(user.empty());

    std::string taskid[2];
    for (int i = 0; i < 2; ++i) {
        // Each agent gets a detachable sync of alpha; its task id is read at once from
        // data..taskid.
        const HttpReply started = run(admin, "sync",
                                      {{"agentid", agent_id[i]}, {"qcf_name", "alpha"},
                                       {"detachable", "yes"},
                                       {"json", "{\"sync_method\":\"incremental\"}"}});
        taskid[i] = started.json().get<std::string>("data..taskid", "");
        ASSERT_FALSE(taskid[i].empty()) << started.text();
    }
    // Both tasks reach the console's store: the admin sees both.
    bool seen[2] = {false, false};
    // seen keeps earlier sightings, because a task shown in one poll may be absent from the next.
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            std::this_thread::sleep_for(200ms);
            const auto tasks = poll(admin);
            for (int i = 0; i < 2; ++i)
                seen[i] = seen[i] || find_task(tasks, agent_id[i], taskid[i]).has_value();
            return seen[0] && seen[1];
        },
        60s))
        << road->console_log();
    // The user, granted only the first agent, is shown that task and never
    // the other one.
    const auto tasks = poll(user);
    EXPECT_TRUE(find_task(tasks, agent_id[0], taskid[0]));
    EXPECT_FALSE(find_task(tasks, agent_id[1], taskid[1]));
}

TEST_F(RoadTest, DetachableTaskProgressReachesThePollUntilItEnds)
{
    const std::string admin = road->login("admin", Installation::admin_password);
    road->post("/api/launch-updates", {}, admin);
    poll(admin);

    // The gate holds the sync after its first progress report.
    testkit::write_file(road->gate_file, "hold");
    // Only the first agent has ZOVCTL_GATE, so this sync is the one the gate holds.
    const HttpReply started = run(admin, "sync",
                                  {{"agentid", agent_id[0]}, {"qcf_name", "alpha"},
                                   {"detachable", "yes"},
                                   {"json", "{\"sync_method\":\"incremental\"}"}});
    const std::string taskid = started.json().get<std::string>("data..taskid", "");
    ASSERT_FALSE(taskid.empty()) << started.text();

    // finished still "null" with a non-empty progress means the gate holds it after its first
    // report.
    const auto running = wait_for_task(admin, agent_id[0], taskid, [](const ptree& task) {
        return task.get<std::string>("finished", "") == "null" &&
               !task.get_child("progress", ptree()).empty();
    });
    ASSERT_TRUE(running) << road->console_log();
    EXPECT_EQ(running->get<std::string>("username", ""), "admin");

    // Unchanged, the running task leaves the poll and stays out of it.
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            std::this_thread::sleep_for(200ms);
            return !find_task(poll(admin), agent_id[0], taskid);
        },
        30s));
    // A second check right after the wait shows it stays out of the poll.
    EXPECT_FALSE(find_task(poll(admin), agent_id[0], taskid));

    // A page that opens asks every agent again and is sent everything again.
    const HttpReply launched = road->post("/api/launch-updates", {}, admin);
    // The launch sets the cookie to the admin's token again, matching "session_id=" plus the token
    // and ";".
    EXPECT_NE(launched.header("Set-Cookie").find("session_id=" + admin + ";"), std::string::npos);
    const ptree answers = launched.json().get_child("data").front().second;
    // A path with '/' as separator makes the agent id a single key segment, so "<id>/success"
    // reads that agent's answer.
    EXPECT_EQ(answers.get<std::string>(ptree::path_type(agent_id[0] + "/success", '/'), ""), "true");
    // After the launch, the held task is sent again, still unfinished.
    const auto again = find_task(poll(admin), agent_id[0], taskid);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get<std::string>("finished", ""), "null");

    ::unlink(road->gate_file.c_str());
    // Removing the gate lets the sync finish. A missing "finished" defaults to "null", so it still
    // counts as running.
    const auto finished = wait_for_task(admin, agent_id[0], taskid, [](const ptree& task) {
        return task.get<std::string>("finished", "null") != "null";
    });
    ASSERT_TRUE(finished) << road->console_log();
    EXPECT_EQ(finished->get<std::string>("errorcode", ""), "0");
    EXPECT_EQ(finished->get<std::string>("JSON.done", ""), "1");
    EXPECT_EQ(finished->get<std::string>("JSON.qcf", ""), "alpha");
    // Progress only grows from the held snapshot to the finished one.
    EXPECT_GE(finished->get_child("progress").size(), running->get_child("progress").size());
    // A finished task is sent once.
    EXPECT_FALSE(find_task(poll(admin), agent_id[0], taskid));
    EXPECT_FALSE(find_task(poll(admin), agent_id[0], taskid));
}

TEST_F(RoadTest, DownloadIsPassedOnAsTheAgentSentIt)
{
    std::string mixed = "line one\r\nline two\n";
    // Passing the length keeps the whole literal, including the bytes after its embedded NUL.
    mixed += std::string("\0\x01\xff\x8b binary", 12);
    // 3000 short text rows make this file long enough to need several reads.
    for (int i = 0; i < 3000; ++i)
        mixed += "row " + std::to_string(i) + "\n";
    const std::string admin = road->login("admin", Installation::admin_password);
    // Larger than the pieces the agent and the console pass on, and not a
    // multiple of them; and an empty file.
    const struct {
        const char* name;
        std::string content;
    } files[] = {
        {"report.bin", mixed},
        {"large.bin", testkit::random_bytes(3 * 256 * 1024 + 4099, 7)},
        {"empty.bin", ""},
    };
    // large.bin is 3 * 262144 + 4099 = 790531 bytes. empty.bin checks that a zero-length file
    // still comes back as a download.
    for (const auto& f : files) {
        // Tags each failure with the file name, since the same checks run for all three files.
        SCOPED_TRACE(f.name);
        // The file goes in standby_dir, the folder the agents' tool runs in and get-file reads
        // from.
        const std::string file = road->standby_dir + "/" + f.name;
        testkit::write_file(file, f.content);

        const HttpReply via_console =
            run(admin, "get-file", {{"agentid", agent_id[0]}, {"filename", file}}, true);
        EXPECT_EQ(via_console.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(via_console.header("Content-Disposition"), "attachment; filename=\"" + std::string(f.name) + "\"");
        EXPECT_EQ(via_console.header("X-zovagent"), "yes");
        EXPECT_EQ(via_console.header("Content-Length"), std::to_string(f.content.size()));
        // Although the request asked for gzip, the download comes back without Content-Encoding,
        // byte for byte.
        EXPECT_FALSE(via_console.has_header("Content-Encoding"));
        EXPECT_TRUE(via_console.body == f.content) << via_console.body.size() << " bytes";

        // The head is the agent's own, byte for byte, with the console's
        // reply headers after the status line.
        const std::string body = "filename=" + https::url_encode(file);
        // The same file is fetched straight from the first agent with its passphrase, to get the
        // agent's own head for comparison.
        const HttpReply direct = testkit::HttpsClient(road->agent_port[0], road->ca_file()).exchange(
            "POST /api/run/ HTTP/1.1\r\nX-zovagent-command: get-file\r\nX-zovagent-passphrase: " +
                road->agent_passphrase[0] + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
        // X-zovserver-run's value is taken from the reply itself, so only its place is checked.
        // Everything after the agent's status line must match exactly.
        EXPECT_EQ(via_console.head, "HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=31536000\r\n"
                                    "X-zovserver-run: " + via_console.header("X-zovserver-run") + "\r\n" +
                                        direct.head.substr(direct.head.find("\r\n") + 2));
        EXPECT_TRUE(direct.body == f.content) << direct.body.size() << " bytes";
    }

    // A file that is not there: the agent's empty download, still answered.
    const HttpReply missing = run(admin, "get-file",
                                  {{"agentid", agent_id[0]}, {"filename", road->standby_dir + "/none.bin"}});
    // A missing file still gets an agent download of length 0, unlike the refusal below, which has
    // no Content-Disposition.
    EXPECT_EQ(missing.header("Content-Length"), "0");
    EXPECT_EQ(missing.header("X-zovagent"), "yes");
    EXPECT_EQ(missing.body, "");

    // A name outside the agent's download folder: the agent's refusal reaches
    // the browser as an answer, not as an empty file.
    const HttpReply refused = run(admin, "get-file", {{"agentid", agent_id[0]}, {"filename", "/etc/hostname"}});
    EXPECT_FALSE(refused.has_header("Content-Disposition"));
    EXPECT_EQ(refused.json().get<std::string>("success", ""), "false");
    // Only the "file refused" prefix is checked; the rest of the message is not.
    EXPECT_EQ(response_of(refused).rfind("file refused", 0), 0u) << refused.text();
}

// An agent whose download breaks off: before any of the file came, the
// browser gets the console's reply; after some of it went on, the connection
// ends short of the promised length, never as a complete file.
TEST_F(RoadTest, DownloadCutShortIsNeverPassedOnAsComplete)
{
    const std::string admin = road->login("admin", Installation::admin_password);
    // The head promises 1000000 bytes, but the fake sends none at first and then 300000.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"cut.bin\"\r\n"
                             "X-zovagent: yes\r\nContent-Length: 1000000\r\n\r\n";
    // A local fake, so the suite's fake keeps its reply; this one stops when the test ends.
    FakeServer agent(road->certs(), head);
    const Fields probe = {{"host", "127.0.0.1"}, {"port", std::to_string(agent.port())},
                          {"passphrase", "x"}, {"filename", "cut.bin"}};

    // With only the head and no body bytes, the console replies on its own, as for a silent agent.
    const std::string nothing = response_of(run(admin, "get-file", probe));
    EXPECT_EQ(nothing.rfind(console::msg::agent_silent, 0), 0u) << nothing;

    const std::string part = testkit::random_bytes(300000, 3);
    // Once 300000 of the 1000000 bytes have gone on, the head has been forwarded. The console can
    // then only end the connection, so closed is true and the body is exactly those 300000 bytes.
    agent.set_reply(head + part);
    const HttpReply cut = run(admin, "get-file", probe);
    // The agent's head as it came, with the console's own reply header.
    EXPECT_EQ(cut.head, "HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=31536000\r\n"
                        "X-zovserver-run: " + cut.header("X-zovserver-run") + "\r\n" +
                            head.substr(head.find("\r\n") + 2));
    EXPECT_TRUE(cut.closed);
    EXPECT_TRUE(cut.body == part) << cut.body.size() << " bytes";

    // The console goes on serving.
    EXPECT_EQ(road->post("/api/active-user", {}, admin).json().get<std::string>("success", ""), "true");
}

TEST_F(RoadTest, AgentsThatAreDownOrForeignAreReported)
{
    const std::string admin = road->login("admin", Installation::admin_password);
    // dead_agent_id's port is held closed, so the connection fails.
    const HttpReply down = run(admin, "show-qcfs", {{"agentid", dead_agent_id}});
    EXPECT_EQ(down.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(down.json().get<std::string>("success", ""), "false");
    const std::string said = response_of(down);
    EXPECT_EQ(said.rfind(console::msg::agent_silent, 0), 0u) << said;
    // The message is longer than the prefix plus ")" and ends in ")", so some detail sits before
    // the closing parenthesis.
    EXPECT_GT(said.size(), (std::string(console::msg::agent_silent) + ")").size()) << said;
    EXPECT_EQ(said.back(), ')');

    // A TLS server whose answer has no X-zovagent header.
    FakeServer foreign(road->certs(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    const Fields probe = {{"host", "127.0.0.1"}, {"port", std::to_string(foreign.port())},
                          {"passphrase", "x"}};
    const HttpReply not_agent = run(admin, "get-host-info", probe);
    // The whole reply text is fixed: not_an_agent followed by ")", with an empty data array.
    EXPECT_EQ(not_agent.text(),
              "{\"success\": false,\"response\": \"" + std::string(console::msg::not_an_agent) + ")\",\"data\":[]}");
    // Exactly one request reached it: the probe was not retried.
    EXPECT_EQ(foreign.requests().size(), 1u);

    // A server that takes the request and hangs up without a word.
    foreign.set_reply("");
    // The same probe, now closed without a word, counts as a silent agent.
    const std::string silent = response_of(run(admin, "get-host-info", probe));
    EXPECT_EQ(silent.rfind(console::msg::agent_silent, 0), 0u) << silent;
    EXPECT_GT(silent.size(), (std::string(console::msg::agent_silent) + ")").size()) << silent;

    // Launch-updates still succeeds, with "error" for the agent that is down.
    const HttpReply launched = road->post("/api/launch-updates", {}, admin);
    const ptree json = launched.json();
    EXPECT_EQ(launched.text().rfind("{\"data\":[{", 0), 0u) << launched.text();
    EXPECT_EQ(json.get<std::string>("success", ""), "true");
    EXPECT_EQ(json.get<std::string>("response", ""), done_text);
    const ptree answers = json.get_child("data").front().second;
    // One entry per stored agent: the two real agents, the down one and the fake, four in all.
    EXPECT_EQ(answers.size(), 4u);
    for (const std::string& id : {agent_id[0], agent_id[1]}) {
        EXPECT_EQ(answers.get<std::string>(ptree::path_type(id + "/success", '/'), ""), "true") << id;
    }
    // The down agent's entry is the plain string "error", not an object.
    EXPECT_EQ(answers.get<std::string>(ptree::path_type(dead_agent_id, '/'), ""), "error");
}

TEST_F(RoadTest, AgentRequestCarriesTheConsoleTokenAndTheSessionLogin)
{
    const std::string admin = road->login("admin", Installation::admin_password);
    fake->set_reply(FakeServer::agent_reply(fake_json));
    // Counted before the call, so only this test's requests are checked.
    const std::size_t before = fake->requests().size();
    const std::string port = std::to_string(fake->port());
    // Form fields arrive unsorted and with a browser-supplied username.
    const HttpReply reply = run(admin, "get-host-info",
                                {{"b", "x y"}, {"a", "1"}, {"host", "127.0.0.1"}, {"port", port},
                                 {"passphrase", "fake-pass"}, {"username", "mallory"}});
    // The agent's body reaches the browser unchanged.
    EXPECT_EQ(reply.text(), fake_json);

    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const std::string& sent = requests.back();
    // A host that is not a stored agent gets a token that opens nothing.
    const std::string probe_token = token_in(sent);
    EXPECT_FALSE(probe_token.empty());
    // The probe token is all digits and is not the browser's token.
    EXPECT_EQ(probe_token.find_first_not_of("0123456789"), std::string::npos) << probe_token;
    EXPECT_NE(probe_token, admin);
    // The agent gets the fields sorted by name and URL-encoded, including '.' as %2E and '-' as
    // %2D. username is replaced by the session's login, "admin".
    const std::string body =
        "a=1&b=x%20y&host=127%2E0%2E0%2E1&passphrase=fake%2Dpass&port=" + port + "&username=admin";
    // A probe by address sends an empty X-zovagent-id and last-update "null".
    EXPECT_EQ(sent, "POST /api/run/ HTTP/1.1\r\nAccept-Encoding: gzip\r\nX-quorserver: yes\r\n"
                    "X-quorserver-server-port: " + std::to_string(road->console_port) +
                        "\r\nX-quorserver-server-session_id: " + probe_token +
                        "\r\nX-zovagent-command: get-host-info\r\nX-zovagent-id: \r\n"
                        "X-zovagent-last-update: null\r\nX-zovagent-passphrase: fake-pass\r\n"
                        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
    // The probe token is refused for pushes with 307, so a probe by address gains no push rights.
    EXPECT_EQ(push(probe_token, fake_agent_id, runtime::gzip_string("{}")).status_line, "HTTP/1.1 307 OK");

    // Launch-updates names the stored agent by its id and carries that
    // agent's own token, the same each time.
    road->post("/api/launch-updates", {}, admin);
    auto after = fake->requests();
    // before + 2 counts the probe and this launch.
    ASSERT_EQ(after.size(), before + 2);
    const std::string agent_token = token_in(after.back());
    EXPECT_NE(agent_token, probe_token);
    // For a stored agent, X-zovagent-id carries its id and last-update is empty. The body
    // "message=OK" is 10 bytes.
    EXPECT_EQ(after.back(),
              "POST /api/run/ HTTP/1.1\r\nAccept-Encoding: gzip\r\nX-quorserver: yes\r\n"
              "X-quorserver-server-port: " + std::to_string(road->console_port) +
                  "\r\nX-quorserver-server-session_id: " + agent_token +
                  "\r\nX-zovagent-command: launch-updates\r\nX-zovagent-id: " + fake_agent_id +
                  "\r\nX-zovagent-last-update: \r\nX-zovagent-passphrase: fake-pass\r\n"
                  "Connection: close\r\nContent-Length: 10\r\n\r\nmessage=OK");
    road->post("/api/launch-updates", {}, admin);
    after = fake->requests();
    // A second launch carries the same token for this agent.
    EXPECT_EQ(token_in(after.back()), agent_token);
}

TEST_F(RoadTest, PushesAreStoredOnlyUnderTheAgentsOwnToken)
{
    // fake_agent_token triggers one launch-updates and returns the token the console put in it.
    const std::string token = fake_agent_token();
    ASSERT_FALSE(token.empty());
    const std::string admin = road->login("admin", Installation::admin_password);
    poll(admin);

    const auto record = [](const std::string& id, const std::string& progress) {
        // One task keyed by its id. The start second is the id's last digit, so "71" starts at
        // 2099-01-01 00:00:01 and "72" one second later.
        return "{\"" + id + "\":{\"id\":\"" + id + "\",\"cmd\":\"zovctl --sync\",\"host\":\"h\","
               "\"username\":\"admin\",\"qcf\":\"alpha\",\"started\":\"2099-01-01 00:00:0" +
               id.substr(id.size() - 1) + "\",\"finished\":null,\"errorcode\":null,"
               "\"progress\":[\"" + progress + "\"]}}";
    };
    const HttpReply stored = push(token, fake_agent_id, runtime::gzip_string(record("71", "step one")));
    // The console answers in gzip because push sends Accept-Encoding: gzip.
    EXPECT_EQ(stored.header("Content-Encoding"), "gzip");
    EXPECT_NE(stored.text().find("\"success\":true"), std::string::npos) << stored.text();
    const auto task = find_task(poll(admin), fake_agent_id, "71");
    ASSERT_TRUE(task);
    const ptree progress = task->get_child("progress", ptree());
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress.front().second.data(), "step one");

    // A browser's token stores nothing.
    const HttpReply refused = push(admin, fake_agent_id, runtime::gzip_string(record("72", "x")));
    // The admin's token is refused with agent_only, and task 72 never reaches the poll.
    EXPECT_EQ(response_of(refused), console::msg::agent_only);
    EXPECT_FALSE(find_task(poll(admin), fake_agent_id, "72"));

    // An agent's token stores nothing under another agent's id.
    for (const std::string& other : {agent_id[0], dead_agent_id, std::string("99"), std::string("abc'"),
                                    std::string(""), "0" + fake_agent_id, fake_agent_id + "'"}) {
        // The ids are another real agent, the down one, an unknown number, a quoted string, an
        // empty string, a zero-padded form and a suffixed form. Each gets own_tasks_only, so even
        // "0" plus the fake's id is not taken as its own.
        const HttpReply forged = push(token, other, runtime::gzip_string(record("75", "forged")));
        EXPECT_EQ(response_of(forged), console::msg::own_tasks_only) << other;
        EXPECT_EQ(forged.text().find("\"success\":true"), std::string::npos) << other;
    }
    // No forged record 75 is stored under any agent.
    const auto all = poll(admin);
    for (const auto& task : all)
        EXPECT_NE(task.get<std::string>("agent_task_id", ""), "75");

    // Anywhere else an agent's token is no session at all: every route
    // answers it as it answers a stranger, and the fake agent is not asked.
    const std::size_t asked = fake->requests().size();
    const struct {
        const char* path;
        Fields fields;
    } elsewhere[] = {
        {"/api/list-users", {}},
        {"/api/list-agents", {}},
        {"/api/list-agents-by-role", {{"role", "admin"}}},
        {"/api/list-qcfs", {}},
        {"/api/active-user", {}},
        {"/api/get-version", {}},
        {"/api/agent", {{"operation", "show"}, {"agentid", fake_agent_id}}},
        {"/api/user", {{"operation", "new"}, {"login", "x"}, {"password", "x"}, {"role", "admin"}}},
        {"/api/qcf", {{"operation", "show"}, {"qcfid", "1"}}},
        {"/api/get-task-updates", {{"limit", "7"}}},
        {"/api/launch-updates", {}},
        {"/api/run/get-host-info", {{"agentid", fake_agent_id}}},
        {"/api/logout", {}},
        {"/app/console.html", {}},
    };
    // Every route, including logout and a static page, answers 307 with an empty body, as for no
    // session.
    for (const auto& route : elsewhere) {
        const HttpReply reply = road->post(route.path, route.fields, token);
        EXPECT_EQ(reply.status_line, "HTTP/1.1 307 OK") << route.path;
        EXPECT_EQ(reply.body, "") << route.path;
    }
    // None of those routes made the console call the fake agent.
    EXPECT_EQ(fake->requests().size(), asked);
    // And it still pushes.
    EXPECT_NE(push(token, fake_agent_id, runtime::gzip_string(record("76", "after"))).text().find("\"success\":true"),
              std::string::npos);

    // Malformed or oversized pushes get no answer at all.
    std::string big = "{\"73\":{\"id\":\"73\",\"started\":\"2099-01-01 00:00:03\",\"OUTPUT\":\"";
    // OUTPUT holds push_ceiling copies of 'x'. Inflated, it goes past the 65536 ceiling, while the
    // gzip stays small.
    big += std::string(push_ceiling, 'x') + "\"}}";
    const struct {
        const char* name;
        std::string gztasks;
    } malformed[] = {
        {"not gzip", "{\"74\":{}}"},
        {"gzip of no JSON", runtime::gzip_string("74: not json")},
        {"cut short", runtime::gzip_string(record("74", "y")).substr(0, 20)},
        {"over the ceiling", runtime::gzip_string(big)},
    };
    for (const auto& c : malformed) {
        const HttpReply reply = push(token, fake_agent_id, c.gztasks);
        // Each bad push ends with the connection closed and not a byte sent back.
        EXPECT_TRUE(reply.closed) << c.name;
        EXPECT_EQ(reply.raw, "") << c.name;
    }
    // Neither 73 nor 74 was stored.
    const auto tasks = poll(admin);
    EXPECT_FALSE(find_task(tasks, fake_agent_id, "73"));
    EXPECT_FALSE(find_task(tasks, fake_agent_id, "74"));
}

// Only an agent's token may bring a push larger than a form: its body is read
// whole (and then found too large when inflated here), while the same body
// with a browser's cookie is cut at the form ceiling before it is read.
TEST_F(RoadTest, OnlyAnAgentsPushMayBeLargerThanAForm)
{
    const std::string token = fake_agent_token();
    ASSERT_FALSE(token.empty());
    const std::string admin = road->login("admin", Installation::admin_password);
    const std::string large = runtime::gzip_string(testkit::random_bytes(1 << 20, 5));   // encoded: over 2 MiB

    // Counts the needle in the current console log; each search restarts one character past the
    // last hit.
    const auto count = [](const std::string& needle) {
        const std::string log = road->console_log();
        std::size_t n = 0;
        for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    };
    const std::string cut = std::string(runtime::msg::session_error) + "Content-Length above the limit";
    const std::string inflated = std::string(runtime::msg::session_error) + "gzip error: inflated data larger than";
    // Counts are taken first, since the log already holds lines from earlier tests.
    const std::size_t cut_before = count(cut), inflated_before = count(inflated);

    EXPECT_EQ(push(admin, fake_agent_id, large).raw, "");
    // With the browser's cookie, the body is refused by its Content-Length before being read: one
    // more cut line and no inflate line.
    EXPECT_TRUE(testkit::wait_until([&] { return count(cut) == cut_before + 1; }, 10s));
    EXPECT_EQ(count(inflated), inflated_before);

    EXPECT_EQ(push(token, fake_agent_id, large).raw, "");
    // With the agent's token, the body is read and inflated and then refused as too large. The cut
    // count stays where the first push left it.
    EXPECT_TRUE(testkit::wait_until([&] { return count(inflated) == inflated_before + 1; }, 10s));
    EXPECT_EQ(count(cut), cut_before + 1);
}

TEST_F(RoadTest, LogsShowNoPassphraseOrToken)
{
    const std::string token = fake_agent_token();
    ASSERT_FALSE(token.empty());
    const std::string admin = road->login("admin", Installation::admin_password);
    run(admin, "show-qcfs", {{"agentid", agent_id[0]}});
    // A stored agent's call and a probe carrying a passphrase both go through the console, so both
    // could reach its log.
    run(admin, "get-host-info",
        {{"host", "127.0.0.1"}, {"port", std::to_string(fake->port())}, {"passphrase", "fake-pass"}});

    // The log is written by a thread of its own: wait for the last line.
    ASSERT_TRUE(testkit::wait_until(
        [] {
            const std::string text = road->console_log();
            return text.find(std::string(console::msg::agent_call_traced) + "get-host-info") != std::string::npos &&
                   text.find(console::msg::web_clients) != std::string::npos;
        },
        10s));
    const std::string log = road->console_log();
    // Neither agent passphrase, the fake's passphrase, the agent token nor the admin token may
    // appear anywhere in the log.
    for (const std::string& secret : {road->agent_passphrase[0], road->agent_passphrase[1],
                                      std::string("fake-pass"), token, admin})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
