#pragma once
// Leveled process log: 32 slots of 1024 bytes form a ring between the callers
// and one writer thread. A caller takes a ticket (the ring position of its
// line), formats the line straight into that position's slot and publishes it
// through the slot's sequence word; the writer appends the slots in ticket
// order to a LogFile (DIR/FILE, rotated into FILE1, FILE2, ... by size). The
// text of a line is LogLine's.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include <boost/thread/thread.hpp>

#include "runtime/log_line.h"

namespace runtime {

class LogFile;

class Logger {
public:
    static constexpr int slot_count = 32;
    static constexpr std::size_t slot_size = 1024;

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

    void operator()();   // body of the writer thread

private:
    // The state of one ring position. `seq` tells whose turn the slot is:
    // equal to a ticket t (t % slot_count == the slot's index), the slot is
    // free for the caller holding t; t + 1, the line of t is in it and waits
    // for the writer, which then sets t + slot_count.
    struct alignas(64) SlotState {
        std::atomic<uint64_t> seq{0};
        uint32_t length = 0;
    };

    void run_writer();
    // The steps of run_writer. unflushed: whether the file holds lines not
    // yet flushed.
    void write_line(LogFile& out, SlotState& state, uint64_t head, bool& unflushed);
    void flush_lines(LogFile& out, bool& unflushed) const;
    // No line at the head yet: watches its slot a moment, then waits and
    // flushes what was written meanwhile.
    void await_line(LogFile& out, const SlotState& state, uint64_t head, bool& unflushed);
    // After `stop`, with no line at the head: true once no caller holds a
    // ticket either (the writer is then no longer alive).
    bool writer_may_end(uint64_t head);
    void idle_wait(bool drowsy);
    bool line_soon(const SlotState& state, uint64_t head) const;
    void start_writer();
    void fail();
    void log_line(const char* prefix, std::size_t prefix_len, const std::string& text);
    bool take_ticket(uint64_t& ticket);
    void wait_for_slot(unsigned spins);
    void publish(uint64_t ticket, uint32_t length);
    void wake_writer();
    bool writer_has_work() const;

    std::atomic<int32_t> level_{0};
    std::atomic<bool> echo_{false};
    std::unique_ptr<char[]> slots_;
    std::unique_ptr<SlotState[]> states_;
    alignas(64) std::atomic<uint64_t> tail_{0};   // next ticket
    alignas(64) std::atomic<uint64_t> head_{0};   // next ticket the writer takes
    alignas(64) std::atomic<uint32_t> waiters_{0};   // callers yielding for a free slot
    // How the writer waits, so that callers wake it only when it matters.
    enum WriterWait { not_waiting, wait_for_half, wait_for_any_line };
    std::atomic<int> writer_wait_{not_waiting};
    std::atomic<bool> aborted_{false};
    std::atomic<bool> finished_{false};
    std::string file_name_ = "log.log";
    std::string dir_ = "log";
    uint64_t rotation_size_ = 100000000;
    uint64_t max_logs_ = 10;
    uint64_t idle_wait_ms_ = 10;
    mutable std::mutex mutex_;
    std::condition_variable wake_;   // with mutex_: the writer's idle wait
    std::unique_ptr<boost::thread> writer_;
    // True from the start of a writer thread until it decides to end (set
    // and cleared under mutex_); lets `restart` tell a live writer from an
    // ended one, and a caller stop waiting for a slot that nothing will free.
    std::atomic<bool> writer_alive_{false};
};

}  // namespace runtime
