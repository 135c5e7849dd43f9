#include "agent/task.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>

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

}  // namespace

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
