#pragma once
// Leveled process log: callers format a line and hand it to one writer
// thread through lock-free queues of slot numbers over 32 slots of 1024 bytes.
// The writer appends to DIR/FILE and rotates into FILE1, FILE2, ... by size.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include <boost/lockfree/queue.hpp>
#include <boost/thread/thread.hpp>

class Logger {
public:
    static constexpr int slot_count = 32;
    static constexpr std::size_t slot_size = 1024;

    struct LogSlot {
        int32_t slot;
        uint64_t length;
    };

    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Stores the five values, then starts the writer when dir exists (0);
    // -1 when dir is missing or the live file cannot be opened (nothing
    // created, no thread). Throws boost::thread_resource_error when the
    // thread cannot be created.
    int init(const std::string& file_name, const std::string& dir,
             uint64_t rotation_size, uint64_t max_logs, int level);

    void write(const std::string& text);     // whatever the level
    void error(const std::string& text);     // level >= 1
    void warning(const std::string& text);   // level >= 2
    void debug(const std::string& text);     // level >= 4
    void trace(const std::string& text);     // level >= 5

    void stop();      // drains every queued line, then ends the writer
    void restart();   // starts a writer unless one runs

    void set_echo(bool on) { echo_.store(on, std::memory_order_relaxed); }
    bool echo() const { return echo_.load(std::memory_order_relaxed); }
    int level() const { return level_.load(std::memory_order_relaxed); }
    bool aborted() const;
    const std::string& file_name() const { return file_name_; }
    const std::string& dir() const { return dir_; }
    uint64_t rotation_size() const { return rotation_size_; }
    uint64_t max_logs() const { return max_logs_; }

    // value as it may stand inside a log line: a backslash, CR, LF, tab and
    // every other control character written as a backslash escape (\r, \n,
    // \t, \x1b, \\), so that a value from outside (a file name, a host, a
    // login) can never end the line or forge another.
    static std::string escaped(const std::string& value);

    // "20170127T090503.004215" for the given local time; the point and the
    // digits are left out when micros is 0.
    static std::string format_time(const std::tm& local, uint32_t micros);

    void operator()();   // body of the writer thread

private:
    void run_writer();
    void rotate();
    void idle_wait();
    void start_writer();
    void fail();
    void log_line(const char* prefix, std::size_t prefix_len, const std::string& text);
    bool push_line(const std::string& line);

    std::atomic<int32_t> level_{0};
    std::atomic<bool> echo_{false};
    std::unique_ptr<char[]> slots_;
    boost::lockfree::queue<LogSlot, boost::lockfree::capacity<slot_count>> filled_slots_;
    boost::lockfree::queue<int32_t, boost::lockfree::capacity<slot_count>> free_slots_;
    std::atomic<bool> aborted_{false};
    std::atomic<bool> finished_{false};
    std::string file_name_ = "log.log";
    std::string dir_ = "log";
    uint64_t rotation_size_ = 100000000;
    uint64_t max_logs_ = 10;
    uint64_t idle_wait_ms_ = 10;
    mutable std::mutex mutex_;
    std::unique_ptr<boost::thread> writer_;
    uint64_t current_size_ = 0;
    // True from the start of a writer thread until it decides to end (set
    // and cleared under mutex_); lets `restart` tell a live writer from an
    // ended one, and a caller stop waiting for a slot that nothing will free.
    std::atomic<bool> writer_alive_{false};
};
