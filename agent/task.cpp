#include "agent/task.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <signal.h>

namespace agent {

namespace {

constexpr const char* password_option = " -p \"";

// Position just after the double-quoted text that starts at begin (the
// opening quote already passed); backslash escapes the next character.
// text.size() when the quote is never closed.
std::size_t end_of_double_quoted(const std::string& text, std::size_t begin)
{
    std::size_t i = begin;
    while (i < text.size()) {
        if (text[i] == '\\' && i + 1 < text.size())
            i += 2;
        else if (text[i] == '"')
            return i + 1;
        else
            ++i;
    }
    return text.size();
}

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
        while (runner.finished.load(std::memory_order_acquire) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } catch (const std::exception& e) {
        // The Runner's thread could not be started: no child ran. Report
        // the task as failed rather than as a success without output.
        std::cerr << "Task Error: " << e.what() << std::endl;
        runner.exit_code = 1;
    }
    done.store(1);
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

bool Task::has_new_output()
{
    {
        std::lock_guard<std::mutex> lock(runner.mutex);
        if (runner.total_bytes == last_sent_size)
            return false;
        last_sent_size = runner.total_bytes;
    }
    output.parse(runner.output());
    return true;
}

void Task::remove_json_file()
{
    if (json_file.empty())
        return;
    if (std::remove(json_file.c_str()) != 0 && errno != ENOENT)
        std::cerr << "remove" << std::endl;
}

std::string Task::mask_command(const std::string& command_line)
{
    const std::string option = password_option;
    std::string masked;
    masked.reserve(command_line.size());
    std::size_t i = 0;
    while (i < command_line.size()) {
        const char c = command_line[i];
        if (command_line.compare(i, option.size(), option) == 0) {
            const std::size_t value = i + option.size();
            const std::size_t after = end_of_double_quoted(command_line, value);
            masked += option;
            masked += password_mask;
            masked += '"';
            i = after;
        } else if (c == '\\' && i + 1 < command_line.size()) {
            masked.append(command_line, i, 2);
            i += 2;
        } else if (c == '"') {
            const std::size_t after = end_of_double_quoted(command_line, i + 1);
            masked.append(command_line, i, after - i);
            i = after;
        } else if (c == '\'') {
            std::size_t close = command_line.find('\'', i + 1);
            const std::size_t after = close == std::string::npos ? command_line.size() : close + 1;
            masked.append(command_line, i, after - i);
            i = after;
        } else {
            masked += c;
            ++i;
        }
    }
    return masked;
}

}  // namespace agent
