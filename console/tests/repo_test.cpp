// console::Repo: one table-driven test per
// action family, each on a temporary database of its own.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "console/messages.h"
#include "console/password_hash.h"
#include "console/repo.h"
#include "console/tests/repo_test_util.h"
#include "runtime/config.h"
#include "runtime/messages.h"
#include "tests/testkit/testkit.h"

using namespace repotest;

namespace {

// Each test gets a fresh temporary directory, a Repo on a file in it and a Raw handle on the same
// file for direct SQL checks. Members initialise in declaration order, so dir must stay above
// path, and path above repo and raw.
class RepoTest : public ::testing::Test {
protected:
    testkit::TempDir dir;
    std::string path = dir / "zovserver.db";
    std::unique_ptr<console::Repo> repo = std::make_unique<console::Repo>(path);
    Raw raw{path};

    // An ASSERT in this void helper ends only the helper on failure; the calling test goes on and
    // fails at its own later checks.
    void reset(const std::string& password = "admin-pw")
    {
        ptree reply = repo->execute(req({{"action", "reset-repo"}, {"par.password", password}}));
        ASSERT_EQ("true", reply.get<std::string>("success")) << runtime::ptree_to_json(reply);
    }
};

// False for the empty string. The unsigned char cast keeps std::isdigit defined for bytes above
// 127.
bool all_digits(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The exact JSON that reset-repo, reset-admin-pass, init-repo, autopurge and purge-repo answer
// when they succeed.
const std::string kResultNone =
    "{\"success\":true,\"response\":\"" + std::string(runtime::msg::operation_done) + "\",\"result\":\"none\"}";

}  // namespace

// The steps run in order on one Repo, and each relies on the state the earlier ones leave. The
// first runs on a file with no schema; the last two reset again and check that ids restart at 1.
TEST_F(RepoTest, AccountsAndLogin)
{
    // Set by the first successful login step and read by the next one, so those two steps must
    // stay in that order.
    std::string token1;
    std::vector<Step> steps = {
        {"any action on a file without schema fails with the SQLite text",
         req({{"action", "login"}, {"par.login", "admin"}, {"par.password", "x"}}), false,
         "no such table: users"},
        {"reset-repo needs par.password", req({{"action", "reset-repo"}}), false,
         "No such node (par.password)"},
        {"reset-repo on a new file", req({{"action", "reset-repo"}, {"par.password", "admin-pw"}}), true,
         kDone, [](const ptree& r) { EXPECT_EQ(kResultNone, json(r)); }},
        {"one user after reset: admin", req({{"action", "list-users"}}), true, kDone,
         [](const ptree& r) {
             // keys gives the top-level keys in reply order, so the field order of the answer is
             // checked too.
             EXPECT_EQ("success,response,data", keys(r));
             ASSERT_EQ(1u, r.get_child("data").size());
             const ptree& u = r.get_child("data").front().second;
             EXPECT_EQ("id,login,name,email,role", keys(u));
             EXPECT_EQ("1", u.get<std::string>("id"));
             EXPECT_EQ("admin", u.get<std::string>("login"));
             EXPECT_EQ("admin", u.get<std::string>("role"));
             EXPECT_EQ("", u.get<std::string>("name"));  // NULL gives ""
         }},
        {"login with the right password",
         req({{"action", "login"}, {"par.login", "admin"}, {"par.password", "admin-pw"}}), true, kDone,
         [&](const ptree& r) {
             EXPECT_EQ("success,response,result", keys(r));
             EXPECT_EQ("userid,sessionid,role", keys(r.get_child("result")));
             EXPECT_EQ("1", r.get<std::string>("result.userid"));
             EXPECT_EQ("admin", r.get<std::string>("result.role"));
             // Kept for the next step, which needs a different token for the same user.
             token1 = r.get<std::string>("result.sessionid");
             EXPECT_TRUE(all_digits(token1)) << token1;
             EXPECT_GE(token1.size(), 39u);  // >= 128 bits in decimal digits
             // With no leading zero, the digit count reflects the size of the number rather than
             // padding.
             EXPECT_NE('0', token1[0]);
         }},
        {"a second login gets another token",
         req({{"action", "login"}, {"par.login", "admin"}, {"par.password", "admin-pw"}}), true, kDone,
         [&](const ptree& r) { EXPECT_NE(token1, r.get<std::string>("result.sessionid")); }},
        {"wrong password", req({{"action", "login"}, {"par.login", "admin"}, {"par.password", "admin-pX"}}),
         false, console::msg::user_not_found,
         [](const ptree& r) { EXPECT_EQ("success,response", keys(r)); }},
        {"unknown login: the same answer",
         req({{"action", "login"}, {"par.login", "nobody"}, {"par.password", "admin-pw"}}), false,
         console::msg::user_not_found, [](const ptree& r) { EXPECT_EQ("success,response", keys(r)); }},
        {"login needs par.password", req({{"action", "login"}, {"par.login", "admin"}}), false,
         "No such node (par.password)"},
        {"login needs par.login", req({{"action", "login"}, {"par.password", "x"}}), false,
         "No such node (par.login)"},
        {"user new", req({{"action", "user"}, {"par.operation", "new"}, {"par.login", "bob"},
                          {"par.password", "bob-pw-1"}, {"par.name", "Bob"}, {"par.email", "b@x"},
                          {"par.role", "user"}, {"par.agentids", ""}}),
         true, kDone,
         [](const ptree& r) {
             // Bob gets id 2 because the admin created by reset holds id 1.
             EXPECT_EQ("{\"success\":true,\"response\":\"" + std::string(runtime::msg::operation_done) + "\","
                       "\"data\":[{\"id\":2}]}",
                       json(r));
         }},
        {"user new with a login that exists",
         req({{"action", "user"}, {"par.operation", "new"}, {"par.login", "bob"}, {"par.password", "pass-word"},
              {"par.role", "user"}}),
         false, console::msg::login_taken},
        {"user new with a short password",
         req({{"action", "user"}, {"par.operation", "new"}, {"par.login", "carl"}, {"par.password", "1234567"},
              {"par.role", "user"}}),
         false, console::msg::short_password},
        {"user new with no password",
         req({{"action", "user"}, {"par.operation", "new"}, {"par.login", "carl"}, {"par.role", "user"}}),
         false, console::msg::short_password},
        {"user new with an e-mail that is no address",
         req({{"action", "user"}, {"par.operation", "new"}, {"par.login", "carl"}, {"par.password", "12345678"},
              {"par.email", "carl at example"}, {"par.role", "user"}}),
         false, console::msg::bad_email},
        {"user update to a short password",
         req({{"action", "user"}, {"par.operation", "update"}, {"par.userid", "2"}, {"par.login", "bob"},
              {"par.password", "short"}, {"par.role", "user"}}),
         false, console::msg::short_password},
        {"nothing of carl was stored", req({{"action", "login"}, {"par.login", "carl"}, {"par.password", "12345678"}}),
         false, console::msg::user_not_found},
        {"bob logs in", req({{"action", "login"}, {"par.login", "bob"}, {"par.password", "bob-pw-1"}}), true,
         kDone,
         [](const ptree& r) {
             // The id and role come from bob's row, not from the admin's.
             EXPECT_EQ("2", r.get<std::string>("result.userid"));
             EXPECT_EQ("user", r.get<std::string>("result.role"));
         }},
        {"user show has no password", req({{"action", "user"}, {"par.operation", "show"}, {"par.userid", "2"}}),
         true, kDone,
         [](const ptree& r) {
             const ptree& u = r.get_child("data").front().second;
             // Show adds created and modified to the list-users fields but never the password
             // column.
             EXPECT_EQ("id,login,name,email,role,created,modified", keys(u));
             EXPECT_EQ("Bob", u.get<std::string>("name"));
             EXPECT_EQ(std::string::npos, runtime::ptree_to_json(r).find("password"));
             // Neither the column name nor the hash's scheme prefix may appear anywhere in the
             // JSON.
             EXPECT_EQ(std::string::npos, runtime::ptree_to_json(r).find("pbkdf2"));
         }},
        {"user update with an empty password keeps the hash",
         req({{"action", "user"}, {"par.operation", "update"}, {"par.userid", "2"}, {"par.login", "bob"},
              {"par.password", ""}, {"par.name", "Bobby"}, {"par.email", "b@x"}, {"par.role", "user"}}),
         true, kDone, [](const ptree& r) { EXPECT_EQ("success,response", keys(r)); }},
        {"old password still works", req({{"action", "login"}, {"par.login", "bob"}, {"par.password", "bob-pw-1"}}),
         true, kDone},
        {"user update with a new password",
         req({{"action", "user"}, {"par.operation", "update"}, {"par.userid", "2"}, {"par.login", "bob"},
              {"par.password", "bob-pw-2"}, {"par.name", "Bobby"}, {"par.role", "user"}}),
         true, kDone},
        {"old password refused", req({{"action", "login"}, {"par.login", "bob"}, {"par.password", "bob-pw-1"}}),
         false, console::msg::user_not_found},
        {"new password accepted", req({{"action", "login"}, {"par.login", "bob"}, {"par.password", "bob-pw-2"}}),
         true, kDone},
        {"user update of a missing id", req({{"action", "user"}, {"par.operation", "update"}, {"par.userid", "99"},
                                             {"par.login", "x"}, {"par.password", "yyyyyyyy"}}),
         false, kNotDone},
        {"user show of a missing id", req({{"action", "user"}, {"par.operation", "show"}, {"par.userid", "99"}}),
         false, kNotDone, [](const ptree& r) { EXPECT_EQ("success,response", keys(r)); }},
        {"user delete of a missing id", req({{"action", "user"}, {"par.operation", "delete"}, {"par.userid", "99"}}),
         false, kNotDone},
        {"user with an unknown operation", req({{"action", "user"}, {"par.operation", "rename"}}), false, kNotDone},
        {"reset-admin-pass needs par.password", req({{"action", "reset-admin-pass"}}), false,
         "No such node (par.password)"},
        {"reset-admin-pass", req({{"action", "reset-admin-pass"}, {"par.password", "admin-pw-2"}}), true, kDone,
         [](const ptree& r) { EXPECT_EQ(kResultNone, json(r)); }},
        {"old admin password refused",
         req({{"action", "login"}, {"par.login", "admin"}, {"par.password", "admin-pw"}}), false, console::msg::user_not_found},
        {"new admin password accepted",
         req({{"action", "login"}, {"par.login", "admin"}, {"par.password", "admin-pw-2"}}), true, kDone},
        {"delete the admin row", req({{"action", "user"}, {"par.operation", "delete"}, {"par.userid", "1"}}), true,
         kDone},
        {"reset-admin-pass without an admin row fails (mend)",
         req({{"action", "reset-admin-pass"}, {"par.password", "zzz"}}), false, kNotDone,
         [](const ptree& r) { EXPECT_EQ("success,response", keys(r)); }},
        {"a misspelt action", req({{"action", "list-user"}}), false, kNotDone,
         [](const ptree& r) { EXPECT_EQ("success,response", keys(r)); }},
        {"no action at all", req({{"par.x", "1"}}), false, kNotDone},
        {"delete bob", req({{"action", "user"}, {"par.operation", "delete"}, {"par.userid", "2"}}), true, kDone},
        {"list-users on an empty table has no data", req({{"action", "list-users"}}), true, kDone,
         [](const ptree& r) { EXPECT_EQ("success,response", keys(r)); }},
        {"reset-repo again restarts ids at 1",
         req({{"action", "reset-repo"}, {"par.password", "admin-pw"}}), true, kDone},
        {"admin is id 1 again", req({{"action", "login"}, {"par.login", "admin"}, {"par.password", "admin-pw"}}),
         true, kDone, [](const ptree& r) { EXPECT_EQ("1", r.get<std::string>("result.userid")); }},
    };
    // Stops nothing early: a failing step is reported and later steps still run against whatever
    // state it left.
    run_steps(*repo, steps);
}

// SQLite keeps each CREATE TABLE text as given (an index without its
// "IF NOT EXISTS"): the schema is the one, byte for byte.
TEST_F(RepoTest, SchemaIsThePartsStatements)
{
    // Reset creates the schema. Each object's stored SQL is then compared as text, doubled spaces
    // included.
    reset();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"users",
         "CREATE TABLE users (id INTEGER PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE, login VARCHAR(255) NOT NULL  "
         "UNIQUE, password VARCHAR(255) NOT NULL, name VARCHAR(255), email VARCHAR(255), role VARCHAR(255), created "
         "TIMESTAMP NOT NULL  DEFAULT CURRENT_TIMESTAMP, modified TIMESTAMP NOT NULL  DEFAULT CURRENT_TIMESTAMP)"},
        {"agents",
         "CREATE TABLE agents (id INTEGER  PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE, host VARCHAR(255) NOT NULL, "
         "port VARCHAR(5) NOT NULL, os VARCHAR(20) NOT NULL, passphrase VARCHAR(255) NOT NULL, started timestamp NOT "
         "NULL  DEFAULT CURRENT_TIMESTAMP, modified timestamp NOT NULL  DEFAULT CURRENT_TIMESTAMP)"},
        {"agent_uk", "CREATE UNIQUE INDEX agent_uk ON agents (host, port)"},
        {"user_agent_map",
         "CREATE TABLE user_agent_map (agent_id INTEGER NOT NULL, user_id INTEGER NOT NULL, modified timestamp NOT "
         "NULL  DEFAULT CURRENT_TIMESTAMP)"},
        {"agent_user_map_uk", "CREATE UNIQUE INDEX agent_user_map_uk ON user_agent_map (agent_id, user_id)"},
        {"qcfs",
         "CREATE TABLE qcfs (id INTEGER  PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE, qcf_name VARCHAR(255) NOT NULL, "
         "version VARCHAR(255), agent_id_1 INTEGER NOT NULL, agent_id_2 INTEGER NOT NULL, created TIMESTAMP NOT NULL "
         "DEFAULT CURRENT_TIMESTAMP, modified TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)"},
        {"qcfs_uk", "CREATE UNIQUE INDEX qcfs_uk ON qcfs (qcf_name, agent_id_1, agent_id_2)"},
        {"tasks",
         "CREATE TABLE tasks (id INTEGER  PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE, agent_id INTEGER NOT NULL, "
         "agent_task_id INTEGER NOT NULL, started TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, finished TIMESTAMP, "
         "modified TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, data TEXT)"},
        {"tasks_uk", "CREATE UNIQUE INDEX tasks_uk ON tasks (agent_id, agent_task_id)"},
        // What the task queries look up.
        {"tasks_started", "CREATE INDEX tasks_started ON tasks (started DESC)"},
        {"tasks_agent_started", "CREATE INDEX tasks_agent_started ON tasks (agent_id, started)"},
        {"tasks_running",
         "CREATE INDEX tasks_running ON tasks (finished) WHERE finished is null or finished = 'null'"},
    };
    // Looks each object up by its fixed name, then counts every non-internal object, so an extra
    // table or index fails too.
    for (const auto& e : expected)
        EXPECT_EQ(e.second, raw.text("SELECT sql FROM sqlite_master WHERE name='" + e.first + "'")) << e.first;
    // Nothing else but SQLite's own objects.
    EXPECT_EQ(12, raw.count("SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"));
    // Timestamps are SQLite's CURRENT_TIMESTAMP text.
    const std::string created = raw.text("SELECT created FROM users WHERE id=1");
    // CURRENT_TIMESTAMP text is "YYYY-MM-DD HH:MM:SS", 19 characters with '-' at index 4 and a
    // space at index 10.
    EXPECT_EQ(19u, created.size()) << created;
    EXPECT_EQ('-', created[4]);
    EXPECT_EQ(' ', created[10]);
}

// Checks on the raw file bytes and on the stored values that passwords never reach the disk in
// clear. Each stored value must have the expected scheme, iteration count and length, and verify
// must reject bad input.
TEST_F(RepoTest, PasswordIsStoredAsSaltedHashNotClearText)
{
    // The admin and both users share the substring "Clear-Text-Marker", so the single search below
    // covers all three passwords.
    reset("Adm1n-Clear-Text-Marker");
    for (const char* login : {"carol", "dave"}) {
        ptree r = repo->execute(req({{"action", "user"}, {"par.operation", "new"}, {"par.login", login},
                                     {"par.password", "Same-Clear-Text-Marker"}, {"par.role", "user"}}));
        ASSERT_EQ("true", r.get<std::string>("success")) << runtime::ptree_to_json(r);
    }
    repo.reset();  // close the file
    // The whole database file is searched, not only the password column.
    const std::string bytes = testkit::read_file(path);
    EXPECT_EQ(std::string::npos, bytes.find("Clear-Text-Marker"));
    const std::string carol = raw.text("SELECT password FROM users WHERE login='carol'");
    const std::string dave = raw.text("SELECT password FROM users WHERE login='dave'");
    // The stored form starts "pbkdf2-sha256$<iterations>$" with the library's default iteration
    // count.
    const std::string prefix =
        std::string("pbkdf2-sha256$") + std::to_string(console::PasswordHash::kDefaultIterations) + "$";
    // find returning 0 means the value starts with the prefix.
    EXPECT_EQ(0u, carol.find(prefix)) << carol;
    // salt 16 bytes, hash 32 bytes, in hex
    EXPECT_EQ(prefix.size() + 32 + 1 + 64, carol.size()) << carol;
    EXPECT_NE(carol, dave);  // per-user salt
    // One changed last character must be rejected.
    EXPECT_TRUE(console::PasswordHash::verify("Same-Clear-Text-Marker", carol));
    EXPECT_FALSE(console::PasswordHash::verify("Same-Clear-Text-Markex", carol));
    // A stored value not in hash form makes verify return false.
    EXPECT_FALSE(console::PasswordHash::verify("x", "Same-Clear-Text-Marker"));  // not a hash
    // An eleven-digit iteration count and a salt that is not hex each make verify return false as
    // well.
    EXPECT_FALSE(console::PasswordHash::verify("x", "pbkdf2-sha256$99999999999$00$00"));
    EXPECT_FALSE(console::PasswordHash::verify("x", "pbkdf2-sha256$10$zz$00"));
}

// Users u2 and u3 get ids 2 and 3 after the reset admin, and the steps grant them agents and check
// who is permitted. Every failing create or update must leave agents and grants as they were.
TEST_F(RepoTest, AgentsAndGrants)
{
    reset();
    for (const char* login : {"u2", "u3"})
        repo->execute(req({{"action", "user"}, {"par.operation", "new"}, {"par.login", login},
                           {"par.password", "pass-word"}, {"par.role", "user"}}));
    ASSERT_EQ(3, raw.count("SELECT count(*) FROM users"));
    // Counts grant rows matching a SQL condition; "1=1" counts them all.
    auto grants = [&](const std::string& where) {
        return raw.count("SELECT count(*) FROM user_agent_map WHERE " + where);
    };
    // Builds a full agent request. The passphrase is derived from the host ("h1" gives "pp-h1"),
    // so later checks can search replies for it.
    auto agent = [](const std::string& op, const std::string& id, const std::string& host,
                    const std::string& userids) {
        return req({{"action", "agent"}, {"par.operation", op}, {"par.agentid", id}, {"par.host", host},
                    {"par.port", "8443"}, {"par.os", "linux"}, {"par.passphrase", "pp-" + host},
                    {"par.userids", userids}});
    };
    // A permit check succeeds as an action even when access is denied; only result tells "1" from
    // "0".
    auto permit = [](const std::string& user, const std::string& agent_id, const std::string& expect) {
        return Step{"check-host-permit " + user + " " + agent_id,
                    req({{"action", "check-host-permit"}, {"par.user_id", user}, {"par.agent_id", agent_id}}),
                    true, kDone, [expect](const ptree& r) {
                        EXPECT_EQ("success,response,result", keys(r));
                        EXPECT_EQ(expect, r.get<std::string>("result"));
                    }};
    };
    // The trailing comma in "2,3," must yield just two grants, and naming user 2 twice must fail
    // the whole create or update.
    std::vector<Step> steps = {
        {"list-agents on an empty table has no data", req({{"action", "list-agents"}}), true, kDone,
         [](const ptree& r) { EXPECT_EQ("success,response", keys(r)); }},
        {"agent new with two grants and a trailing comma", agent("new", "", "h1", "2,3,"), true, kDone,
         [](const ptree& r) {
             // The first agent after reset gets id 1.
             EXPECT_EQ("{\"success\":true,\"response\":\"" + std::string(runtime::msg::operation_done) + "\","
                       "\"data\":[{\"id\":1}]}",
                       json(r));
         }},
        permit("2", "1", "1"),
        permit("3", "1", "1"),
        permit("1", "1", "0"),
        permit("", "", "0"),
        {"agent new on the same host and port", agent("new", "", "h1", ""), false,
         console::msg::host_taken},
        {"agent new naming a user twice fails and leaves nothing (mend)", agent("new", "", "h2", "2,2"), false,
         "UNIQUE constraint failed: user_agent_map.agent_id, user_agent_map.user_id",
         [&](const ptree& r) {
             // The failed create leaves neither an h2 agent row nor any change to agent 1's two
             // grants.
             EXPECT_EQ("success,response", keys(r));
             EXPECT_EQ(0, raw.count("SELECT count(*) FROM agents WHERE host='h2'"));
             EXPECT_EQ(2, grants("1=1"));
         }},
        {"list-agents has no passphrase", req({{"action", "list-agents"}}), true, kDone,
         [](const ptree& r) {
             ASSERT_EQ(1u, r.get_child("data").size());
             // List-agents gives only id, host, port and os; the passphrase stays out of the whole
             // reply.
             EXPECT_EQ("id,host,port,os", keys(r.get_child("data").front().second));
             EXPECT_EQ(std::string::npos, runtime::ptree_to_json(r).find("pp-h1"));
         }},
        {"agent show", agent("show", "1", "", ""), true, kDone,
         [](const ptree& r) {
             const ptree& a = r.get_child("data").front().second;
             // Show, unlike the list, includes the passphrase and the granted user ids.
             EXPECT_EQ("id,host,port,os,passphrase,started,modified,users", keys(a));
             EXPECT_EQ("pp-h1", a.get<std::string>("passphrase"));
             EXPECT_EQ("2,3", values(a.get_child("users")));
         }},
        {"agent show of a missing id", agent("show", "9", "", ""), false, kNotDone},
        {"getagentdata", req({{"action", "getagentdata"}, {"par.agentid", "1"}}), true, kDone,
         [](const ptree& r) {
             EXPECT_EQ("success,response,result", keys(r));
             // Getagentdata answers under result, not data, with exactly the three fields needed
             // to reach the agent.
             EXPECT_EQ("host,port,passphrase", keys(r.get_child("result")));
             EXPECT_EQ("h1", r.get<std::string>("result.host"));
             EXPECT_EQ("8443", r.get<std::string>("result.port"));
             EXPECT_EQ("pp-h1", r.get<std::string>("result.passphrase"));
         }},
        {"getagentdata of a missing id", req({{"action", "getagentdata"}, {"par.agentid", "9"}}), false, kNotDone},
        {"getagentdata needs par.agentid", req({{"action", "getagentdata"}}), false, "No such node (par.agentid)"},
        {"agent update replaces the grants", agent("update", "1", "h1b", "3"), true, kDone,
         [&](const ptree&) {
             // Update deletes the old grants before inserting the new list: only user 3 remains.
             EXPECT_EQ(1, grants("agent_id=1"));
             EXPECT_EQ(1, grants("agent_id=1 AND user_id=3"));
             EXPECT_EQ("h1b", raw.text("SELECT host FROM agents WHERE id=1"));
         }},
        permit("2", "1", "0"),
        {"agent update failing part-way changes nothing (mend)", agent("update", "1", "h1c", "2,2"), false,
         "UNIQUE constraint failed: user_agent_map.agent_id, user_agent_map.user_id",
         [&](const ptree&) {
             // The failed update keeps the host from the previous step and the single grant to
             // user 3.
             EXPECT_EQ("h1b", raw.text("SELECT host FROM agents WHERE id=1"));
             EXPECT_EQ(1, grants("agent_id=1 AND user_id=3"));
             EXPECT_EQ(1, grants("1=1"));
         }},
        {"agent update of a missing id", agent("update", "9", "h9", "2"), false, kNotDone,
         [&](const ptree&) { EXPECT_EQ(0, grants("agent_id=9")); }},
        {"agent with an unknown operation", agent("rename", "1", "h", ""), false, kNotDone},
        {"agent new h2 (the failed insert took no id)", agent("new", "", "h2", "2"), true, kDone,
         [](const ptree& r) { EXPECT_EQ("2", r.get_child("data").front().second.get<std::string>("id")); }},
        {"a QCF using agent 1", req({{"action", "qcf"}, {"par.operation", "new"}, {"par.qcf_name", "q"},
                                     {"par.version", "1"}, {"par.agent_id_1", "77"}, {"par.agent_id_2", "1"}}),
         true, kDone},
        {"agent delete of an agent in a QCF", agent("delete", "1", "", ""), false,
         console::msg::agent_in_qcf,
         [&](const ptree&) {
             // Agent 1 is agent_id_2 of the QCF just created, so the delete is refused and its row
             // and grant stay.
             EXPECT_EQ(1, raw.count("SELECT count(*) FROM agents WHERE id=1"));
             EXPECT_EQ(1, grants("agent_id=1"));
         }},
        {"agent delete removes its grants", agent("delete", "2", "", ""), true, kDone,
         [&](const ptree&) {
             // Deleting agent 2 removes its grant rows, and agent 1's grant stays.
             EXPECT_EQ(0, raw.count("SELECT count(*) FROM agents WHERE id=2"));
             EXPECT_EQ(0, grants("agent_id=2"));
             EXPECT_EQ(1, grants("agent_id=1"));
         }},
        {"agent delete of a missing id", agent("delete", "2", "", ""), false, kNotDone},
        {"user new with grants", req({{"action", "user"}, {"par.operation", "new"}, {"par.login", "u4"},
                                      {"par.password", "pass-word"}, {"par.role", "user"}, {"par.agentids", ",1,,"}}),
         true, kDone, [&](const ptree&) { EXPECT_EQ(1, grants("user_id=4 AND agent_id=1")); }},
        {"user show lists the agents", req({{"action", "user"}, {"par.operation", "show"}, {"par.userid", "4"}}),
         true, kDone,
         [](const ptree& r) { EXPECT_EQ("1", values(r.get_child("data").front().second.get_child("agents"))); }},
        {"user update failing part-way changes nothing (mend)",
         req({{"action", "user"}, {"par.operation", "update"}, {"par.userid", "4"}, {"par.login", "u4-renamed"},
              {"par.role", "admin"}, {"par.agentids", "1,1"}}),
         false, "UNIQUE constraint failed: user_agent_map.agent_id, user_agent_map.user_id",
         [&](const ptree&) {
             // The duplicate grant rolls back the login and role changes made in the same update.
             EXPECT_EQ("u4", raw.text("SELECT login FROM users WHERE id=4"));
             EXPECT_EQ("user", raw.text("SELECT role FROM users WHERE id=4"));
             EXPECT_EQ(1, grants("user_id=4"));
         }},
        {"user delete removes the user's grants",
         req({{"action", "user"}, {"par.operation", "delete"}, {"par.userid", "4"}}), true, kDone,
         [&](const ptree&) {
             // Deleting a user removes both the row and its grants.
             EXPECT_EQ(0, grants("user_id=4"));
             EXPECT_EQ(0, raw.count("SELECT count(*) FROM users WHERE id=4"));
         }},
    };
    run_steps(*repo, steps);
}

// A trigger made by the test fails the n-th grant: whatever the failure, the
// row change and the replacement of the grants happen together or not at all.
TEST_F(RepoTest, GrantReplacementIsAtomicWhenATriggerRaises)
{
    // The trigger makes any grant insert for id 666 fail. Each step then checks that the row
    // change and the grant replacement were undone together, and that later actions still work.
    reset();
    // u2 gets id 2, and agent 1 below is granted users 1 and 2.
    repo->execute(req({{"action", "user"}, {"par.operation", "new"}, {"par.login", "u2"}, {"par.password", "pass-word"},
                       {"par.role", "user"}}));
    ptree r = repo->execute(req({{"action", "agent"}, {"par.operation", "new"}, {"par.host", "h1"},
                                 {"par.port", "1"}, {"par.os", "linux"}, {"par.passphrase", "pp"},
                                 {"par.userids", "1,2"}}));
    ASSERT_EQ("true", r.get<std::string>("success")) << runtime::ptree_to_json(r);
    // RAISE(ABORT) fails the inserting statement with the text "boom", which then comes back as
    // the action's response.
    raw.exec("CREATE TRIGGER boom BEFORE INSERT ON user_agent_map WHEN NEW.user_id = 666 OR NEW.agent_id = 666 "
             "BEGIN SELECT RAISE(ABORT, 'boom'); END");
    // The grants as sorted "agent:user" pairs, so before and after compare as one string:
    // "1:1,1:2".
    const std::string grants_before = raw.text("SELECT group_concat(agent_id || ':' || user_id) FROM "
                                               "(SELECT * FROM user_agent_map ORDER BY agent_id, user_id)");
    ASSERT_EQ("1:1,1:2", grants_before);
    auto grants_now = [&] {
        return raw.text("SELECT group_concat(agent_id || ':' || user_id) FROM "
                        "(SELECT * FROM user_agent_map ORDER BY agent_id, user_id)");
    };
    std::vector<Step> steps = {
        {"agent update: delete done, first insert done, second raises",
         req({{"action", "agent"}, {"par.operation", "update"}, {"par.agentid", "1"}, {"par.host", "h-new"},
              {"par.port", "2"}, {"par.os", "linux"}, {"par.passphrase", "pp2"}, {"par.userids", "2,666"}}),
         false, "boom",
         [&](const ptree&) {
             // The host and passphrase of agent 1 are back to their old values as well as the
             // grants.
             EXPECT_EQ(grants_before, grants_now());
             EXPECT_EQ("h1", raw.text("SELECT host FROM agents WHERE id=1"));
             EXPECT_EQ("pp", raw.text("SELECT passphrase FROM agents WHERE id=1"));
         }},
        {"user update with a raising grant",
         req({{"action", "user"}, {"par.operation", "update"}, {"par.userid", "2"}, {"par.login", "u2-new"},
              {"par.password", "new-pass-word"}, {"par.role", "admin"}, {"par.agentids", "1,666"}}),
         false, "boom",
         [&](const ptree&) {
             EXPECT_EQ(grants_before, grants_now());
             // The login rename is undone, and the next step shows the password change was undone
             // too.
             EXPECT_EQ("u2", raw.text("SELECT login FROM users WHERE id=2"));
         }},
        {"the old password of u2 still works",
         req({{"action", "login"}, {"par.login", "u2"}, {"par.password", "pass-word"}}), true, kDone},
        {"user new with a raising grant leaves no user",
         req({{"action", "user"}, {"par.operation", "new"}, {"par.login", "u3"}, {"par.password", "pass-word"},
              {"par.agentids", "666"}}),
         false, "boom", [&](const ptree&) { EXPECT_EQ(0, raw.count("SELECT count(*) FROM users WHERE login='u3'")); }},
        {"agent new with a raising grant leaves no agent",
         req({{"action", "agent"}, {"par.operation", "new"}, {"par.host", "h3"}, {"par.port", "1"}, {"par.os", "l"},
              {"par.passphrase", "p"}, {"par.userids", "1,666"}}),
         false, "boom",
         [&](const ptree&) {
             // The new agent row is gone along with its one successful grant.
             EXPECT_EQ(0, raw.count("SELECT count(*) FROM agents WHERE host='h3'"));
             EXPECT_EQ(grants_before, grants_now());
         }},
        {"after the failures the repository works on",
         req({{"action", "agent"}, {"par.operation", "update"}, {"par.agentid", "1"}, {"par.host", "h-new"},
              {"par.port", "2"}, {"par.os", "linux"}, {"par.passphrase", "pp2"}, {"par.userids", "2"}}),
         true, kDone, [&](const ptree&) { EXPECT_EQ("1:2", grants_now()); }},
    };
    run_steps(*repo, steps);
}

// Accounts stored before the password rule keep their passwords.
TEST_F(RepoTest, PasswordsStoredBeforeTheLengthRuleStillSignIn)
{
    reset();
    // Writes a three-character password's hash straight into the table, past the eight-character
    // minimum that "user new" enforces. The user gets id 2.
    raw.exec("insert into users (login,password,role) values ('old','" + console::PasswordHash::make("abc") + "','user')");
    std::vector<Step> steps = {
        {"the short stored password signs in", req({{"action", "login"}, {"par.login", "old"}, {"par.password", "abc"}}),
         true, kDone},
        {"other fields change without a new password",
         req({{"action", "user"}, {"par.operation", "update"}, {"par.userid", "2"}, {"par.login", "old"},
              {"par.password", ""}, {"par.name", "Old Timer"}, {"par.email", ""}, {"par.role", "user"}}),
         true, kDone},
        {"and it still signs in", req({{"action", "login"}, {"par.login", "old"}, {"par.password", "abc"}}), true,
         kDone},
    };
    run_steps(*repo, steps);
}

// After reset, u2 is user 2, and agents a1, a2 and a3 are ids 1 to 3. Only a1 is granted to user
// 2, which decides where a users list appears below.
TEST_F(RepoTest, QcfsAndRoles)
{
    reset();
    repo->execute(req({{"action", "user"}, {"par.operation", "new"}, {"par.login", "u2"}, {"par.password", "pass-word"},
                       {"par.role", "user"}}));
    for (const char* host : {"a1", "a2", "a3"})
        repo->execute(req({{"action", "agent"}, {"par.operation", "new"}, {"par.host", host}, {"par.port", "1"},
                           {"par.os", "linux"}, {"par.passphrase", std::string("secret-") + host},
                           {"par.userids", host == std::string("a1") ? "2" : ""}}));
    ASSERT_EQ(3, raw.count("SELECT count(*) FROM agents"));
    // Builds a qcf request. Ids and names go in as given, so unused fields are simply empty.
    auto qcf = [](const std::string& op, const std::string& id, const std::string& name, const std::string& version,
                  const std::string& a1, const std::string& a2) {
        return req({{"action", "qcf"}, {"par.operation", op}, {"par.qcfid", id}, {"par.qcf_name", name},
                    {"par.version", version}, {"par.agent_id_1", a1}, {"par.agent_id_2", a2}});
    };
    auto role = [](const std::string& r) { return req({{"action", "list-agents-by-role"}, {"par.role", r}}); };
    std::vector<Step> steps = {
        {"list-qcfs with no QCFs: empty data", req({{"action", "list-qcfs"}}), true, kDone,
         [](const ptree& r) {
             // List-qcfs keeps an empty data array, while list-agents and list-agents-by-role drop
             // data when nothing matches.
             EXPECT_EQ("success,response,data", keys(r));
             EXPECT_TRUE(r.get_child("data").empty());
         }},
        {"list-agents-by-role with no QCFs", role("source"), true, kDone,
         [](const ptree& r) { EXPECT_EQ("success,response", keys(r)); }},
        {"qcf new", qcf("new", "", "q1", "1.0", "1", "2"), true, kDone,
         [](const ptree& r) {
             // The first QCF gets id 1.
             EXPECT_EQ("{\"success\":true,\"response\":\"" + std::string(runtime::msg::operation_done) + "\","
                       "\"data\":[{\"id\":1}]}",
                       json(r));
         }},
        {"qcf new, same name, other standby", qcf("new", "", "q1", "1.0", "1", "3"), true, kDone,
         [](const ptree& r) { EXPECT_EQ("2", r.get_child("data").front().second.get<std::string>("id")); }},
        {"qcf new twice", qcf("new", "", "q1", "1.0", "1", "2"), false,
         "UNIQUE constraint failed: qcfs.qcf_name, qcfs.agent_id_1, qcfs.agent_id_2"},
        {"qcf new twice with another version only", qcf("new", "", "q1", "2.0", "1", "2"), false,
         "UNIQUE constraint failed: qcfs.qcf_name, qcfs.agent_id_1, qcfs.agent_id_2"},
        {"source agents: each once, with all its QCFs", role("source"), true, kDone,
         [](const ptree& r) {
             // Source means agent_id_1. Agent 1 is the source of QCFs 1 and 2 and appears once
             // with both ids.
             ASSERT_EQ(1u, r.get_child("data").size());
             const ptree& a = r.get_child("data").front().second;
             EXPECT_EQ("id,host,port,os,qcfs", keys(a));
             EXPECT_EQ("1", a.get<std::string>("id"));
             EXPECT_EQ("1,2", values(a.get_child("qcfs")));
         }},
        {"standby agents", role("standby"), true, kDone,
         [](const ptree& r) {
             // Standby means agent_id_2: agent 2 for QCF 1 and agent 3 for QCF 2, in id order.
             EXPECT_EQ("2,3", values(r.get_child("data"), "id"));
             EXPECT_EQ("1", values(r.get_child("data").front().second.get_child("qcfs")));
         }},
        {"another role: success without data", role("primary"), true, kDone,
         [](const ptree& r) { EXPECT_EQ("success,response", keys(r)); }},
        {"list-agents-by-role needs par.role", req({{"action", "list-agents-by-role"}}), false,
         "No such node (par.role)"},
        {"list-qcfs", req({{"action", "list-qcfs"}}), true, kDone,
         [](const ptree& r) {
             ASSERT_EQ(2u, r.get_child("data").size());
             const ptree& q = r.get_child("data").front().second;
             EXPECT_EQ("id,qcf_name,version,agent_id_1,agent_id_2,created,modified,agent1,agent2", keys(q));
             // Agent1 is a1, which has a grant, so it carries users. Agent2 is a2, which has none,
             // so it has no users key. Neither side includes a passphrase.
             EXPECT_EQ("id,host,port,os,started,modified,users", keys(q.get_child("agent1")));
             EXPECT_EQ("2", values(q.get_child("agent1.users")));
             EXPECT_EQ("id,host,port,os,started,modified", keys(q.get_child("agent2")));
             EXPECT_EQ("a2", q.get<std::string>("agent2.host"));
             EXPECT_EQ(std::string::npos, runtime::ptree_to_json(r).find("secret-"));
         }},
        {"qcf show", qcf("show", "1", "", "", "", ""), true, kDone,
         [](const ptree& r) {
             const ptree& q = r.get_child("data").front().second;
             EXPECT_EQ("id,qcf_name,version,agent_id_1,agent_id_2,created,modified,agent1,agent2", keys(q));
             // Show gives agent1 without users, although a1 has a grant.
             EXPECT_EQ("id,host,port,os,started,modified", keys(q.get_child("agent1")));
             EXPECT_EQ(std::string::npos, runtime::ptree_to_json(r).find("secret-"));
         }},
        {"qcf show of a missing id", qcf("show", "9", "", "", "", ""), false, kNotDone},
        {"qcf update", qcf("update", "1", "q1-renamed", "", "1", "2"), true, kDone,
         [&](const ptree&) { EXPECT_EQ("q1-renamed", raw.text("SELECT qcf_name FROM qcfs WHERE id=1")); }},
        {"qcf update of a missing id", qcf("update", "9", "x", "", "1", "2"), false, kNotDone},
        {"a QCF whose standby agent does not exist", qcf("new", "", "q3", "", "1", "77"), true, kDone},
        {"a QCF whose source agent does not exist", qcf("new", "", "q4", "", "77", "2"), true, kDone},
        {"list-qcfs marks missing agents ERROR", req({{"action", "list-qcfs"}}), true, kDone,
         [](const ptree& r) {
             const ptree& data = r.get_child("data");
             ASSERT_EQ(4u, data.size());
             // The third and fourth QCFs are the two with agent 77: one with a missing standby,
             // one with a missing source. The missing side is the string "ERROR" instead of an
             // object.
             auto it = data.begin();
             std::advance(it, 2);
             EXPECT_EQ("a1", it->second.get<std::string>("agent1.host"));
             EXPECT_EQ("ERROR", it->second.get<std::string>("agent2"));
             ++it;
             EXPECT_EQ("ERROR", it->second.get<std::string>("agent1"));
             EXPECT_EQ("a2", it->second.get<std::string>("agent2.host"));
         }},
        {"qcf show with a missing agent", qcf("show", "4", "", "", "", ""), true, kDone,
         [](const ptree& r) {
             // Show marks a missing agent the same way list-qcfs does.
             EXPECT_EQ("ERROR", r.get_child("data").front().second.get<std::string>("agent1"));
         }},
        {"qcf delete", qcf("delete", "2", "", "", "", ""), true, kDone,
         [&](const ptree&) { EXPECT_EQ(3, raw.count("SELECT count(*) FROM agents")); }},
        {"qcf delete of a missing id", qcf("delete", "2", "", "", "", ""), false, kNotDone},
        {"qcf with an unknown operation", qcf("copy", "1", "", "", "", ""), false, kNotDone,
         [](const ptree& r) { EXPECT_EQ("success,response", keys(r)); }},
    };
    run_steps(*repo, steps);
}

TEST_F(RepoTest, TaskStore)
{
    // Before reset there is no schema, so the action fails with SQLite's own message.
    EXPECT_EQ("no such table: tasks", repo->execute(req({{"action", "init-repo"}})).get<std::string>("response"));
    reset();
    for (const char* host : {"a1", "a2", "a3"})
        repo->execute(req({{"action", "agent"}, {"par.operation", "new"}, {"par.host", host}, {"par.port", "1"},
                           {"par.os", "linux"}, {"par.passphrase", std::string("pp-") + host}}));
    auto updates = [](const std::string& limit, const std::string& displayed) {
        return req({{"action", "get-task-updates"}, {"par.limit", limit}, {"par.displayed-tasks", displayed}});
    };
    // Reads one column of the tasks table for a WHERE clause.
    auto row = [&](const std::string& column, const std::string& where) {
        return raw.text("SELECT " + column + " FROM tasks WHERE " + where);
    };
    std::vector<Step> steps = {
        {"tasks needs par.tasks", req({{"action", "tasks"}, {"par.agent_id", "1"}}), false,
         "No such node (par.tasks)"},
        {"first push of a running task",
         push("1", {{"5", record("5", "2024-01-01 10:00:00", "null", "10")}}), true, kDone,
         [&](const ptree& r) {
             // A running task's finished is stored as the text "null", and started is taken from
             // the record.
             EXPECT_EQ("success,response", keys(r));
             EXPECT_EQ("null", row("finished", "agent_id=1 AND agent_task_id=5"));
             EXPECT_EQ("2024-01-01 10:00:00", row("started", "agent_id=1 AND agent_task_id=5"));
         }},
        {"second push replaces data", push("1", {{"5", record("5", "2024-01-01 10:00:00", "null", "50")}}), true,
         kDone,
         [&](const ptree&) {
             EXPECT_EQ(1, raw.count("SELECT count(*) FROM tasks"));
             // The record is stored as JSON with progress as a number.
             EXPECT_NE(std::string::npos, row("data", "agent_task_id=5").find("\"progress\":50"));
         }},
        {"the push with the end time stores it",
         push("1", {{"5", record("5", "2024-01-01 10:00:00", "2024-01-01 10:05:00", "100")}}), true, kDone,
         [&](const ptree&) { EXPECT_EQ("2024-01-01 10:05:00", row("finished", "agent_task_id=5")); }},
        {"a later push changes nothing", push("1", {{"5", record("5", "2024-01-01 10:00:00", "null", "7")}}), true,
         kDone,
         [&](const ptree&) {
             // Once finished is set, a later push for the same task changes neither finished nor
             // data.
             EXPECT_EQ("2024-01-01 10:05:00", row("finished", "agent_task_id=5"));
             EXPECT_NE(std::string::npos, row("data", "agent_task_id=5").find("\"progress\":100"));
         }},
        {"the same agent task id of another agent is another row",
         push("2", {{"5", record("5", "2024-01-01 11:00:00", "null", "1")},
                    {"6", record("6", "2024-01-01 12:00:00", "2024-01-01 12:01:00", "100")}}),
         true, kDone, [&](const ptree&) { EXPECT_EQ(3, raw.count("SELECT count(*) FROM tasks")); }},
        {"get-task-updates: stored record with the four row keys put over it", updates("", "0"), true, kDone,
         [](const ptree& r) {
             EXPECT_EQ("success,response,data", keys(r));
             const ptree& data = r.get_child("data");
             ASSERT_EQ(3u, data.size());
             // Rows are ordered by start: row 3 at 12:00, row 2 at 11:00, then row 1 at 10:00.
             EXPECT_EQ("3,2,1", values(data, "id"));  // newest start first
             const ptree& t = data.back().second;
             EXPECT_EQ("id,cmd,host,username,qcf,started,finished,errorcode,errors,progress,agent_id,"
                       "agent_task_id,modified",
                       keys(t));
             // The last item is row 1 (agent 1, task 5). Its record keys come first, with the
             // row's agent_id, agent_task_id and modified after them.
             EXPECT_EQ("1", t.get<std::string>("id"));  // console id replaces the record's id
             EXPECT_EQ("1", t.get<std::string>("agent_id"));
             EXPECT_EQ("5", t.get<std::string>("agent_task_id"));
             EXPECT_EQ("100", t.get<std::string>("progress"));
             EXPECT_EQ("2024-01-01 12:01:00", data.front().second.get<std::string>("finished"));
             EXPECT_EQ("null", std::next(data.begin())->second.get<std::string>("finished"));
         }},
        {"init-repo deletes running tasks and keeps finished ones", req({{"action", "init-repo"}}), true, kDone,
         [&](const ptree& r) {
             // Row 2, agent 2's running task 5, is deleted; rows 1 and 3 are finished and stay.
             EXPECT_EQ(kResultNone, json(r));
             EXPECT_EQ("1,3", raw.text("SELECT group_concat(id) FROM (SELECT id FROM tasks ORDER BY id)"));
         }},
        {"a running task pushed again after init-repo is a new row",
         push("2", {{"5", record("5", "2024-01-01 11:00:00", "null", "2")}}), true, kDone,
         [&](const ptree&) { EXPECT_EQ("4", row("id", "agent_id=2 AND agent_task_id=5")); }},
        {"get-task-updates with a limit that is not a whole number", updates("seven", "0"), false, ""},
        {"autopurge with a count that is not a whole number", req({{"action", "autopurge"}, {"par.count", "x"}}),
         false, ""},
        {"purge-repo with days that are not a whole number", req({{"action", "purge-repo"}, {"par.days", "1.5"}}),
         false, ""},
    };
    run_steps(*repo, steps);
}

// Rows 1 to 8 are tasks 101 to 108 of agent 1, started 1 to 8 February, with odd ones finished.
// The push succeeds although no agent 1 exists. Rows 9 and 10 are added by hand with broken or
// NULL data and older starts.
TEST_F(RepoTest, TaskUpdatesLimitAndDisplayed)
{
    reset();
    std::vector<std::pair<std::string, ptree>> records;
    for (int i = 1; i <= 8; ++i)
        records.push_back({std::to_string(100 + i),
                           record(std::to_string(100 + i), "2024-02-0" + std::to_string(i) + " 00:00:00",
                                  i % 2 ? "2024-03-01 00:00:00" : "null", "0")});
    ASSERT_EQ("true", repo->execute(push("1", records)).get<std::string>("success"));
    // Row 9: data that does not parse, started in 2023.
    raw.exec("INSERT INTO tasks (agent_id, agent_task_id, started, finished, data) "
             "VALUES (2, 1, '2023-01-01 00:00:00', 'null', 'not json {')");
    // Row 10: NULL data and finished, started in 2022, so it sorts last.
    raw.exec("INSERT INTO tasks (agent_id, agent_task_id, started, finished, data) "
             "VALUES (2, 2, '2022-01-01 00:00:00', NULL, NULL)");
    auto updates = [](const std::string& limit, const std::string& displayed) {
        return req({{"action", "get-task-updates"}, {"par.limit", limit}, {"par.displayed-tasks", displayed}});
    };
    // The limit picks the newest rows first, then the displayed ids are dropped. With limit 7 and
    // "0,8,2,1,  5 ,x,," the seven newest are 8 to 2. Dropping 8, 2 and the trimmed " 5 " leaves
    // 7,6,4,3; 1 was already outside the limit, and "x" and the empty items are ignored.
    std::vector<Step> steps = {
        {"limit 7 answers the seven newest", updates("7", "0"), true, kDone,
         [](const ptree& r) { EXPECT_EQ("8,7,6,5,4,3,2", values(r.get_child("data"), "id")); }},
        {"the newest shown as finished: six", updates("7", "0,8"), true, kDone,
         [](const ptree& r) { EXPECT_EQ("7,6,5,4,3,2", values(r.get_child("data"), "id")); }},
        {"the limit applies before leaving out", updates("7", "0,8,2,1,  5 ,x,,"), true, kDone,
         [](const ptree& r) { EXPECT_EQ("7,6,4,3", values(r.get_child("data"), "id")); }},
        {"an empty limit: no limit", updates("", "0"), true, kDone,
         [](const ptree& r) { EXPECT_EQ("8,7,6,5,4,3,2,1,9,10", values(r.get_child("data"), "id")); }},
        {"no displayed-tasks at all", req({{"action", "get-task-updates"}}), true, kDone,
         [](const ptree& r) { EXPECT_EQ(10u, r.get_child("data").size()); }},
        {"data not JSON, or NULL: the four row keys only", updates("", "0,1,2,3,4,5,6,7,8"), true, kDone,
         [](const ptree& r) {
             const ptree& data = r.get_child("data");
             // With rows 0 to 8 left out only rows 9 and 10 remain, and neither record could be
             // merged in.
             ASSERT_EQ(2u, data.size());
             for (const auto& t : data) {
                 EXPECT_EQ("id,agent_id,agent_task_id,modified", keys(t.second));
                 EXPECT_EQ("2", t.second.get<std::string>("agent_id"));
             }
         }},
        {"all displayed: data present and empty", updates("3", "8,7,6"), true, kDone,
         [](const ptree& r) {
             // Limit 3 picks rows 8, 7 and 6, all of them displayed. Data is still present, only
             // empty.
             EXPECT_EQ("success,response,data", keys(r));
             EXPECT_TRUE(r.get_child("data").empty());
         }},
    };
    run_steps(*repo, steps);
}

TEST_F(RepoTest, LastUpdates)
{
    // Defined before reset but run after it, on a schema with no agents yet.
    std::vector<Step> empty_steps = {
        {"no agents: empty result", req({{"action", "last-updates"}}), true, kDone,
         [](const ptree& r) {
             EXPECT_EQ("success,response,result", keys(r));
             EXPECT_TRUE(r.get_child("result").empty());
         }},
    };
    reset();
    run_steps(*repo, empty_steps);
    for (const char* host : {"a1", "a2", "a3"})
        repo->execute(req({{"action", "agent"}, {"par.operation", "new"}, {"par.host", host}, {"par.port", "1"},
                           {"par.os", "linux"}, {"par.passphrase", std::string("pp-") + host}}));
    // Agent 1's newest start is task 2 on 3 January, which is still running.
    repo->execute(push("1", {{"1", record("1", "2024-01-02 00:00:00", "2024-01-02 00:01:00", "100")},
                             {"2", record("2", "2024-01-03 00:00:00", "null", "5")},
                             {"3", record("3", "2024-01-01 00:00:00", "2024-01-01 00:01:00", "100")}}));
    repo->execute(push("3", {{"1", record("1", "2024-01-02 00:00:00", "null", "1")}}));
    // An empty start text for agent 3, next to its pushed task that has a real start.
    raw.exec("INSERT INTO tasks (agent_id, agent_task_id, started, finished) VALUES (3, 2, '', 'null')");
    std::vector<Step> steps = {
        {"newest start per agent; empty without tasks and after an empty start",
         req({{"action", "last-updates"}}), true, kDone,
         [](const ptree& r) {
             const ptree& result = r.get_child("result");
             EXPECT_EQ("1,2,3", keys(result));
             // Each entry carries the passphrase alongside host and port.
             EXPECT_EQ("started,id,host,port,passphrase", keys(result.get_child("1")));
             EXPECT_EQ("2024-01-03 00:00:00", result.get<std::string>("1.started"));
             EXPECT_EQ("pp-a1", result.get<std::string>("1.passphrase"));
             EXPECT_EQ("", result.get<std::string>("2.started"));  // follows an agent with tasks
             EXPECT_EQ("a2", result.get<std::string>("2.host"));
             EXPECT_EQ("", result.get<std::string>("3.started"));  // '' sorts first: the walk stops
         }},
    };
    run_steps(*repo, steps);
}

TEST_F(RepoTest, AutopurgeAndPurge)
{
    reset();
    std::vector<std::pair<std::string, ptree>> records;
    // 101 running tasks started one minute apart. i/60 gives hours and i%60 minutes, so i=75 gives
    // "01:15". Start order therefore equals agent_task_id order.
    for (int i = 0; i < 101; ++i) {
        char started[32];
        std::snprintf(started, sizeof started, "2024-01-01 %02d:%02d:00", i / 60, i % 60);
        records.push_back({std::to_string(i), record(std::to_string(i), started, "null", "0")});
    }
    ASSERT_EQ("true", repo->execute(push("1", records)).get<std::string>("success"));
    ASSERT_EQ(101, raw.count("SELECT count(*) FROM tasks"));
    std::vector<Step> steps = {
        {"autopurge 100 of 101 deletes the one that started first",
         req({{"action", "autopurge"}, {"par.count", "100"}}), true, kDone,
         [&](const ptree& r) {
             // Keeping 100 of 101 removes only task 0, the earliest start.
             EXPECT_EQ(kResultNone, json(r));
             EXPECT_EQ(100, raw.count("SELECT count(*) FROM tasks"));
             EXPECT_EQ(0, raw.count("SELECT count(*) FROM tasks WHERE agent_task_id=0"));
         }},
        {"autopurge keeps the newest N", req({{"action", "autopurge"}, {"par.count", "3"}}), true, kDone,
         [&](const ptree&) {
             // Keeping 3 leaves the three latest starts.
             EXPECT_EQ("98,99,100", raw.text("SELECT group_concat(agent_task_id) FROM "
                                             "(SELECT agent_task_id FROM tasks ORDER BY agent_task_id)"));
         }},
        {"autopurge 0 deletes every task", req({{"action", "autopurge"}, {"par.count", "0"}}), true, kDone,
         [&](const ptree&) { EXPECT_EQ(0, raw.count("SELECT count(*) FROM tasks")); }},
    };
    run_steps(*repo, steps);

    // Default count: "0".
    repo->execute(push("1", {{"1", record("1", "2024-01-01 00:00:00", "null", "0")}}));
    EXPECT_EQ("true", repo->execute(req({{"action", "autopurge"}})).get<std::string>("success"));
    // The earlier step already emptied the table; this one-row push shows the default count
    // deletes it too.
    EXPECT_EQ(0, raw.count("SELECT count(*) FROM tasks"));

    // Gives an SQLite expression, not a literal, so the insert below computes the time inside
    // SQLite.
    auto finished_days_ago = [](int days) {
        return "datetime('now', '-" + std::to_string(days) + " days')";
    };
    // Every row starts in 2000, so only finished decides what a purge removes.
    auto insert = [&](int id, const std::string& finished_sql) {
        raw.exec("INSERT INTO tasks (agent_id, agent_task_id, started, finished) VALUES (1, " + std::to_string(id) +
                 ", '2000-01-01 00:00:00', " + finished_sql + ")");
    };
    // Rows 1 to 6 end 40 days ago, 10 days ago, a minute ago, as the text 'null', as NULL, and
    // tomorrow.
    insert(1, finished_days_ago(40));
    insert(2, finished_days_ago(10));
    insert(3, "datetime('now', '-1 minutes')");
    insert(4, "'null'");
    insert(5, "NULL");
    insert(6, "datetime('now', '+1 days')");
    // The agent task ids still present, in order.
    auto left = [&] {
        return raw.text("SELECT group_concat(agent_task_id) FROM (SELECT agent_task_id FROM tasks ORDER BY 1)");
    };
    std::vector<Step> purge = {
        {"purge-repo 30 days", req({{"action", "purge-repo"}, {"par.days", "30"}}), true, kDone,
         [&](const ptree& r) {
             EXPECT_EQ(kResultNone, json(r));
             // Only task 1 ended more than 30 days ago.
             EXPECT_EQ("2,3,4,5,6", left());
         }},
        {"purge-repo 0 days deletes every finished task before now and no running one",
         req({{"action", "purge-repo"}, {"par.days", "0"}}), true, kDone,
         [&](const ptree&) { EXPECT_EQ("4,5,6", left()); }},
        {"purge-repo days default 0", req({{"action", "purge-repo"}}), true, kDone,
         [&](const ptree&) { EXPECT_EQ("4,5,6", left()); }},
        {"purge-repo with SQL in days fails, deletes nothing",
         req({{"action", "purge-repo"}, {"par.days", "0') OR 1=1 --"}}), false, "",
         [&](const ptree&) { EXPECT_EQ("4,5,6", left()); }},
    };
    // Zero days removes tasks 2 and 3. Tasks 4 and 5 are running and task 6 ends in the future, so
    // they stay; the SQL text in days is refused without deleting.
    run_steps(*repo, purge);
}

TEST(RepoFile, CreatedWithMode0600)
{
    testkit::TempDir dir;
    // With umask 0 the mask removes no bits, so 0600 can only come from the repository itself.
    // With 077, the owner's read and write bits must still be there.
    for (mode_t mask : {mode_t(022), mode_t(0), mode_t(077)}) {
        const std::string path = dir / ("repo-" + std::to_string(mask) + ".db");
        // umask is process-wide. It is changed before the Repo opens the file and restored once
        // the Repo has closed.
        mode_t old = ::umask(mask);
        {
            console::Repo repo(path);
            repo.execute(req({{"action", "reset-repo"}, {"par.password", "p"}}));
        }
        ::umask(old);
        struct stat st {};
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        // Masking with 07777 drops the file-type bits and keeps the permission and special bits.
        EXPECT_EQ(0600u, st.st_mode & 07777) << "umask " << mask;
    }
}

TEST(RepoFile, OpenFailureRaisesAndConfigGivesThePath)
{
    testkit::TempDir dir;
    // The folder does not exist, so opening the file fails in the constructor.
    EXPECT_THROW(console::Repo(dir / "missing/folder/repo.db"), SQLite::Exception);
    // A Config built with an empty path; the repository path is set by hand in its settings below.
    runtime::Config config("");
    EXPECT_THROW(console::Repo{config}, SQLite::Exception);  // general.repo unset
    config.settings.put("general.repo", dir / "from-config.db");
    console::Repo repo(config);
    // The path comes from general.repo, and the repository opened there is usable right away.
    EXPECT_EQ(dir / "from-config.db", repo.path());
    EXPECT_EQ("true", repo.execute(req({{"action", "reset-repo"}, {"par.password", "p"}})).get<std::string>("success"));
}
