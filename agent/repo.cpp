#include "agent/repo.h"

#include <cstdint>
#include <vector>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include "runtime/json.h"
#include "runtime/messages.h"
#include "runtime/private_db_file.h"

namespace agent {

namespace {

using Tree = boost::property_tree::ptree;

const char* const create_tasks =
    "CREATE TABLE tasks(id INTEGER PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE ,cmd VARCHAR(255) NOT NULL, "
    "host VARCHAR(255) NOT NULL, username VARCHAR(255) NOT NULL, qcf VARCHAR(255) NOT NULL, started TIMESTAMP "
    "NOT NULL  DEFAULT CURRENT_TIMESTAMP, finished TIMESTAMP , errorcode INTEGER, OUTPUT TEXT, errors TEXT, "
    "progress TEXT, JSON TEXT);";

// The process group of a task's child and the start time of its leader
// (clock ticks after boot), so that a later start can end what a killed
// agent left running. Added to files of every age by add_group_columns.
const char* const group_columns[][2] = {{"pgid", "INTEGER"}, {"pgid_started", "INTEGER"}};

// Which console (its key, "host/port") has accepted the final record of
// which task. Rows of a task go with the task; reset-repo, which numbers
// tasks from 1 again, empties the table.
const char* const create_deliveries =
    "CREATE TABLE IF NOT EXISTS deliveries(console TEXT NOT NULL, task_id INTEGER NOT NULL, "
    "PRIMARY KEY (console, task_id)) WITHOUT ROWID";

const char* const select_record =
    "SELECT id,cmd,host,username,qcf,started,finished,errorcode,errors,progress,JSON FROM tasks";

std::string par(const Tree& request, const std::string& name, const std::string& fallback = "")
{
    return request.get<std::string>("par." + name, fallback);
}

// Only plain decimal digits pass: the value is bound as a number, and a text
// that is not one fails the action like any other SQLite error.
std::int64_t whole_number(const std::string& text)
{
    bool ok = !text.empty() && text.size() <= 18;
    for (char c : text)
        ok = ok && c >= '0' && c <= '9';
    if (!ok)
        throw SQLite::Exception(sqlite3_errstr(SQLITE_MISMATCH), SQLITE_MISMATCH);
    return std::stoll(text);
}

void succeed(Tree& reply)
{
    reply.put("success", "true");
    reply.put("response", runtime::msg::operation_done);
}

std::string text_or_null(const SQLite::Column& column)
{
    return column.isNull() ? std::string("null") : column.getString();
}

// A stored JSON text becomes a subtree; NULL becomes the JSON value null.
// A text that does not parse leaves the key out.
void put_json(Tree& record, const char* key, const SQLite::Column& column)
{
    if (column.isNull()) {
        record.put(key, "null");
        return;
    }
    Tree value;
    if (!runtime::read_json_text(column.getString(), &value))
        return;
    record.add_child(key, value);
}

// The task ids of a comma-separated list; anything else in it fails the
// action like any other SQLite error.
std::vector<std::int64_t> id_list(const std::string& text)
{
    std::vector<std::int64_t> ids;
    std::size_t from = 0;
    while (from <= text.size() && !text.empty()) {
        std::size_t comma = text.find(',', from);
        if (comma == std::string::npos)
            comma = text.size();
        ids.push_back(whole_number(text.substr(from, comma - from)));
        from = comma + 1;
    }
    return ids;
}

Tree record_of(SQLite::Statement& row)
{
    Tree record;
    for (const char* key : {"id", "cmd", "host", "username", "qcf", "started", "finished", "errorcode"})
        record.put(key, text_or_null(row.getColumn(key)));
    for (const char* key : {"errors", "progress", "JSON"})
        put_json(record, key, row.getColumn(key));
    return record;
}

// The records of every row, keyed by task id.
Tree records_by_id(SQLite::Statement& rows)
{
    Tree result;
    while (rows.executeStep()) {
        Tree record = record_of(rows);
        const std::string id = record.get<std::string>("id");
        result.push_back(Tree::value_type(id, record));
    }
    return result;
}

}  // namespace

Repo::Repo(const std::string& path)
    : db_(runtime::open_private_db(path))
{
}

Repo::~Repo() = default;

void Repo::add_group_columns()
{
    for (const auto& column : group_columns) {
        bool present = false;
        SQLite::Statement info(db_, "PRAGMA table_info(tasks)");
        while (info.executeStep())
            present = present || info.getColumn("name").getString() == column[0];
        if (!present)
            db_.exec(std::string("ALTER TABLE tasks ADD COLUMN ") + column[0] + " " + column[1]);
    }
}

Tree Repo::execute(const Tree& request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Tree reply;
    reply.put("success", "false");
    reply.put("response", runtime::msg::operation_not_done);

    const auto found = actions().find(request.get<std::string>("action", ""));
    if (found != actions().end())
        (this->*found->second)(request, reply);
    return reply;
}

const std::map<std::string, Repo::Handler>& Repo::actions()
{
    static const std::map<std::string, Handler> table = {
        {"reset-repo", &Repo::reset_repo},
        {"init-repo", &Repo::init_repo},
        {"purge-repo", &Repo::purge_repo},
        {"autopurge", &Repo::autopurge},
        {"add-task", &Repo::add_task},
        {"close-task", &Repo::close_task},
        {"get-task", &Repo::get_task},
        {"get-tasks", &Repo::get_tasks},
        {"set-task-group", &Repo::set_task_group},
        {"running-groups", &Repo::running_groups},
        {"mark-delivered", &Repo::mark_delivered},
        {"get-undelivered", &Repo::get_undelivered},
    };
    return table;
}

void Repo::reset_repo(const Tree&, Tree& reply)
{
    try {
        db_.exec("DELETE from sqlite_sequence");
    } catch (const SQLite::Exception&) {
        // A new file has no sqlite_sequence yet.
    }
    db_.exec("DROP TABLE IF EXISTS tasks");
    db_.exec("DROP TABLE IF EXISTS deliveries");
    db_.exec(create_tasks);
    add_group_columns();
    add_deliveries_table();
    db_.exec("VACUUM");
    reply.put("result", "none");
    succeed(reply);
}

void Repo::init_repo(const Tree&, Tree& reply)
{
    // A fresh install has an empty file: give it the table so the agent
    // can start without a prior reset.
    if (!db_.tableExists("tasks"))
        db_.exec(create_tasks);
    add_group_columns();
    add_deliveries_table();
    // Tasks that were running when the agent stopped will never be closed by
    // it; they are kept as history, closed with an exit code of -1.
    db_.exec("UPDATE tasks SET finished=CURRENT_TIMESTAMP,errorcode=-1 WHERE errorcode is null");
    db_.exec("VACUUM");
    reply.put("result", "none");
    succeed(reply);
}

void Repo::purge_repo(const Tree& request, Tree& reply)
{
    const std::int64_t days = whole_number(par(request, "days", "0"));
    {
        SQLite::Statement purge(db_, "DELETE FROM tasks WHERE finished < datetime('now', ?)");
        purge.bind(1, "-" + std::to_string(days) + " days");
        purge.exec();
    }
    drop_stale_deliveries();
    db_.exec("VACUUM");
    reply.put("result", "none");
    succeed(reply);
}

void Repo::autopurge(const Tree& request, Tree& reply)
{
    const std::int64_t count = whole_number(par(request, "count", "0"));
    // A running task is never purged: its close would find no row and its
    // outcome would be lost. Ties in the start second keep the newer id.
    SQLite::Statement purge(db_,
        "delete from tasks where finished is not null and id not in "
        "(SELECT id FROM tasks ORDER BY started desc, id desc LIMIT ?)");
    purge.bind(1, static_cast<int64_t>(count));
    if (purge.exec() > 0)
        drop_stale_deliveries();
    reply.put("result", "none");
    succeed(reply);
}

void Repo::add_task(const Tree& request, Tree& reply)
{
    const std::string cmd = par(request, "cmd");
    const std::string host = par(request, "host");
    const std::string username = par(request, "username");
    {
        SQLite::Statement insert(db_,
            "INSERT INTO tasks (cmd,host,username,qcf,started,finished,errorcode,OUTPUT,JSON) "
            "VALUES (?,?,?,?,CURRENT_TIMESTAMP,NULL,NULL,NULL,NULL)");
        insert.bind(1, cmd);
        insert.bind(2, host);
        insert.bind(3, username);
        insert.bind(4, par(request, "qcf"));
        insert.exec();
    }
    // Under the mutex the newest matching row is the one just inserted.
    SQLite::Statement added(db_,
        "SELECT id,started FROM tasks WHERE cmd=? and host=? and username=? ORDER BY id DESC");
    added.bind(1, cmd);
    added.bind(2, host);
    added.bind(3, username);
    if (!added.executeStep())
        return;
    reply.put("result.taskid", added.getColumn("id").getString());
    reply.put("result.started", added.getColumn("started").getString());
    succeed(reply);
}

void Repo::close_task(const Tree& request, Tree& reply)
{
    const std::string taskid = par(request, "taskid");
    int changed = 0;
    {
        SQLite::Statement update(db_,
            "UPDATE tasks SET finished=CURRENT_TIMESTAMP,errorcode=?,OUTPUT=?,errors=?,progress=?,JSON=? WHERE id=?");
        update.bind(1, par(request, "status"));
        update.bind(2, par(request, "output"));
        update.bind(3, par(request, "errors"));
        update.bind(4, par(request, "progress"));
        update.bind(5, par(request, "json"));
        update.bind(6, taskid);
        changed = update.exec();
    }
    if (changed == 0)
        return;
    Tree record;
    if (!read_record(taskid, record))
        return;
    reply.put_child("result", record);
    succeed(reply);
}

void Repo::set_task_group(const Tree& request, Tree& reply)
{
    if (!db_.tableExists("tasks"))
        return;
    add_group_columns();
    SQLite::Statement update(db_, "UPDATE tasks SET pgid=?,pgid_started=? WHERE id=?");
    update.bind(1, static_cast<int64_t>(whole_number(par(request, "pgid"))));
    update.bind(2, static_cast<int64_t>(whole_number(par(request, "started"))));
    update.bind(3, par(request, "taskid"));
    if (update.exec() == 0)
        return;
    reply.put("result", "none");
    succeed(reply);
}

void Repo::running_groups(const Tree&, Tree& reply)
{
    Tree result;
    if (db_.tableExists("tasks")) {
        add_group_columns();
        SQLite::Statement rows(db_,
            "SELECT id,pgid,pgid_started FROM tasks WHERE errorcode IS NULL AND pgid IS NOT NULL");
        while (rows.executeStep()) {
            Tree group;
            group.put("pgid", rows.getColumn("pgid").getString());
            group.put("started", rows.getColumn("pgid_started").getString());
            result.push_back(Tree::value_type(rows.getColumn("id").getString(), group));
        }
    }
    reply.put_child("result", result);
    succeed(reply);
}

void Repo::add_deliveries_table()
{
    db_.exec(create_deliveries);
}

void Repo::drop_stale_deliveries()
{
    if (db_.tableExists("deliveries"))
        db_.exec("DELETE FROM deliveries WHERE task_id NOT IN (SELECT id FROM tasks)");
}

void Repo::mark_delivered(const Tree& request, Tree& reply)
{
    const std::vector<std::int64_t> ids = id_list(par(request, "ids"));
    add_deliveries_table();
    SQLite::Transaction transaction(db_);
    SQLite::Statement insert(db_,
        "INSERT OR IGNORE INTO deliveries (console, task_id) "
        "SELECT ?, id FROM tasks WHERE id=? AND finished IS NOT NULL");
    const std::string console = par(request, "console");
    for (const std::int64_t id : ids) {
        insert.bind(1, console);
        insert.bind(2, static_cast<int64_t>(id));
        insert.exec();
        insert.reset();
    }
    transaction.commit();
    reply.put("result", "none");
    succeed(reply);
}

void Repo::get_undelivered(const Tree& request, Tree& reply)
{
    add_deliveries_table();
    SQLite::Statement rows(db_, std::string(select_record) +
        " WHERE finished IS NOT NULL AND id NOT IN (SELECT task_id FROM deliveries WHERE console=?) ORDER BY id");
    rows.bind(1, par(request, "console"));
    reply.put_child("result", records_by_id(rows));
    succeed(reply);
}

void Repo::get_task(const Tree& request, Tree& reply)
{
    Tree record;
    read_record(par(request, "taskid"), record);
    reply = record;
}

void Repo::get_tasks(const Tree& request, Tree& reply)
{
    const std::string started = par(request, "started");
    std::string sql = select_record;
    if (!started.empty())
        sql += " WHERE started>=? and finished is not null";
    SQLite::Statement rows(db_, sql);
    if (!started.empty())
        rows.bind(1, started);
    reply.put_child("result", records_by_id(rows));
    succeed(reply);
}

bool Repo::read_record(const std::string& taskid, Tree& record)
{
    SQLite::Statement row(db_, std::string(select_record) + " WHERE id=?");
    row.bind(1, taskid);
    if (!row.executeStep())
        return false;
    record = record_of(row);
    return true;
}

}  // namespace agent
