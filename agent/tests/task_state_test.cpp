// What the agent keeps of its tasks, against the built zovagent: the end of
// a task is stored when its child ends, the stored record equals the live one
// member for member, nothing runs that could not be stored or given its
// input, and input files of a killed agent go at the next start.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "agent/messages.h"
#include "agent/tests/agent_fixture_helper.h"
#include "runtime/json.h"
#include "runtime/messages.h"

namespace {

using namespace agent_test;
namespace fs = std::filesystem;
using Form = std::vector<std::pair<std::string, std::string>>;

const std::string kNotStored = refusal_body(agent::msg::task_not_stored);

bool finished(const Tree& record)
{
    return record.get("finished", "null") != "null";
}

// A tool written as a shell script beside the stand-in, run through the
// command table as "name".
void add_script_command(AgentInstall& install, const std::string& name, const std::string& body,
                        const std::string& extra_general = "")
{
    const std::string path = install.standby_dir + "/" + name + ".sh";
    testkit::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    install.write_conf(extra_general, name + "=" + name + ".sh\n");
}

// One row of the agent's task table, every column as text ("<NULL>" for NULL).
std::map<std::string, std::string> row(const AgentInstall& install, const std::string& id)
{
    SQLite::Database db(install.agent_dir + "/conf/zovagent.db", SQLite::OPEN_READONLY, 5000);
    SQLite::Statement query(db, "SELECT * FROM tasks WHERE id=?");
    query.bind(1, id);
    std::map<std::string, std::string> columns;
    if (query.executeStep()) {
        for (int i = 0; i < query.getColumnCount(); ++i) {
            const SQLite::Column c = query.getColumn(i);
            columns[c.getName()] = c.isNull() ? "<NULL>" : c.getString();
        }
    }
    return columns;
}

int row_count(const AgentInstall& install)
{
    SQLite::Database db(install.agent_dir + "/conf/zovagent.db", SQLite::OPEN_READONLY, 5000);
    return db.execAndGet("SELECT count(*) FROM tasks").getInt();
}

// The members both records hold, written as JSON values.
void expect_same_members(const Tree& expected, const Tree& actual, const std::string& what)
{
    for (const char* key : {"id", "cmd", "host", "username", "qcf", "started", "errors", "progress", "JSON"}) {
        const auto want = expected.get_child_optional(key);
        const auto got = actual.get_child_optional(key);
        ASSERT_TRUE(want && got) << what << ": " << key;
        EXPECT_EQ(runtime::json_value_text(*got), runtime::json_value_text(*want)) << what << ": " << key;
    }
}

// An empty progress block, an error block with quotes, and an array as the
// result; then the tool waits while the gate file is there.
const char* const kTaggedTool =
    "echo ---GUI_TAG_START_PROGRESS---\n"
    "echo 'step 0'\n"
    "echo ---GUI_TAG_END_PROGRESS---\n"
    "echo ---GUI_TAG_START_PROGRESS---\n"
    "echo ---GUI_TAG_END_PROGRESS---\n"
    "echo ---GUI_TAG_START_ERROR---\n"
    "echo 'warn \"quoted\"'\n"
    "echo ---GUI_TAG_END_ERROR---\n"
    "echo ---GUI_TAG_START_JSON---\n"
    "echo '[7,{\"a\":\"x\",\"n\":[true,\"t\"]},\"s\"]'\n"
    "echo ---GUI_TAG_END_JSON---\n"
    "i=0; while [ -f \"$ZOVCTL_GATE\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
    "exit 4\n";

TEST(TaskState, StoredRecordsEqualTheLiveRecordAndTheRowHoldsStandardJson)
{
    AgentInstall install;
    add_script_command(install, "tagged", kTaggedTool);
    ASSERT_NO_THROW(install.start());
    install.hold_gate();
    ConsoleStub live_console;
    AgentCall call = install.console_call("tagged", "3", live_console.port(), "tok");
    call.form = {{"detachable", "yes"}, {"username", "ops"}, {"qcf_name", "alpha"}};
    ASSERT_EQ(install.call(call).text(),
              "{\"success\": true,\"response\": \"" + std::string(runtime::msg::operation_done) + "\",\"data\":[{\"taskid\":1}]}");

    // Everything is written before the gate: this live record is complete.
    const Tree live = live_console.wait_for_record("1", [](const Tree& r) {
        return !finished(r) && r.get_child("progress").size() == 2 && !r.get_child("JSON").empty();
    });
    ASSERT_FALSE(live.empty()) << install.log_text();
    EXPECT_EQ(runtime::json_value_text(live.get_child("progress")), "[\"step 0\\n\",\"\"]");
    EXPECT_EQ(runtime::json_value_text(live.get_child("errors")), "[\"warn \\\"quoted\\\"\\n\"]");
    EXPECT_EQ(runtime::json_value_text(live.get_child("JSON")).front(), '[');

    install.release_gate();
    const Tree pushed = live_console.wait_for_record("1", finished);
    ASSERT_FALSE(pushed.empty()) << install.log_text();
    EXPECT_EQ(pushed.get("errorcode", ""), "4");
    expect_same_members(live, pushed, "closed record as pushed");

    // A console that holds nothing gets the stored record on first contact.
    ConsoleStub late_console;
    AgentCall late = install.console_call("get-host-info", "3", late_console.port(), "tok2");
    late.last_update = "";
    install.call(late);
    const Tree listed = late_console.wait_for_record("1", finished);
    ASSERT_FALSE(listed.empty());
    expect_same_members(live, listed, "record of the task list");
    EXPECT_EQ(listed.get("finished", ""), pushed.get("finished", "-"));

    // The row itself: standard JSON, the same values.
    const auto columns = row(install, "1");
    EXPECT_EQ(columns.at("progress"), runtime::json_value_text(live.get_child("progress")));
    EXPECT_EQ(columns.at("errors"), runtime::json_value_text(live.get_child("errors")));
    EXPECT_EQ(columns.at("JSON"), runtime::json_value_text(live.get_child("JSON")));
    EXPECT_EQ(columns.at("errorcode"), "4");
}

TEST(TaskState, NoBlocksAndNoResultAreStoredAsNull)
{
    AgentInstall install;
    add_script_command(install, "plain", "echo no markers at all\n");
    ASSERT_NO_THROW(install.start());
    ConsoleStub console;
    AgentCall call = install.console_call("plain", "3", console.port(), "tok");
    call.form = {{"detachable", "yes"}};
    install.call(call);
    const Tree pushed = console.wait_for_record("1", finished);
    ASSERT_FALSE(pushed.empty());
    const auto columns = row(install, "1");
    for (const char* key : {"progress", "errors", "JSON"}) {
        EXPECT_EQ(columns.at(key), "null") << key;
        EXPECT_EQ(runtime::json_value_text(pushed.get_child(key)), "null") << key;
    }
}

// With general.session_timeout 0 the Pusher never ticks: whatever closes the
// tasks is their own end.
TEST(TaskState, EachEndIsStoredWhenTheChildEndsWithoutWaitingForAPush)
{
    AgentInstall install;
    install.write_conf("session_timeout=0\n");
    ASSERT_NO_THROW(install.start());
    const int tasks = 6;
    for (int i = 0; i < tasks; ++i)
        ASSERT_NE(install.command("standby-version", {{"detachable", "yes"}}).text().find("taskid"),
                  std::string::npos);
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            for (int id = 1; id <= tasks; ++id) {
                if (row(install, std::to_string(id)).at("finished") == "<NULL>")
                    return false;
            }
            return true;
        },
        30s))
        << install.log_text();
    for (int id = 1; id <= tasks; ++id) {
        const auto columns = row(install, std::to_string(id));
        EXPECT_EQ(columns.at("errorcode"), "0") << id;
        EXPECT_EQ(columns.at("JSON").front(), '{') << id;
    }
}

TEST(TaskState, ADetachableCommandThatCannotBeStoredAnswersSoAndNeverRuns)
{
    const std::string create =
        "CREATE TABLE tasks(id INTEGER PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE ,cmd VARCHAR(255) NOT NULL, "
        "host VARCHAR(255) NOT NULL, username VARCHAR(255) NOT NULL, qcf VARCHAR(255) NOT NULL, started "
        "TIMESTAMP NOT NULL  DEFAULT CURRENT_TIMESTAMP, finished TIMESTAMP , errorcode INTEGER, OUTPUT TEXT, "
        "errors TEXT, progress TEXT, JSON TEXT);";
    struct Row {
        std::string what;
        std::string before;   // run on the repository before the request
        std::string after;    // and after it
        bool hold;            // the statements run in a transaction held over the request
    };
    const std::vector<Row> rows = {
        {"table missing", "DROP TABLE tasks", create, false},
        {"locked by another process", "BEGIN EXCLUSIVE", "ROLLBACK", true},
    };
    AgentInstall install;
    ASSERT_NO_THROW(install.start());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SQLite::Database other(install.agent_dir + "/conf/zovagent.db", SQLite::OPEN_READWRITE);
        other.exec(r.before);
        const HttpReply reply =
            install.command("standby-version", {{"detachable", "yes"}, {"json", "{\"a\":1}"}});
        other.exec(r.after);
        ASSERT_TRUE(reply.complete()) << reply.raw;
        EXPECT_EQ(reply.text(), kNotStored);
        EXPECT_TRUE(install.recorded_calls().empty());
        EXPECT_TRUE(fs::is_empty(install.agent_dir + "/tmp"));
    }
    // Once the repository is usable again the same request runs.
    EXPECT_NE(install.command("standby-version", {{"detachable", "yes"}}).text().find("\"taskid\":"),
              std::string::npos);
    EXPECT_TRUE(testkit::wait_until([&] { return install.recorded_calls().size() == 1; }, 30s));
}

TEST(TaskState, ACommandWhoseInputFileCannotBeWrittenNeverRuns)
{
    AgentInstall install;
    // The temporary folder lies under a plain file: no file can be made.
    testkit::write_file(install.root / "plain-file", "");
    install.write_conf("tmpdir=" + (install.root / "plain-file") + "/tmp\n");
    ASSERT_NO_THROW(install.start());
    for (const std::string detachable : {"no", "yes"}) {
        SCOPED_TRACE("detachable " + detachable);
        const HttpReply reply =
            install.command("setup-new", {{"json", "{\"db_name\":\"PROD\"}"}, {"detachable", detachable}});
        EXPECT_EQ(reply.text(), refusal_body(agent::msg::json_file_not_written + std::string("Not a directory")));
    }
    EXPECT_TRUE(install.recorded_calls().empty());
    EXPECT_EQ(row_count(install), 0);
}

TEST(TaskState, InputFilesLeftByAKilledAgentGoAtTheNextStart)
{
    AgentInstall install;
    const std::string tmp = install.agent_dir + "/tmp";
    fs::create_directories(tmp);
    const std::vector<std::string> left = {"0123456789abcdef.json", "fedcba9876543210.json"};
    const std::vector<std::string> kept = {"0123456789ABCDEF.json", "0123456789abcdef.jsonx",
                                           "notes.json", "0123456789abcde.json"};
    for (const auto& name : left)
        testkit::write_file(tmp + "/" + name, "{}");
    for (const auto& name : kept)
        testkit::write_file(tmp + "/" + name, "{}");
    fs::create_directory(tmp + "/aaaaaaaaaaaaaaaa.json");
    ASSERT_NO_THROW(install.start());
    for (const auto& name : left)
        EXPECT_FALSE(fs::exists(tmp + "/" + name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(tmp + "/" + name)) << name;
    EXPECT_TRUE(fs::is_directory(tmp + "/aaaaaaaaaaaaaaaa.json"));
}

}  // namespace
