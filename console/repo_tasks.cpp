// console::Repo: the task store.

#include "console/repo.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <boost/property_tree/json_parser.hpp>

#include "console/repo_rows.h"
#include "console/task_record_text.h"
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

// The ids of par.displayed-tasks, sorted. The list names every task a
// session has been shown finished and comes with each of its polls, so it
// is read in place, item by item.
std::vector<long long> displayed_ids(const ptree& request)
{
    const std::string list = par(request, "displayed-tasks");
    std::vector<long long> displayed;
    std::string item;
    for (std::size_t begin = 0; begin < list.size();) {
        const std::size_t comma = std::min(list.find(',', begin), list.size());
        item.assign(list, begin, comma - begin);
        long long id = 0;
        if (parse_id(item, id))
            displayed.push_back(id);
        begin = comma + 1;
    }
    std::sort(displayed.begin(), displayed.end());
    return displayed;
}

// True for a row whose id column is one of displayed.
bool is_displayed(const std::vector<long long>& displayed, const SQLite::Column& id)
{
    return id.isInteger() && std::binary_search(displayed.begin(), displayed.end(), id.getInt64());
}

// The columns of a task row as the answer reads them.
const char* const kTaskColumns = "id, agent_id, agent_task_id, started, finished, modified, data";

// The answer's element of the current row of a statement over kTaskColumns:
// the stored record with the four row keys put over it.
ptree task_object(SQLite::Statement& row)
{
    ptree object;
    const SQLite::Column stored = row.getColumn(6);
    if (!stored.isNull()) {
        std::istringstream in(stored.getString());
        try {
            boost::property_tree::read_json(in, object);
        } catch (const std::exception&) {
            object.clear();  // not JSON: the four row keys only
        }
    }
    set(object, "id", text(row.getColumn(0), "null"));
    set(object, "agent_id", text(row.getColumn(1), "null"));
    set(object, "agent_task_id", text(row.getColumn(2), "null"));
    set(object, "modified", text(row.getColumn(5), "null"));
    return object;
}

// The answer's element of a row, built from its stored record read by
// whole_row ("SELECT data ... WHERE id=?"); nothing when the row is gone.
std::optional<TaskRecordText::Element> stored_element(SQLite::Statement& whole_row, int64_t id,
                                                      const TaskRecordText::RowKeys& keys)
{
    whole_row.reset();
    whole_row.bind(1, id);
    if (!whole_row.executeStep())
        return std::nullopt;
    const SQLite::Column stored = whole_row.getColumn(0);
    std::optional<std::string_view> data;
    if (!stored.isNull())
        data = std::string_view(static_cast<const char*>(stored.getBlob()), static_cast<std::size_t>(stored.getBytes()));
    return TaskRecordText::element(data, keys);
}

// Marks the end of a store's changes to the kept task texts, however the
// store ends.
class ChangesDone {
public:
    explicit ChangesDone(TaskTextCache& texts) : texts_(texts) {}
    ~ChangesDone() { texts_.changes_done(); }
    ChangesDone(const ChangesDone&) = delete;
    ChangesDone& operator=(const ChangesDone&) = delete;

private:
    TaskTextCache& texts_;
};

}  // namespace

void Repo::add_task_indexes()
{
    // The newest start first, ties in id order as a sort of the table gives
    // them; each agent's starts; the tasks still running. A file without the
    // table yet gets them with the schema.
    db_.tryExec("CREATE INDEX IF NOT EXISTS tasks_started ON tasks (started DESC)");
    db_.tryExec("CREATE INDEX IF NOT EXISTS tasks_agent_started ON tasks (agent_id, started)");
    db_.tryExec("CREATE INDEX IF NOT EXISTS tasks_running ON tasks (finished) "
                "WHERE finished is null or finished = 'null'");
}

void Repo::init_repo(const ptree&, ptree& reply)
{
    db_.exec("DELETE from tasks where finished is null or finished = 'null'");
    // Rebuilding the file costs seconds on a large one; it is worth it only
    // when much of the file is free.
    const long long pages = db_.execAndGet("PRAGMA page_count").getInt64();
    const long long free_pages = db_.execAndGet("PRAGMA freelist_count").getInt64();
    if (free_pages * 4 > pages)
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

void Repo::notice_other_writers()
{
    // The writer's data version moves only with commits of other
    // connections: the readers never write, so those are another process's
    // (an administrator's tool, the purge mode, a second console), which may
    // have changed any row in any way.
    long long version = 0;
    {
        const StatementCache::Lent query = statements_.statement("PRAGMA data_version");
        query->executeStep();
        version = query->getColumn(0).getInt64();
    }
    if (version == data_version_)
        return;
    texts_.forget_all();
    task_rows_bound_ = -1;
    data_version_ = version;
}

bool Repo::over_count(long long count)
{
    notice_other_writers();
    return task_rows_bound_ < 0 || task_rows_bound_ > count;
}

void Repo::autopurge(const ptree& request, ptree& reply)
{
    const long long count = whole(request, "count", 0);
    // Every task after the count newest goes, found through the index of
    // start times, in the same order as the newest are answered. A negative
    // count keeps everything. Nothing is looked at while fewer are stored.
    if (count >= 0 && over_count(count)) {
        SQLite::Statement remove(
            db_, "DELETE FROM tasks WHERE id IN (SELECT id FROM tasks ORDER BY started DESC LIMIT -1 OFFSET ?)");
        remove.bind(1, static_cast<int64_t>(count));
        remove.exec();
        task_rows_bound_ = count;
    }
    reply.put("result", "none");
    done(reply);
}

void Repo::push_tasks(const ptree& request, ptree& reply)
{
    const std::vector<TaskRecordText::Stored> pushed = TaskRecordText::pushed_tree(request.get_child("par.tasks"));
    std::lock_guard<std::mutex> lock(mutex_);
    tasks(par(request, "agent_id"), pushed, reply);
}

void Repo::tasks(const std::string& agent_id, const std::vector<TaskRecordText::Stored>& records, ptree& reply)
{
    // Polls that find the writer busy leave the look for other writers to
    // the store: before it and after its commit.
    notice_other_writers();
    ChangesDone changes_done(texts_);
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
        for (const TaskRecordText::Stored& record : records) {
            find.reset();
            find.bind(1, agent_id);
            find.bind(2, record.agent_task_id);
            const bool exists = find.executeStep();
            if (exists)
                texts_.mark_changing(find.getColumn(0).getInt64());
            find.reset();
            if (exists) {
                update.reset();
                update.bind(1, record.finished);
                update.bind(2, record.json);
                update.bind(3, agent_id);
                update.bind(4, record.agent_task_id);
                update.exec();
            } else {
                insert.reset();
                insert.bind(1, agent_id);
                insert.bind(2, record.agent_task_id);
                insert.bind(3, record.started);
                insert.bind(4, record.finished);
                insert.bind(5, record.json);
                insert.exec();
                if (task_rows_bound_ >= 0)
                    ++task_rows_bound_;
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
    notice_other_writers();
    stores_.notify();
    done(reply);
}

void Repo::get_task_updates(const ptree& request, ptree& reply)
{
    const long long limit = whole(request, "limit", -1);  // empty: no limit
    // The ids already shown as finished are left out after the limit: the
    // newest rows are taken first, then filtered, so no statement text
    // depends on the length of the list.
    const std::vector<long long> displayed = displayed_ids(request);
    Reading read = reading();
    SQLite::Statement query(read.db, std::string("SELECT ") + kTaskColumns + " FROM tasks ORDER BY started DESC LIMIT ?");
    query.bind(1, static_cast<int64_t>(limit));
    ptree data;
    while (query.executeStep()) {
        const SQLite::Column id = query.getColumn(0);
        if (is_displayed(displayed, id))
            continue;
        append(data, task_object(query));
    }
    done(reply);
    reply.add_child("data", data);  // also when empty
}

void Repo::notice_other_writers_when_free()
{
    // Texts kept from before another process changed the file are not
    // to be trusted. A poll never waits for a store under way: that
    // store looks for other writers itself as it begins and ends.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock())
        notice_other_writers();
}

std::vector<Repo::TaskElement> Repo::task_elements(const ptree& request)
{
    const long long limit = whole(request, "limit", -1);
    const std::vector<long long> displayed = displayed_ids(request);
    notice_other_writers_when_free();
    Reading read = reading();
    // Taken before the read begins: a text built from it is kept only when
    // no store has ended since.
    const uint64_t generation = texts_.generation();
    SQLite::Transaction snapshot(read.db);
    const StatementCache::Lent newest = read.statements.statement(
        "SELECT id, agent_id, agent_task_id, modified FROM tasks ORDER BY started DESC LIMIT ?");
    newest->bind(1, static_cast<int64_t>(limit));
    const StatementCache::Lent whole_row = read.statements.statement("SELECT data FROM tasks WHERE id=?");
    std::vector<TaskElement> elements;
    // Room for a dashboard's few; a history grows as it is read (thousands
    // of empty places made and freed on every poll cost more than that).
    if (limit >= 0 && limit <= 64)
        elements.reserve(static_cast<std::size_t>(limit));
    while (newest->executeStep()) {
        const SQLite::Column id = newest->getColumn(0);
        if (is_displayed(displayed, id))
            continue;
        TaskElement element;
        element.id = text(id, "null");
        element.agent_id = text(newest->getColumn(1), "null");
        const std::string agent_task_id = text(newest->getColumn(2), "null");
        element.modified = text(newest->getColumn(3), "null");
        if (add_task_text(element, agent_task_id, id, *whole_row, generation))
            elements.push_back(std::move(element));
    }
    snapshot.commit();
    return elements;
}

bool Repo::add_task_text(TaskElement& element, const std::string& agent_task_id, const SQLite::Column& id,
                         SQLite::Statement& whole_row, std::uint64_t generation)
{
    const bool keyed = id.isInteger();
    const auto kept = keyed ? texts_.find(id.getInt64(), element.agent_id, agent_task_id, element.modified) : nullptr;
    if (kept) {
        element.finished = kept->finished;
        element.text = kept->text;
        return true;
    }
    const TaskRecordText::RowKeys keys{element.id, element.agent_id, agent_task_id, element.modified};
    std::optional<TaskRecordText::Element> built = stored_element(whole_row, id.getInt64(), keys);
    if (!built)
        return false;  // cannot be: the same snapshot
    element.finished = std::move(built->finished);
    element.text = std::make_shared<const std::string>(std::move(built->text));
    if (keyed)
        texts_.keep(id.getInt64(),
                    TaskTextCache::Entry{element.agent_id, agent_task_id, element.modified, element.finished,
                                         element.text},
                    generation);
    return true;
}

void Repo::last_updates(const ptree&, ptree& reply)
{
    Reading read = reading();
    SQLite::Database& db = read.db;
    SQLite::Statement agents(db, "SELECT agents.id, agents.host, agents.port, agents.passphrase FROM agents");
    // The newest start of an agent's tasks, or "" when any of them has a
    // start that is NULL, empty or "null" (a walk in start order stops
    // there): each a look-up in the index of each agent's starts.
    SQLite::Statement oldest(db, "SELECT started FROM tasks WHERE agent_id=? ORDER by started LIMIT 1");
    SQLite::Statement unknown(db, "SELECT 1 FROM tasks WHERE agent_id=? AND started IN ('', 'null', X'') LIMIT 1");
    SQLite::Statement newest(db, "SELECT started FROM tasks WHERE agent_id=? ORDER by started DESC LIMIT 1");
    ptree result;
    while (agents.executeStep()) {
        const int64_t agent = agents.getColumn(0).getInt64();
        std::string answer;
        oldest.reset();
        oldest.bind(1, agent);
        unknown.reset();
        unknown.bind(1, agent);
        const bool none_null = !oldest.executeStep() || !oldest.getColumn(0).isNull();
        if (none_null && !unknown.executeStep()) {
            newest.reset();
            newest.bind(1, agent);
            if (newest.executeStep())
                answer = text(newest.getColumn(0), "null");
        }
        oldest.reset();
        unknown.reset();
        newest.reset();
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
