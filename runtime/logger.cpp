#include "runtime/logger.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace {

// Local time as 20170127T090503.004215 (fraction left out when zero).
std::string local_timestamp()
{
    auto now = boost::posix_time::microsec_clock::local_time();
    return boost::posix_time::to_iso_string(now);
}

// The number after the first `prefix_len` characters of name, if any.
bool rotation_number(const std::string& name, std::size_t prefix_len, uint64_t& out)
{
    if (name.size() <= prefix_len)
        return false;
    const std::string rest = name.substr(prefix_len);
    if (!std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
        return false;
    if (rest.size() > 10)
        return false;
    const uint64_t n = std::stoull(rest);
    if (n > std::numeric_limits<uint32_t>::max())
        return false;
    out = n;
    return true;
}

}  // namespace

Logger::Logger() : slots_(new char[slot_count * slot_size])
{
    for (int32_t i = 0; i < slot_count; ++i)
        free_slots_.push(i);
}

Logger::~Logger()
{
    stop();
}

int Logger::init(const std::string& file_name, const std::string& dir,
                 uint64_t rotation_size, uint64_t max_logs, int level)
{
    file_name_ = file_name;
    dir_ = dir;
    rotation_size_ = rotation_size;
    max_logs_ = max_logs;
    level_ = level;
    boost::system::error_code ec;
    if (!fs::is_directory(dir_, ec))
        return -1;
    // The live file must be openable, or the log is as good as missing.
    {
        std::ofstream probe((fs::path(dir_) / file_name_).string(), std::ios::app | std::ios::binary);
        if (!probe)
            return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!writer_)
        start_writer();
    return 0;
}

void Logger::start_writer()
{
    writer_ = std::make_unique<boost::thread>(boost::ref(*this));
}

bool Logger::aborted() const
{
    return aborted_.load();
}

void Logger::write(const std::string& text)
{
    if (aborted_)
        return;
    std::string line = local_timestamp();
    line += ' ';
    line += text;
    line += "\r\n";
    push_line(line);
}

bool Logger::push_line(const std::string& line)
{
    int32_t slot = -1;
    while (!free_slots_.pop(slot)) {
        if (aborted_)
            return false;
    }
    // A text longer than a slot loses its tail but keeps its line end, so
    // it never runs into the next line.
    uint64_t length = std::min<uint64_t>(line.size(), slot_size);
    char* dest = slots_.get() + static_cast<std::size_t>(slot) * slot_size;
    if (line.size() > slot_size) {
        std::memcpy(dest, line.data(), slot_size - 2);
        std::memcpy(dest + slot_size - 2, "\r\n", 2);
    } else {
        std::memcpy(dest, line.data(), line.size());
    }
    const LogSlot filled{slot, length};
    while (!filled_slots_.push(filled)) {
        if (aborted_)
            return false;
    }
    return true;
}

void Logger::error(const std::string& text)
{
    if (level_ >= 1)
        write("[error] " + text);
}

void Logger::warning(const std::string& text)
{
    if (level_ >= 2)
        write("[warning] " + text);
}

void Logger::debug(const std::string& text)
{
    if (level_ >= 4)
        write("[debug] " + text);
}

void Logger::trace(const std::string& text)
{
    if (level_ >= 5)
        write("[trace] " + text);
}

void Logger::stop()
{
    std::unique_ptr<boost::thread> writer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        writer = std::move(writer_);
    }
    if (writer && writer->joinable())
        writer->join();
}

void Logger::restart()
{
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = false;
    if (!writer_ && !aborted_)
        start_writer();
}

void Logger::operator()()
{
    try {
        run_writer();
    } catch (const std::exception& e) {
        std::cerr << "EXEPTION: " << e.what() << "\n";
        std::cerr.flush();
        std::lock_guard<std::mutex> lock(mutex_);
        aborted_ = true;
        finished_ = true;
    }
}

void Logger::run_writer()
{
    const std::string live = (fs::path(dir_) / file_name_).string();
    auto open_live = [&](std::ofstream& out) {
        out.open(live, std::ios::app | std::ios::binary);
        if (!out)
            throw std::runtime_error("cannot open log file " + live);
    };
    std::ofstream out;
    open_live(out);
    current_size_ = fs::file_size(live);
    bool empty = false;
    bool unflushed = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if ((empty && finished_) || aborted_)
                break;
        }
        LogSlot item{};
        if (!filled_slots_.pop(item)) {
            empty = true;
            if (!finished_ && !aborted_)
                boost::this_thread::sleep_for(boost::chrono::milliseconds(idle_wait_ms_));
            if (unflushed) {
                out.flush();
                if (echo_)
                    std::cout.flush();
                unflushed = false;
            }
            continue;
        }
        empty = false;
        current_size_ += item.length;
        if (current_size_ >= rotation_size_) {
            out.close();
            rotate();
            open_live(out);
            current_size_ = 0;
        }
        const char* data = slots_.get() + static_cast<std::size_t>(item.slot) * slot_size;
        out.write(data, static_cast<std::streamsize>(item.length));
        if (echo_)
            std::cout.write(data, static_cast<std::streamsize>(item.length));
        unflushed = true;
        free_slots_.push(item.slot);
    }
    out.close();
}

void Logger::rotate()
{
    uint64_t count = 0;
    uint64_t largest = 0;
    uint64_t smallest = std::numeric_limits<uint64_t>::max();
    bool numbered = false;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        if (!fs::is_regular_file(entry.status()))
            continue;
        const std::string name = entry.path().filename().string();
        if (name.find(file_name_) == std::string::npos)
            continue;
        ++count;
        uint64_t n = 0;
        if (rotation_number(name, file_name_.size(), n)) {
            numbered = true;
            largest = std::max(largest, n);
            smallest = std::min(smallest, n);
        }
    }
    if (count >= max_logs_ && numbered)
        fs::remove(fs::path(dir_) / (file_name_ + std::to_string(smallest)));
    fs::rename(fs::path(dir_) / file_name_, fs::path(dir_) / (file_name_ + std::to_string(largest + 1)));
}
