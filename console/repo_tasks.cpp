// console::Repo: the task store.

#include "console/repo.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <boost/property_tree/json_parser.hpp>

#include "console/repo_rows.h"
#include "runtime/json.h"

namespace console {

using namespace repo_rows;

namespace {

// A console task id of par.displayed-tasks as SQLite would match it against
// the integer column id (blanks around it allowed); false when it is not one.
bool parse_id(const std::string& item, long long& id)
{
    const char* begin = item.c_str();
    char* end = nullptr;
    errno = 0;
    id = std::strtoll(begin, &end, 10);
    if (end == begin || errno != 0)
        return false;
    while (*end == ' ' || *end == '\t')
        ++end;
    return *end == '\0';
}

}  // namespace

void Repo::init_repo(ptree& reply)
{
    db_.exec("DELETE from tasks where finished is null or finished = 'null'");
    db_.exec("VACUUM");
    reply.put("result", "none");
    done(reply);
}

void Repo::purge_repo(const ptree& request, ptree& reply)
{
    const long long days = whole(request, "days", 0);
    // The modifier of datetime('now', ?): minus that many days, bound.
    const unsigned long long magnitude =
        days < 0 ? 0ULL - static_cast<unsigned long long>(days) : static_cast<unsigned long long>(days);
    const std::string modifier = (days < 0 ? "+" : "-") + std::to_string(magnitude) + " days";
    {
        SQLite::Statement remove(db_, "DELETE FROM tasks WHERE finished < datetime('now', ?)");
        remove.bind(1, modifier);
        remove.exec();
    }
    db_.exec("VACUUM");
    reply.put("result", "none");
    done(reply);
}

void Repo::autopurge(const ptree& request, ptree& reply)
{
    const long long count = whole(request, "count", 0);
    SQLite::Statement remove(
        db_, "delete from tasks where id not in (SELECT id FROM tasks ORDER BY started desc LIMIT ?)");
    remove.bind(1, static_cast<int64_t>(count));
    remove.exec();
    reply.put("result", "none");
    done(reply);
}

void Repo::tasks(const ptree& request, ptree& reply)
{
    const std::string agent_id = par(request, "agent_id");
    const ptree& records = request.get_child("par.tasks");
    // One transaction for the push, committed also when a task fails part-way,
    // so that the tasks stored before the failure stay while a
    // push costs one journal sync instead of one per task.
    SQLite::Transaction transaction(db_);
    try {
        SQLite::Statement find(db_, "SELECT id FROM tasks WHERE agent_id=? AND agent_task_id=?");
        SQLite::Statement update(db_,
                                 "UPDATE tasks SET finished=?, modified=CURRENT_TIMESTAMP ,data=? "
                                 "WHERE agent_id=? AND agent_task_id=? AND finished = 'null'");
        SQLite::Statement insert(db_,
                                 "INSERT INTO tasks (agent_id, agent_task_id,started, finished, "
                                 "modified,data) VALUES (?,?,?,?,CURRENT_TIMESTAMP,?)");
        for (const auto& child : records) {
            const std::string& agent_task_id = child.first;
            const ptree& record = child.second;
            find.reset();
            find.bind(1, agent_id);
            find.bind(2, agent_task_id);
            const bool exists = find.executeStep();
            find.reset();
            const std::string finished = record.get<std::string>("finished", "");
            const std::string json = ptree_to_json(record);
            if (exists) {
                update.reset();
                update.bind(1, finished);
                update.bind(2, json);
                update.bind(3, agent_id);
                update.bind(4, agent_task_id);
                update.exec();
            } else {
                insert.reset();
                insert.bind(1, agent_id);
                insert.bind(2, agent_task_id);
                insert.bind(3, record.get<std::string>("started", ""));
                insert.bind(4, finished);
                insert.bind(5, json);
                insert.exec();
            }
        }
    } catch (...) {
        try {
            transaction.commit();
        } catch (...) {
            // The destructor rolls back; the first error is the one answered.
        }
        throw;
    }
    transaction.commit();
    done(reply);
}

void Repo::get_task_updates(const ptree& request, ptree& reply)
{
    const long long limit = whole(request, "limit", -1);  // empty: no limit
    // The ids already shown as finished are left out after the limit: the
    // newest rows are taken first, then filtered, so no statement text
    // depends on the length of the list.
    std::set<long long> displayed;
    for (const std::string& item : split_list(par(request, "displayed-tasks"))) {
        long long id = 0;
        if (parse_id(item, id))
            displayed.insert(id);
    }
    SQLite::Statement query(db_,
                            "SELECT id, agent_id, agent_task_id, started, finished, modified, data "
                            "FROM tasks ORDER BY started DESC LIMIT ?");
    query.bind(1, static_cast<int64_t>(limit));
    ptree data;
    while (query.executeStep()) {
        const SQLite::Column id = query.getColumn(0);
        if (id.isInteger() && displayed.count(id.getInt64()))
            continue;
        ptree object;
        const SQLite::Column stored = query.getColumn(6);
        if (!stored.isNull()) {
            std::istringstream in(stored.getString());
            try {
                boost::property_tree::read_json(in, object);
            } catch (const std::exception&) {
                object.clear();  // not JSON: the four row keys only
            }
        }
        set(object, "id", text(id, "null"));
        set(object, "agent_id", text(query.getColumn(1), "null"));
        set(object, "agent_task_id", text(query.getColumn(2), "null"));
        set(object, "modified", text(query.getColumn(5), "null"));
        append(data, object);
    }
    done(reply);
    reply.add_child("data", data);  // also when empty
}

void Repo::last_updates(ptree& reply)
{
    SQLite::Statement agents(db_, "SELECT agents.id, agents.host, agents.port, agents.passphrase FROM agents");
    SQLite::Statement started(db_, "SELECT started FROM tasks WHERE agent_id=? ORDER by started");
    ptree result;
    while (agents.executeStep()) {
        started.reset();
        started.bind(1, static_cast<int64_t>(agents.getColumn(0).getInt64()));
        std::string answer;
        while (started.executeStep()) {
            const std::string value = text(started.getColumn(0), "null");
            if (value == "null" || value.empty()) {
                answer.clear();
                break;
            }
            answer = value;
        }
        started.reset();
        ptree object;
        object.put("started", answer);
        for (int i = 0; i < agents.getColumnCount(); ++i)
            set(object, agents.getColumnName(i), text(agents.getColumn(i), "null"));
        result.put_child(ptree::path_type(text(agents.getColumn(0), "null"), '\0'), object);
    }
    done(reply);
    reply.add_child("result", result);
}

}  // namespace console
