// console::Repo: construction, dispatch, accounts, agents and grants.
// QCFs: repo_qcfs.cpp. Tasks: repo_tasks.cpp.

#include "console/repo.h"

#include <functional>

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "console/account_rules.h"
#include "console/messages.h"
#include "console/password_hash.h"
#include "console/repo_rows.h"
#include "console/session_token.h"
#include "runtime/config.h"
#include "runtime/messages.h"
#include "runtime/private_db_file.h"

namespace console {

using namespace repo_rows;


namespace {

// The schema, byte for byte.
const char* const kUsersTable =
    "CREATE TABLE users (id INTEGER PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE, login "
    "VARCHAR(255) NOT NULL  UNIQUE, password VARCHAR(255) NOT NULL, name VARCHAR(255), email "
    "VARCHAR(255), role VARCHAR(255), created TIMESTAMP NOT NULL  DEFAULT CURRENT_TIMESTAMP, "
    "modified TIMESTAMP NOT NULL  DEFAULT CURRENT_TIMESTAMP)";
const char* const kAgentsTable =
    "CREATE TABLE agents (id INTEGER  PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE, host "
    "VARCHAR(255) NOT NULL, port VARCHAR(5) NOT NULL, os VARCHAR(20) NOT NULL, passphrase "
    "VARCHAR(255) NOT NULL, started timestamp NOT NULL  DEFAULT CURRENT_TIMESTAMP, modified "
    "timestamp NOT NULL  DEFAULT CURRENT_TIMESTAMP)";
// A second agent with the same host and port fails with a unique-constraint error naming
// "agents.host", which constraint_sentence turns into host_taken.
const char* const kAgentUk = "CREATE UNIQUE INDEX IF NOT EXISTS agent_uk ON agents (host, port)";
// Each row grants one agent to one user; the table has no key column of its own.
const char* const kUserAgentMapTable =
    "CREATE TABLE user_agent_map (agent_id INTEGER NOT NULL, user_id INTEGER NOT NULL, modified "
    "timestamp NOT NULL  DEFAULT CURRENT_TIMESTAMP)";
// The (agent_id, user_id) pair is unique: a grant list naming the same id twice makes
// insert_grants throw, and the enclosing transaction rolls back.
const char* const kAgentUserMapUk =
    "CREATE UNIQUE INDEX IF NOT EXISTS agent_user_map_uk ON user_agent_map (agent_id, user_id)";
const char* const kQcfsTable =
    "CREATE TABLE qcfs (id INTEGER  PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE, qcf_name "
    "VARCHAR(255) NOT NULL, version VARCHAR(255), agent_id_1 INTEGER NOT NULL, agent_id_2 INTEGER "
    "NOT NULL, created TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modified TIMESTAMP NOT NULL "
    "DEFAULT CURRENT_TIMESTAMP)";
// The same QCF name may recur, but only with a different ordered pair of agents.
const char* const kQcfsUk =
    "CREATE UNIQUE INDEX IF NOT EXISTS qcfs_uk ON qcfs (qcf_name, agent_id_1, agent_id_2)";
const char* const kTasksTable =
    "CREATE TABLE tasks (id INTEGER  PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE, agent_id "
    "INTEGER NOT NULL, agent_task_id INTEGER NOT NULL, started TIMESTAMP NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP, finished TIMESTAMP, modified TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "data TEXT)";
// An agent's own task id can be stored only once per agent.
const char* const kTasksUk =
    "CREATE UNIQUE INDEX IF NOT EXISTS tasks_uk ON tasks (agent_id, agent_task_id)";

// The repository path of the settings; an unset "general.repo" would make
// SQLite open a private temporary database, so it is refused instead.
std::string configured_path(const runtime::Config& config)
{
    const std::string path = config.get("general.repo");
    if (path.empty())
        throw SQLite::Exception("general.repo is not set");
    return path;
}

// The administrator's sentence for a uniqueness rule of the schema that a
// change broke; "" for any other error.
std::string constraint_sentence(const SQLite::Exception& e)
{
    // Only unique violations get a sentence; other errors, such as NOT NULL, give "" and guarded
    // reports e.what() instead.
    if (e.getExtendedErrorCode() != SQLITE_CONSTRAINT_UNIQUE)
        return "";
    const std::string text = e.what();
    // Matched in SQLite's message text, for example "UNIQUE constraint failed: users.login".
    if (text.find("agents.host") != std::string::npos)
        return console::msg::host_taken;
    if (text.find("users.login") != std::string::npos)
        return console::msg::login_taken;
    return "";
}

}  // namespace

// tasks_ is given db_ and mutex_, so it works on this same connection and lock.
Repo::Repo(const std::string& path) : db_(runtime::open_private_db(path)), tasks_(db_, mutex_, path) {}

// An unset path throws before any file is opened.
Repo::Repo(const runtime::Config& config) : Repo(configured_path(config)) {}

Repo::~Repo() = default;

namespace {

// Every reply starts as a failure; a handler that returns early leaves it that way, and only
// done() and its kin mark success.
ptree not_done_reply()
{
    ptree reply;
    reply.put("success", "false");
    reply.put("response", runtime::msg::operation_not_done);
    return reply;
}

// Runs an action; an error it raises becomes the reply's failure.
template <typename Action>
void guarded(ptree& reply, const Action& action)
{
    // SQLite::Exception derives from std::exception, so it must be caught first to get the
    // constraint sentence.
    try {
        action();
    } catch (const SQLite::Exception& e) {
        const std::string sentence = constraint_sentence(e);
        reply.put("success", "false");
        reply.put("response", sentence.empty() ? e.what() : sentence);
    } catch (const std::exception& e) {
        reply.put("success", "false");
        reply.put("response", e.what());
    } catch (...) {
        // The reply stays as far as it got.
    }
}

}  // namespace

boost::property_tree::ptree Repo::store_tasks(const std::string& agent_id,
                                              const std::vector<TaskRecordText::Stored>& records)
{
    ptree reply = not_done_reply();
    guarded(reply, [&] {
        tasks_.store(agent_id, records, reply);
    });
    return reply;
}

boost::property_tree::ptree Repo::execute(const ptree& request)
{
    ptree reply = not_done_reply();
    guarded(reply, [&] { dispatch(request, reply); });
    return reply;
}

const std::map<std::string, Repo::Action>& Repo::actions()
{
    // Lock::mutex: dispatch holds mutex_ for the whole handler. Lock::own: the handler takes care
    // of locking itself. Among those shown, login, user and the two resets hash or verify outside
    // mutex_ and lock only for the database work, while check_host_permit, account and
    // get_agent_data read through tasks_.reading().
    static const std::map<std::string, Action> table = {
        {"login", {&Repo::login, Lock::own}},
        {"reset-admin-pass", {&Repo::reset_admin_pass, Lock::own}},
        {"reset-repo", {&Repo::reset_repo, Lock::own}},
        {"user", {&Repo::user, Lock::own}},
        {"tasks", {&Repo::push_tasks, Lock::own}},
        {"check-host-permit", {&Repo::check_host_permit, Lock::own}},
        {"last-updates", {&Repo::last_updates, Lock::own}},
        {"get-task-updates", {&Repo::get_task_updates, Lock::own}},
        {"getagentdata", {&Repo::get_agent_data, Lock::own}},
        {"init-repo", {&Repo::init_repo, Lock::own}},
        {"purge-repo", {&Repo::purge_repo, Lock::own}},
        {"autopurge", {&Repo::autopurge, Lock::own}},
        {"list-agents", {&Repo::list_agents, Lock::mutex}},
        {"list-agents-by-role", {&Repo::list_agents_by_role, Lock::mutex}},
        {"list-users", {&Repo::list_users, Lock::mutex}},
        {"list-qcfs", {&Repo::list_qcfs, Lock::mutex}},
        {"agent", {&Repo::agent, Lock::mutex}},
        {"qcf", {&Repo::qcf, Lock::mutex}},
    };
    return table;
}

void Repo::dispatch(const ptree& request, ptree& reply)
{
    // A missing or unknown action does nothing, so the reply stays the not-done failure.
    const auto found = actions().find(request.get<std::string>("action", ""));
    if (found == actions().end())
        return;
    const Action& action = found->second;
    if (action.lock == Lock::own) {
        (this->*action.handler)(request, reply);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    (this->*action.handler)(request, reply);
}

void Repo::login(const ptree& request, ptree& reply)
{
    const std::string login = required(request, "login");
    const std::string password = required(request, "password");
    bool found = false;
    std::string id, role, stored;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SQLite::Statement query(db_, "SELECT id, role, password FROM users WHERE login=?");
        query.bind(1, login);
        if (query.executeStep()) {
            found = true;
            id = text(query.getColumn(0));
            role = text(query.getColumn(1));
            stored = text(query.getColumn(2));
        }
    }
    // Verified outside the mutex; an unknown login costs the same.
    const bool verified =
        found ? PasswordHash::verify(password, stored) : PasswordHash::verify_dummy(password);
    if (!verified) {
        reply.put("success", "false");
        reply.put("response", msg::user_not_found);
        return;
    }
    // The token is made only after a successful check and goes back in the reply; it is not stored
    // here.
    const std::string token = SessionToken::make();
    done(reply);
    reply.put("result.userid", id);
    reply.put("result.sessionid", token);
    reply.put("result.role", role);
}

// New passwords are hashed before mutex_ is taken: a few ms each.
void Repo::reset_admin_pass(const ptree& request, ptree& reply)
{
    // PBKDF2 runs before mutex_ is taken, so other requests do not wait for it.
    const std::string hash = PasswordHash::make(required(request, "password"));
    std::lock_guard<std::mutex> lock(mutex_);
    int changed = 0;
    {
        SQLite::Statement update(db_, "UPDATE users SET password=? WHERE login='admin'");
        update.bind(1, hash);
        changed = update.exec();
    }
    // With no row whose login is 'admin', nothing is changed and the reply stays a failure.
    if (changed == 0)
        return;  // no account named admin: "success" false
    db_.exec("VACUUM");
    reply.put("result", "none");
    done(reply);
}

void Repo::reset_repo(const ptree& request, ptree& reply)
{
    const std::string hash = PasswordHash::make(required(request, "password"));
    std::lock_guard<std::mutex> lock(mutex_);
    // sqlite_sequence exists only once an AUTOINCREMENT table exists; on a new file the delete
    // fails, and tryExec returns an error code instead of throwing. Clearing it makes new ids
    // start again at 1.
    db_.tryExec("DELETE FROM sqlite_sequence");  // fails on a new file: ignored
    db_.exec("DROP TABLE IF EXISTS users");
    // The users table is remade first and the admin row inserted, so afterwards admin with the
    // given password is the only account.
    db_.exec(kUsersTable);
    {
        SQLite::Statement insert(db_, "insert into users (login,password,role) values('admin',?,'admin')");
        insert.bind(1, hash);
        insert.exec();
    }
    db_.exec("DROP TABLE IF EXISTS agents");
    db_.exec(kAgentsTable);
    db_.exec("DROP INDEX IF EXISTS agent_uk");
    db_.exec(kAgentUk);
    db_.exec("DROP TABLE IF EXISTS user_agent_map");
    db_.exec(kUserAgentMapTable);
    db_.exec("DROP INDEX IF EXISTS agent_user_map_uk");
    db_.exec(kAgentUserMapUk);
    db_.exec("DROP TABLE IF EXISTS qcfs");
    db_.exec(kQcfsTable);
    db_.exec("DROP INDEX IF EXISTS qcfs_uk");
    db_.exec(kQcfsUk);
    db_.exec("DROP TABLE IF EXISTS tasks");
    db_.exec(kTasksTable);
    db_.exec("DROP INDEX IF EXISTS tasks_uk");
    db_.exec(kTasksUk);
    tasks_.table_made();
    db_.exec("VACUUM");
    reply.put("result", "none");
    done(reply);
}

void Repo::check_host_permit(const ptree& request, ptree& reply)
{
    // Reads through tasks_.reading() and a lent cached statement rather than under mutex_, as its
    // Lock::own entry requires.
    TaskStore::Reading read = tasks_.reading();
    const StatementCache::Lent query =
        read.statements.statement("SELECT count(agent_id) as cnt FROM user_agent_map WHERE user_id=? and agent_id=?");
    query->bind(1, par(request, "user_id"));
    query->bind(2, par(request, "agent_id"));
    // The count stays as text: "0" when there is no row or it is NULL, "1" when the grant exists,
    // because the pair is unique.
    std::string count = "0";
    if (query->executeStep())
        count = text(query->getColumn(0), "0");
    reply.put("result", count);
    done(reply);
}

std::optional<Repo::Account> Repo::account(const std::string& userid)
{
    TaskStore::Reading read = tasks_.reading();
    const StatementCache::Lent query = read.statements.statement("SELECT login, role FROM users WHERE id=?");
    query->bind(1, userid);
    // An unknown id gives nullopt rather than an error.
    if (!query->executeStep())
        return std::nullopt;
    return Account{text(query->getColumn(0)), text(query->getColumn(1))};
}

void Repo::list_agents(const ptree&, ptree& reply)
{
    list_rows("SELECT id, host, port, os FROM agents", reply);
}

void Repo::list_users(const ptree&, ptree& reply)
{
    list_rows("SELECT id, login, name, email, role FROM users", reply);
}

void Repo::list_rows(const char* sql, ptree& reply)
{
    SQLite::Statement query(db_, sql);
    ptree data;
    while (query.executeStep())
        append(data, row_object(query));
    done(reply);
    // With no rows there is no "data" key at all, yet the reply still succeeds.
    if (!data.empty())
        reply.add_child("data", data);
}

void Repo::get_agent_data(const ptree& request, ptree& reply)
{
    TaskStore::Reading read = tasks_.reading();
    SQLite::Statement query(read.db,
                            "SELECT id, host, port, passphrase                          FROM agents"
                            "                          WHERE agents.id=?");
    query.bind(1, required(request, "agentid"));
    // An unknown agent id leaves the reply a failure; a found agent's passphrase goes into the
    // reply.
    if (!query.executeStep())
        return;
    reply.put("result.host", text(query.getColumn("host")));
    reply.put("result.port", text(query.getColumn("port")));
    reply.put("result.passphrase", text(query.getColumn("passphrase")));
    done(reply);
}

// Grants are rows of user_agent_map; owner_is_agent tells which side of the
// row owner_id is on.
void Repo::insert_grants(const std::string& owner_id, const std::string& list, bool owner_is_agent)
{
    // The owner is always bound first and the list item second; only the column order changes. For
    // example, agent 5 with list "1,2" gives the (agent_id, user_id) rows (5,1) and (5,2).
    SQLite::Statement insert(
        db_, owner_is_agent
                 ? "insert into user_agent_map (agent_id,user_id,modified) values (?,?,CURRENT_TIMESTAMP)"
                 : "insert into user_agent_map (user_id,agent_id,modified) values (?,?,CURRENT_TIMESTAMP)");
    for (const std::string& item : split_list(list)) {
        // reset lets the one prepared statement run again with new bindings.
        insert.reset();
        insert.bind(1, owner_id);
        insert.bind(2, item);
        insert.exec();
    }
}

void Repo::remove_grants(const std::string& owner_id, bool owner_is_agent)
{
    SQLite::Statement remove(db_, owner_is_agent ? "delete FROM user_agent_map WHERE agent_id=?"
                                                 : "delete FROM user_agent_map WHERE user_id=?");
    remove.bind(1, owner_id);
    remove.exec();
}

void Repo::add_grant_list(ptree& object, const std::string& owner_id, bool owner_is_agent)
{
    SQLite::Statement grants(db_, owner_is_agent
                                      ? "SELECT user_id FROM user_agent_map WHERE agent_id=?"
                                      : "SELECT agent_id FROM user_agent_map WHERE user_id=?");
    grants.bind(1, owner_id);
    ptree list;
    while (grants.executeStep())
        append_text(list, text(grants.getColumn(0)));
    // An owner without grants gets no "users" or "agents" key.
    if (!list.empty())
        object.add_child(owner_is_agent ? "users" : "agents", list);
}

bool Repo::delete_with_grants(const char* delete_sql, const std::string& owner_id, bool owner_is_agent)
{
    int deleted = 0;
    {
        SQLite::Statement remove(db_, delete_sql);
        remove.bind(1, owner_id);
        deleted = remove.exec();
    }
    // Grants are removed only when a row was actually deleted; an unknown id returns false and the
    // caller leaves the reply a failure.
    if (deleted == 0)
        return false;
    remove_grants(owner_id, owner_is_agent);
    return true;
}

// Every change of a row and of its grants runs in one transaction: a failure
// part-way leaves the row and its grants as they were. SQLite::Transaction
// rolls back unless committed.
void Repo::new_with_grants(const std::function<std::string()>& insert_row, const std::string& list,
                           bool owner_is_agent, ptree& reply)
{
    SQLite::Transaction transaction(db_);
    const std::string new_id = insert_row();
    insert_grants(new_id, list, owner_is_agent);
    transaction.commit();
    // The reply is marked done only after the commit has succeeded.
    done_with_id(reply, new_id);
}

void Repo::update_with_grants(const std::function<int()>& update_row, const std::string& owner_id,
                              const std::string& list, bool owner_is_agent, ptree& reply)
{
    SQLite::Transaction transaction(db_);
    // When no row matched, returning before commit rolls the transaction back and the reply stays
    // a failure.
    if (update_row() == 0)
        return;
    // The owner's grants are replaced as a whole: all old rows go, then the given list is
    // inserted.
    remove_grants(owner_id, owner_is_agent);
    insert_grants(owner_id, list, owner_is_agent);
    transaction.commit();
    done(reply);
}

void Repo::agent(const ptree& request, ptree& reply)
{
    // Any other operation leaves the reply a failure.
    const std::string operation = par(request, "operation");
    const std::string agent_id = par(request, "agentid");
    if (operation == "new") {
        new_with_grants(
            [&] {
                {
                    SQLite::Statement insert(db_, "insert into agents (host,port,os,passphrase) values (?,?,?,?)");
                    bind_pars(insert, request, {"host", "port", "os", "passphrase"});
                    insert.exec();
                }
                // The new id is found again by host and port, which agent_uk makes unique, so at
                // most one row matches.
                SQLite::Statement query(db_, "SELECT id FROM agents WHERE host=? and port=?");
                bind_pars(query, request, {"host", "port"});
                return query.executeStep() ? text(query.getColumn(0)) : std::string();
            },
            par(request, "userids"), true, reply);
    } else if (operation == "update") {
        update_with_grants(
            [&] {
                SQLite::Statement update(db_,
                                         "update agents set host=?,port=?,os=?,passphrase=?,"
                                         "modified=CURRENT_TIMESTAMP WHERE id=?");
                // bind_pars binds from index 1 and returns the next free index: 4 names take 1 to
                // 4, and agent_id goes to 5.
                update.bind(bind_pars(update, request, {"host", "port", "os", "passphrase"}), agent_id);
                return update.exec();
            },
            agent_id, par(request, "userids"), true, reply);
    } else if (operation == "delete") {
        SQLite::Transaction transaction(db_);
        {
            // An agent named on either side of any QCF cannot be deleted; the return comes before
            // the commit, so the transaction rolls back.
            SQLite::Statement query(db_, "SELECT id FROM qcfs WHERE agent_id_1=? or agent_id_2=?");
            query.bind(1, agent_id);
            query.bind(2, agent_id);
            if (query.executeStep()) {
                reply.put("success", "false");
                reply.put("response", msg::agent_in_qcf);
                return;
            }
        }
        if (!delete_with_grants("delete FROM agents WHERE id=?", agent_id, true))
            return;
        transaction.commit();
        done(reply);
    } else if (operation == "show") {
        // SELECT * returns every column, passphrase included, and the granted user ids are added
        // to it.
        SQLite::Statement query(db_, "SELECT * FROM agents WHERE id=?");
        query.bind(1, agent_id);
        if (!query.executeStep())
            return;
        ptree object = row_object(query);
        add_grant_list(object, agent_id, true);
        done_with(reply, object);
    }
}

void Repo::user(const ptree& request, ptree& reply)
{
    const std::string operation = par(request, "operation");
    const std::string password = par(request, "password");
    const std::string refused = AccountRules::problem(operation, password, par(request, "email"));
    // A refusal from AccountRules sets only the response; "success" stays "false".
    if (!refused.empty()) {
        reply.put("response", refused);
        return;
    }
    std::string hash;
    // Only new, or an update that carries a password, is hashed; an update with an empty password
    // keeps the stored one, and delete and show need no hash.
    if (operation == "new" || (operation == "update" && !password.empty()))
        hash = PasswordHash::make(password);
    // user is a Lock::own action, so it takes mutex_ only here, after the slow hash.
    std::lock_guard<std::mutex> lock(mutex_);
    change_user(request, hash, reply);
}

void Repo::change_user(const ptree& request, const std::string& hash, ptree& reply)
{
    const std::string operation = par(request, "operation");
    const std::string user_id = par(request, "userid");
    if (operation == "new") {
        new_with_grants(
            [&] {
                {
                    SQLite::Statement insert(
                        db_, "insert into users (login,password,name,email,role) values (?,?,?,?,?)");
                    insert.bind(1, par(request, "login"));
                    insert.bind(2, hash);
                    bind_pars(insert, request, {"name", "email", "role"}, 3);
                    insert.exec();
                }
                // The new id is looked up by login, which the users table keeps unique.
                SQLite::Statement query(db_, "SELECT id FROM users WHERE login=?");
                query.bind(1, par(request, "login"));
                return query.executeStep() ? text(query.getColumn(0)) : std::string();
            },
            par(request, "agentids"), false, reply);
    } else if (operation == "update") {
        update_with_grants([&] { return update_user(request, hash, user_id); }, user_id,
                           par(request, "agentids"), false, reply);
    } else if (operation == "delete") {
        SQLite::Transaction transaction(db_);
        if (!delete_with_grants("delete FROM users WHERE id=?", user_id, false))
            return;
        transaction.commit();
        done(reply);
    } else if (operation == "show") {
        SQLite::Statement query(
            db_, "SELECT id, login, name, email, role, created, modified FROM users WHERE id=?");
        query.bind(1, user_id);
        if (!query.executeStep())
            return;
        ptree object = row_object(query);  // the password column is not selected
        add_grant_list(object, user_id, false);
        done_with(reply, object);
    }
}

// The password changes only when a new one was given (hash not empty).
int Repo::update_user(const ptree& request, const std::string& hash, const std::string& user_id)
{
    // An empty hash leaves the password column out of the update.
    if (hash.empty()) {
        SQLite::Statement update(db_,
                                 "update users set login=?, name=?, email=?, role=?, "
                                 "modified=CURRENT_TIMESTAMP WHERE id=?");
        update.bind(bind_pars(update, request, {"login", "name", "email", "role"}), user_id);
        return update.exec();
    }
    SQLite::Statement update(db_,
                             "update users set login=?, password=?, name=?, email=?, "
                             "role=?, modified=CURRENT_TIMESTAMP WHERE id=?");
    update.bind(1, par(request, "login"));
    update.bind(2, hash);
    // name, email and role are bound from index 3 to 3, 4 and 5, and user_id then goes to the
    // returned index 6.
    update.bind(bind_pars(update, request, {"name", "email", "role"}, 3), user_id);
    return update.exec();
}

}  // namespace console
