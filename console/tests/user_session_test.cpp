// UserSession against a real repository file, with a clock the test moves.

#include <array>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include <SQLiteCpp/Database.h>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "console/messages.h"
#include "console/repo.h"
#include "console/task_store.h"
#include "console/tests/repo_requests.h"
#include "console/user_session.h"
#include "runtime/config.h"
#include "runtime/messages.h"
#include "tests/testkit/testkit.h"

namespace {

using boost::property_tree::ptree;
using console::UserSession;

const std::string kDone = runtime::msg::operation_done;
const std::string kNotDone = runtime::msg::operation_not_done;
constexpr double kTimeout = 60;

bool all_digits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A check() answer field by field: success, response, then the result's
// userid, login and role.
void expect_answer(const ptree& check, const std::array<std::string, 5>& expected)
{
    const char* const keys[] = {"success", "response", "result.userid", "result.login", "result.role"};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(check.get<std::string>(keys[i]), expected[i]) << keys[i];
}

class UserSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        repo = std::make_unique<console::Repo>(dir / "zovserver.db");
        ptree reset;
        reset.put("action", "reset-repo");
        reset.put("par.password", "admin-secret");
        ASSERT_EQ(repo->execute(reset).get<std::string>("success"), "true");
        ptree user;
        user.put("action", "user");
        user.put("par.operation", "new");
        user.put("par.login", "alice");
        user.put("par.password", "alice-secret");
        user.put("par.role", "user");
        ASSERT_EQ(repo->execute(user).get<std::string>("success"), "true");

        config.settings.put("general.session_timeout", "60");
        config.registry.insert("Repo", repo.get());
        sessions = std::make_unique<UserSession>(&config, [this] { return now; });
    }

    // Logs in and returns the new token; fails the test on a refusal.
    std::string login(const std::string& name, const std::string& password)
    {
        const ptree reply = sessions->login(name, password);
        EXPECT_EQ(reply.get<std::string>("success"), "true") << name;
        return reply.get<std::string>("result.sessionid", "");
    }

    // A check that removes nothing by age, to see whether a session exists.
    bool exists(const std::string& token)
    {
        return sessions->check(token, 1e12).get<std::string>("success") == "true";
    }

    testkit::TempDir dir;
    runtime::Config config{"none"};
    std::unique_ptr<console::Repo> repo;
    std::time_t now = 1700000000;
    std::unique_ptr<UserSession> sessions;
};

TEST_F(UserSessionTest, LoginAndCheckGiveTheUsersIdentity)
{
    const ptree reply = sessions->login("alice", "alice-secret");
    ASSERT_EQ(reply.get<std::string>("success"), "true");
    const std::string token = reply.get<std::string>("result.sessionid");
    EXPECT_TRUE(all_digits(token)) << token;
    EXPECT_GE(token.size(), 39u);

    const ptree check = sessions->check(token, kTimeout);
    expect_answer(check, {"true", kDone, reply.get<std::string>("result.userid"), "alice", "user"});
}

TEST_F(UserSessionTest, UnknownTokenIsRefusedWithNullResults)
{
    for (const std::string token : {"", "123", "not-a-token"}) {
        const ptree check = sessions->check(token, kTimeout);
        SCOPED_TRACE(token);
        expect_answer(check, {"false", kNotDone, "null", "null", "null"});
    }
}

TEST_F(UserSessionTest, IdleTimeOutEndsAtSixtySeconds)
{
    struct Case {
        int idle;
        bool passes;
    };
    for (const Case c : {Case{59, true}, Case{60, false}, Case{61, false}}) {
        const std::string token = login("alice", "alice-secret");
        now += c.idle;
        EXPECT_EQ(sessions->check(token, kTimeout).get<std::string>("success"),
                  c.passes ? "true" : "false")
            << "idle " << c.idle;
        if (!c.passes) {
            EXPECT_FALSE(exists(token)) << "a failed check removes the session";
        }
    }
}

TEST_F(UserSessionTest, SuccessfulCheckRefreshesLastAccess)
{
    const std::string token = login("alice", "alice-secret");
    now += 59;
    ASSERT_EQ(sessions->check(token, kTimeout).get<std::string>("success"), "true");
    now += 59;  // 118 s after login, 59 s after the last check
    EXPECT_EQ(sessions->check(token, kTimeout).get<std::string>("success"), "true");
}

TEST_F(UserSessionTest, AnyCheckEndsEveryIdleSession)
{
    const std::string admin = login("admin", "admin-secret");
    now += 30;
    const std::string alice = login("alice", "alice-secret");
    now += 30;  // admin idle 60 s, alice 30 s
    EXPECT_EQ(sessions->check(alice, kTimeout).get<std::string>("success"), "true");
    EXPECT_FALSE(exists(admin));
}

TEST_F(UserSessionTest, LoginEndsOnlySessionsIdleLongerThanTheTimeOut)
{
    const std::string admin = login("admin", "admin-secret");
    now += 60;
    login("alice", "alice-secret");
    EXPECT_TRUE(exists(admin)) << "idle exactly 60 s survives a login";

    const std::string admin2 = login("admin", "admin-secret");
    now += 61;
    login("alice", "alice-secret");
    EXPECT_FALSE(exists(admin2)) << "idle 61 s ends at the next login";
}

TEST_F(UserSessionTest, FailedLoginChangesNothing)
{
    const std::string admin = login("admin", "admin-secret");
    now += 1000;
    const ptree reply = sessions->login("alice", "wrong");
    EXPECT_EQ(reply.get<std::string>("success"), "false");
    EXPECT_EQ(reply.get<std::string>("response"), console::msg::user_not_found);
    EXPECT_FALSE(reply.get_child_optional("result"));
    EXPECT_TRUE(exists(admin)) << "a refused login removes no idle session";
}

TEST_F(UserSessionTest, NewLoginOfTheSameNameEndsTheOlderSession)
{
    const std::string first = login("alice", "alice-secret");
    const std::string admin = login("admin", "admin-secret");
    const std::string second = login("alice", "alice-secret");
    EXPECT_NE(first, second);
    EXPECT_FALSE(exists(first));
    EXPECT_TRUE(exists(second));
    EXPECT_TRUE(exists(admin)) << "other logins keep their sessions";
}

TEST_F(UserSessionTest, EachAgentHasItsOwnTokenThatNeverExpires)
{
    const std::string seven = sessions->agent_token("7");
    const std::string eight = sessions->agent_token("8");
    EXPECT_TRUE(all_digits(seven)) << seven;
    EXPECT_GE(seven.size(), 39u);
    EXPECT_NE(seven, eight);
    EXPECT_EQ(sessions->agent_token("7"), seven) << "fixed for the process's life";

    now += 10 * 365 * 24 * 3600;
    const ptree check = sessions->check(seven, kTimeout);
    expect_answer(check, {"true", kDone, "agent", "agent", "agent"});
    EXPECT_EQ(check.get<std::string>("result.agent_id"), "7");
    EXPECT_EQ(sessions->check(eight, kTimeout).get<std::string>("result.agent_id"), "8");
    EXPECT_TRUE(sessions->holds(seven, kTimeout));

    // Ids the repository never writes get no token.
    for (const std::string id : {"", "abc'", "07", "7 ", "-7", "1e3"}) {
        EXPECT_EQ(sessions->agent_token(id), "") << id;
    }
    // A token for a host that is no stored agent opens nothing.
    const std::string powerless = UserSession::powerless_token();
    EXPECT_TRUE(all_digits(powerless));
    EXPECT_EQ(sessions->check(powerless, kTimeout).get<std::string>("success"), "false");
    EXPECT_FALSE(sessions->holds(powerless, kTimeout));

    // It has no session record, so task bookkeeping ignores it.
    sessions->note_task_finished(seven, "5");
    EXPECT_TRUE(sessions->finished_tasks(seven).empty());

    UserSession other(&config, [this] { return now; });
    EXPECT_NE(other.agent_token("7"), seven) << "each process draws its own";
    EXPECT_EQ(other.check(seven, kTimeout).get<std::string>("success"), "false");
}

// The role a session carries is the one the repository holds now: a changed
// role takes effect with the next check, and a deleted user's session ends.
TEST_F(UserSessionTest, SessionsFollowTheUsersRowInTheRepository)
{
    const std::string token = login("alice", "alice-secret");
    const std::string userid = sessions->check(token, kTimeout).get<std::string>("result.userid");
    const std::string admin = login("admin", "admin-secret");
    const auto change = [&](const std::string& operation, const std::string& role) {
        ptree request;
        request.put("action", "user");
        request.put("par.operation", operation);
        request.put("par.userid", userid);
        request.put("par.login", "alice");
        request.put("par.name", "Alice");
        request.put("par.email", "alice@example.org");
        request.put("par.role", role);
        ASSERT_EQ(repo->execute(request).get<std::string>("success"), "true") << operation;
    };

    change("update", "admin");
    expect_answer(sessions->check(token, kTimeout), {"true", kDone, userid, "alice", "admin"});
    change("update", "user");
    expect_answer(sessions->check(token, kTimeout), {"true", kDone, userid, "alice", "user"});

    change("delete", "");
    expect_answer(sessions->check(token, kTimeout), {"false", kNotDone, "null", "null", "null"});
    EXPECT_FALSE(sessions->holds(token, kTimeout)) << "the session itself has ended";
    EXPECT_TRUE(exists(admin)) << "other users keep their sessions";
}

// A repository that cannot be read refuses the check but ends no session:
// only a user that is gone does.
TEST_F(UserSessionTest, ARepositoryErrorEndsNoSession)
{
    const std::string token = login("alice", "alice-secret");
    const std::string userid = sessions->check(token, kTimeout).get<std::string>("result.userid");
    SQLite::Database other(dir / "zovserver.db", SQLite::OPEN_READWRITE);
    other.exec("ALTER TABLE users RENAME TO users_away");
    expect_answer(sessions->check(token, kTimeout), {"false", kNotDone, "null", "null", "null"});
    EXPECT_TRUE(sessions->holds(token, kTimeout));
    other.exec("ALTER TABLE users_away RENAME TO users");
    expect_answer(sessions->check(token, kTimeout), {"true", kDone, userid, "alice", "user"});
}

TEST_F(UserSessionTest, LogoutAlwaysSucceedsAndEndsTheSession)
{
    const std::string token = login("alice", "alice-secret");
    for (const std::string& t : {token, std::string("999"), token}) {
        const ptree reply = sessions->logout(t);
        EXPECT_EQ(reply.get<std::string>("success"), "true");
        EXPECT_EQ(reply.get<std::string>("response"), kDone);
    }
    EXPECT_FALSE(exists(token));
}

TEST_F(UserSessionTest, FinishedTasksAreListedOnceInFirstReportedOrder)
{
    const std::string token = login("alice", "alice-secret");
    for (const char* id : {"7", "3", "7", "12", "3"})
        sessions->note_task_finished(token, id);
    EXPECT_EQ(sessions->finished_tasks(token), (std::vector<std::string>{"7", "3", "12"}));
}

TEST_F(UserSessionTest, NotesOfARoundBeforeAReloadAreDropped)
{
    // A poll of the page before a reload may still be held when the new
    // page clears the records: what that poll finds must stay unseen.
    const std::string token = login("alice", "alice-secret");
    const uint64_t before = sessions->task_round(token);
    sessions->clear_tasks(token);
    const uint64_t now = sessions->task_round(token);
    EXPECT_NE(before, now);

    sessions->note_task_finished(token, "5", before);
    sessions->note_task_modified(token, "6", "2024-01-01 10:00:00", before);
    EXPECT_TRUE(sessions->finished_tasks(token).empty());
    EXPECT_FALSE(sessions->shown_modified(token, "6"));

    sessions->note_task_finished(token, "5", now);
    sessions->note_task_modified(token, "6", "2024-01-01 10:00:00", now);
    EXPECT_EQ(sessions->finished_tasks(token), (std::vector<std::string>{"5"}));
    EXPECT_TRUE(sessions->shown_modified(token, "6"));
}

TEST_F(UserSessionTest, ShownStampsAreReplacedAndClearedPerSession)
{
    const std::string alice = login("alice", "alice-secret");
    const std::string admin = login("admin", "admin-secret");

    EXPECT_FALSE(sessions->shown_modified(alice, "4"));
    sessions->note_task_modified(alice, "4", "2024-01-01 10:00:00");
    EXPECT_EQ(sessions->shown_modified(alice, "4"), std::optional<std::string>("2024-01-01 10:00:00"));
    sessions->note_task_modified(alice, "4", "2024-01-01 10:00:05");
    EXPECT_EQ(sessions->shown_modified(alice, "4"), std::optional<std::string>("2024-01-01 10:00:05"));
    EXPECT_FALSE(sessions->shown_modified(admin, "4")) << "records belong to one session";

    sessions->note_task_finished(alice, "9");
    sessions->note_task_finished(admin, "8");
    sessions->clear_tasks(alice);
    EXPECT_FALSE(sessions->shown_modified(alice, "4"));
    EXPECT_TRUE(sessions->finished_tasks(alice).empty());
    EXPECT_EQ(sessions->finished_tasks(admin), std::vector<std::string>{"8"});
}

TEST_F(UserSessionTest, TaskRecordsIgnoreTokensWithoutSession)
{
    sessions->note_task_modified("424242", "1", "stamp");
    sessions->note_task_finished("424242", "1");
    sessions->clear_tasks("424242");
    EXPECT_FALSE(sessions->shown_modified("424242", "1"));
    EXPECT_TRUE(sessions->finished_tasks("424242").empty());

    // A logged-out session's records go with it.
    const std::string token = login("alice", "alice-secret");
    sessions->note_task_finished(token, "2");
    sessions->logout(token);
    EXPECT_TRUE(sessions->finished_tasks(token).empty());
}

// What a session remembers of tasks follows what is stored: the records of
// rows that autopurge deleted go at the session's next look, and so do
// those of rows another process deleted (which the store cannot name).
TEST_F(UserSessionTest, RecordsOfDeletedRowsAreForgotten)
{
    const std::string token = login("alice", "alice-secret");
    for (int task = 1; task <= 6; ++task)
        repo->execute(repotest::push("1", {{std::to_string(task),
                                            repotest::record(std::to_string(task), "2024-01-0" + std::to_string(task),
                                                             task == 1 ? "null" : "2024-02-01", "")}}));
    std::vector<std::string> ids;  // oldest start first
    const ptree stored = repo->execute(repotest::req({{"action", "get-task-updates"}}));
    for (const auto& row : stored.get_child("data"))
        ids.insert(ids.begin(), row.second.get<std::string>("id"));
    ASSERT_EQ(6u, ids.size());
    sessions->note_task_modified(token, ids[0], "stamp");
    for (std::size_t i = 1; i < ids.size(); ++i)
        sessions->note_task_finished(token, ids[i]);
    sessions->forget_deleted(token, repo->tasks());
    EXPECT_EQ(std::vector<std::string>(ids.begin() + 1, ids.end()), sessions->finished_tasks(token));
    EXPECT_TRUE(sessions->shown_modified(token, ids[0]));

    // The three newest stay.
    repo->execute(repotest::req({{"action", "autopurge"}, {"par.count", "3"}}));
    sessions->forget_deleted(token, repo->tasks());
    EXPECT_EQ(std::vector<std::string>(ids.begin() + 3, ids.end()), sessions->finished_tasks(token));
    EXPECT_FALSE(sessions->shown_modified(token, ids[0]));
    EXPECT_TRUE(sessions->shown_finished(token, std::stoll(ids[5])));
    EXPECT_FALSE(sessions->shown_finished(token, std::stoll(ids[2])));

    // Another process deletes one; a task stored after that look is not
    // taken for deleted.
    {
        SQLite::Database other(dir / "zovserver.db", SQLite::OPEN_READWRITE);
        other.exec("DELETE FROM tasks WHERE id=" + ids[4]);
    }
    repo->execute(repotest::push("1", {{"7", repotest::record("7", "2024-01-07", "2024-02-01", "")}}));
    sessions->note_task_finished(token, std::to_string(std::stoll(ids[5]) + 2));  // not stored yet
    sessions->forget_deleted(token, repo->tasks());
    EXPECT_EQ((std::vector<std::string>{ids[3], ids[5], std::to_string(std::stoll(ids[5]) + 2)}),
              sessions->finished_tasks(token));
}

TEST_F(UserSessionTest, AFinishedTaskNeedsNoStampAnyMore)
{
    const std::string token = login("alice", "alice-secret");
    sessions->note_task_modified(token, "4", "2024-01-01 10:00:00");
    sessions->note_task_finished(token, "4");
    EXPECT_FALSE(sessions->shown_modified(token, "4"));
    EXPECT_TRUE(sessions->shown_finished(token, 4));
    EXPECT_FALSE(sessions->shown_finished(token, 40));
}

TEST(UserSessionSetup, NeedsTheRepoInTheRegistry)
{
    runtime::Config config("none");
    EXPECT_THROW(UserSession session(&config), std::out_of_range);
}

}  // namespace
