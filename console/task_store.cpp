#include "console/task_store.h"

#include <optional>
#include <sstream>

#include <SQLiteCpp/Transaction.h>
#include <boost/property_tree/json_parser.hpp>

#include "console/repo_rows.h"
#include "runtime/private_db_file.h"

namespace console {

using namespace repo_rows;

namespace {

// Texts of task answers kept between polls, at most this many bytes.
constexpr std::size_t kTextBudget = 64u << 20;

// True for a path that names a file a second connection can share.
bool shareable(const std::string& path)
{
    return !path.empty() && path != ":memory:" && path.compare(0, 5, "file:") != 0;
}

// True for a row whose id column is one the asker was shown finished.
bool shown(const TaskStore::ShownFinished& shown_finished, const SQLite::Column& id)
{
    return shown_finished && id.isInteger() && shown_finished(id.getInt64());
}

// The answer's element of the current row of a statement over
// "id, agent_id, agent_task_id, started, finished, modified, data": the
// stored record with the four row keys put over it.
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

TaskStore::TaskStore(SQLite::Database& writer, std::mutex& writer_mutex, const std::string& path)
    : writer_(writer), writer_mutex_(writer_mutex), texts_(kTextBudget)
{
    add_indexes();
    if (!shareable(path))
        return;
    // A reader beside the writer needs the write-ahead log; a file that
    // cannot have one (its folder read-only, say) keeps one connection.
    const std::string mode = writer_.execAndGet("PRAGMA journal_mode=WAL").getString();
    if (mode != "wal")
        return;
    for (std::size_t i = 0; i < kReaders; ++i)
        readers_.push_back(std::make_unique<Reader>(path));
}

TaskStore::~TaskStore() = default;

TaskStore::Reader::Reader(const std::string& path)
    : db(path, SQLite::OPEN_READONLY, runtime::private_db_busy_timeout_ms)
{
}

void TaskStore::add_indexes()
{
    // The newest start first, ties in id order as a sort of the table gives
    // them; each agent's starts; the tasks still running. A file without the
    // table yet gets them with the schema.
    writer_.tryExec("CREATE INDEX IF NOT EXISTS tasks_started ON tasks (started DESC)");
    writer_.tryExec("CREATE INDEX IF NOT EXISTS tasks_agent_started ON tasks (agent_id, started)");
    writer_.tryExec("CREATE INDEX IF NOT EXISTS tasks_running ON tasks (finished) "
                    "WHERE finished is null or finished = 'null'");
}

void TaskStore::table_made()
{
    add_indexes();
    texts_.forget_all();
    rows_bound_ = 0;
    lose_deleted();
}

TaskStore::Reading TaskStore::reading()
{
    if (readers_.empty())
        return Reading{std::unique_lock<std::mutex>(writer_mutex_), writer_, writer_statements_};
    for (const auto& reader : readers_) {
        std::unique_lock<std::mutex> lock(reader->mutex, std::try_to_lock);
        if (lock.owns_lock())
            return Reading{std::move(lock), reader->db, reader->statements};
    }
    Reader& reader = *readers_[next_reader_++ % readers_.size()];
    return Reading{std::unique_lock<std::mutex>(reader.mutex), reader.db, reader.statements};
}

// ------------------------------------------------------------ deleted rows

void TaskStore::lose_deleted()
{
    std::lock_guard<std::mutex> lock(deleted_mutex_);
    // A place of its own, so that a cursor taken before the loss is older
    // than lost_until_.
    deleted_.push_back(0);
    lost_until_ = first_deleted_ + deleted_.size();
    while (deleted_.size() > kDeletedKept) {
        deleted_.pop_front();
        ++first_deleted_;
    }
}

void TaskStore::delete_rows(SQLite::Statement& remove)
{
    std::vector<long long> ids;
    while (remove.executeStep())
        ids.push_back(remove.getColumn(0).getInt64());
    // Outside a transaction the deletion is committed as the statement ends.
    remove.reset();
    if (ids.empty())
        return;
    std::lock_guard<std::mutex> lock(deleted_mutex_);
    deleted_.insert(deleted_.end(), ids.begin(), ids.end());
    while (deleted_.size() > kDeletedKept) {
        deleted_.pop_front();
        ++first_deleted_;
    }
}

TaskStore::Deleted TaskStore::deleted_since(uint64_t cursor) const
{
    Deleted deleted;
    std::lock_guard<std::mutex> lock(deleted_mutex_);
    deleted.next = first_deleted_ + deleted_.size();
    if (cursor < lost_until_ || cursor < first_deleted_) {
        deleted.complete = false;
        return deleted;
    }
    if (cursor < deleted.next)
        deleted.ids.assign(deleted_.begin() + static_cast<std::ptrdiff_t>(cursor - first_deleted_), deleted_.end());
    return deleted;
}

TaskStore::StoredIds TaskStore::stored_ids()
{
    StoredIds stored;
    Reading read = reading();
    SQLite::Transaction snapshot(read.db);
    try {
        const StatementCache::Lent given =
            read.statements.statement("SELECT seq FROM sqlite_sequence WHERE name='tasks'");
        if (given->executeStep())
            stored.highest = given->getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {
        // No numbering kept yet: the stored ids tell.
    }
    const StatementCache::Lent ids = read.statements.statement("SELECT id FROM tasks ORDER BY id");
    while (ids->executeStep())
        stored.ids.push_back(ids->getColumn(0).getInt64());
    if (!stored.ids.empty() && stored.ids.back() > stored.highest)
        stored.highest = stored.ids.back();
    snapshot.commit();
    return stored;
}

// ------------------------------------------------------------ writing

void TaskStore::notice_other_writers()
{
    // The writer's data version moves only with commits of other
    // connections: the readers never write, so those are another process's
    // (an administrator's tool, the purge mode, a second console), which may
    // have changed any row in any way.
    long long version = 0;
    {
        const StatementCache::Lent query = writer_statements_.statement("PRAGMA data_version");
        query->executeStep();
        version = query->getColumn(0).getInt64();
    }
    if (version == data_version_)
        return;
    texts_.forget_all();
    rows_bound_ = -1;
    data_version_ = version;
    lose_deleted();
}

void TaskStore::notice_other_writers_when_free()
{
    // Texts kept from before another process changed the file are not
    // to be trusted. A poll never waits for a store under way: that
    // store looks for other writers itself as it begins and ends.
    std::unique_lock<std::mutex> lock(writer_mutex_, std::try_to_lock);
    if (lock.owns_lock())
        notice_other_writers();
}

void TaskStore::init(ptree& reply)
{
    std::lock_guard<std::mutex> lock(writer_mutex_);
    {
        SQLite::Statement remove(writer_, "DELETE from tasks where finished is null or finished = 'null' RETURNING id");
        delete_rows(remove);
    }
    // Rebuilding the file costs seconds on a large one; it is worth it only
    // when much of the file is free.
    const long long pages = writer_.execAndGet("PRAGMA page_count").getInt64();
    const long long free_pages = writer_.execAndGet("PRAGMA freelist_count").getInt64();
    if (free_pages * 4 > pages)
        writer_.exec("VACUUM");
    reply.put("result", "none");
    done(reply);
}

void TaskStore::purge(long long days, ptree& reply)
{
    // The modifier of datetime('now', ?): minus that many days, bound.
    const unsigned long long magnitude =
        days < 0 ? 0ULL - static_cast<unsigned long long>(days) : static_cast<unsigned long long>(days);
    const std::string modifier = (days < 0 ? "+" : "-") + std::to_string(magnitude) + " days";
    std::lock_guard<std::mutex> lock(writer_mutex_);
    {
        SQLite::Statement remove(writer_, "DELETE FROM tasks WHERE finished < datetime('now', ?) RETURNING id");
        remove.bind(1, modifier);
        delete_rows(remove);
    }
    writer_.exec("VACUUM");
    reply.put("result", "none");
    done(reply);
}

bool TaskStore::over_count(long long count)
{
    notice_other_writers();
    return rows_bound_ < 0 || rows_bound_ > count;
}

void TaskStore::autopurge(long long count, ptree& reply)
{
    std::lock_guard<std::mutex> lock(writer_mutex_);
    // Every task after the count newest goes, found through the index of
    // start times, in the same order as the newest are answered. A negative
    // count keeps everything. Nothing is looked at while fewer are stored.
    if (count >= 0 && over_count(count)) {
        SQLite::Statement remove(writer_,
                                 "DELETE FROM tasks WHERE id IN (SELECT id FROM tasks ORDER BY started DESC LIMIT -1 "
                                 "OFFSET ?) RETURNING id");
        remove.bind(1, static_cast<int64_t>(count));
        delete_rows(remove);
        rows_bound_ = count;
    }
    reply.put("result", "none");
    done(reply);
}

void TaskStore::store(const std::string& agent_id, const std::vector<TaskRecordText::Stored>& records, ptree& reply)
{
    std::lock_guard<std::mutex> lock(writer_mutex_);
    // Polls that find the writer busy leave the look for other writers to
    // the store: before it and after its commit.
    notice_other_writers();
    write_push(agent_id, records);
    notice_other_writers();
    stores_.notify();
    done(reply);
}

void TaskStore::write_push(const std::string& agent_id, const std::vector<TaskRecordText::Stored>& records)
{
    ChangesDone changes_done(texts_);
    // One transaction for the push, committed also when a task fails part-way,
    // so that the tasks stored before the failure stay while a
    // push costs one journal sync instead of one per task.
    SQLite::Transaction transaction(writer_);
    try {
        SQLite::Statement find(writer_, "SELECT id FROM tasks WHERE agent_id=? AND agent_task_id=?");
        SQLite::Statement update(writer_,
                                 "UPDATE tasks SET finished=?, modified=CURRENT_TIMESTAMP ,data=? "
                                 "WHERE agent_id=? AND agent_task_id=? AND finished = 'null'");
        SQLite::Statement insert(writer_,
                                 "INSERT INTO tasks (agent_id, agent_task_id,started, finished, "
                                 "modified,data) VALUES (?,?,?,?,CURRENT_TIMESTAMP,?)");
        // A record's text is bound where it lies, not copied: the push is
        // held in memory once less while its rows are written.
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
                update.bindNoCopy(2, record.json);
                update.bind(3, agent_id);
                update.bind(4, record.agent_task_id);
                update.exec();
            } else {
                insert.reset();
                insert.bind(1, agent_id);
                insert.bind(2, record.agent_task_id);
                insert.bind(3, record.started);
                insert.bind(4, record.finished);
                insert.bindNoCopy(5, record.json);
                insert.exec();
                if (rows_bound_ >= 0)
                    ++rows_bound_;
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
}

// ------------------------------------------------------------ reading

bool TaskStore::held(const std::function<bool()>& look, StoreSignal::Clock::time_point until) const
{
    for (;;) {
        // Counted before the look: a store that ends while it reads wakes
        // the wait at once.
        const uint64_t seen = stores_.count();
        if (look())
            return true;
        if (!stores_.wait_past(seen, until))
            return false;
    }
}

void TaskStore::updates_tree(long long limit, const ShownFinished& shown_finished, ptree& reply)
{
    // The ids already shown as finished are left out after the limit: the
    // newest rows are taken first, then filtered.
    Reading read = reading();
    SQLite::Statement query(read.db, "SELECT id, agent_id, agent_task_id, started, finished, modified, data "
                                     "FROM tasks ORDER BY started DESC LIMIT ?");
    query.bind(1, static_cast<int64_t>(limit));
    ptree data;
    while (query.executeStep()) {
        if (shown(shown_finished, query.getColumn(0)))
            continue;
        append(data, task_object(query));
    }
    done(reply);
    reply.add_child("data", data);  // also when empty
}

std::vector<TaskStore::Element> TaskStore::elements(long long limit, const ShownFinished& shown_finished)
{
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
    std::vector<Element> elements;
    // Room for a dashboard's few; a history grows as it is read (thousands
    // of empty places made and freed on every poll cost more than that).
    if (limit >= 0 && limit <= 64)
        elements.reserve(static_cast<std::size_t>(limit));
    while (newest->executeStep()) {
        const SQLite::Column id = newest->getColumn(0);
        if (shown(shown_finished, id))
            continue;
        Element element;
        element.id = text(id, "null");
        element.agent_id = text(newest->getColumn(1), "null");
        const std::string agent_task_id = text(newest->getColumn(2), "null");
        element.modified = text(newest->getColumn(3), "null");
        if (add_text(element, agent_task_id, id, *whole_row, generation))
            elements.push_back(std::move(element));
    }
    snapshot.commit();
    return elements;
}

bool TaskStore::add_text(Element& element, const std::string& agent_task_id, const SQLite::Column& id,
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

void TaskStore::last_updates(ptree& reply)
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
