#pragma once
// Runner: runs one command line as a child process on a thread
// of its own and collects everything the child writes to standard output and
// standard error, in arrival order, into chunks of `chunk_size` bytes.
//
// How it works here:
// - The child is `/bin/sh -c COMMAND`, started with posix_spawn in a process
//   group of its own (its process id is the group id, see child_pid()), with
//   `work_dir` as its current folder when that is set (the caller's current
//   folder never changes), standard input from /dev/null, standard output and
//   standard error on one pipe, every other descriptor closed, the signal mask
//   empty and every signal (SIGPIPE included) at its default action.
// - A `work_dir` that is not a usable folder: "Bad exec: " and the reason on
//   standard error, no child, exit_code 1, finished 1; `error` holds the
//   same text for the caller to pass on (so does any other failure to
//   start the child).
// - exit_code is the child's exit status; a child killed by signal n gives
//   128 + n; 1 when no status can be had.
// - The reader takes whatever the pipe holds in one read (up to the room left
//   in the current buffer), so output still reaches the chunks as soon as the
//   child writes it, in order, cut at chunk_size.
// - The Runner ends once the child itself has ended and the bytes that were in
//   the pipe at that moment are read (the first failed read after the child
//   has ended). A background grandchild that keeps the pipe open, even
//   one that writes without pause, cannot keep the Runner running; what it
//   writes after the child has ended is lost (it gets SIGPIPE or EPIPE once the
//   Runner has closed its end).
//
// Caller contract, chosen on purpose:
// - OutputChunk owns its bytes (a std::unique_ptr with a deleter that hands
//   the buffer back to the Runner's small pool of buffers): "the caller frees
//   the data" becomes "the chunk frees its data when it is destroyed".
// - pop() returns the oldest full chunk when there is one, otherwise hands
//   over `current` (an empty chunk, without allocating, when nothing waits);
//   has_data() therefore reaches 0 once everything was taken.
// - A chunk_size of 0 is refused: the constructor throws std::invalid_argument.
// - The destructor joins the thread (callers wait for `finished` first, so
//   the join returns at once) instead of leaving it running on a dead object.
// - A waiter sleeps in wait_finished() until the thread signals its end, and
//   on_output (when set before start) is called after every read that added
//   bytes, so consumers are told of new output instead of polling for it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/thread/thread.hpp>

// Buffers of one Runner's chunk size. A chunk hands its buffer back when it
// is destroyed, and the Runner reuses a few of them, so a steady stream of
// output does not fault in fresh memory for every chunk. Shared by the Runner
// and its chunks; lives as long as the last of them.
class ChunkPool;

// Deleter of a chunk's buffer: back to its pool, or delete[] without one.
struct ChunkRelease {
    std::shared_ptr<ChunkPool> pool;
    void operator()(char* p) const noexcept;
};

using ChunkBuffer = std::unique_ptr<char[], ChunkRelease>;

// A part of the captured output: the first `length` bytes of `data` are valid.
// The chunk owns its buffer and frees it when it is destroyed.
struct OutputChunk {
    ChunkBuffer data;
    uint64_t length = 0;

    std::string_view view() const { return {data.get(), static_cast<std::size_t>(length)}; }
    std::string str() const { return std::string(view()); }
};

class Runner {
public:
    // Stores the command line and the chunk size and allocates the first
    // buffer; nothing is started. Throws std::invalid_argument for a
    // chunk_size of 0 (and std::bad_alloc when the buffer cannot be had).
    Runner(const std::string& command, uint64_t chunk_size);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Starts the thread body on a thread of its own. Throws
    // boost::thread_resource_error when no thread can be created, and
    // std::logic_error when called a second time.
    void start();

    // The oldest waiting output: a full chunk when one is queued, otherwise
    // whatever `current` holds (length 0 when nothing is waiting).
    OutputChunk pop();

    // Number of queued chunks, plus 1 when `current` holds bytes.
    uint64_t has_data();

    // All queued chunks, then the bytes of `current`, as one text. Nothing is
    // removed. A caller that uses output() never calls pop().
    std::string output();

    // total_bytes read under the mutex.
    uint64_t bytes_read();

    // Process id of the child (also its process group id) once it has been
    // started, 0 before and when no child could be started. Stays set after
    // the child has ended and been reaped: check `finished` first.
    pid_t child_pid() const { return child_pid_.load(std::memory_order_acquire); }

    // Waits until the thread body has returned (no-op when never started).
    void join();

    // Sleeps until `finished` is 1 (returns at once when it is). Only for a
    // started Runner: one that is never started never finishes.
    void wait_finished();

    // The thread body.
    void operator()();

    // Guards total_bytes and the output buffers. Callers that read
    // total_bytes directly take it (Task::has_new_output).
    std::mutex mutex;

    const std::string command;
    // When not empty, the child's current folder. Set before start().
    std::string work_dir;
    // NAME=VALUE entries that replace or add to the child's environment (the
    // rest is this process's). Set before start().
    std::vector<std::string> environment;
    const uint64_t chunk_size;
    // Bytes read from the child so far (read under `mutex`).
    uint64_t total_bytes = 0;
    // 1 as the thread's very last action, once exit_code is stored
    // (release store; read with acquire).
    std::atomic<int32_t> finished{0};
    // Valid once finished is 1.
    int32_t exit_code = 0;
    // Valid once finished is 1: why no child could be run ("work folder
    // \"/x\": No such file or directory"), empty when one ran.
    std::string error;
    // When set (before start), called on the Runner's thread, without the
    // mutex held, after each read that added output.
    std::function<void()> on_output;

private:
    void run();
    // No child: error set to why, exit_code 1, and "Bad exec: " + why on
    // standard error.
    void fail_to_start(const std::string& why);
    void append_full_chunk_locked();

    ChunkBuffer new_buffer();

    boost::thread thread_;
    // Signalled, under `mutex`, when finished becomes 1.
    std::condition_variable finished_cv_;
    std::shared_ptr<ChunkPool> pool_;
    std::deque<OutputChunk> chunks_;
    ChunkBuffer current_;
    uint64_t fill_ = 0;
    std::atomic<pid_t> child_pid_{0};
    bool started_ = false;
};
