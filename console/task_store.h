#pragma once
// The console's copy of the agents' tasks: the table tasks and everything
// that serves it apart from the rest of the repository.
//
// Pushes are written on the repository's one read-write connection, under
// its mutex (shared with every other writing action of the repository);
// what the browsers poll is read on reader connections of its own, each
// under a mutex of its own, so a poll never waits for a push being stored,
// nor for a long read of another browser. The other polled reads of the
// repository (grants, agent addresses, accounts) share these readers.
//
// Between polls the store keeps each task's answer text (built once per
// change of its row, see TaskTextCache), watches the file's data version
// for commits of other processes (which make every kept text and count
// unknown), counts its stores so that a poll with nothing new can be held
// until the next one, and keeps the ids of the rows it deleted, so that what
// each browser session remembers of tasks can follow what is still stored.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/property_tree/ptree.hpp>

#include "console/statement_cache.h"
#include "console/store_signal.h"
#include "console/task_record_text.h"
#include "console/task_text_cache.h"

namespace console {

class TaskStore {
public:
    using ptree = boost::property_tree::ptree;

    // writer is the repository's read-write connection of the file path,
    // guarded by writer_mutex. Adds the task indexes; opens the readers when
    // the file can have a write-ahead log (else every read takes the writer).
    TaskStore(SQLite::Database& writer, std::mutex& writer_mutex, const std::string& path);
    ~TaskStore();
    TaskStore(const TaskStore&) = delete;
    TaskStore& operator=(const TaskStore&) = delete;

    // The writing actions; each takes the writer's mutex.
    void init(ptree& reply);
    void purge(long long days, ptree& reply);
    void autopurge(long long count, ptree& reply);
    void store(const std::string& agent_id, const std::vector<TaskRecordText::Stored>& records, ptree& reply);
    // With the writer's mutex held by the caller: the table and its indexes
    // were made anew (empty).
    void table_made();

    // One task of a "get-task-updates" answer: its element's JSON text as
    // that answer writes it, and the members that the poll reads.
    struct Element {
        std::string id;
        std::string agent_id;
        std::string modified;
        std::string finished;  // the record's "finished", "null" when absent
        std::shared_ptr<const std::string> text;
    };
    // True for a task id that the asker has been shown finished: such rows
    // are left out after the limit.
    using ShownFinished = std::function<bool(long long id)>;
    // The newest limit tasks (every task for a negative limit), newest
    // first, less those shown finished; read in one snapshot.
    std::vector<Element> elements(long long limit, const ShownFinished& shown_finished);
    // The same as the reply tree of "get-task-updates" (each row's record
    // read and written through the tree).
    void updates_tree(long long limit, const ShownFinished& shown_finished, ptree& reply);
    // The reply of "last-updates".
    void last_updates(ptree& reply);

    // The connection for reading with its lock held: a free reader (or the
    // next in turn when all are busy), or the writer when the file has no
    // second connection; with the connection's kept statements.
    struct Reading {
        std::unique_lock<std::mutex> lock;
        SQLite::Database& db;
        StatementCache& statements;
    };
    Reading reading();

    // Moves after every stored push, once its rows are readable.
    const StoreSignal& stores() const { return stores_; }
    // The held poll: calls look until it returns true; each time it returns
    // false, waits for a store that ended after that look began, at most
    // until. False when until came first.
    bool held(const std::function<bool()>& look, StoreSignal::Clock::time_point until) const;

    // The rows deleted since cursor (a value of next, 0 at first): their
    // ids when known (complete), or only that rows went (the table made
    // anew, rows deleted by another process, or more deleted than are
    // remembered); then ask which are stored.
    struct Deleted {
        uint64_t next = 0;
        bool complete = true;
        std::vector<long long> ids;
    };
    Deleted deleted_since(uint64_t cursor) const;
    // The ids stored now, sorted, and the highest id ever given (a row of a
    // higher id came after this look).
    struct StoredIds {
        std::vector<long long> ids;
        long long highest = 0;
    };
    StoredIds stored_ids();

private:
    void add_indexes();
    // Under the writer's mutex: after a commit of another process, forgets
    // the kept texts and the bound of stored rows. Polls look when the
    // writer is free, a store as it begins and ends.
    void notice_other_writers();
    void notice_other_writers_when_free();
    // Rows that autopurge count may have to delete: false when fewer are
    // stored for sure.
    bool over_count(long long count);
    void write_push(const std::string& agent_id, const std::vector<TaskRecordText::Stored>& records);
    // Runs a deleting statement ending in "RETURNING id", noting each id.
    void delete_rows(SQLite::Statement& remove);
    // Gives element (its keys filled) its text and "finished": the kept
    // ones when they still hold, else built from its row through whole_row
    // and kept. False when the row is gone.
    bool add_text(Element& element, const std::string& agent_task_id, const SQLite::Column& id,
                  SQLite::Statement& whole_row, std::uint64_t generation);
    // Every row may have gone.
    void lose_deleted();

    struct Reader {
        explicit Reader(const std::string& path);
        SQLite::Database db;
        StatementCache statements{db};
        std::mutex mutex;
    };
    static constexpr std::size_t kReaders = 4;
    // Ids of deleted rows remembered for the sessions to catch up with.
    static constexpr std::size_t kDeletedKept = 1u << 16;

    SQLite::Database& writer_;
    std::mutex& writer_mutex_;
    // The writer's kept statements, under writer_mutex_.
    StatementCache writer_statements_{writer_};
    std::vector<std::unique_ptr<Reader>> readers_;
    std::atomic<std::size_t> next_reader_{0};
    TaskTextCache texts_;
    StoreSignal stores_;
    // Upper bound of the stored tasks, -1 when unknown; with the file's
    // data version at which it and the kept texts held (another
    // connection's commit makes both unknown).
    long long rows_bound_ = -1;
    long long data_version_ = -1;

    // deleted_[i] is the deletion numbered first_deleted_ + i; deletions
    // before lost_until_ are not known one by one.
    mutable std::mutex deleted_mutex_;
    std::deque<long long> deleted_;
    uint64_t first_deleted_ = 0;
    uint64_t lost_until_ = 0;
};

}  // namespace console
