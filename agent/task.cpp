#include "agent/task.h"

#include "agent/messages.h"
#include "runtime/command_mask.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <signal.h>

namespace agent {

namespace {

// Every started task whose object still exists, so that a stop can end
// their children.
class Roster {
public:
    void add(Task* task)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.insert(task);
    }
    void remove(Task* task)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.erase(task);
    }
    // Sends sig (0: none) to the group of every task that has not ended and
    // whose child runs, unless its group is in sent already; marks those
    // tasks interrupted. True when none is left running.
    bool signal_running(int sig, std::set<pid_t>* sent = nullptr)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool all_ended = true;
        for (Task* task : tasks_) {
            if (task->done.load() == 1)
                continue;
            all_ended = false;
            if (sig == 0)
                continue;
            task->interrupted = true;
            const pid_t group = task->runner.child_pid();
            if (group <= 0 || task->runner.finished.load() != 0 || (sent && sent->count(group)))
                continue;
            ::kill(-group, sig);
            if (sent)
                sent->insert(group);
        }
        return all_ended;
    }

private:
    std::mutex mutex_;
    std::set<Task*> tasks_;
};

Roster& roster()
{
    static Roster the_roster;
    return the_roster;
}

// True when a process of one of the groups is still there.
bool any_group_alive(const std::set<pid_t>& groups)
{
    for (pid_t group : groups) {
        if (::kill(-group, 0) == 0)
            return true;
    }
    return false;
}

bool wait_all_ended(std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (roster().signal_running(0))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

Task::Task(const std::string& command_line, const std::string& tags, uint64_t chunk_size)
    : runner(command_line, chunk_size), output(tags), cmd(mask_command(command_line))
{
    runner.on_output = [this] { changed(); };
}

Task::~Task()
{
    roster().remove(this);
    if (started_thread_) {
        if (thread_.joinable())
            thread_.join();
    } else {
        // Never started: no child will read the file, so it goes now.
        remove_json_file();
    }
}

void Task::start()
{
    roster().add(this);
    try {
        thread_ = boost::thread([this] { (*this)(); });
    } catch (...) {
        roster().remove(this);
        throw;
    }
    started_thread_ = true;
}

void Task::when_done(std::function<void()> hook)
{
    {
        std::lock_guard<std::mutex> lock(hook_mutex_);
        if (!ended_) {
            hook_ = std::move(hook);
            return;
        }
    }
    if (hook)
        hook();
}

bool Task::drop_hook()
{
    std::lock_guard<std::mutex> lock(hook_mutex_);
    hook_ = nullptr;
    return !ended_;
}

void Task::end_all_children(std::chrono::milliseconds grace)
{
    // Each group gets one SIGTERM; children that start meanwhile get theirs
    // too. A group outlives its task's child when a member ignores SIGTERM,
    // so the groups themselves are watched.
    std::set<pid_t> sent;
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        const bool tasks_ended = roster().signal_running(SIGTERM, &sent);
        if (tasks_ended && !any_group_alive(sent))
            return;
        if (std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t group : sent)
        ::kill(-group, SIGKILL);
    roster().signal_running(SIGKILL, &sent);
    wait_all_ended(grace);
}

void Task::operator()()
{
    try {
        runner.start();
        // The output is taken as it comes: the Runner holds only a few
        // chunks and the child waits while they are not taken. The Runner
        // wakes this thread for each arrival and at its end, never later.
        for (;;) {
            runner.clear_ready();
            const bool finished = runner.finished.load(std::memory_order_acquire) != 0;
            take_new_output();
            if (finished)
                break;
            runner.wait_ready();
        }
    } catch (const std::exception& e) {
        // The Runner's thread could not be started: no child ran. Report
        // the task as failed rather than as a success without output.
        std::cerr << msg::task_error << e.what() << std::endl;
        runner.exit_code = 1;
    }
    {
        std::lock_guard<std::mutex> lock(done_lock_);
        done.store(1);
        done_cv_.notify_all();
    }
    changed();
    remove_json_file();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(hook_mutex_);
        ended_ = true;
        hook.swap(hook_);
    }
    if (hook)
        hook();
}

void Task::wait_done()
{
    std::unique_lock<std::mutex> lock(done_lock_);
    done_cv_.wait(lock, [this] { return done.load() != 0; });
}

void Task::on_change(std::function<void()> listener)
{
    std::lock_guard<std::mutex> lock(listener_lock_);
    listener_ = std::move(listener);
}

void Task::changed()
{
    std::lock_guard<std::mutex> lock(listener_lock_);
    if (listener_)
        listener_();
}

bool Task::has_new_output()
{
    take_new_output();
    std::lock_guard<std::mutex> lock(take_lock_);
    if (taken_bytes_ == last_sent_size)
        return false;
    last_sent_size = taken_bytes_;
    return true;
}

void Task::take_new_output()
{
    std::lock_guard<std::mutex> lock(take_lock_);
    for (;;) {
        const runtime::OutputChunk chunk = runner.pop();
        if (chunk.length == 0)
            return;
        output.add(chunk.view());
        taken_bytes_ += chunk.length;
    }
}

void Task::remove_json_file()
{
    if (json_file.empty())
        return;
    if (std::remove(json_file.c_str()) != 0 && errno != ENOENT)
        std::cerr << "remove" << std::endl;
}

std::string Task::failure_line() const
{
    std::string line = output.last_loose_line();
    const std::size_t mask_length = std::char_traits<char>::length(password_mask);
    for (const std::string& secret : secrets) {
        if (secret.empty())
            continue;
        for (std::size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + mask_length))
            line.replace(at, secret.size(), password_mask);
    }
    return mask_command(line);
}

std::string Task::mask_command(const std::string& command_line)
{
    return runtime::mask_password_option(command_line, password_mask);
}

}  // namespace agent
