#pragma once
// The console repository: all lasting state of
// zovserver in one SQLite file, reached only through Repo::execute, which
// takes a request tree ("action" and "par.*" parameters) and returns a reply
// tree ("success", "response", then "result" or "data").
//
// One mutex is held for each whole action that writes. Password hashing
// (PBKDF2, a few ms) runs outside it: a new password is hashed before the
// mutex is taken, and a login looks its row up under the mutex and verifies
// after releasing it, so one login does not stall every other request.
// The task table is served by a TaskStore of its own (task_store.h), whose
// reader connections also serve the other reads that every browser request
// makes (grants, agent addresses, accounts).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/property_tree/ptree.hpp>

#include "console/task_record_text.h"
#include "console/task_store.h"

namespace runtime { class Config; }

namespace console {

class Repo {
public:
    // Opens (or creates, with mode 0600) the SQLite file at path, read-write.
    // Does not create the schema ("reset-repo" does). Raises SQLite::Exception
    // with the library's text when the file cannot be opened.
    explicit Repo(const std::string& path);
    // The same on the setting "general.repo" of config (SQLite::Exception
    // when it is unset).
    explicit Repo(const runtime::Config& config);
    virtual ~Repo();

    Repo(const Repo&) = delete;
    Repo& operator=(const Repo&) = delete;

    // Runs one action; never raises.
    virtual boost::property_tree::ptree execute(const boost::property_tree::ptree& request);
    // The action "tasks" on a push whose records are written already: the
    // reply execute gives for the same push.
    boost::property_tree::ptree store_tasks(const std::string& agent_id,
                                            const std::vector<TaskRecordText::Stored>& records);

    const std::string& path() const { return db_.getFilename(); }

    // One task of a "get-task-updates" answer.
    using TaskElement = TaskStore::Element;
    // The elements of execute's "get-task-updates" answer for the same
    // request, in order; raises what that action would answer as an error.
    std::vector<TaskElement> task_elements(const boost::property_tree::ptree& request);
    // The login and role of the user userid as its row holds them now (""
    // for NULL), as the action "user" shows them; nothing when there is no
    // such row. Raises on an error of the repository. Read for every
    // request of a browser session.
    struct Account {
        std::string login;
        std::string role;
    };
    std::optional<Account> account(const std::string& userid);
    // The task store: what the browsers poll and the agents push.
    TaskStore& tasks() { return tasks_; }

private:
    using ptree = boost::property_tree::ptree;

    // The actions of execute, by name. Those marked own take their lock
    // themselves: the reads of what the browsers poll take a reader
    // connection, and the actions that hash a password or write a push's
    // records do that work before taking mutex_. dispatch holds mutex_
    // around every other action. An action not in the table is not done.
    enum class Lock { mutex, own };
    struct Action {
        void (Repo::*handler)(const ptree& request, ptree& reply);
        Lock lock;
    };
    static const std::map<std::string, Action>& actions();
    void dispatch(const ptree& request, ptree& reply);

    // Accounts, agents, grants (repo.cpp).
    void login(const ptree& request, ptree& reply);
    void reset_admin_pass(const ptree& request, ptree& reply);
    void reset_repo(const ptree& request, ptree& reply);
    void check_host_permit(const ptree& request, ptree& reply);
    void list_agents(const ptree& request, ptree& reply);
    void list_users(const ptree& request, ptree& reply);
    // Every row of sql as an object under "data" (left out when none).
    void list_rows(const char* sql, ptree& reply);
    void get_agent_data(const ptree& request, ptree& reply);
    void agent(const ptree& request, ptree& reply);
    // Checks the account's rules and hashes a new password, then takes
    // mutex_ for change_user.
    void user(const ptree& request, ptree& reply);
    void change_user(const ptree& request, const std::string& hash, ptree& reply);
    void insert_grants(const std::string& owner_id, const std::string& list, bool owner_is_agent);
    void remove_grants(const std::string& owner_id, bool owner_is_agent);
    // Adds the owner's grants to object as "users" (of an agent) or
    // "agents" (of a user), when it has any.
    void add_grant_list(ptree& object, const std::string& owner_id, bool owner_is_agent);
    // Runs delete_sql on owner_id and, when a row went, removes its grants.
    bool delete_with_grants(const char* delete_sql, const std::string& owner_id, bool owner_is_agent);
    // "new" of an agent or a user: insert_row adds the row and returns its id,
    // then the grants of list follow.
    void new_with_grants(const std::function<std::string()>& insert_row, const std::string& list,
                         bool owner_is_agent, ptree& reply);
    // "update": update_row changes the row and returns the rows changed;
    // when it found the row, the row's grants are replaced by list.
    void update_with_grants(const std::function<int()>& update_row, const std::string& owner_id,
                            const std::string& list, bool owner_is_agent, ptree& reply);
    int update_user(const ptree& request, const std::string& hash, const std::string& user_id);
    // QCFs (repo_qcfs.cpp).
    void list_qcfs(const ptree& request, ptree& reply);
    void list_agents_by_role(const ptree& request, ptree& reply);
    void qcf(const ptree& request, ptree& reply);
    bool agent_object(const std::string& agent_id, bool with_users, ptree& out);
    // Adds "agent1" and "agent2" to the object of a QCF row: the objects of
    // its two agents, or "ERROR" for one that does not exist.
    void add_qcf_agents(ptree& object, SQLite::Statement& qcf_row, bool with_users);
    // Task store actions (repo_tasks.cpp), handed to tasks_.
    void init_repo(const ptree& request, ptree& reply);
    void purge_repo(const ptree& request, ptree& reply);
    void autopurge(const ptree& request, ptree& reply);
    void push_tasks(const ptree& request, ptree& reply);
    void get_task_updates(const ptree& request, ptree& reply);
    void last_updates(const ptree& request, ptree& reply);

    SQLite::Database db_;
    // Held for each action that writes.
    std::mutex mutex_;
    TaskStore tasks_;
};

}  // namespace console
