#include "runtime/logger.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>

#include <time.h>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace {

// Writes value as exactly `width` decimal digits (zero padded) at out.
char* put_digits(char* out, unsigned value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// Local time of now. The broken-down time is cached per thread for the
// current second: converting to local time takes the C library's time-zone
// lock, which callers should not pay on every line.
std::string local_timestamp()
{
    struct Cache {
        time_t second = static_cast<time_t>(-1);
        std::tm local{};
    };
    thread_local Cache cache;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cache.second) {
        localtime_r(&now.tv_sec, &cache.local);
        cache.second = now.tv_sec;
    }
    return Logger::format_time(cache.local, static_cast<uint32_t>(now.tv_nsec / 1000));
}

// The number after the first `prefix_len` characters of name, if any: a
// non-negative decimal integer that fits in 32 bits.
bool rotation_number(const std::string& name, std::size_t prefix_len, uint64_t& out)
{
    if (name.size() <= prefix_len)
        return false;
    const std::string rest = name.substr(prefix_len);
    if (!std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
        return false;
    uint64_t n = 0;
    for (char c : rest) {
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > std::numeric_limits<uint32_t>::max())
            return false;
    }
    out = n;
    return true;
}

}  // namespace

std::string Logger::escaped(const std::string& value)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20 || u == 0x7F) {
                out += "\\x";
                out += hex[u >> 4];
                out += hex[u & 0x0F];
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string Logger::format_time(const std::tm& local, uint32_t micros)
{
    char buf[40];
    char* p = buf;
    const int year = local.tm_year + 1900;
    if (year >= 0 && year <= 9999) {
        p = put_digits(p, static_cast<unsigned>(year), 4);
    } else {
        const std::string y = std::to_string(year);
        p = std::copy(y.begin(), y.end(), p);
    }
    p = put_digits(p, static_cast<unsigned>(local.tm_mon + 1), 2);
    p = put_digits(p, static_cast<unsigned>(local.tm_mday), 2);
    *p++ = 'T';
    p = put_digits(p, static_cast<unsigned>(local.tm_hour), 2);
    p = put_digits(p, static_cast<unsigned>(local.tm_min), 2);
    p = put_digits(p, static_cast<unsigned>(local.tm_sec), 2);
    if (micros != 0) {
        *p++ = '.';
        p = put_digits(p, micros % 1000000, 6);
    }
    return std::string(buf, p);
}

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
    // A live file that cannot be opened leaves the log as good as missing;
    // say so now rather than through a writer that fails at once.
    {
        std::ofstream probe((fs::path(dir_) / file_name_).string(), std::ios::app | std::ios::binary);
        if (!probe)
            return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    start_writer();
    return 0;
}

// Starts a writer unless one runs; the caller holds mutex_. A writer that
// has already ended (drained after `finished`) is joined and replaced.
void Logger::start_writer()
{
    if (writer_ && !writer_alive_) {
        writer_->join();
        writer_.reset();
    }
    if (writer_ || aborted_)
        return;
    writer_alive_ = true;
    try {
        writer_ = std::make_unique<boost::thread>(boost::ref(*this));
    } catch (...) {
        writer_alive_ = false;
        throw;
    }
}

bool Logger::aborted() const
{
    return aborted_.load();
}

void Logger::write(const std::string& text)
{
    log_line("", 0, text);
}

void Logger::log_line(const char* prefix, std::size_t prefix_len, const std::string& text)
{
    if (aborted_)
        return;
    std::string line = local_timestamp();
    line.reserve(line.size() + 1 + prefix_len + text.size() + 2);
    line += ' ';
    line.append(prefix, prefix_len);
    line += text;
    line += "\r\n";
    push_line(line);
}

bool Logger::push_line(const std::string& line)
{
    // Spin for a slot while a writer can free one. With no writer and every
    // slot queued, nothing would ever free a slot: drop the line instead.
    int32_t slot = -1;
    while (!free_slots_.pop(slot)) {
        if (aborted_ || !writer_alive_)
            return false;
    }
    // A text longer than a slot loses its tail but keeps its line end, so
    // it never runs into the next line.
    const uint64_t length = std::min<uint64_t>(line.size(), slot_size);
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
    static const char prefix[] = "[error] ";
    if (level_.load(std::memory_order_relaxed) >= 1)
        log_line(prefix, sizeof prefix - 1, text);
}

void Logger::warning(const std::string& text)
{
    static const char prefix[] = "[warning] ";
    if (level_.load(std::memory_order_relaxed) >= 2)
        log_line(prefix, sizeof prefix - 1, text);
}

void Logger::debug(const std::string& text)
{
    static const char prefix[] = "[debug] ";
    if (level_.load(std::memory_order_relaxed) >= 4)
        log_line(prefix, sizeof prefix - 1, text);
}

void Logger::trace(const std::string& text)
{
    static const char prefix[] = "[trace] ";
    if (level_.load(std::memory_order_relaxed) >= 5)
        log_line(prefix, sizeof prefix - 1, text);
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
    start_writer();
}

void Logger::operator()()
{
    try {
        run_writer();
    } catch (const std::exception& e) {
        std::cerr << "EXEPTION: " << e.what() << "\n";
        std::cerr.flush();
        fail();
    } catch (...) {
        std::cerr << "EXEPTION: unknown error\n";
        std::cerr.flush();
        fail();
    }
}

void Logger::fail()
{
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    finished_ = true;
    writer_alive_ = false;
}

void Logger::run_writer()
{
    const std::string live = (fs::path(dir_) / file_name_).string();
    auto open_live = [&](std::ofstream& out) {
        out.open(live, std::ios::app | std::ios::binary);
        current_size_ = fs::file_size(live);   // throws when it could not be created
        if (!out)
            throw std::runtime_error("cannot open log file " + live);
    };
    std::ofstream out;
    open_live(out);
    bool unflushed = false;
    auto flush = [&] {
        if (!unflushed)
            return;
        out.flush();
        if (echo_)
            std::cout.flush();
        unflushed = false;
    };
    for (;;) {
        // `finished` is read before the pop, so an empty pop after seeing it
        // proves that every line queued before `stop` has been written.
        bool finished_seen = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (aborted_) {
                writer_alive_ = false;
                break;
            }
            finished_seen = finished_;
        }
        LogSlot item{};
        if (!filled_slots_.pop(item)) {
            if (finished_seen) {
                // Decide to end under the mutex, so that a `restart` either
                // sees this writer still running or finds it gone.
                std::lock_guard<std::mutex> lock(mutex_);
                if (finished_) {
                    writer_alive_ = false;
                    break;
                }
                continue;
            }
            idle_wait();
            flush();
            continue;
        }
        current_size_ += item.length;
        if (current_size_ >= rotation_size_) {
            flush();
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
    flush();
    out.close();
}

// Waits up to idle_wait_ms_ for lines to gather, so a burst reaches the
// file in one flush. The wait ends early once every slot is taken: callers
// are then spinning for a free slot, and sleeping on would only stall them.
void Logger::idle_wait()
{
    const auto until = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(idle_wait_ms_);
    while (!finished_ && !aborted_ && boost::chrono::steady_clock::now() < until) {
        if (free_slots_.empty())
            return;
        boost::this_thread::sleep_for(boost::chrono::microseconds(100));
    }
}

void Logger::rotate()
{
    uint64_t count = 0;
    uint64_t largest = 0;
    uint64_t smallest = std::numeric_limits<uint64_t>::max();
    for (const auto& entry : fs::directory_iterator(dir_)) {
        if (!fs::is_regular_file(entry.status()))
            continue;
        const std::string name = entry.path().filename().string();
        if (name.find(file_name_) == std::string::npos)
            continue;
        ++count;
        uint64_t n = 0;
        if (rotation_number(name, file_name_.size(), n)) {
            largest = std::max(largest, n);
            smallest = std::min(smallest, n);
        }
    }
    const fs::path folder(dir_);
    if (count >= max_logs_ && smallest != std::numeric_limits<uint64_t>::max())
        fs::remove(folder / (file_name_ + std::to_string(smallest)));
    fs::rename(folder / file_name_, folder / (file_name_ + std::to_string(largest + 1)));
}
