#include "runtime/logger.h"

#include <fstream>
#include <iostream>
#include <thread>

#include <boost/filesystem.hpp>

#include "runtime/log_file.h"
#include "runtime/messages.h"

namespace runtime {

namespace fs = boost::filesystem;

namespace {

// A caller that finds the ring full spins this many rounds before it yields
// its processor and tells the writer that someone waits.
constexpr unsigned spin_rounds = 64;
// The writer, finding no line, watches for one this many rounds before it
// goes to sleep (some tens of microseconds).
constexpr unsigned writer_spin_rounds = 1024;

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

Logger::Logger()
    : slots_(std::make_unique<char[]>(slot_count * slot_size)), states_(std::make_unique<SlotState[]>(slot_count))
{
    for (int i = 0; i < slot_count; ++i)
        states_[i].seq.store(static_cast<uint64_t>(i), std::memory_order_relaxed);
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
    if (aborted_.load(std::memory_order_relaxed))
        return;
    uint32_t micros = 0;
    const std::tm& local = LogLine::local_now(micros);
    uint64_t ticket = 0;
    if (!take_ticket(ticket))
        return;
    // The line goes straight into the slot.
    char* const dest = slots_.get() + static_cast<std::size_t>(ticket % slot_count) * slot_size;
    publish(ticket, static_cast<uint32_t>(LogLine::compose(dest, slot_size, local, micros, prefix, prefix_len, text)));
}

// Takes the next ticket once its slot is free. When the ring is full the
// caller spins a little, then yields and counts itself as waiting (which
// wakes the writer). With no writer to free a slot, or after a writer
// failure, the line is dropped instead (false).
bool Logger::take_ticket(uint64_t& ticket)
{
    bool waiting = false;
    bool taken = false;
    unsigned spins = 0;
    uint64_t t = tail_.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t seq = states_[t % slot_count].seq.load(std::memory_order_acquire);
        const auto lead = static_cast<int64_t>(seq - t);
        if (lead == 0) {
            if (tail_.compare_exchange_weak(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                taken = true;
                break;
            }
            continue;   // t now holds the newer tail
        }
        if (lead > 0) {   // someone took t meanwhile
            t = tail_.load(std::memory_order_relaxed);
            continue;
        }
        // The slot still holds the line of the previous round: full.
        if (aborted_.load(std::memory_order_relaxed) || !writer_alive_.load(std::memory_order_acquire))
            break;
        if (spins == spin_rounds && !waiting) {
            waiting = true;
            waiters_.fetch_add(1, std::memory_order_seq_cst);
            wake_writer();
        }
        wait_for_slot(spins++);
        t = tail_.load(std::memory_order_relaxed);
    }
    if (waiting)
        waiters_.fetch_sub(1, std::memory_order_relaxed);
    ticket = t;
    return taken;
}

void Logger::wait_for_slot(unsigned spins)
{
    if (spins < spin_rounds)
        cpu_relax();
    else
        std::this_thread::yield();
}

void Logger::publish(uint64_t ticket, uint32_t length)
{
    SlotState& state = states_[ticket % slot_count];
    state.length = length;
    state.seq.store(ticket + 1, std::memory_order_release);
    const int wait = writer_wait_.load(std::memory_order_seq_cst);
    if (wait == wait_for_any_line ||
        (wait == wait_for_half && ticket + 1 - head_.load(std::memory_order_relaxed) >= slot_count / 2))
        wake_writer();
}

// Wakes the writer out of its idle wait, if it is in one. The writer states
// its wait before it checks for work (under mutex_), and every change that
// counts as work is made before the caller reads that state, so either the
// writer sees the work or the caller sees the wait and notifies under the
// mutex.
void Logger::wake_writer()
{
    if (writer_wait_.load(std::memory_order_seq_cst) == not_waiting)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_one();
}

bool Logger::writer_has_work() const
{
    const uint64_t pending = tail_.load(std::memory_order_seq_cst) - head_.load(std::memory_order_relaxed);
    return finished_ || aborted_ || pending >= slot_count / 2 ||
           (pending > 0 && waiters_.load(std::memory_order_seq_cst) > 0);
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
        wake_.notify_all();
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
        std::cerr << msg::log_writer_failed << e.what() << "\n";
        std::cerr.flush();
        fail();
    } catch (...) {
        std::cerr << msg::log_writer_failed << msg::unknown_error << "\n";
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
    LogFile out(dir_, file_name_, rotation_size_, max_logs_);
    out.open();
    bool unflushed = false;
    uint64_t head = head_.load(std::memory_order_relaxed);
    for (;;) {
        // `finished` is read before the slot, so finding every ticket
        // written after seeing it proves that every line queued before
        // `stop` is in the file.
        const bool finished_seen = finished_.load(std::memory_order_seq_cst);
        SlotState& state = states_[head % slot_count];
        if (state.seq.load(std::memory_order_acquire) == head + 1) {
            write_line(out, state, head, unflushed);
            head_.store(++head, std::memory_order_release);
        } else if (!finished_seen) {
            await_line(out, state, head, unflushed);
        } else if (writer_may_end(head)) {
            break;
        }
    }
    flush_lines(out, unflushed);
    out.close();
}

void Logger::write_line(LogFile& out, SlotState& state, uint64_t head, bool& unflushed)
{
    const uint32_t length = state.length;
    if (out.reaches_rotation(length)) {
        flush_lines(out, unflushed);
        out.rotate();
    }
    const char* data = slots_.get() + static_cast<std::size_t>(head % slot_count) * slot_size;
    out.write(data, length);
    if (echo_.load(std::memory_order_relaxed))
        std::cout.write(data, static_cast<std::streamsize>(length));
    unflushed = true;
    state.seq.store(head + slot_count, std::memory_order_release);
}

void Logger::flush_lines(LogFile& out, bool& unflushed) const
{
    if (!unflushed)
        return;
    out.flush();
    if (echo_)
        std::cout.flush();
    unflushed = false;
}

void Logger::await_line(LogFile& out, const SlotState& state, uint64_t head, bool& unflushed)
{
    if (line_soon(state, head))
        return;
    idle_wait(!unflushed && tail_.load(std::memory_order_seq_cst) == head);
    flush_lines(out, unflushed);
}

bool Logger::writer_may_end(uint64_t head)
{
    if (tail_.load(std::memory_order_seq_cst) != head) {
        // A caller holds the next ticket and is still writing its line: it
        // is queued, so wait for it.
        std::this_thread::yield();
        return false;
    }
    // Decide to end under the mutex, so that a `restart` either sees this
    // writer still running or finds it gone.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!finished_)
        return false;
    writer_alive_ = false;
    return true;
}

// While lines keep coming, the next one is usually a moment away: watching
// its slot for that moment is far cheaper than sleeping and being woken.
bool Logger::line_soon(const SlotState& state, uint64_t head) const
{
    for (unsigned i = 0; i < writer_spin_rounds; ++i) {
        cpu_relax();
        if (state.seq.load(std::memory_order_acquire) == head + 1)
            return true;
    }
    return false;
}

// Waits up to idle_wait_ms_ for lines to gather, so a burst reaches the
// file in one flush. The wait ends early when half the slots hold lines, a
// caller waits for a free slot, or `stop` is called. With nothing queued and
// nothing left to flush there is nothing to gather: the writer then sleeps
// until the next line instead of waking every 10 ms.
void Logger::idle_wait(bool drowsy)
{
    std::unique_lock<std::mutex> lock(mutex_);
    bool woken = false;
    if (drowsy) {
        writer_wait_.store(wait_for_any_line, std::memory_order_seq_cst);
        wake_.wait(lock, [this] { return writer_has_work() || tail_.load() != head_.load(); });
        woken = true;
    } else {
        writer_wait_.store(wait_for_half, std::memory_order_seq_cst);
        woken = wake_.wait_for(lock, std::chrono::milliseconds(idle_wait_ms_), [this] { return writer_has_work(); });
    }
    writer_wait_.store(not_waiting, std::memory_order_relaxed);
    lock.unlock();
    // Work that cannot be taken yet (a caller still writing the line at the
    // head) would make every wait return at once: let that caller run.
    if (woken)
        std::this_thread::yield();
}

}  // namespace runtime
