#pragma once
// One run of one command line for a console: the child (an embedded Runner),
// the reader of its tagged output, the fields reported with it, and the
// temporary JSON file that has to go once the child has ended. The task's
// thread only waits for the child; consumers (the request handler for a
// synchronous command, the Pusher for a detachable one) wait for `done` or
// are told of changes through a listener, parse the output and report it.
//
// Creator's order: construct, fill host/username/qcf/json_file, start();
// for a detachable task id and started once the repository has stored it.
// A started task is destroyed only after done is 1.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "runtime/tagged_output.h"
#include "runtime/runner.h"

namespace agent {

class Task {
public:
    // What replaces a password value in the reported command line.
    static constexpr const char* password_mask = "********";

    // command_line: what the shell runs; tags: the text of "general.tags";
    // chunk_size: "general.buffer_size". cmd becomes the masked command line.
    Task(const std::string& command_line, const std::string& tags, uint64_t chunk_size);
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Runs operator() on a thread of its own. Throws
    // boost::thread_resource_error when no thread can be created.
    void start();

    // The thread body: starts the child, takes its output as the Runner
    // signals it, and at the Runner's end (woken by it at once, no tick)
    // sets done (waking wait_done and the listener), removes json_file.
    void operator()();

    // Sleeps until done is 1. Only for a started task.
    void wait_done();

    // listener is called (on the Runner's or the task's thread) whenever the
    // child has written more output and once done is 1; an empty function
    // ends the calls. The listener must not throw and must not call back
    // into this task.
    void on_change(std::function<void()> listener);

    // True when the captured output has grown (or last_sent_size was set
    // back to 0) since the last true answer; `output` has then read what is
    // new. Called by the Pusher under its task-list lock.
    bool has_new_output();

    // Runs hook once the child has ended (done is 1, the JSON file gone) on
    // the task's thread, or at once on the caller's thread when that has
    // happened already. One hook at a time.
    void when_done(std::function<void()> hook);
    // Takes back a hook that has not run yet; false when the child has ended
    // (the hook has run or is running).
    bool drop_hook();

    // Ends the process groups of the children of every started task that
    // has not ended (SIGTERM, then SIGKILL for those still there after
    // grace) and marks those tasks interrupted. Returns once they have ended
    // or a further grace has passed.
    static void end_all_children(std::chrono::milliseconds grace);

    // Moves what the Runner holds into `output`, which reads only these new
    // bytes; afterwards the Runner holds none of them. The task's thread
    // calls it as output arrives (the child waits while the Runner's few
    // chunks are not taken); consumers may call it too.
    void take_new_output();

    // The child's exit status; valid once done is 1.
    int32_t exit_code() const { return runner.exit_code; }

    // The last line the child wrote outside its blocks (what a tool that
    // dies without an error block said last), with every value of secrets
    // and any password option masked; "" when there is none. Read it before
    // the output is taken, on the reader's thread.
    std::string failure_line() const;

    // command_line with the value of every password option (-p followed by a
    // double-quoted value, outside any quoting) replaced by password_mask.
    // Backslash escapes inside the quotes are honoured, so an escaped quote
    // does not end the value.
    static std::string mask_command(const std::string& command_line);

    runtime::Runner runner;
    runtime::TaskOutput output;
    std::string id;         // agent task id; empty for a synchronous task
    std::string cmd;        // masked command line: logs, answers, records
    std::string host;       // address of the console that asked for the task
    std::string username;
    std::string qcf;
    std::string started;    // start stamp from the repository
    std::string json_file;  // temporary JSON file named on the command line, or ""
    // Values of the request that no report of the task may show (a password,
    // the agent's passphrase, the console's token): a tool may echo them.
    std::vector<std::string> secrets;
    std::atomic<int32_t> done{0};
    // Byte count of the output read at the last true has_new_output;
    // guarded by the Pusher's task-list lock.
    uint64_t last_sent_size = 0;
    // Ended by the agent's stop rather than on its own.
    std::atomic<bool> interrupted{false};
    // The end is stored in the repository; guarded by the Pusher's
    // task-list lock.
    bool closed = false;

private:
    void remove_json_file();
    void changed();

    std::mutex take_lock_;       // one reader of the Runner at a time
    uint64_t taken_bytes_ = 0;   // output moved into `output` so far; under take_lock_
    std::mutex done_lock_;
    std::condition_variable done_cv_;
    std::mutex listener_lock_;
    std::function<void()> listener_;
    boost::thread thread_;
    bool started_thread_ = false;
    std::mutex hook_mutex_;
    std::function<void()> hook_;
    bool ended_ = false;   // guarded by hook_mutex_
};

}  // namespace agent
