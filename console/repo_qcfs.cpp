// console::Repo: the QCF actions.

#include "console/repo.h"

#include <SQLiteCpp/Statement.h>

#include "console/repo_rows.h"

namespace console {

using namespace repo_rows;

namespace {

void done(boost::property_tree::ptree& reply)
{
    reply.put("success", "true");
    reply.put("response", Repo::kDone);
}

}  // namespace

// The agent object of a QCF (id, host, port, os, started, modified; never the
// passphrase), with "users" when with_users and the agent has grants.
// False when the agent does not exist.
bool Repo::agent_object(const std::string& agent_id, bool with_users, ptree& out)
{
    SQLite::Statement query(db_, "SELECT id, host, port, os, started, modified FROM agents WHERE id=?");
    query.bind(1, agent_id);
    if (!query.executeStep())
        return false;
    out = row_object(query);
    if (with_users) {
        SQLite::Statement grants(db_, "SELECT user_id FROM user_agent_map WHERE agent_id=?");
        grants.bind(1, text(query.getColumn(0)));
        ptree users;
        while (grants.executeStep())
            append_text(users, text(grants.getColumn(0)));
        if (!users.empty())
            out.add_child("users", users);
    }
    return true;
}

void Repo::list_qcfs(ptree& reply)
{
    SQLite::Statement query(db_, "SELECT * FROM qcfs");
    ptree data;
    while (query.executeStep()) {
        ptree object = row_object(query);
        const std::string agent1 = text(query.getColumn("agent_id_1"));
        const std::string agent2 = text(query.getColumn("agent_id_2"));
        ptree agent;
        if (agent_object(agent1, true, agent))
            object.add_child("agent1", agent);
        else
            object.put("agent1", "ERROR");
        agent.clear();
        if (agent_object(agent2, true, agent))
            object.add_child("agent2", agent);
        else
            object.put("agent2", "ERROR");
        append(data, object);
    }
    done(reply);
    reply.add_child("data", data);  // also when empty
}

void Repo::list_agents_by_role(const ptree& request, ptree& reply)
{
    const std::string role = required(request, "role");
    const char* agents_sql = nullptr;
    const char* qcfs_sql = nullptr;
    if (role == "source") {
        agents_sql = "SELECT id, host, port, os FROM agents where id in (select agent_id_1 from qcfs)";
        qcfs_sql = "SELECT id from qcfs where agent_id_1=?";
    } else if (role == "standby") {
        agents_sql = "SELECT id, host, port, os FROM agents where id in (select agent_id_2 from qcfs)";
        qcfs_sql = "SELECT id from qcfs where agent_id_2=?";
    }
    ptree data;
    if (agents_sql) {
        SQLite::Statement agents(db_, agents_sql);
        SQLite::Statement qcfs(db_, qcfs_sql);
        while (agents.executeStep()) {
            ptree object = row_object(agents);
            qcfs.reset();
            qcfs.bind(1, text(agents.getColumn(0)));
            ptree ids;
            while (qcfs.executeStep())
                append_text(ids, text(qcfs.getColumn(0)));
            object.add_child("qcfs", ids);
            append(data, object);
        }
    }
    done(reply);
    if (!data.empty())
        reply.add_child("data", data);
}

void Repo::qcf(const ptree& request, ptree& reply)
{
    const std::string operation = par(request, "operation");
    const std::string qcf_id = par(request, "qcfid");
    if (operation == "new") {
        int inserted = 0;
        {
            SQLite::Statement insert(
                db_, "insert into qcfs (qcf_name,version,agent_id_1,agent_id_2) values (?,?,?,?)");
            insert.bind(1, par(request, "qcf_name"));
            insert.bind(2, par(request, "version"));
            insert.bind(3, par(request, "agent_id_1"));
            insert.bind(4, par(request, "agent_id_2"));
            inserted = insert.exec();
        }
        if (inserted == 0)
            return;
        SQLite::Statement query(db_, "SELECT last_insert_rowid()");
        std::string new_id;
        if (query.executeStep())
            new_id = text(query.getColumn(0));
        ptree element, data;
        element.put("id", new_id);
        append(data, element);
        done(reply);
        reply.add_child("data", data);
    } else if (operation == "update") {
        SQLite::Statement update(db_,
                                 "update qcfs set qcf_name=?,version=?,agent_id_1=?,agent_id_2=?,"
                                 "modified=CURRENT_TIMESTAMP WHERE id=?");
        update.bind(1, par(request, "qcf_name"));
        update.bind(2, par(request, "version"));
        update.bind(3, par(request, "agent_id_1"));
        update.bind(4, par(request, "agent_id_2"));
        update.bind(5, qcf_id);
        if (update.exec() > 0)
            done(reply);
    } else if (operation == "delete") {
        SQLite::Statement remove(db_, "delete FROM qcfs WHERE id=?");
        remove.bind(1, qcf_id);
        if (remove.exec() > 0)
            done(reply);
    } else if (operation == "show") {
        SQLite::Statement query(db_, "SELECT * FROM qcfs WHERE id=?");
        query.bind(1, qcf_id);
        if (!query.executeStep())
            return;
        ptree object = row_object(query);
        ptree agent;
        if (agent_object(text(query.getColumn("agent_id_1")), false, agent))
            object.add_child("agent1", agent);
        else
            object.put("agent1", "ERROR");
        agent.clear();
        if (agent_object(text(query.getColumn("agent_id_2")), false, agent))
            object.add_child("agent2", agent);
        else
            object.put("agent2", "ERROR");
        ptree data;
        append(data, object);
        done(reply);
        reply.add_child("data", data);
    }
}

}  // namespace console
