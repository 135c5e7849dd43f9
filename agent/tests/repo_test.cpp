/*
 * Tests agent::Repo by sending it action requests built as property trees and checking the reply
 * trees, the member order inside them, and the SQLite file itself. The fixture makes a temporary
 * folder and a Repo on tasks.db in it. Its helpers add and close tasks through Repo::execute,
 * while sql, scalar and ids open a fresh connection of their own for each call to arrange or read
 * rows. Most tests call reset-repo first, so that task ids start at 1 and the expected ids can be
 * written as literals. The tests cover schema creation and older files, the task lifecycle,
 * filters, purges, per-console deliveries, errors raised as SQLite::Exception, waiting on another
 * connection's lock (seen through a VFS that counts sleeps), and use from many threads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "agent/repo.h"
#include "runtime/json.h"
#include "runtime/messages.h"
#include "tests/testkit/testkit.h"

namespace {

using Tree = boost::property_tree::ptree;
using Params = std::vector<std::pair<std::string, std::string>>;

// The tasks table as it stood before the pgid columns. Tests create it to stand for an older file,
// and build the current schema from it by cutting off the closing parenthesis and appending the
// two new columns.
const char* const kSchema =
    "CREATE TABLE tasks(id INTEGER PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE ,cmd VARCHAR(255) NOT NULL, "
    "host VARCHAR(255) NOT NULL, username VARCHAR(255) NOT NULL, qcf VARCHAR(255) NOT NULL, started TIMESTAMP "
    "NOT NULL  DEFAULT CURRENT_TIMESTAMP, finished TIMESTAMP , errorcode INTEGER, OUTPUT TEXT, errors TEXT, "
    "progress TEXT, JSON TEXT)";
const char* const kDone = runtime::msg::operation_done;
const char* const kNotDone = runtime::msg::operation_not_done;

// Every parameter goes under "par.". ptree::put splits on '.', so a key containing a dot nests
// further, and a repeated key overwrites the earlier value. With no parameters the request holds
// only the action.
Tree request(const std::string& action, const Params& params = {})
{
    Tree r;
    r.put("action", action);
    for (const auto& [key, value] : params)
        r.put("par." + key, value);
    return r;
}

// Child names in tree order, duplicates kept, so comparing against a vector checks both which
// members a reply holds and their order. For get-tasks and get-undelivered results the names are
// task ids.
std::vector<std::string> keys(const Tree& tree)
{
    std::vector<std::string> out;
    for (const auto& child : tree)
        out.push_back(child.first);
    return out;
}

// Members are initialised in declaration order: the folder, then the path inside it, then the
// Repo. Constructing the Repo is what creates the file that FileIsCreatedPrivate inspects.
class RepoTest : public ::testing::Test {
protected:
    testkit::TempDir dir;
    std::string path = dir / "tasks.db";
    agent::Repo repo{path};

    Tree run(const std::string& action, const Params& params = {})
    {
        return repo.execute(request(action, params));
    }

    // The success check is non-fatal. If the reply has no result.taskid, get throws ptree_bad_path
    // and the test fails there.
    std::string add(const std::string& cmd = "zovctl status", const std::string& host = "10.0.0.1",
                    const std::string& user = "alice", const std::string& qcf = "Q1")
    {
        Tree reply = run("add-task", {{"cmd", cmd}, {"host", host}, {"username", user}, {"qcf", qcf}});
        EXPECT_EQ("true", reply.get<std::string>("success"));
        return reply.get<std::string>("result.taskid");
    }

    // Output is always "all output", so the OUTPUT column can be checked directly. The defaults
    // give valid JSON for errors, progress and JSON.
    Tree close(const std::string& id, const std::string& status = "0", const std::string& errors = "[]",
               const std::string& progress = "[]", const std::string& json = "{\"k\":\"v\"}")
    {
        return run("close-task", {{"taskid", id}, {"status", status}, {"output", "all output"},
                                  {"errors", errors}, {"progress", progress}, {"json", json}});
    }

    // A second connection on the same file, to arrange or inspect rows.
    void sql(const std::string& statement)
    {
        // Each call opens and closes its own connection in autocommit mode, so the change is
        // committed before the Repo's connection reads the file.
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec(statement);
    }
    std::string scalar(const std::string& query)
    {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        SQLite::Statement q(db, query);
        if (!q.executeStep() || q.getColumn(0).isNull())
            return "<none>";
        return q.getColumn(0).getString();
    }
    // Returned as a set because only membership matters to the purge tests, not order.
    std::set<std::string> ids()
    {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT id FROM tasks");
        std::set<std::string> out;
        while (q.executeStep())
            out.insert(q.getColumn(0).getString());
        return out;
    }
};

// The reply for an unknown action, an unknown or non-numeric task id, or a missing id: exactly
// success=false and the not-done message, with no result member.
void expect_starting_reply(const Tree& reply)
{
    EXPECT_EQ((std::vector<std::string>{"success", "response"}), keys(reply));
    EXPECT_EQ("false", reply.get<std::string>("success"));
    EXPECT_EQ(kNotDone, reply.get<std::string>("response"));
}

void expect_done(const Tree& reply, const std::vector<std::string>& key_order)
{
    EXPECT_EQ(key_order, keys(reply));
    EXPECT_EQ("true", reply.get<std::string>("success"));
    EXPECT_EQ(kDone, reply.get<std::string>("response"));
}

// Masking with 0777 keeps only the permission bits; 0600 means read and write for the owner only.
TEST_F(RepoTest, FileIsCreatedPrivate)
{
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(RepoTest, OpenFailureRaises)
{
    // The parent folder does not exist, so opening fails inside the constructor and the exception
    // reaches the caller.
    EXPECT_THROW(agent::Repo(dir / "no-such-folder/tasks.db"), SQLite::Exception);
}

// Both ways of getting the table give the exact schema; reset also restarts ids.
TEST_F(RepoTest, ResetAndInitOnEmptyFileCreateTheSchema)
{
    // The table is dropped before each action, so each action has to create it on its own.
    for (const char* action : {"init-repo", "reset-repo"}) {
        SCOPED_TRACE(action);
        sql("DROP TABLE IF EXISTS tasks");
        Tree reply = run(action);
        expect_done(reply, {"success", "response", "result"});
        EXPECT_EQ("none", reply.get<std::string>("result"));
        // sqlite_master keeps the CREATE text as it was issued. The expected text is kSchema up to
        // "JSON TEXT", followed by ", pgid INTEGER, pgid_started INTEGER)".
        EXPECT_EQ(std::string(kSchema).substr(0, std::string(kSchema).size() - 1) +
                      ", pgid INTEGER, pgid_started INTEGER)",
                  scalar("SELECT sql FROM sqlite_master WHERE name='tasks'"));
    }
    add();
    add();
    // After two adds, a reset leaves no rows and restarts the AUTOINCREMENT sequence, so the next
    // add gets id 1 again.
    run("reset-repo");
    EXPECT_EQ("<none>", scalar("SELECT id FROM tasks"));
    EXPECT_EQ("1", add());
}

// A file made before tasks' process groups were kept takes the new columns
// when it is opened for a start, keeping its rows; a running task's group
// is listed until the task is closed.
TEST_F(RepoTest, ProcessGroupsOfRunningTasksAlsoInAnOlderFile)
{
    sql("DROP TABLE IF EXISTS tasks");
    sql(kSchema);
    sql("INSERT INTO tasks (cmd,host,username,qcf) VALUES ('old','h','u','q')");
    // On the old table with one unfinished row, running-groups still succeeds and answers an empty
    // result, because that row has no group.
    Tree listed = run("running-groups");
    expect_done(listed, {"success", "response", "result"});
    EXPECT_TRUE(listed.get_child("result").empty());

    const std::string running = add();
    const std::string ended = add();
    expect_done(run("set-task-group", {{"taskid", running}, {"pgid", "4242"}, {"started", "987654"}}),
                {"success", "response", "result"});
    run("set-task-group", {{"taskid", ended}, {"pgid", "4343"}, {"started", "1"}});
    close(ended);
    // An unknown task id gives the starting reply rather than an error. A negative pgid, on the
    // next line, is rejected with an SQLite exception.
    expect_starting_reply(run("set-task-group", {{"taskid", "999"}, {"pgid", "1"}, {"started", "1"}}));
    EXPECT_THROW(run("set-task-group", {{"taskid", running}, {"pgid", "-1"}, {"started", "1"}}), SQLite::Exception);

    // Only the task still running is listed, keyed by its id, with pgid and started exactly as
    // they were set. The closed task's group is gone.
    listed = run("running-groups");
    EXPECT_EQ(keys(listed.get_child("result")), std::vector<std::string>{running});
    EXPECT_EQ(listed.get<std::string>("result." + running + ".pgid"), "4242");
    EXPECT_EQ(listed.get<std::string>("result." + running + ".started"), "987654");

    // init-repo finishes every unfinished row, giving the old row code -1, so no groups are left
    // to list.
    run("init-repo");
    EXPECT_TRUE(run("running-groups").get_child("result").empty());
    EXPECT_EQ("-1", scalar("SELECT errorcode FROM tasks WHERE cmd='old'"));
}

TEST_F(RepoTest, AddTaskAnswersOwnIdAndStart)
{
    run("reset-repo");
    Tree first = run("add-task", {{"cmd", "c"}, {"host", "h"}, {"username", "u"}, {"qcf", ""}});
    expect_done(first, {"success", "response", "result"});
    // The result members come in this order: taskid, then started.
    EXPECT_EQ((std::vector<std::string>{"taskid", "started"}), keys(first.get_child("result")));
    EXPECT_EQ("1", first.get<std::string>("result.taskid"));
    // started has the "YYYY-MM-DD HH:MM:SS" form of SQLite's CURRENT_TIMESTAMP.
    EXPECT_TRUE(std::regex_match(first.get<std::string>("result.started"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    // Same command line, host and user: the second gets its own id.
    Tree second = run("add-task", {{"cmd", "c"}, {"host", "h"}, {"username", "u"}});
    EXPECT_EQ("2", second.get<std::string>("result.taskid"));
    // No parameters at all: every column gets "".
    EXPECT_EQ("3", run("add-task").get<std::string>("result.taskid"));
    EXPECT_EQ("", scalar("SELECT cmd||host||username||qcf FROM tasks WHERE id=3"));
    // Quotes and SQL in values are data, never SQL.
    std::string evil = "x'); DROP TABLE tasks; --";
    // The same hostile text goes into all four columns; reading qcf back shows that it was stored
    // verbatim and that the table survived.
    std::string id = add(evil, evil, evil, evil);
    EXPECT_EQ(evil, scalar("SELECT qcf FROM tasks WHERE id=" + id));
}

TEST_F(RepoTest, CloseTaskCases)
{
    struct Case {
        const char* name;
        std::string errors, progress, json;
        std::vector<std::string> record_keys;
    };
    const std::vector<std::string> all = {"id", "cmd", "host", "username", "qcf", "started",
                                          "finished", "errorcode", "errors", "progress", "JSON"};
    // Columns whose text is empty or not valid JSON are left out of the record. "errors not JSON"
    // loses errors, and "all empty" loses errors, progress and JSON. OUTPUT never appears in a
    // record.
    const std::vector<Case> cases = {
        {"valid JSON everywhere", "[{\"e\":\"1\"}]", "[]", "{\"k\":\"v\"}", all},
        {"errors not JSON", "not json", "[]", "{}",
         {"id", "cmd", "host", "username", "qcf", "started", "finished", "errorcode", "progress", "JSON"}},
        {"all empty", "", "", "",
         {"id", "cmd", "host", "username", "qcf", "started", "finished", "errorcode"}},
    };
    run("reset-repo");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = add("zovctl go", "10.0.0.9", "bob", "QX");
        Tree reply = close(id, "3", c.errors, c.progress, c.json);
        expect_done(reply, {"success", "response", "result"});
        const Tree& rec = reply.get_child("result");
        EXPECT_EQ(c.record_keys, keys(rec));
        EXPECT_EQ(id, rec.get<std::string>("id"));
        EXPECT_EQ("zovctl go", rec.get<std::string>("cmd"));
        EXPECT_EQ("10.0.0.9", rec.get<std::string>("host"));
        EXPECT_EQ("bob", rec.get<std::string>("username"));
        EXPECT_EQ("QX", rec.get<std::string>("qcf"));
        EXPECT_EQ("3", rec.get<std::string>("errorcode"));
        EXPECT_NE("null", rec.get<std::string>("finished"));
        EXPECT_EQ("all output", scalar("SELECT OUTPUT FROM tasks WHERE id=" + id));
        // get-task answers the same record, bare.
        Tree bare = run("get-task", {{"taskid", id}});
        // ptree equality compares names, values and order, so get-task must give the very same
        // record, without success or response.
        EXPECT_EQ(rec, bare);
    }
    std::string id = add();
    Tree parsed = close(id, "0", "[{\"e\":\"1\"}]", "[]", "{\"k\":\"v\"}").get_child("result");
    // errors is parsed into an array whose first element has an empty name; "errors..e" reaches
    // that element's member e.
    EXPECT_EQ("1", parsed.get<std::string>("errors..e"));
    EXPECT_EQ("v", parsed.get<std::string>("JSON.k"));

    // A task id that is unknown, a task id that is not a number, and a missing task id all give
    // the starting reply.
    expect_starting_reply(close("999"));
    expect_starting_reply(close("abc"));
    expect_starting_reply(run("close-task"));
}

TEST_F(RepoTest, RunningTaskRecordHoldsNulls)
{
    run("reset-repo");
    std::string id = add();
    Tree reply = run("get-tasks");
    expect_done(reply, {"success", "response", "result"});
    const Tree& rec = reply.get_child("result." + id);
    // Columns that are NULL on a running task appear as the text "null" in the tree.
    for (const char* key : {"finished", "errorcode", "errors", "progress", "JSON"})
        EXPECT_EQ("null", rec.get<std::string>(key)) << key;
    // The serialised text must contain the bare JSON null, not the quoted string "null".
    std::string text = runtime::ptree_to_json(rec);
    for (const char* key : {"finished", "errorcode", "errors", "progress", "JSON"})
        EXPECT_NE(std::string::npos, text.find("\"" + std::string(key) + "\":null")) << text;
}

TEST_F(RepoTest, GetTaskUnknownIsEmptyTree)
{
    run("reset-repo");
    add();
    // An unknown or missing task id answers an empty tree, not the starting reply.
    EXPECT_TRUE(run("get-task", {{"taskid", "42"}}).empty());
    EXPECT_TRUE(run("get-task").empty());
    Tree bare = run("get-task", {{"taskid", "1"}});
    EXPECT_EQ(0u, bare.count("success"));
    EXPECT_EQ("1", bare.get<std::string>("id"));
}

TEST_F(RepoTest, GetTasksFiltersByStartAndFinish)
{
    run("reset-repo");
    // Three of the four tasks are closed. The fourth stays running, and its start is then set
    // equal to that of late.
    std::string early = add("early"), late = add("late"), running = add("running"), later = add("later");
    for (const auto& id : {early, late, later})
        close(id);
    sql("UPDATE tasks SET started='2024-01-01 10:00:00' WHERE id=" + early);
    sql("UPDATE tasks SET started='2024-03-01 10:00:00' WHERE id IN (" + late + "," + running + ")");
    sql("UPDATE tasks SET started='2024-05-01 10:00:00' WHERE id=" + later);

    // An empty filter lists every task in id order, including the running one. A non-empty value
    // lists finished tasks started at or after it: with "2024-03-01 10:00:00", late is kept on
    // equality and running is dropped although it shares that start. A date alone compares as text
    // before any time on that day, and "null" matches nothing.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {early, late, running, later}},
        {"2024-03-01 10:00:00", {late, later}},
        {"2024-04-01", {later}},
        {"2030-01-01", {}},
        {"null", {}},
    };
    for (const auto& [started, expected] : cases) {
        SCOPED_TRACE(started);
        Tree reply = run("get-tasks", {{"started", started}});
        expect_done(reply, {"success", "response", "result"});
        const Tree& result = reply.get_child("result");
        EXPECT_EQ(expected, keys(result));
        for (const auto& [id, rec] : result)
            EXPECT_EQ(id, rec.get<std::string>("id"));
    }
}

// Which console accepted which final record is kept per console, in files
// of every age: a file made before deliveries were kept opens with every
// final record undelivered everywhere.
TEST_F(RepoTest, DeliveriesArePerConsoleAndGoWithTheirTasks)
{
    // The deliveries table is dropped too, so init-repo meets a file that has neither deliveries
    // nor pgid columns.
    sql("DROP TABLE IF EXISTS tasks");
    sql("DROP TABLE IF EXISTS deliveries");
    sql(kSchema);
    sql("INSERT INTO tasks (cmd,host,username,qcf,started,finished,errorcode) "
        "VALUES ('ended','h','u','q','2024-01-01 00:00:00','2024-01-01 00:00:05',0)");
    sql("INSERT INTO tasks (cmd,host,username,qcf,started) VALUES ('killed','h','u','q','2024-01-02 00:00:00')");
    run("init-repo");   // the running one becomes a final record (code -1)

    const auto undelivered = [this](const std::string& console) {
        Tree reply = run("get-undelivered", {{"console", console}});
        EXPECT_EQ("true", reply.get<std::string>("success"));
        return keys(reply.get_child("result"));
    };
    using Ids = std::vector<std::string>;
    // A console that has never marked anything sees both final records.
    EXPECT_EQ((Ids{"1", "2"}), undelivered("10.0.0.1/4433"));
    EXPECT_EQ("-1", run("get-undelivered", {{"console", "a"}}).get<std::string>("result.2.errorcode"));

    // A running task is never counted as delivered, even when named.
    const std::string running = add();
    // The list names a running task and an unknown id 99. Neither is an error, and neither leaves
    // a mark that shows up later.
    expect_done(run("mark-delivered", {{"console", "10.0.0.1/4433"}, {"ids", "1,2," + running + ",99"}}),
                {"success", "response", "result"});
    EXPECT_EQ(Ids{}, undelivered("10.0.0.1/4433"));
    EXPECT_EQ((Ids{"1", "2"}), undelivered("10.0.0.1/4434"));
    close(running);
    // Once closed, the task that was named while running counts as undelivered for that console.
    EXPECT_EQ(Ids{running}, undelivered("10.0.0.1/4433"));
    // Marking twice is harmless; a list that is not ids fails and marks nothing.
    run("mark-delivered", {{"console", "10.0.0.1/4433"}, {"ids", "1"}});
    // A non-numeric element or a trailing comma fails the whole action, and the check that follows
    // shows that nothing was marked.
    EXPECT_THROW(run("mark-delivered", {{"console", "10.0.0.1/4433"}, {"ids", running + ",x"}}),
                 SQLite::Exception);
    EXPECT_THROW(run("mark-delivered", {{"console", "10.0.0.1/4433"}, {"ids", running + ","}}),
                 SQLite::Exception);
    EXPECT_EQ(Ids{running}, undelivered("10.0.0.1/4433"));

    // Purged tasks take their deliveries with them; a reset numbers tasks
    // from 1 again, and a new task 1 is undelivered everywhere.
    run("mark-delivered", {{"console", "10.0.0.1/4434"}, {"ids", "1," + running}});
    // The running task was closed last, so it is the newest. Ids 1 and 2 are purged, and only
    // 4434's mark for that task remains in deliveries.
    run("autopurge", {{"count", "1"}});   // keeps only the newest, the last one
    EXPECT_EQ("10.0.0.1/4434 " + running, scalar("SELECT group_concat(console||' '||task_id) FROM deliveries"));
    sql("UPDATE tasks SET finished='2020-01-01 00:00:00'");
    // With every task finished in the past, a purge of days 0 removes all tasks and all their
    // deliveries.
    run("purge-repo", {{"days", "0"}});
    EXPECT_EQ("0", scalar("SELECT count(*) FROM deliveries"));
    // After the reset a new task 1 is undelivered everywhere: no delivery from the earlier task 1
    // carries over.
    run("reset-repo");
    close(add());
    EXPECT_EQ(Ids{"1"}, undelivered("10.0.0.1/4433"));
    EXPECT_EQ(Ids{"1"}, undelivered("10.0.0.1/4434"));
}

// Unfinished rows survive a restart as finished history with code -1.
TEST_F(RepoTest, InitMarksUnfinishedTasks)
{
    run("reset-repo");
    std::string ok = add("ok"), failed = add("failed"), lost1 = add("lost1"), lost2 = add("lost2");
    close(ok, "0");
    close(failed, "7");
    std::string ok_finished = scalar("SELECT finished FROM tasks WHERE id=" + ok);
    // The fixed time shows that init-repo keeps the finish time of a task that was already closed.
    sql("UPDATE tasks SET finished='2024-01-01 00:00:00' WHERE id=" + ok);

    expect_done(run("init-repo"), {"success", "response", "result"});

    EXPECT_EQ((std::set<std::string>{ok, failed, lost1, lost2}), ids());
    // Closed tasks keep their own codes; tasks still unfinished at the restart get -1 and a finish
    // time.
    const std::map<std::string, std::string> codes = {{ok, "0"}, {failed, "7"}, {lost1, "-1"}, {lost2, "-1"}};
    for (const auto& [id, code] : codes) {
        Tree rec = run("get-task", {{"taskid", id}});
        EXPECT_EQ(code, rec.get<std::string>("errorcode")) << id;
        EXPECT_NE("null", rec.get<std::string>("finished")) << id;
    }
    EXPECT_EQ("2024-01-01 00:00:00", scalar("SELECT finished FROM tasks WHERE id=" + ok));
    EXPECT_EQ("0", scalar("SELECT count(*) FROM tasks WHERE finished is null or errorcode is null"));
    // A second start changes nothing more.
    run("init-repo");
    EXPECT_EQ("7", run("get-task", {{"taskid", failed}}).get<std::string>("errorcode"));
    // Marked tasks are finished tasks for a console catching up.
    EXPECT_EQ(4u, run("get-tasks", {{"started", "2000-01-01"}}).get_child("result").size());
}

TEST_F(RepoTest, AutopurgeKeepsNewestAndRunning)
{
    struct Case {
        const char* name;
        std::string count;
        std::set<std::string> kept;
    };
    // Ids 1..6, start order (oldest first): 3, 1, 2, 5, 4, 6; id 2 still runs.
    // 5 and 4 share a start second: the higher id counts as newer.
    const std::vector<Case> cases = {
        {"zero keeps only running", "0", {"2"}},
        {"tie keeps the higher id", "2", {"2", "5", "6"}},
        {"running counts among the newest", "4", {"2", "4", "5", "6"}},
        {"five newest", "5", {"1", "2", "4", "5", "6"}},
        {"more than rows", "100", {"1", "2", "3", "4", "5", "6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from a reset, so the six adds get ids 1 to 6 and only id 2 stays
        // running.
        run("reset-repo");
        for (int i = 0; i < 6; ++i)
            add("cmd" + std::to_string(i));
        for (const char* id : {"1", "3", "4", "5", "6"})
            close(id);
        const std::map<std::string, std::string> started = {
            {"3", "2024-01-01 00:00:00"}, {"1", "2024-01-02 00:00:00"}, {"2", "2024-01-03 00:00:00"},
            {"5", "2024-01-04 00:00:00"}, {"4", "2024-01-04 00:00:00"}, {"6", "2024-01-05 00:00:00"}};
        for (const auto& [id, when] : started)
            sql("UPDATE tasks SET started='" + std::string(when) + "' WHERE id=" + id);
        Tree reply = run("autopurge", {{"count", c.count}});
        expect_done(reply, {"success", "response", "result"});
        EXPECT_EQ("none", reply.get<std::string>("result"));
        EXPECT_EQ(c.kept, ids());
    }
    // A running task that got purged could never be closed; it must still close.
    run("reset-repo");
    std::string id = add();
    run("autopurge", {{"count", "0"}});
    EXPECT_EQ("true", close(id).get<std::string>("success"));
    run("autopurge", {{"count", "0"}});
    EXPECT_TRUE(ids().empty());
}

TEST_F(RepoTest, PurgeByDaysDeletesOnlyOldFinished)
{
    run("reset-repo");
    std::string old = add("old"), recent = add("recent"), today = add("today"), running = add("running");
    for (const auto& id : {old, recent, today})
        close(id);
    // The finish times are relative to now: old is 10 days ago, recent is 3 days ago, and today is
    // an hour ahead.
    sql("UPDATE tasks SET finished=datetime('now','-10 days') WHERE id=" + old);
    sql("UPDATE tasks SET finished=datetime('now','-3 days') WHERE id=" + recent);
    sql("UPDATE tasks SET finished=datetime('now','+1 hour') WHERE id=" + today);
    sql("UPDATE tasks SET started='2000-01-01 00:00:00' WHERE id=" + running);

    // The steps run in turn on the same rows. 30 days removes nothing, 5 removes old, and 0
    // removes recent but keeps today, whose finish lies in the future. The running task is never
    // removed, although its start is in 2000.
    const std::vector<std::pair<std::string, std::set<std::string>>> steps = {
        {"30", {old, recent, today, running}},
        {"5", {recent, today, running}},
        {"0", {today, running}},
    };
    for (const auto& [days, kept] : steps) {
        SCOPED_TRACE(days);
        Tree reply = run("purge-repo", {{"days", days}});
        expect_done(reply, {"success", "response", "result"});
        EXPECT_EQ(kept, ids());
    }
    // Without par.days the limit is now.
    sql("UPDATE tasks SET finished=datetime('now','-1 minute') WHERE id=" + today);
    run("purge-repo");
    EXPECT_EQ((std::set<std::string>{running}), ids());
}

// Errors are not folded into replies: the caller gets SQLite::Exception.
TEST_F(RepoTest, ErrorsRaiseToCaller)
{
    struct Case {
        const char* name;
        bool with_table;
        Tree req;
    };
    const std::vector<Case> cases = {
        {"add-task without table", false, request("add-task", {{"cmd", "c"}})},
        {"close-task without table", false, request("close-task", {{"taskid", "1"}})},
        {"get-task without table", false, request("get-task", {{"taskid", "1"}})},
        {"get-tasks without table", false, request("get-tasks")},
        {"autopurge without table", false, request("autopurge", {{"count", "5"}})},
        {"purge-repo without table", false, request("purge-repo", {{"days", "5"}})},
        {"days not a number", true, request("purge-repo", {{"days", "abc"}})},
        {"days negative", true, request("purge-repo", {{"days", "-1"}})},
        {"days fraction", true, request("purge-repo", {{"days", "1.5"}})},
        {"days empty", true, request("purge-repo", {{"days", ""}})},
        {"days injected", true, request("purge-repo", {{"days", "1 days') OR 1=1 --"}})},
        {"count not a number", true, request("autopurge", {{"count", "x"}})},
        {"count negative", true, request("autopurge", {{"count", "-1"}})},
        {"count huge", true, request("autopurge", {{"count", "99999999999999999999"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is dropped before every case. Cases with a table rebuild it with one closed
        // task 1, and the ids check afterwards shows that a bad days or count value deleted
        // nothing.
        sql("DROP TABLE IF EXISTS tasks");
        if (c.with_table) {
            run("reset-repo");
            add();
            close("1");
        }
        EXPECT_THROW(repo.execute(c.req), SQLite::Exception);
        if (c.with_table) {
            EXPECT_EQ((std::set<std::string>{"1"}), ids());
        }
    }
    // A misspelt action is no error: the starting reply.
    expect_starting_reply(run("add-tasks"));
    expect_starting_reply(run(""));
    // The repository stays usable after an error.
    run("reset-repo");
    EXPECT_EQ("1", add());
}

// Another process holding the write lock delays an action instead of failing it.
// The system's SQLite file layer with its pauses counted: a connection
// opened through it counts every pause its busy handler takes while another
// connection holds the lock, so a test sees the moment it waits.
class PauseCountingVfs {
public:
    // A function-local static, built on first use, so the static sleep callback can reach the same
    // object. pauses_ is atomic because a worker thread counts pauses while the test thread reads
    // them.
    static PauseCountingVfs& instance()
    {
        static PauseCountingVfs vfs;
        return vfs;
    }
    // A Repo on path whose connection goes through this layer.
    std::unique_ptr<agent::Repo> open_repo(const std::string& path)
    {
        // Registering with makeDflt=1 makes this layer the default, so the Repo's connection,
        // which names no VFS, is opened through it. The base layer is restored as default on both
        // the success and the exception path, so connections opened later go through the normal
        // layer.
        sqlite3_vfs_register(&vfs_, 1);
        std::unique_ptr<agent::Repo> repo;
        try {
            repo = std::make_unique<agent::Repo>(path);
        } catch (...) {
            sqlite3_vfs_register(base_, 1);
            throw;
        }
        sqlite3_vfs_register(base_, 1);
        return repo;
    }
    int pauses() const { return pauses_.load(); }

private:
    // sqlite3_vfs_find(nullptr) returns the default VFS as it stands on first use.
    PauseCountingVfs() : base_(sqlite3_vfs_find(nullptr))
    {
        // The copy keeps every method of the base layer. The new name keeps registration from
        // replacing the base layer, which it finds by name, and only xSleep is swapped.
        vfs_ = *base_;
        vfs_.zName = "pause-counting";
        vfs_.pNext = nullptr;
        vfs_.xSleep = &PauseCountingVfs::sleep;
    }
    static int sleep(sqlite3_vfs* vfs, int microseconds)
    {
        // Counts the pause, then sleeps through the base layer for the requested time.
        ++instance().pauses_;
        return instance().base_->xSleep(vfs, microseconds);
    }

    sqlite3_vfs* base_;
    sqlite3_vfs vfs_{};
    std::atomic<int> pauses_{0};
};

TEST_F(RepoTest, WaitsForAnotherConnectionsLock)
{
    run("reset-repo");
    PauseCountingVfs& vfs = PauseCountingVfs::instance();
    const std::unique_ptr<agent::Repo> waiting = vfs.open_repo(path);
    // A second, ordinary connection takes the exclusive lock after the counting Repo is open, so
    // the add on the worker thread finds the file locked.
    SQLite::Database other(path, SQLite::OPEN_READWRITE);
    other.exec("BEGIN EXCLUSIVE");
    const int pauses_before = vfs.pauses();
    std::atomic<bool> finished{false};
    Tree reply;
    std::string error;
    // The worker stores any exception text instead of letting it escape the thread; the test
    // thread checks it after join.
    std::thread worker([&] {
        try {
            reply = waiting->execute(request("add-task", {{"cmd", "c"}, {"host", "h"}, {"username", "u"}}));
        } catch (const std::exception& e) {
            error = e.what();
        }
        finished = true;
    });
    // Without a busy time-out the add fails at once; with it, the add pauses
    // and tries again until the lock is let go.
    EXPECT_TRUE(testkit::wait_until([&] { return finished || vfs.pauses() > pauses_before; },
                                    std::chrono::seconds(30)));
    // Still unfinished after a counted pause means the add is waiting, not failing at once and not
    // getting through the lock.
    EXPECT_FALSE(finished.load());
    other.exec("COMMIT");
    worker.join();
    EXPECT_EQ("", error);
    EXPECT_EQ("true", reply.get<std::string>("success", ""));
    // After COMMIT releases the lock, the pending add completes and gets id 1 from the reset at
    // the start of the test.
    EXPECT_EQ("1", reply.get<std::string>("result.taskid", ""));
}

// Threads doing what connections and the pusher do, at once: every add
// answers its own row, every close finds its task even though autopurge runs
// after each add, and the counts add up.
TEST_F(RepoTest, ConcurrentActionsStayConsistent)
{
    run("reset-repo");
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    constexpr int kKeep = 5;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread adds, purges down to kKeep, reads its task back, closes it with its own
        // thread number as the status, and lists tasks. Its own task is still running during the
        // purge, so the read and the close must still find it.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string cmd = "cmd " + std::to_string(t) + "/" + std::to_string(i);
                Tree added = repo.execute(request("add-task", {{"cmd", cmd}, {"host", "h"}, {"username", "u"}}));
                const std::string id = added.get<std::string>("result.taskid", "");
                repo.execute(request("autopurge", {{"count", std::to_string(kKeep)}}));
                Tree rec = repo.execute(request("get-task", {{"taskid", id}}));
                Tree closed = repo.execute(request("close-task", {{"taskid", id}, {"status", std::to_string(t)}}));
                repo.execute(request("get-tasks"));
                if (rec.get<std::string>("cmd", "") != cmd || closed.get<std::string>("success") != "true" ||
                    closed.get<std::string>("result.errorcode", "") != std::to_string(t))
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
    // The AUTOINCREMENT counter equals the total number of adds, 8 × 25 = 200, so every add
    // received its own id.
    EXPECT_EQ(std::to_string(kThreads * kPerThread), scalar("SELECT seq FROM sqlite_sequence WHERE name='tasks'"));
    EXPECT_EQ("0", scalar("SELECT count(*) FROM tasks WHERE finished is null"));
    // Every task is closed by now, so autopurge leaves exactly kKeep rows, with no running task
    // kept beyond that count.
    run("autopurge", {{"count", std::to_string(kKeep)}});
    EXPECT_EQ(static_cast<size_t>(kKeep), ids().size());
}

}  // namespace
