#pragma once
// The agent's task store: one SQLite file with the table tasks. Every
// detachable task is recorded here so that its outcome survives until each
// console has learned it; the table deliveries remembers which console
// (host and port) has accepted the final record of which task. Requests and replies are settings trees ("action",
// "par.*" in; "success", "response", "result" out). Unlike the console's
// store, errors are not turned into replies: SQLite::Exception reaches the
// caller, and whatever ran before the error stays done.

#include <map>
#include <mutex>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <SQLiteCpp/Database.h>

namespace agent {

class Repo {
public:
    // Opens (or creates, mode 0600) the database file at path. Raises
    // SQLite::Exception when it cannot be opened. Does not touch the schema.
    explicit Repo(const std::string& path);
    virtual ~Repo();

    Repo(const Repo&) = delete;
    Repo& operator=(const Repo&) = delete;

    // Runs one action under the repository mutex.
    virtual boost::property_tree::ptree execute(const boost::property_tree::ptree& request);

private:
    using Tree = boost::property_tree::ptree;

    // The actions of execute, by name; an action not in the table is not done.
    using Handler = void (Repo::*)(const Tree& request, Tree& reply);
    static const std::map<std::string, Handler>& actions();

    void reset_repo(const Tree& request, Tree& reply);
    void init_repo(const Tree& request, Tree& reply);
    void purge_repo(const Tree& request, Tree& reply);
    void autopurge(const Tree& request, Tree& reply);
    void add_task(const Tree& request, Tree& reply);
    void close_task(const Tree& request, Tree& reply);
    void get_task(const Tree& request, Tree& reply);
    void get_tasks(const Tree& request, Tree& reply);
    // par.taskid's child runs in process group par.pgid, whose leader
    // started at par.started (clock ticks after boot).
    void set_task_group(const Tree& request, Tree& reply);
    // "result": for each task that has not ended and whose group is known,
    // its "pgid" and "started", keyed by task id.
    void running_groups(const Tree& request, Tree& reply);
    // par.console accepted the final records of the tasks in par.ids
    // (comma-separated); a task that has not ended or is gone is skipped.
    void mark_delivered(const Tree& request, Tree& reply);
    // "result": the final record of every ended task whose delivery to
    // par.console is not recorded, keyed by task id.
    void get_undelivered(const Tree& request, Tree& reply);
    // Gives a file of any age the table deliveries.
    void add_deliveries_table();
    // Forgets the deliveries of tasks that are gone.
    void drop_stale_deliveries();
    // Adds the process group columns to a table made without them.
    void add_group_columns();

    // Task record of the row with this id; false when there is none.
    bool read_record(const std::string& taskid, Tree& record);

    SQLite::Database db_;
    std::mutex mutex_;
};

}  // namespace agent
