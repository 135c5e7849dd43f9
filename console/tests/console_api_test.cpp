// The console API of a real zovserver, over HTTPS: login and logout heads,
// the session redirect, the role and grant rules of every route, the
// management round trips for users, agents and QCFs, compressed replies,
// session expiry and what the log may show.

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "console/messages.h"
#include "console/tests/console_fixture_helper.h"
#include "runtime/gzip.h"
#include "runtime/messages.h"

namespace {

using namespace std::chrono_literals;
using boost::property_tree::ptree;
using console_test::ConsoleServer;
using console_test::Fields;
using console_test::HttpReply;
using console_test::id_of_new;

// The response of every accepted action; kNotDone is the response of a refused login and of a
// failed lookup such as a missing row.
const std::string kDone = runtime::msg::operation_done;
const std::string kNotDone = runtime::msg::operation_not_done;
// The attributes that end every session cookie this console sets, the emptying one included.
const std::string kProtection = " Secure; HttpOnly; SameSite=Strict";
// Every reply of the console tells browsers to come back over HTTPS only,
// and which run of the console answers (its value shown as RUN here).
const std::string kHsts = "Strict-Transport-Security: max-age=31536000\r\nX-zovserver-run: RUN\r\n";

// text with the value of the console's run line replaced by RUN.
std::string run_masked(const std::string& text)
{
    // Compiled once. Only a sixteen-digit lowercase hex run value followed by CRLF is masked, so
    // any other run header stays in place and makes the exact comparison fail.
    static const std::regex run("X-zovserver-run: [0-9a-f]{16}\r\n");
    return std::regex_replace(text, run, "X-zovserver-run: RUN\r\n");
}
// The head of an API request without a valid session: 307, a Refresh to the login page and the
// cookie emptied, with nothing after it.
const std::string kRedirectHead = "HTTP/1.1 307 OK\r\n" + kHsts + "Refresh: 0; url=/index.html\r\n"
                                  "Set-Cookie: session_id=; Path=/;" + kProtection + "\r\n\r\n";
// Pages get the same head with a Location to the login page added before the Refresh.
const std::string kPageRedirectHead = "HTTP/1.1 307 OK\r\n" + kHsts + "Location: /index.html\r\n"
                                      "Refresh: 0; url=/index.html\r\n"
                                      "Set-Cookie: session_id=; Path=/;" + kProtection + "\r\n\r\n";
// Logout answers with this head alone: the cookie is emptied but no Refresh is sent.
const std::string kLogoutHead =
    "HTTP/1.1 200 OK\r\n" + kHsts + "Set-Cookie: session_id=; Path=/;" + kProtection + "\r\n\r\n";

// The exact body the console writes for a refused action, spaces included, so replies can be
// compared byte for byte; refusal(kNotDone) is the body of a refused login.
std::string refusal(const std::string& response)
{
    return "{\"success\": false,\"response\": \"" + response + "\",\"data\":[]}";
}

const std::string kAdminOnly = refusal(console::msg::admin_only);
const std::string kAdminOrUser = refusal(console::msg::admin_or_user_only);
const std::string kNotGranted = refusal(console::msg::agent_denied);
const std::string kAgentOnly = refusal(console::msg::agent_only);
// The exact get-version reply, which admins and users both receive.
const std::string kVersion = "{\"success\": true,\"response\": \"" + kDone +
                             "\",\"data\":[{\"version\":\"2.0.10.18545\"}]}";

// False for an empty string, so a missing token never counts as digits.
bool all_digits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
}

// A reply whose JSON has no success member reads as "(no json)", which matches neither "true" nor
// "false".
std::string success_of(const HttpReply& reply)
{
    return reply.json().get<std::string>("success", "(no json)");
}

// The first element of "data" of a JSON reply (empty when there is none).
ptree first_data(const HttpReply& reply)
{
    const ptree tree = reply.json();
    const auto data = tree.get_child_optional("data");
    // Checked before front(), which must not be called on an empty tree. Array items have empty
    // keys, so .second is the row itself.
    if (!data || data->empty())
        return ptree();
    return data->front().second;
}

// The texts of an array member of a tree, in order.
std::vector<std::string> texts_of(const ptree& tree, const std::string& key)
{
    std::vector<std::string> out;
    // A missing member yields an empty vector rather than an error. Each item's data() is its
    // text, so the array's items must be plain values.
    if (auto array = tree.get_child_optional(key)) {
        for (const auto& item : *array)
            out.push_back(item.second.data());
    }
    return out;
}

class ConsoleApiTest : public ::testing::Test {
protected:
    // Every test starts its own server with the settings extra_settings returns; the subclasses
    // below override it to turn on tracing or to expire sessions at once.
    void SetUp() override { ASSERT_EQ(server.start(extra_settings()), ""); }

    // Wrong passwords are answered late; a short pause keeps these tests quick.
    virtual std::string extra_settings() const { return "refusal_delay_ms=100"; }

    std::string admin_token()
    {
        // Logs in on first use and reuses the token for the rest of the test; an empty token from
        // a failed login is tried again on the next call.
        if (admin_.empty())
            admin_ = server.login("admin", ConsoleServer::admin_password);
        return admin_;
    }

    HttpReply as_admin(const std::string& path, const Fields& fields)
    {
        return server.post(path, fields, admin_token());
    }

    std::string new_agent(const std::string& host, const std::string& userids = "")
    {
        // Every agent gets port 7891, so callers pass distinct hosts: the repository refuses a
        // second agent at the same host and port. The id is empty when no agent was made.
        return id_of_new(as_admin("/api/agent", {{"operation", "new"},
                                                 {"host", host},
                                                 {"port", "7891"},
                                                 {"os", "linux"},
                                                 {"passphrase", "pass-" + host},
                                                 {"userids", userids}}));
    }

    std::string new_user(const std::string& login, const std::string& password,
                         const std::string& agentids)
    {
        // Makes a login of role user, granted the agents named in agentids, a comma-separated
        // list; the id is empty on failure.
        return id_of_new(as_admin("/api/user", {{"operation", "new"},
                                                {"login", login},
                                                {"password", password},
                                                {"name", login + " name"},
                                                {"email", login + "@example.org"},
                                                {"role", "user"},
                                                {"agentids", agentids}}));
    }

    ConsoleServer server;

private:
    std::string admin_;
};

// Each case is sent both with and without accepting gzip. The login reply must come back
// uncompressed, with the same head either way.
TEST_F(ConsoleApiTest, LoginAnswersExactHeadAndCookieAndNeverCompresses)
{
    struct Case {
        std::string login, password;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"admin", ConsoleServer::admin_password, true},
        {"admin", "wrong password", false},
        {"nobody", ConsoleServer::admin_password, false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        for (bool gzip : {false, true}) {
            SCOPED_TRACE(c.login + "/" + c.password + (gzip ? " gzip" : ""));
            const HttpReply reply = server.post(
                "/api/login", {{"login", c.login}, {"password", c.password}}, "", gzip);
            std::string token;
            const std::string cookie = reply.header("Set-Cookie");
            const std::string prefix = "session_id=";
            // A refused login sets the cookie too, so its prefix is asserted in every case before
            // the token is cut out.
            ASSERT_EQ(cookie.compare(0, prefix.size(), prefix), 0) << reply.head;
            // The token runs from just after "session_id=" up to the first semicolon:
            // "session_id=123; Path=/" gives "123".
            token = cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
            const std::string body =
                c.accepted ? "{\"success\": true,\"response\": \"" + kDone + "\", \"data\":[" +
                                 token + "]}"
                           : refusal(kNotDone);
            // The login head has an order of its own: the cookie comes before the run line and a
            // space follows the content type, unlike other JSON replies. It is compared exactly as
            // written.
            EXPECT_EQ(run_masked(reply.head), "HTTP/1.1 200 OK\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nSet-Cookie: session_id=" +
                                      token + "; Path=/; Max-Age=604800;" + kProtection +
                                      "\r\n" + kHsts + "Content-Type: application/json \r\n\r\n");
            EXPECT_EQ(reply.body, body);
            if (c.accepted) {
                // An accepted token is all digits and at least 39 long, and it opens a route at
                // once.
                EXPECT_TRUE(all_digits(token)) << token;
                EXPECT_GE(token.size(), 39u);
                EXPECT_EQ(success_of(server.get("/api/list-users", token)), "true");
            } else {
                EXPECT_TRUE(token.empty() || token == "null") << token;
            }
        }
    }
}

TEST_F(ConsoleApiTest, WithoutValidSessionApplicationAndApiPathsRedirect)
{
    const std::string valid = admin_token();
    ASSERT_FALSE(valid.empty());
    const std::string run = server.get("/api/list-users", valid).header("X-zovserver-run");
    // The run line is sixteen lowercase hex digits; it is kept so that every redirect below can be
    // checked to name the same run.
    EXPECT_TRUE(std::regex_match(run, std::regex("[0-9a-f]{16}"))) << run;
    // The tokens are none at all, a 20-digit one that no session holds, and the valid token with a
    // digit appended, which must not be taken for the real one.
    const std::vector<std::string> tokens = {"", "12345678901234567890", valid + "0"};
    // "/api" and "/app" alone, and "/apiary", which only starts like "/api", must redirect as well
    // as the known and unknown routes.
    const std::vector<std::string> paths = {
        "/api/list-users", "/api/logout", "/api/tasks", "/api/qcf", "/api/run/get-host-info",
        "/api/no-such-route", "/app/console.html", "/api", "/apiary", "/app"};
    for (const auto& token : tokens) {
        for (const auto& path : paths) {
            SCOPED_TRACE("[" + token + "] " + path);
            const HttpReply reply = server.get(path, token);
            // Pages name the login page in a Location too; API answers do not.
            EXPECT_EQ(run_masked(reply.head), path.compare(0, 4, "/app") == 0 ? kPageRedirectHead : kRedirectHead);
            EXPECT_EQ(reply.header("X-zovserver-run"), run);
            EXPECT_EQ(reply.body, "");
            EXPECT_TRUE(reply.closed);
        }
    }
    // The login page is open to anyone; the valid session was not touched.
    const HttpReply page = server.get("/index.html");
    EXPECT_EQ(page.status_line, "HTTP/1.1 200 OK");
    EXPECT_FALSE(page.body.empty());
    EXPECT_EQ(page.header("Strict-Transport-Security"), "max-age=31536000");
    // A static file that does not exist still carries the HSTS header.
    EXPECT_EQ(server.get("/no-such-file.html").header("Strict-Transport-Security"), "max-age=31536000");
    // Every reply names the same run: static files and refusals as well.
    EXPECT_EQ(page.header("X-zovserver-run"), run);
    EXPECT_EQ(server.get("/no-such-file.html").header("X-zovserver-run"), run);
    EXPECT_EQ(success_of(server.get("/api/list-users", valid)), "true");
}

TEST_F(ConsoleApiTest, LogoutAnswersHeadOnlyAndEndsOnlyThatSession)
{
    ASSERT_FALSE(new_user("alice", "alice pass", "").empty());
    const std::string alice = server.login("alice", "alice pass");
    ASSERT_FALSE(alice.empty());

    const HttpReply reply = server.post("/api/logout", {}, alice);
    // Compared on raw, so the logout reply must have no body at all.
    EXPECT_EQ(run_masked(reply.raw), kLogoutHead);
    EXPECT_TRUE(reply.closed);
    // Only that session ended: alice's token now redirects while the admin's still works.
    EXPECT_EQ(run_masked(server.get("/api/active-user", alice).head), kRedirectHead);
    EXPECT_EQ(success_of(server.get("/api/active-user", admin_token())), "true");
}

// Every route for every kind of caller. Without a session every route
// redirects; users and admins meet the role and grant rules.
TEST_F(ConsoleApiTest, RoleAndGrantRulesPerRoute)
{
    const std::string granted = new_agent("granted-host");
    const std::string other = new_agent("other-host");
    ASSERT_FALSE(granted.empty());
    ASSERT_FALSE(other.empty());
    const std::string alice_id = new_user("alice", "alice pass", granted);
    ASSERT_FALSE(alice_id.empty());
    // A QCF between the granted agent and one that is not granted, so the user rules on it
    // exercise the grant check.
    const std::string qcf = id_of_new(as_admin(
        "/api/qcf", {{"operation", "new"}, {"qcf_name", "q"}, {"agent_id_1", other},
                     {"agent_id_2", granted}}));
    ASSERT_FALSE(qcf.empty());

    // ok expects success true, not_ok expects success false with kNotDone, exact expects the whole
    // body, not_found expects a 404, and skip sends nothing for that caller.
    enum Kind { ok, not_ok, exact, not_found, skip };
    struct Expect {
        Kind kind;
        std::string text = "";
    };
    struct Row {
        std::string path;
        Fields fields;
        Expect user;
        Expect admin;
    };
    // Admin rows that would change alice or the QCF are skipped, since the checks after the loop
    // expect both unchanged. For an unknown agent a user gets the same not-granted body as for an
    // existing agent that is not granted, while an admin gets not done. "/api/tasks" is refused to
    // both roles as agent-only.
    const std::vector<Row> rows = {
        {"/api/list-agents", {}, {ok}, {ok}},
        {"/api/list-agents-by-role", {{"role", "source"}}, {ok}, {ok}},
        {"/api/list-users", {}, {ok}, {ok}},
        {"/api/list-qcfs", {}, {ok}, {ok}},
        {"/api/active-user", {}, {ok}, {ok}},
        {"/api/get-version", {}, {exact, kVersion}, {exact, kVersion}},
        {"/api/agent", {{"operation", "show"}, {"agentid", granted}}, {ok}, {ok}},
        {"/api/agent", {{"operation", "show"}, {"agentid", other}}, {exact, kNotGranted}, {ok}},
        {"/api/agent", {{"operation", "show"}, {"agentid", "999"}}, {exact, kNotGranted}, {not_ok}},
        {"/api/agent", {{"operation", "update"}, {"agentid", granted}, {"host", "x"}},
         {exact, kAdminOnly}, {skip}},
        {"/api/agent", {{"operation", "delete"}, {"agentid", "999"}}, {exact, kAdminOnly},
         {not_ok}},
        {"/api/agent", {{"operation", "new"}, {"host", "h"}}, {exact, kAdminOnly}, {skip}},
        {"/api/user", {{"operation", "show"}, {"userid", alice_id}}, {ok}, {ok}},
        {"/api/user", {{"operation", "show"}, {"userid", "1"}}, {exact, kAdminOnly}, {ok}},
        {"/api/user", {{"operation", "update"}, {"userid", alice_id}, {"role", "admin"}},
         {exact, kAdminOnly}, {skip}},
        {"/api/user", {{"operation", "new"}, {"login", "mallory"}}, {exact, kAdminOnly}, {skip}},
        {"/api/user", {{"operation", "delete"}, {"userid", "999"}}, {exact, kAdminOnly},
         {not_ok}},
        {"/api/qcf", {{"operation", "show"}, {"qcfid", qcf}}, {ok}, {ok}},
        {"/api/qcf", {{"operation", "show"}, {"qcfid", "999"}}, {not_ok}, {not_ok}},
        {"/api/qcf", {{"operation", "delete"}, {"qcfid", qcf}}, {exact, kNotGranted}, {skip}},
        {"/api/qcf",
         {{"operation", "new"}, {"qcf_name", "n"}, {"agent_id_1", granted}, {"agent_id_2", other}},
         {exact, kNotGranted}, {skip}},
        {"/api/tasks", {{"agent_id", granted}, {"gztasks", "x"}}, {exact, kAgentOnly},
         {exact, kAgentOnly}},
        {"/api/no-such-route", {}, {not_found}, {not_found}},
        {"/app/console.html", {}, {not_found}, {not_found}},
    };

    const std::string alice = server.login("alice", "alice pass");
    ASSERT_FALSE(alice.empty());
    const std::vector<std::pair<std::string, std::string>> callers = {
        {"none", ""}, {"stale", "31415926535897932384626433832795028841"},
        {"user", alice}, {"admin", admin_token()}};
    for (const auto& caller : callers) {
        for (const auto& row : rows) {
            // Callers without a session default to the redirect head, but the branch below handles
            // them before the kind is used.
            const Expect expect = caller.first == "user"    ? row.user
                                  : caller.first == "admin" ? row.admin
                                                            : Expect{exact, kRedirectHead};
            // A row marked skip for this role sends no request, so it cannot change what later
            // rows or the checks after the loop see.
            if (expect.kind == skip)
                continue;
            std::string label = caller.first + " " + row.path;
            for (const auto& f : row.fields)
                label += " " + f.first + "=" + f.second;
            SCOPED_TRACE(label);
            const HttpReply reply = server.post(row.path, row.fields, caller.second);
            // Redirects are compared on raw, covering the head and the empty body; paths under
            // "/app" get the head with a Location.
            if (caller.second.empty() || caller.first == "stale") {
                EXPECT_EQ(run_masked(reply.raw), row.path.compare(0, 4, "/app") == 0 ? kPageRedirectHead
                                                                                     : kRedirectHead);
                continue;
            }
            switch (expect.kind) {
            case ok:
                EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
                EXPECT_EQ(success_of(reply), "true") << reply.body;
                break;
            case not_ok:
                EXPECT_EQ(success_of(reply), "false") << reply.body;
                EXPECT_EQ(reply.json().get<std::string>("response", ""), kNotDone);
                break;
            case exact:
                EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
                EXPECT_EQ(reply.body, expect.text);
                break;
            case not_found:
                EXPECT_EQ(reply.status_line, "HTTP/1.1 404 OK");
                break;
            case skip:
                break;
            }
        }
    }
    // Nothing that the user was refused has changed anything.
    const ptree alice_row = first_data(as_admin("/api/user", {{"operation", "show"},
                                                              {"userid", alice_id}}));
    EXPECT_EQ(alice_row.get<std::string>("role", ""), "user");
    EXPECT_EQ(success_of(as_admin("/api/qcf", {{"operation", "show"}, {"qcfid", qcf}})), "true");
    // No account named mallory exists: the user's refused "new" made nothing.
    EXPECT_EQ(server.login("mallory", ""), "");
}

TEST_F(ConsoleApiTest, UserAccountRoundTrip)
{
    const std::string agent = new_agent("db1");
    ASSERT_FALSE(agent.empty());
    // The trailing comma in agentids is accepted and grants that one agent only, as the check on
    // "agents" below shows.
    const std::string bob = new_user("bob", "first pass", agent + ",");
    ASSERT_FALSE(bob.empty());

    const std::string token = server.login("bob", "first pass");
    ASSERT_FALSE(token.empty());
    const HttpReply active = server.get("/api/active-user", token);
    const ptree row = first_data(active);
    EXPECT_EQ(row.get<std::string>("id", ""), bob);
    EXPECT_EQ(row.get<std::string>("login", ""), "bob");
    EXPECT_EQ(row.get<std::string>("role", ""), "user");
    EXPECT_EQ(texts_of(row, "agents"), std::vector<std::string>{agent});
    // Neither the password field nor its value appears in the user's own row.
    EXPECT_EQ(active.body.find("password"), std::string::npos) << active.body;
    EXPECT_EQ(active.body.find("first pass"), std::string::npos);

    const HttpReply users = server.get("/api/list-users", token);
    EXPECT_NE(users.body.find("\"login\":\"bob\""), std::string::npos) << users.body;
    EXPECT_EQ(users.body.find("password"), std::string::npos);

    // An empty password keeps the stored one; the grants are replaced.
    EXPECT_EQ(success_of(as_admin("/api/user", {{"operation", "update"}, {"userid", bob},
                                                {"login", "bob"}, {"password", ""},
                                                {"name", "Robert"}, {"email", "r@example.org"},
                                                {"role", "user"}, {"agentids", ""}})),
              "true");
    // Logging in again with the first password proves that the empty password kept the stored one.
    const ptree updated = first_data(server.post(
        "/api/user", {{"operation", "show"}, {"userid", bob}}, server.login("bob", "first pass")));
    EXPECT_EQ(updated.get<std::string>("name", ""), "Robert");
    // With no grants left, the row has no "agents" member at all rather than an empty one.
    EXPECT_FALSE(updated.get_child_optional("agents"));

    // A non-empty password replaces the stored one: the old password is refused afterwards and the
    // new one accepted.
    EXPECT_EQ(success_of(as_admin("/api/user", {{"operation", "update"}, {"userid", bob},
                                                {"login", "bob"}, {"password", "second pass"},
                                                {"name", "Robert"}, {"role", "user"}})),
              "true");
    EXPECT_EQ(server.login("bob", "first pass"), "");
    EXPECT_FALSE(server.login("bob", "second pass").empty());

    EXPECT_EQ(success_of(as_admin("/api/user", {{"operation", "delete"}, {"userid", bob}})),
              "true");
    // A deleted user can no longer log in, and showing the row fails.
    EXPECT_EQ(server.login("bob", "second pass"), "");
    EXPECT_EQ(success_of(as_admin("/api/user", {{"operation", "show"}, {"userid", bob}})), "false");
}

TEST_F(ConsoleApiTest, AgentRoundTripShowsPassphraseOnlyToAdmin)
{
    const std::string alice = new_user("alice", "alice pass", "");
    ASSERT_FALSE(alice.empty());
    const std::string agent = id_of_new(as_admin(
        "/api/agent", {{"operation", "new"}, {"host", "db1.example"}, {"port", "7891"},
                       {"os", "linux"}, {"passphrase", "agent secret 1"}, {"userids", alice + ","}}));
    ASSERT_FALSE(agent.empty());

    const ptree shown = first_data(as_admin("/api/agent", {{"operation", "show"}, {"agentid", agent}}));
    EXPECT_EQ(shown.get<std::string>("host", ""), "db1.example");
    EXPECT_EQ(shown.get<std::string>("passphrase", ""), "agent secret 1");
    EXPECT_EQ(texts_of(shown, "users"), std::vector<std::string>{alice});

    const std::string token = server.login("alice", "alice pass");
    const HttpReply user_show =
        server.post("/api/agent", {{"operation", "show"}, {"agentid", agent}}, token);
    EXPECT_EQ(success_of(user_show), "true");
    EXPECT_EQ(first_data(user_show).get<std::string>("host", ""), "db1.example");
    // Both the user's view and the agent list leave out the passphrase key and its value.
    EXPECT_EQ(user_show.body.find("passphrase"), std::string::npos) << user_show.body;
    EXPECT_EQ(user_show.body.find("agent secret 1"), std::string::npos);
    const HttpReply list = server.get("/api/list-agents", token);
    EXPECT_NE(list.body.find("db1.example"), std::string::npos);
    EXPECT_EQ(list.body.find("agent secret 1"), std::string::npos);

    // The same host and port twice is refused by the repository.
    const HttpReply twice = as_admin("/api/agent", {{"operation", "new"}, {"host", "db1.example"},
                                                    {"port", "7891"}, {"os", "linux"},
                                                    {"passphrase", "x"}});
    EXPECT_EQ(success_of(twice), "false");
    // The refusal carries the repository's own reason rather than the generic kNotDone.
    EXPECT_NE(twice.json().get<std::string>("response", ""), kNotDone);

    // Taking the grant away locks the user out of the agent.
    EXPECT_EQ(success_of(as_admin("/api/agent", {{"operation", "update"}, {"agentid", agent},
                                                 {"host", "db2.example"}, {"port", "7891"},
                                                 {"os", "linux"}, {"passphrase", "agent secret 2"},
                                                 {"userids", ""}})),
              "true");
    // With userids emptied, the user is refused the agent with exactly the not-granted body.
    EXPECT_EQ(server.post("/api/agent", {{"operation", "show"}, {"agentid", agent}}, token).body,
              kNotGranted);

    // An agent in a QCF stays until the QCF is gone.
    const std::string second = new_agent("db3.example");
    // The QCF names the agent, so the delete below must be refused until the QCF is removed.
    const std::string qcf = id_of_new(as_admin(
        "/api/qcf", {{"operation", "new"}, {"qcf_name", "q"}, {"version", "1"},
                     {"agent_id_1", agent}, {"agent_id_2", second}}));
    ASSERT_FALSE(qcf.empty());
    const HttpReply refused = as_admin("/api/agent", {{"operation", "delete"}, {"agentid", agent}});
    // The delete is refused with kNotDone plus the reason while a QCF still names the agent.
    EXPECT_EQ(refused.json().get<std::string>("response", ""),
              kNotDone + ", agent is used in one of QCFs");
    EXPECT_EQ(success_of(as_admin("/api/qcf", {{"operation", "delete"}, {"qcfid", qcf}})), "true");
    EXPECT_EQ(success_of(as_admin("/api/agent", {{"operation", "delete"}, {"agentid", agent}})),
              "true");
    // Once the QCF is gone the agent can be deleted, and after that showing it fails.
    EXPECT_EQ(success_of(as_admin("/api/agent", {{"operation", "show"}, {"agentid", agent}})),
              "false");
}

TEST_F(ConsoleApiTest, UserWorksOnlyOnQcfsBetweenGrantedAgents)
{
    const std::string a = new_agent("a.example");
    const std::string b = new_agent("b.example");
    const std::string c = new_agent("c.example");
    // alice is granted a and b but not c.
    const std::string alice_id = new_user("alice", "alice pass", a + "," + b);
    ASSERT_FALSE(alice_id.empty());
    const std::string alice = server.login("alice", "alice pass");
    ASSERT_FALSE(alice.empty());
    auto qcf = [&](const std::string& token, const Fields& fields) {
        return server.post("/api/qcf", fields, token);
    };

    // Within the grants alice can make a QCF; its id is kept for the update and delete below.
    const std::string own = id_of_new(qcf(alice, {{"operation", "new"}, {"qcf_name", "q1"},
                                                  {"version", "1"}, {"agent_id_1", a},
                                                  {"agent_id_2", b}}));
    ASSERT_FALSE(own.empty());
    // A new QCF that names c is refused even though its other agent is granted.
    EXPECT_EQ(qcf(alice, {{"operation", "new"}, {"qcf_name", "q2"}, {"agent_id_1", a},
                          {"agent_id_2", c}})
                  .body,
              kNotGranted);
    // Moving a granted QCF onto an agent that is not granted.
    EXPECT_EQ(qcf(alice, {{"operation", "update"}, {"qcfid", own}, {"qcf_name", "q1"},
                          {"agent_id_1", a}, {"agent_id_2", c}})
                  .body,
              kNotGranted);
    // The admin makes a QCF between b and c, which alice may not change.
    const std::string foreign = id_of_new(qcf(admin_token(), {{"operation", "new"},
                                                              {"qcf_name", "q3"},
                                                              {"agent_id_1", b},
                                                              {"agent_id_2", c}}));
    ASSERT_FALSE(foreign.empty());
    // Changing or deleting a QCF on an agent that is not granted, even
    // when the new pair would be.
    EXPECT_EQ(qcf(alice, {{"operation", "update"}, {"qcfid", foreign}, {"qcf_name", "q3"},
                          {"agent_id_1", a}, {"agent_id_2", b}})
                  .body,
              kNotGranted);
    EXPECT_EQ(qcf(alice, {{"operation", "delete"}, {"qcfid", foreign}}).body, kNotGranted);
    // An unknown QCF id gets the same not-granted body as a foreign one.
    EXPECT_EQ(qcf(alice, {{"operation", "delete"}, {"qcfid", "999"}}).body, kNotGranted);
    // Showing a foreign QCF is allowed, and it still holds b and c: the refused update changed
    // nothing.
    const ptree kept = first_data(qcf(alice, {{"operation", "show"}, {"qcfid", foreign}}));
    EXPECT_EQ(kept.get<std::string>("agent_id_1", ""), b);
    EXPECT_EQ(kept.get<std::string>("agent_id_2", ""), c);
    EXPECT_EQ(first_data(qcf(alice, {{"operation", "show"}, {"qcfid", own}}))
                  .get<std::string>("agent_id_2", ""),
              b);

    // Within the grants the user manages the QCF fully.
    EXPECT_EQ(success_of(qcf(alice, {{"operation", "update"}, {"qcfid", own}, {"qcf_name", "q1b"},
                                     {"version", "2"}, {"agent_id_1", b}, {"agent_id_2", a}})),
              "true");
    const ptree changed = first_data(qcf(alice, {{"operation", "show"}, {"qcfid", own}}));
    EXPECT_EQ(changed.get<std::string>("qcf_name", ""), "q1b");
    EXPECT_EQ(changed.get<std::string>("agent_id_1", ""), b);
    EXPECT_EQ(success_of(qcf(alice, {{"operation", "delete"}, {"qcfid", own}})), "true");

    // The list is not filtered by grants: the foreign q3 is listed to the user, and q1b is gone
    // after its delete.
    const ptree listed = server.get("/api/list-qcfs", alice).json();
    std::vector<std::string> names;
    const ptree none;
    // data defaults to an empty tree, so a reply without it lists no names instead of throwing.
    for (const auto& item : listed.get_child("data", none))
        names.push_back(item.second.get<std::string>("qcf_name", ""));
    EXPECT_EQ(names, std::vector<std::string>{"q3"});
    // The admin is held to no grant.
    EXPECT_EQ(success_of(qcf(admin_token(), {{"operation", "delete"}, {"qcfid", foreign}})),
              "true");
}

TEST_F(ConsoleApiTest, JsonRepliesAreCompressedWhenAccepted)
{
    const std::string token = admin_token();
    // An agent exists so that list-agents has a row to return.
    ASSERT_FALSE(new_agent("z.example").empty());
    struct Case {
        std::string path;
        Fields fields;
    };
    // Successes and failures alike are covered: "/api/tasks" as admin is refused as agent-only and
    // QCF 999 fails, yet both replies are compressed.
    const std::vector<Case> cases = {
        {"/api/list-users", {}},
        {"/api/list-agents", {}},
        {"/api/get-version", {}},
        {"/api/agent", {{"operation", "show"}, {"agentid", "1"}}},
        {"/api/tasks", {}},
        {"/api/qcf", {{"operation", "show"}, {"qcfid", "999"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each path is asked twice with the same token, once plain and once accepting gzip.
        const HttpReply plain = server.post(c.path, c.fields, token, false);
        const HttpReply packed = server.post(c.path, c.fields, token, true);
        // Without gzip the head has no Content-Encoding; with gzip the encoding line comes last,
        // after the run line.
        EXPECT_EQ(run_masked(plain.head), "HTTP/1.1 200 OK\r\nContent-Length: " +
                                  std::to_string(plain.body.size()) +
                                  "\r\nContent-Type: application/json\r\n" + kHsts + "\r\n");
        EXPECT_EQ(run_masked(packed.head), "HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(packed.body.size()) +
                                   "\r\nContent-Type: application/json\r\n" + kHsts +
                                   "Content-Encoding: gzip\r\n\r\n");
        ASSERT_GE(packed.body.size(), 2u);
        // The gzip magic bytes open the body.
        EXPECT_EQ(packed.body.substr(0, 2), "\x1f\x8b");
        // Inflating the packed body gives exactly the plain one, so compression changes nothing
        // but the encoding.
        EXPECT_EQ(runtime::gunzip_string(packed.body), plain.body);
        EXPECT_FALSE(plain.body.empty());
    }
}

// A session carries its user's role as the repository holds it now.
TEST_F(ConsoleApiTest, DemotedOrDeletedUsersLoseTheirRightsAtOnce)
{
    // bob starts as an admin and creates an account with his own session.
    const std::string bob_id = id_of_new(as_admin("/api/user", {{"operation", "new"},
                                                                {"login", "bob"},
                                                                {"password", "bob pass"},
                                                                {"role", "admin"},
                                                                {"agentids", ""}}));
    ASSERT_FALSE(bob_id.empty());
    const std::string bob = server.login("bob", "bob pass");
    ASSERT_FALSE(bob.empty());
    // new_account always uses bob's cookie, so its result shows bob's role at that moment.
    const auto new_account = [&](const std::string& login) {
        return server.post("/api/user", {{"operation", "new"},
                                         {"login", login},
                                         {"password", "pass-word"},
                                         {"role", "admin"},
                                         {"agentids", ""}},
                           bob);
    };
    EXPECT_EQ(success_of(new_account("carol")), "true");

    // Demoted: the same cookie is a "user" from the next request on.
    ASSERT_EQ(success_of(as_admin("/api/user", {{"operation", "update"},
                                                {"userid", bob_id},
                                                {"login", "bob"},
                                                {"role", "user"},
                                                {"agentids", ""}})),
              "true");
    // The next request with the same cookie is refused as admin-only, and the account was not
    // made.
    EXPECT_EQ(new_account("mallory").text(), kAdminOnly);
    EXPECT_EQ(first_data(server.post("/api/active-user", {}, bob)).get<std::string>("role", ""),
              "user");
    // The refused request left nothing behind: no row with login mallory is listed to the admin.
    const ptree users = server.post("/api/list-users", {}, admin_token()).json();
    ASSERT_TRUE(users.get_child_optional("data"));
    for (const auto& row : users.get_child("data"))
        EXPECT_NE(row.second.get<std::string>("login", ""), "mallory");

    // Deleted: the cookie opens nothing any more.
    ASSERT_EQ(success_of(as_admin("/api/user", {{"operation", "delete"}, {"userid", bob_id}})),
              "true");
    // After the delete, the cookie redirects like one that never had a session.
    EXPECT_EQ(run_masked(server.post("/api/active-user", {}, bob).raw), kRedirectHead);
    EXPECT_EQ(run_masked(server.post("/api/list-users", {}, bob).raw), kRedirectHead);
}

// A new password ends every session of its user but the one that set it:
// whoever held the old password or a cookie made with it is out.
TEST_F(ConsoleApiTest, PasswordChangeEndsTheUsersOtherSessions)
{
    const std::string carol_id = new_user("carol", "Carol first pass 1", "");
    ASSERT_FALSE(carol_id.empty());
    const std::string carol = server.login("carol", "Carol first pass 1");
    ASSERT_FALSE(carol.empty());
    // Every update sends the full row. Only the password varies, and an empty password keeps the
    // stored one.
    const auto update_carol = [&](const std::string& password) {
        return success_of(as_admin("/api/user", {{"operation", "update"}, {"userid", carol_id},
                                                 {"login", "carol"}, {"password", password},
                                                 {"name", "Carol"}, {"email", "carol@example.org"},
                                                 {"role", "user"}, {"agentids", ""}}));
    };
    // Other changes leave the session alone.
    ASSERT_EQ(update_carol(""), "true");
    EXPECT_EQ(success_of(server.post("/api/active-user", {}, carol)), "true");

    ASSERT_EQ(update_carol("Carol second pass 2"), "true");
    // The admin set the new password, so carol's session counts as one of the others and ends.
    EXPECT_EQ(run_masked(server.post("/api/active-user", {}, carol).raw), kRedirectHead);
    // The admin who changed it keeps working.
    EXPECT_EQ(success_of(server.post("/api/list-users", {}, admin_token())), "true");

    // A user's own change keeps the session that made it.
    const std::string admin = admin_token();
    // The admin's id is read from its own session for the self-update.
    const std::string admin_id =
        first_data(server.post("/api/active-user", {}, admin)).get<std::string>("id", "");
    ASSERT_FALSE(admin_id.empty());
    ASSERT_EQ(success_of(as_admin("/api/user", {{"operation", "update"}, {"userid", admin_id},
                                                {"login", "admin"}, {"password", "Admin new pass 3"},
                                                {"name", "Admin"}, {"email", "admin@example.org"},
                                                {"role", "admin"}})),
              "true");
    // The session that changed its own password goes on, and the new password logs in.
    EXPECT_EQ(success_of(server.post("/api/list-users", {}, admin)), "true");
    EXPECT_FALSE(server.login("admin", "Admin new pass 3").empty());
}

// The store reads "02", "+2" and "2.0" as user 2: a new password sent under
// any of these spellings ends that user's other sessions as well.
TEST_F(ConsoleApiTest, PasswordChangeUnderAnyWrittenFormOfTheIdEndsTheSessions)
{
    const std::string dave_id = new_user("dave", "Dave first pass 1", "");
    ASSERT_FALSE(dave_id.empty());
    // Each round logs in with the password the round before set and then sets the next one: "Dave
    // pass 0", then 1, 2 and 3.
    int round = 0;
    // Each spelling has its own passwords and its own session, so one round's result cannot carry
    // over to the next.
    for (const std::string& spelling : {"0" + dave_id, "+" + dave_id, dave_id + ".0"}) {
        SCOPED_TRACE("userid \"" + spelling + "\"");
        const std::string old_password = "Dave pass " + std::to_string(round);
        const std::string new_password = "Dave pass " + std::to_string(++round);
        // The first round sets "Dave pass 0" under the plain id, because the user was made with
        // another password.
        if (round == 1) {
            ASSERT_EQ(success_of(as_admin("/api/user", {{"operation", "update"}, {"userid", dave_id},
                                                        {"login", "dave"}, {"password", old_password},
                                                        {"name", "Dave"}, {"email", "dave@example.org"},
                                                        {"role", "user"}, {"agentids", ""}})),
                      "true");
        }
        const std::string dave = server.login("dave", old_password);
        ASSERT_FALSE(dave.empty());
        // The fresh session must work before the update, so its redirect afterwards can only come
        // from the update.
        ASSERT_EQ(success_of(server.post("/api/active-user", {}, dave)), "true");
        ASSERT_EQ(success_of(as_admin("/api/user", {{"operation", "update"}, {"userid", spelling},
                                                    {"login", "dave"}, {"password", new_password},
                                                    {"name", "Dave"}, {"email", "dave@example.org"},
                                                    {"role", "user"}, {"agentids", ""}})),
                  "true");
        // The new password took, so the update reached dave's row.
        EXPECT_TRUE(server.login("dave", old_password).empty());
        // The session opened before the update now redirects, so the spelled id ended it.
        EXPECT_EQ(run_masked(server.post("/api/active-user", {}, dave).raw), kRedirectHead);
    }
}

// A page elsewhere can make a browser send a GET with its cookie; routes that
// change anything refuse one. Reads and the download link still take GET.
TEST_F(ConsoleApiTest, StateChangingRoutesAnswerOnlyPost)
{
    const std::string token = admin_token();
    // The refusal's head with the console's reply headers after its status line.
    const std::string head = console::msg::method_not_allowed_head;
    // The refusal head gets the console's reply headers right after its status line; the cut falls
    // just past the first CRLF.
    const std::size_t after_status = head.find("\r\n") + 2;
    const std::string refused = head.substr(0, after_status) + kHsts + head.substr(after_status);
    // Login and logout are included: a GET must neither log in nor end a session.
    const std::vector<std::string> changing = {
        "/api/login?login=admin&password=x",
        "/api/logout",
        "/api/user?operation=new&login=eve&password=pw&role=admin",
        "/api/agent?operation=new&host=eve-host&port=1&os=linux&passphrase=p",
        "/api/qcf?operation=delete&qcfid=1",
        "/api/tasks?agent_id=1&gztasks=x",
        "/api/launch-updates",
        "/api/run/get-host-info?host=127.0.0.1&port=1&passphrase=p",
    };
    // Every such GET gets the same refusal head and no body.
    for (const auto& path : changing) {
        SCOPED_TRACE(path);
        EXPECT_EQ(run_masked(server.get(path, token).raw), refused);
    }
    // Nothing was made, and the session was not ended.
    const HttpReply users = server.get("/api/list-users", token);
    EXPECT_EQ(success_of(users), "true");
    EXPECT_EQ(users.text().find("eve"), std::string::npos) << users.text();
    EXPECT_EQ(server.get("/api/list-agents", token).text().find("eve-host"), std::string::npos);
    EXPECT_EQ(success_of(server.get("/api/active-user", token)), "true");
    EXPECT_EQ(success_of(server.get("/api/get-task-updates?limit=7", token)), "true");
    // The download link goes on to the agent (here none is found).
    const HttpReply download = server.get("/api/run/get-file?agentid=42&filename=x", token);
    EXPECT_EQ(download.status_line, "HTTP/1.1 200 OK");
    // A 200 with success false shows that the request went on to the agent lookup instead of being
    // refused for its method.
    EXPECT_EQ(success_of(download), "false");
}

class ConsoleTracingTest : public ConsoleApiTest {
protected:
    // With debug=5 the log holds the raw and inflated reply traces that this test searches.
    std::string extra_settings() const override { return "debug=5"; }
};

TEST_F(ConsoleTracingTest, LogShowsNoCredentials)
{
    const std::string token = admin_token();
    ASSERT_FALSE(token.empty());
    ASSERT_FALSE(new_agent("secret.example").empty());
    // The request accepts gzip, so the reply is traced both inflated and raw, and neither trace
    // may hold the passphrase.
    server.post("/api/agent", {{"operation", "show"}, {"agentid", "1"}}, token, true);
    // A failed login is sent as well, so the trace of a wrong password is checked too.
    const HttpReply failed = server.post("/api/login", {{"login", "admin"}, {"password", "bad pw"}});
    EXPECT_EQ(success_of(failed), "false");
    const std::string log = server.log_text(runtime::msg::inflated_reply_traced);
    // The inflated trace must be present before the absence of secrets means anything; the first
    // 2000 characters are shown on failure.
    ASSERT_NE(log.find(runtime::msg::inflated_reply_traced), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find(console::msg::raw_reply_traced), std::string::npos);
    // The secrets are the session token, the admin password, the agent passphrase that new_agent
    // builds from its host, and the wrong password both plain and URL-encoded.
    for (const std::string& secret :
         {token, std::string(ConsoleServer::admin_password), std::string("pass-secret.example"),
          std::string("bad pw"), std::string("bad%20pw")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "log shows " << secret;
    }
}

// How long a session may stay idle is tested with UserSession's own clock;
// here the program applies general.session_timeout. At 0 every session is
// idle by its first check, so no time has to pass.
class ConsoleSessionExpiryTest : public ConsoleApiTest {
protected:
    std::string extra_settings() const override { return "session_timeout=0"; }
};

TEST_F(ConsoleSessionExpiryTest, IdleSessionEndsAfterTimeout)
{
    const std::string token = admin_token();
    ASSERT_FALSE(token.empty());
    // The first check after login already finds the session idle, so every route redirects.
    EXPECT_EQ(run_masked(server.get("/api/active-user", token).raw), kRedirectHead);
    EXPECT_EQ(run_masked(server.get("/api/list-users", token).raw), kRedirectHead);
}

}  // namespace
