// console::Repo: the QCF actions.

#include "console/repo.h"

#include <SQLiteCpp/Statement.h>

#include "console/repo_rows.h"

namespace console {

using namespace repo_rows;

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
    if (with_users)
        add_grant_list(out, text(query.getColumn(0)), true);
    return true;
}

void Repo::add_qcf_agents(ptree& object, SQLite::Statement& qcf_row, bool with_users)
{
    // Each pair names the QCF column that holds an agent id, then the reply key where that agent's
    // object, or "ERROR", is put.
    static const char* const sides[][2] = {{"agent_id_1", "agent1"}, {"agent_id_2", "agent2"}};
    for (const auto& side : sides) {
        ptree agent;
        if (agent_object(text(qcf_row.getColumn(side[0])), with_users, agent))
            object.add_child(side[1], agent);
        else
            object.put(side[1], "ERROR");
    }
}

void Repo::list_qcfs(const ptree&, ptree& reply)
{
    SQLite::Statement query(db_, "SELECT * FROM qcfs");
    ptree data;
    // agent_object prepares and steps statements of its own on db_ while this one is still
    // mid-step, which SQLite allows on one connection.
    while (query.executeStep()) {
        ptree object = row_object(query);
        add_qcf_agents(object, query, true);
        append(data, object);
    }
    done(reply);
    reply.add_child("data", data);  // also when empty
}

void Repo::list_agents_by_role(const ptree& request, ptree& reply)
{
    // A missing par.role raises out of this action. Any role other than source or standby runs
    // neither query and answers done with no data.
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
            // The one prepared statement is reused for each agent, so it is reset before
            // rebinding. An agent that is the source of QCFs 3 and 7 gets qcfs ["3","7"].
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
    // Unlike list_qcfs, an empty result leaves "data" out of the reply.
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
            bind_pars(insert, request, {"qcf_name", "version", "agent_id_1", "agent_id_2"});
            inserted = insert.exec();
        }
        // When no row was inserted, the reply is left without "success" or an id.
        if (inserted == 0)
            return;
        // This reads the rowid of the latest insert on the connection db_, so rowid 12 answers
        // data [{"id":"12"}].
        SQLite::Statement query(db_, "SELECT last_insert_rowid()");
        std::string new_id;
        if (query.executeStep())
            new_id = text(query.getColumn(0));
        done_with_id(reply, new_id);
    } else if (operation == "update") {
        SQLite::Statement update(db_,
                                 "update qcfs set qcf_name=?,version=?,agent_id_1=?,agent_id_2=?,"
                                 "modified=CURRENT_TIMESTAMP WHERE id=?");
        // bind_pars fills placeholders 1 to 4 and returns 5, the index of the WHERE id
        // placeholder.
        const int id_index =
            bind_pars(update, request, {"qcf_name", "version", "agent_id_1", "agent_id_2"});
        update.bind(id_index, qcf_id);
        // exec gives the number of rows changed. An unknown qcfid changes none, so the reply is
        // not marked done; delete below works the same way.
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
        // Unlike list_qcfs, show leaves out the users granted to each agent.
        add_qcf_agents(object, query, false);
        done_with(reply, object);
    }
}

}  // namespace console
