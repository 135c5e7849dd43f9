#include "agent/task.h"

#include "runtime/command_mask.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>

namespace agent {

Task::Task(const std::string& command_line, const std::string& tags, uint64_t chunk_size)
    : runner(command_line, chunk_size), output(tags), cmd(mask_command(command_line))
{
    runner.on_output = [this] { changed(); };
}

Task::~Task()
{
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
    thread_ = boost::thread([this] { (*this)(); });
    started_thread_ = true;
}

void Task::operator()()
{
    try {
        runner.start();
        runner.wait_finished();
    } catch (const std::exception& e) {
        // The Runner's thread could not be started: no child ran. Report
        // the task as failed rather than as a success without output.
        std::cerr << "Task Error: " << e.what() << std::endl;
        runner.exit_code = 1;
    }
    {
        std::lock_guard<std::mutex> lock(done_lock_);
        done.store(1);
        done_cv_.notify_all();
    }
    changed();
    remove_json_file();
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
    return mask_password_option(command_line, password_mask);
}

}  // namespace agent
