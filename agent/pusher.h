#pragma once
// The agent's one background thread that reports detachable tasks to the
// consoles that talk to it. Each tick takes the next registered console in
// turn, collects task records for it (on first contact the
// finished tasks it may have missed, then the live output of running tasks
// that has grown, and at most one task that has just ended, which it closes
// in the repository) and posts them to the console's "/api/tasks" as
// "agent_id" and "gztasks" (the gzip-compressed JSON map from agent task id
// to record, percent-encoded), with the console's token in the cookie
// "session_id". The console accepts when its answer holds "success":true.
//
// Timing: a tick starts a second after the one before it, or sooner when a
// task has written more output (or ended) and the console next in turn was
// last served a second ago or more: at most one tick per second per console,
// and news leaves at once when the last push to that console is older than
// that. Without registered consoles ticks come once a second.
//
// What keeps a task's final record from being lost:
// - a task's end is stored in the repository as soon as its child ends (a
//   tick stores it when that failed), also while no console is registered,
//   and the closed record goes to every registered console;
// - records of a push that failed stay with that console and go out again
//   until one push is accepted or the console is dropped;
// - a final record counts as delivered to a console only once that console
//   has accepted a push holding it; the repository remembers this per
//   console (host and port), and a console's first contact (a new entry, or
//   a request that says what the console holds, such as launch-updates)
//   also gets every final record not delivered to it, whatever the task's
//   start, so nothing is lost when either side's process dies;
// - a console is dropped only after general.retrycount failed pushes in a
//   row; an accepted push or a new request refills the budget.
// A console that registers again (same host and port) updates its one entry.
// Every push ends within general.push_deadline_ms, so a console that never
// answers cannot hold the thread (or the agent's stop) for longer.
//
// Locks: one over the console list (entries, their pending records and
// budgets, the cursor), one over the task list (tasks and their
// last_sent_size). No operation holds both.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/thread.hpp>

#include "agent/console_entry.h"
#include "agent/repo.h"
#include "agent/task.h"

namespace runtime { class Config; }

namespace agent {

class Pusher {
public:
    // Least time between two ticks for the same console, and between two
    // ticks when nothing is new.
    static constexpr int tick_pause_ms = 1000;

    // io: handed to every outgoing connection; run_value: the thread works
    // while running is above 0 (general.session_timeout); repo and config
    // are borrowed and must outlive the Pusher.
    Pusher(boost::asio::io_context& io, int run_value, Repo& repo, runtime::Config& config);
    // Stops the thread (waiting for it), frees the entries and every task
    // that has ended; a task still running is left to the end of the process.
    ~Pusher();
    Pusher(const Pusher&) = delete;
    Pusher& operator=(const Pusher&) = delete;

    // Starts operator() on a thread of its own; throws
    // boost::thread_resource_error when none can be started.
    void start();
    // The thread body: a tick, then the pause, while running > 0; then
    // finished = 1.
    void operator()();
    // Ends the thread after its current tick (its push is bounded by the
    // push deadline) and waits for it; the pause is cut short.
    void stop();

    // Takes a detachable task over (its id and started already set). Its
    // end is stored in the repository when its child ends, and its record
    // goes to every registered console; its news of output wakes the thread.
    void add_task(std::unique_ptr<Task> task);
    // Stores the end of every task not closed yet, for a stop: a task
    // still running (its child could not be ended) as interrupted.
    void close_all();
    // Registers the console of a request, or updates its entry: newest token
    // and agent id, a full budget, and, unless last_update is "null", the new
    // last update with a fresh first contact.
    void register_console(ConsoleEntry entry);
    // The next ticks send the whole live output of every task again.
    void launch_updates();
    // Drops the entry of that console (same host and port), if any.
    void remove_console(const ConsoleEntry& entry);

    // Copies of the registered entries, in order.
    std::vector<ConsoleEntry> consoles() const;
    // Tasks not yet closed.
    std::size_t task_count() const;

    std::atomic<int32_t> running;
    std::atomic<int32_t> finished{0};

private:
    using Tree = boost::property_tree::ptree;

    using Clock = std::chrono::steady_clock;

    struct Registered {
        ConsoleEntry entry;
        Tree pending;   // records not yet accepted by this console, by task id
        Clock::time_point last_served{};   // start of its last tick
    };

    // What one tick works with for the console it serves.
    struct Served {
        ConsoleEntry entry;
        Tree pending;
        Tree records;
        bool first_contact = false;   // this turn starts with a first contact
        bool contacted = false;       // ... and it has been taken
    };

    struct PushResult {
        bool accepted = false;
        std::string error_text;
    };

    void tick(Clock::time_point start);
    // Sleeps until the next tick is due (see Timing) or the thread is to end.
    void pause(Clock::time_point last_tick);
    // When the console next in turn may be served again; max() without one.
    Clock::time_point next_console_due() const;
    // Called by the tasks: something new to report.
    void notify_news();
    bool take_next_console(Served& served, Clock::time_point start);
    void first_contact(Served& served);
    // Closes at most one ended task; adds live records to records when not
    // null. Returns the closed task's id ("" when none) and its record.
    std::string walk_tasks(Tree* records, Tree& closed_record);
    // Stores the end (sets closed); the stored record, or a record built
    // from the task when its row is gone.
    Tree close_task(Task& task);
    // A task that failed without an error block gets line (what the tool
    // wrote last, masked) as its one error in snapshot, which is logged.
    void report_failure_line(const Task& task, const std::string& line, Tree& snapshot);
    // The end hook of a task: closes it unless that happened already.
    void close_ended(Task* task);
    void hand_to_others(const ConsoleEntry& served, bool have_served, const std::string& id,
                        const Tree& record);
    PushResult push(const Served& served);
    void settle(const Served& served, const PushResult& result);
    // Records in the repository that the console accepted these final records.
    void note_delivered(const Served& served);
    void give_back(Served& served);

    // Whether trace lines are written: their texts are built only then.
    bool tracing() const;
    int retry_count() const;
    uint64_t push_deadline_ms() const;

    boost::asio::io_context& io_;
    Repo& repo_;
    runtime::Config& config_;

    mutable std::mutex consoles_lock_;
    std::list<Registered> consoles_;
    // Entry served last; end() stands for "before the first entry".
    std::list<Registered>::iterator next_console_;

    mutable std::mutex tasks_lock_;
    std::list<std::unique_ptr<Task>> tasks_;

    // Wakes the pause between ticks (stop, and news of the tasks).
    std::mutex wake_lock_;
    std::condition_variable wake_;
    bool news_ = false;   // under wake_lock_

    boost::thread thread_;
};

}  // namespace agent
