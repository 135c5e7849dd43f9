#include "agent/pusher.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <iterator>

#include <sys/socket.h>

#include "agent/messages.h"
#include "https/codecs.h"
#include "runtime/json.h"
#include "https/web_client.h"
#include "runtime/config.h"
#include "runtime/gzip.h"

namespace agent {

namespace {

using Tree = boost::property_tree::ptree;
using Clock = std::chrono::steady_clock;
constexpr auto tick_pause = std::chrono::milliseconds(Pusher::tick_pause_ms);

constexpr uint64_t fallback_push_deadline_ms = 30000;
constexpr int trace_level = 5;
// How long past its deadline a push may still run before its socket is shut.
constexpr auto push_grace = std::chrono::seconds(2);

// The current UTC time as the repository writes its stamps
// ("2024-05-01 12:00:00"), so that the two compare as text.
std::string utc_stamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

// How the repository names a console in its deliveries.
std::string console_key(const ConsoleEntry& entry)
{
    return entry.host + "/" + entry.port;
}

// Sets member key of an object tree, replacing the one that is there.
void set_member(Tree& tree, const std::string& key, Tree value)
{
    auto found = tree.find(key);
    if (found != tree.not_found())
        tree.to_iterator(found)->second.swap(value);
    else
        tree.push_back(Tree::value_type(key, Tree()))->second.swap(value);
}

// Adds the members of from that into does not hold yet.
void add_missing(Tree& into, const Tree& from)
{
    for (const auto& member : from) {
        if (into.find(member.first) == into.not_found())
            into.push_back(member);
    }
}

// JSON text of a parsed block list (an array of the blocks' texts) or of the
// tool's JSON value, as the repository stores it; none is the JSON value null.
std::string json_text(const Tree& snapshot, const char* key)
{
    auto child = snapshot.get_child_optional(key);
    return child ? runtime::json_value_text(*child) : "null";
}

// A running task as pushed: the parsed blocks (TaskOutput::blocks), then
// the task's fields.
Tree live_record(const Task& task, Tree blocks, const std::string& finished,
                 const std::string& errorcode)
{
    Tree record;
    record.swap(blocks);
    const std::pair<const char*, std::string> fields[] = {
        {"id", task.id},          {"cmd", task.cmd},           {"host", task.host},
        {"username", task.username}, {"qcf", task.qcf},        {"started", task.started},
        {"finished", finished},   {"errorcode", errorcode},
    };
    for (const auto& field : fields)
        record.push_back(Tree::value_type(field.first, Tree(field.second)));
    return record;
}

}  // namespace

Pusher::Pusher(boost::asio::io_context& io, int run_value, Repo& repo, runtime::Config& config)
    : running(run_value),
      io_(io),
      repo_(repo),
      config_(config),
      next_console_(consoles_.end())
{
}

Pusher::~Pusher()
{
    {
        std::lock_guard<std::mutex> lock(wake_lock_);
        running = -1;
        wake_.notify_all();
    }
    // The thread uses this object; it ends after its current tick, whose
    // push is bounded by the push deadline.
    if (thread_.joinable())
        thread_.join();
    std::list<std::unique_ptr<Task>> tasks;
    {
        std::lock_guard<std::mutex> lock(tasks_lock_);
        tasks.swap(tasks_);
    }
    // Outside the lock: an end hook that runs now takes it, finds its task
    // gone and returns, and the destruction below waits for it.
    for (auto& task : tasks) {
        task->on_change(nullptr);   // no news to a Pusher that is gone
        // A task still running is left to the end of the process: its
        // destruction would wait for the child.
        if (task->drop_hook())
            task.release();
    }
}

void Pusher::start()
{
    thread_ = boost::thread([this] { (*this)(); });
}

void Pusher::operator()()
{
    while (running.load() > 0) {
        const Clock::time_point start = Clock::now();
        {
            std::lock_guard<std::mutex> lock(wake_lock_);
            news_ = false;   // what comes from here on wakes the pause
        }
        try {
            tick(start);
        } catch (const std::exception& e) {
            const std::string what = e.what();
            config_.logger.trace(what.empty() ? std::string(agent::msg::connection_problem)
                                              : agent::msg::connection_problem_with + what);
        } catch (...) {
            config_.logger.trace(agent::msg::connection_problem);
        }
        pause(start);
    }
    finished = 1;
}

void Pusher::pause(Clock::time_point last_tick)
{
    const Clock::time_point regular = last_tick + tick_pause;
    std::unique_lock<std::mutex> lock(wake_lock_);
    while (running.load() > 0) {
        Clock::time_point until = regular;
        if (news_) {
            lock.unlock();
            until = std::min(until, next_console_due());
            lock.lock();
        }
        if (Clock::now() >= until)
            return;
        wake_.wait_until(lock, until);
    }
}

Clock::time_point Pusher::next_console_due() const
{
    std::lock_guard<std::mutex> lock(consoles_lock_);
    if (consoles_.empty())
        return Clock::time_point::max();
    std::list<Registered>::const_iterator next = next_console_;
    if (next == consoles_.end() || ++next == consoles_.end())
        next = consoles_.cbegin();
    return next->last_served + tick_pause;
}

void Pusher::notify_news()
{
    std::lock_guard<std::mutex> lock(wake_lock_);
    news_ = true;
    wake_.notify_all();
}

void Pusher::stop()
{
    {
        std::lock_guard<std::mutex> lock(wake_lock_);
        running = 0;
        wake_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
}

void Pusher::add_task(std::unique_ptr<Task> task)
{
    Task* added = task.get();
    {
        std::lock_guard<std::mutex> lock(tasks_lock_);
        task->on_change([this] { notify_news(); });
        tasks_.push_back(std::move(task));
    }
    // The end is stored as soon as the child has ended, not at a later tick.
    added->when_done([this, added] { close_ended(added); });
    notify_news();
}

void Pusher::close_ended(Task* task)
{
    try {
        Tree record;
        std::string id;
        {
            std::lock_guard<std::mutex> lock(tasks_lock_);
            const bool listed = std::any_of(tasks_.begin(), tasks_.end(),
                                            [task](const auto& t) { return t.get() == task; });
            if (!listed || task->closed)
                return;
            record = close_task(*task);
            id = task->id;
        }
        hand_to_others(ConsoleEntry(), false, id, record);
    } catch (const std::exception& e) {
        // A tick closes it later.
        config_.logger.error(std::string(agent::msg::closing_task_failed_with) + e.what());
    } catch (...) {
        config_.logger.error(agent::msg::closing_task_failed);
    }
}

void Pusher::close_all()
{
    std::lock_guard<std::mutex> lock(tasks_lock_);
    for (auto& task : tasks_) {
        if (task->closed)
            continue;
        try {
            if (task->done.load() != 1)
                task->interrupted = true;
            close_task(*task);
        } catch (const std::exception& e) {
            config_.logger.error(std::string(agent::msg::closing_task_failed_with) + e.what());
        }
    }
}

void Pusher::register_console(ConsoleEntry entry)
{
    const int budget = retry_count();
    std::lock_guard<std::mutex> lock(consoles_lock_);
    for (auto& registered : consoles_) {
        ConsoleEntry& known = registered.entry;
        if (!known.same_console(entry))
            continue;
        known.session_id = entry.session_id;
        known.agent_id = entry.agent_id;
        known.retry_budget = budget;
        if (entry.last_update != "null") {
            // The console says what it holds: its next turn starts with a
            // fresh first contact from that stamp.
            known.last_update = entry.last_update;
            known.initialised = 0;
        }
        return;
    }
    entry.initialised = 0;
    entry.retry_budget = budget;
    consoles_.push_back(Registered{std::move(entry), Tree()});
    next_console_ = consoles_.end();
}

void Pusher::launch_updates()
{
    {
        std::lock_guard<std::mutex> lock(tasks_lock_);
        for (auto& task : tasks_)
            task->last_sent_size = 0;
    }
    notify_news();
}

void Pusher::remove_console(const ConsoleEntry& entry)
{
    std::lock_guard<std::mutex> lock(consoles_lock_);
    for (auto it = consoles_.begin(); it != consoles_.end(); ++it) {
        if (it->entry.same_console(entry)) {
            consoles_.erase(it);
            next_console_ = consoles_.end();
            return;
        }
    }
}

std::vector<ConsoleEntry> Pusher::consoles() const
{
    std::lock_guard<std::mutex> lock(consoles_lock_);
    std::vector<ConsoleEntry> copies;
    for (const auto& registered : consoles_)
        copies.push_back(registered.entry);
    return copies;
}

std::size_t Pusher::task_count() const
{
    std::lock_guard<std::mutex> lock(tasks_lock_);
    return tasks_.size();
}

void Pusher::tick(Clock::time_point start)
{
    Served served;
    const bool have_served = take_next_console(served, start);
    try {
        if (have_served) {
            if (served.first_contact)
                first_contact(served);
            // What this console still owes is newer than the repository's copy.
            for (const auto& member : served.pending)
                set_member(served.records, member.first, member.second);
            served.pending = Tree();
        }
        Tree closed_record;
        const std::string closed_id = walk_tasks(have_served ? &served.records : nullptr, closed_record);
        if (!closed_id.empty())
            hand_to_others(served.entry, have_served, closed_id, closed_record);
        if (!have_served || served.records.empty())
            return;
        const PushResult result = push(served);
        settle(served, result);
    } catch (...) {
        if (have_served)
            give_back(served);
        throw;
    }
}

bool Pusher::take_next_console(Served& served, Clock::time_point start)
{
    std::lock_guard<std::mutex> lock(consoles_lock_);
    if (consoles_.empty())
        return false;
    if (next_console_ == consoles_.end() || ++next_console_ == consoles_.end())
        next_console_ = consoles_.begin();
    Registered& registered = *next_console_;
    registered.last_served = start;
    served.entry = registered.entry;
    served.pending.swap(registered.pending);
    served.first_contact = registered.entry.initialised == 0;
    registered.entry.initialised = 1;
    return true;
}

void Pusher::first_contact(Served& served)
{
    Tree request;
    request.put("action", "get-tasks");
    request.put("par.started", served.entry.last_update);
    Tree reply = repo_.execute(request);
    if (reply.get<std::string>("success", "") == "true")
        served.records = reply.get_child("result", Tree());
    if (served.entry.last_update.empty()) {
        served.contacted = true;   // that was every task already
        return;
    }

    // Every final record this console has not accepted yet, whatever the
    // task's start: a push that failed, or a process of either side that
    // died, may have taken it.
    Tree undelivered;
    undelivered.put("action", "get-undelivered");
    undelivered.put("par.console", console_key(served.entry));
    reply = repo_.execute(undelivered);
    served.contacted = true;
    if (reply.get<std::string>("success", "") == "true")
        add_missing(served.records, reply.get_child("result", Tree()));
}

std::string Pusher::walk_tasks(Tree* records, Tree& closed_record)
{
    std::list<std::unique_ptr<Task>> gone;
    std::string closed_id;
    {
        std::lock_guard<std::mutex> lock(tasks_lock_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            Task& task = **it;
            // Closed when its child ended; its record went to every console.
            if (task.closed) {
                auto next = std::next(it);
                gone.splice(gone.end(), tasks_, it);
                it = next;
                continue;
            }
            // An end that its hook could not store (a repository error):
            // at most one per tick.
            if (task.done.load() == 1 && closed_id.empty()) {
                closed_record = close_task(task);
                closed_id = task.id;
                auto next = std::next(it);
                gone.splice(gone.end(), tasks_, it);
                it = next;
                continue;
            }
            if (records && task.done.load() != 1 && task.has_new_output()) {
                if (tracing())
                    config_.logger.trace(agent::msg::update_traced + task.id);
                set_member(*records, task.id, live_record(task, task.output.blocks(), "null", "null"));
            }
            ++it;
        }
    }
    // Outside the lock: the destruction waits for the task's thread.
    gone.clear();
    if (records && !closed_id.empty())
        set_member(*records, closed_id, closed_record);   // a copy: the other consoles get it too
    return closed_id;
}

Tree Pusher::close_task(Task& task)
{
    if (tracing())
        config_.logger.trace(agent::msg::end_traced + task.id);
    task.take_new_output();
    const std::string last_line = task.exit_code() != 0 && !task.interrupted ? task.failure_line() : std::string();
    Tree snapshot = task.output.take();
    // A task that the agent's stop ended is recorded as interrupted, as a
    // restart records one that was still running.
    const std::string exit_code = task.interrupted ? std::string("-1") : std::to_string(task.exit_code());
    report_failure_line(task, last_line, snapshot);

    Tree request;
    request.put("action", "close-task");
    request.put("par.taskid", task.id);
    request.put("par.status", exit_code);
    Tree& output = snapshot.get_child("OUTPUT");
    request.put_child("par.output", Tree()).data().swap(output.data());   // moved, not copied
    request.put("par.errors", json_text(snapshot, "errors"));
    request.put("par.progress", json_text(snapshot, "progress"));
    request.put("par.json", json_text(snapshot, "JSON"));
    Tree reply;
    try {
        reply = repo_.execute(request);
    } catch (...) {
        // A later tick tries again with the same output.
        output.data().swap(request.get_child("par.output").data());
        task.output.give_back(std::move(snapshot));
        throw;
    }
    task.closed = true;
    if (reply.get<std::string>("success", "") == "true") {
        config_.logger.debug(agent::msg::task_ended + task.id);
        return reply.get_child("result", Tree());
    }
    config_.logger.error(agent::msg::closing_task_failed);
    // The row is gone (purged from outside); the consoles still learn the end.
    snapshot.erase("OUTPUT");
    return live_record(task, std::move(snapshot), utc_stamp(), exit_code);
}

void Pusher::report_failure_line(const Task& task, const std::string& line, Tree& snapshot)
{
    if (line.empty())
        return;
    const auto listed = snapshot.get_child_optional("errors");
    if (listed && !listed->empty())
        return;   // the tool said why in its own error block
    Tree& errors = listed ? *listed : snapshot.put_child("errors", Tree());
    // A tool that died without an error block: its last line is the task's
    // error, as a block of the tool's would be, so that every report of the
    // task (and the log) says what the tool said last.
    errors.push_back(Tree::value_type("", Tree(line + "\n")));
    config_.logger.error(agent::msg::task_failed + task.id + agent::msg::task_exit_code +
                         std::to_string(task.exit_code()) + agent::msg::task_last_line + line);
}

void Pusher::hand_to_others(const ConsoleEntry& served, bool have_served, const std::string& id,
                            const Tree& record)
{
    std::lock_guard<std::mutex> lock(consoles_lock_);
    for (auto& registered : consoles_) {
        if (have_served && registered.entry.same_console(served))
            continue;
        set_member(registered.pending, id, record);
    }
}

Pusher::PushResult Pusher::push(const Served& served)
{
    const ConsoleEntry& entry = served.entry;
    std::string text = runtime::ptree_to_json(served.records);
    if (tracing())
        config_.logger.trace(agent::msg::data_traced + text);
    std::string body = "agent_id=" + https::url_encode(entry.agent_id) + "&gztasks=" + https::url_encode(runtime::gzip_string(text));
    text = std::string();
    if (tracing())
        config_.logger.trace(agent::msg::request_traced + body);

    const uint64_t deadline_ms = push_deadline_ms();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
    https::WebClient client(io_, entry.host, entry.port, "/api/tasks", config_.get("general.ca"), deadline_ms);
    PushResult result;
    if (client.done.load() == 0) {
        client.request_headers["X-zovagent"] = "yes";
        client.request_headers["Cookie"] = "session_id=" + entry.session_id;
        client.request_body = std::move(body);
        client.read_timeout_ms = deadline_ms;
        // Every wait of the exchange ends by the deadline, also for a
        // console that trickles its answer.
        client.stream.next_layer().set_deadline(deadline);
        client.start();
        if (!client.wait_until(deadline + push_grace)) {
            // Last resort: a shut socket makes any pending wait fail.
            ::shutdown(client.stream.lowest_layer().native_handle(), SHUT_RDWR);
            client.wait();
        }
        if (tracing())
            config_.logger.trace(agent::msg::answer_traced + client.response_body);
        result.accepted = client.response_body.find("\"success\":true") != std::string::npos;
    }
    result.error_text = client.error_text;
    return result;
}

void Pusher::settle(const Served& served, const PushResult& result)
{
    if (result.accepted)
        note_delivered(served);
    {
        std::lock_guard<std::mutex> lock(consoles_lock_);
        for (auto it = consoles_.begin(); it != consoles_.end(); ++it) {
            if (!it->entry.same_console(served.entry))
                continue;
            if (result.accepted) {
                it->entry.retry_budget = retry_count();
                break;
            }
            // Keep the records for the next turn; anything newer that
            // arrived meanwhile wins.
            add_missing(it->pending, served.records);
            if (--it->entry.retry_budget <= 0) {
                config_.logger.debug(agent::msg::pushing_stopped + served.entry.host);
                consoles_.erase(it);
                next_console_ = consoles_.end();
            }
            break;
        }
    }
    if (!result.error_text.empty())
        config_.logger.error(agent::msg::line_count_failed + result.error_text);
}

void Pusher::note_delivered(const Served& served)
{
    std::string ids;
    for (const auto& record : served.records) {
        if (record.second.get<std::string>("finished", "null") == "null")
            continue;
        if (!ids.empty())
            ids += ',';
        ids += record.first;
    }
    if (ids.empty())
        return;
    Tree request;
    request.put("action", "mark-delivered");
    request.put("par.console", console_key(served.entry));
    request.put("par.ids", ids);
    try {
        repo_.execute(request);
    } catch (const std::exception& e) {
        // The records go to this console again at its next first contact;
        // it stores each of them once.
        config_.logger.error(agent::msg::delivery_not_stored + console_key(served.entry) + ": " + e.what());
    }
}

void Pusher::give_back(Served& served)
{
    std::lock_guard<std::mutex> lock(consoles_lock_);
    for (auto& registered : consoles_) {
        if (!registered.entry.same_console(served.entry))
            continue;
        add_missing(registered.pending, served.records);
        add_missing(registered.pending, served.pending);
        if (served.first_contact && !served.contacted)
            registered.entry.initialised = 0;
        return;
    }
}

bool Pusher::tracing() const
{
    return config_.logger.level() >= trace_level;
}

int Pusher::retry_count() const
{
    try {
        return config_.settings.get<int>("general.retrycount");
    } catch (const std::exception&) {
        return 1;
    }
}

uint64_t Pusher::push_deadline_ms() const
{
    const std::string text = config_.get("general.push_deadline_ms");
    uint64_t ms = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || ms > 1000000000)
            return fallback_push_deadline_ms;
        ms = ms * 10 + static_cast<uint64_t>(c - '0');
    }
    return ms > 0 ? ms : fallback_push_deadline_ms;
}

}  // namespace agent
