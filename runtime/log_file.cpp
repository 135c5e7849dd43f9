/*
 * Writes a log file through a 64 KiB stream buffer and rotates it by renaming. The caller counts
 * each line with reaches_rotation before writing it and calls rotate when that returns true.
 * rotate closes the stream, lets rename_live scan the directory for files of the name and move the
 * live file past the highest number, then reopens the live path. size_ carries the live file's
 * counted length between these calls.
 */
#include "runtime/log_file.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <boost/filesystem.hpp>

namespace runtime {

namespace fs = boost::filesystem;

namespace {

constexpr std::size_t file_buffer_size = 64 * 1024;

// The number after the first `prefix_len` characters of name, if any: a
// non-negative decimal integer that fits in 32 bits.
bool rotation_number(const std::string& name, std::size_t prefix_len, uint64_t& out)
{
    // For example, with prefix "app.log", "app.log12" gives 12, "app.log" has nothing after the
    // prefix and fails, and "app.log.1" fails on its dot. The loop stops as soon as n passes
    // 2^32-1, so a long digit run cannot overflow.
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

LogFile::LogFile(std::string dir, std::string file_name, uint64_t rotation_size, uint64_t max_logs)
    : dir_(std::move(dir)),
      file_name_(std::move(file_name)),
      live_((fs::path(dir_) / file_name_).string()),
      rotation_size_(rotation_size),
      max_logs_(max_logs),
      buffer_(file_buffer_size)
{
    // Set before any open. buffer_ is declared before out_, so the stream is destroyed first and
    // never outlives its buffer.
    out_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
}

void LogFile::open()
{
    out_.open(live_, std::ios::app | std::ios::binary);
    // Appending continues an existing file, so counting starts from its present length.
    size_ = fs::file_size(live_);   // throws when it could not be created
    if (!out_)
        throw std::runtime_error("cannot open log file " + live_);
}

bool LogFile::reaches_rotation(uint64_t length)
{
    // The line is counted before it is written. With a rotation size of 100 and size_ at 90, a
    // 15-byte line gives 105 and asks for rotation first.
    size_ += length;
    return size_ >= rotation_size_;
}

void LogFile::rotate()
{
    out_.close();
    rename_live();
    open();
    size_ = 0;
}

void LogFile::write(const char* data, std::size_t length)
{
    out_.write(data, static_cast<std::streamsize>(length));
}

void LogFile::flush()
{
    out_.flush();
}

void LogFile::close()
{
    out_.close();
}

void LogFile::rename_live()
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
        // The count includes the live file and any other name containing file_name_. With max_logs
        // 3 and app.log, app.log1 and app.log2 present, the count is 3, app.log1 is removed and
        // the live file becomes app.log3.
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
    // With no numbered files, largest stays 0, so the live file becomes FILE1 and smallest stays
    // at its maximum, so nothing is removed.
    fs::rename(folder / file_name_, folder / (file_name_ + std::to_string(largest + 1)));
}

}  // namespace runtime
