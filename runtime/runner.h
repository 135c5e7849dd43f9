#pragma once
// Runner: runs one command line as a child process on a thread of its own
// and collects everything the child writes to standard output and standard
// error, in arrival order, into chunks of `chunk_size` bytes. The child is a
// ChildProcess (/bin/sh -c COMMAND in a process group of its own, see
// runtime/child_process.h); its output goes through an OutputPump that holds
// at most `max_chunks` full chunks and stops reading the pipe while they
// wait, so the consumer's pace is the child's (see runtime/output_pump.h).
//
// How it works here:
// - `work_dir`, when set, is the child's current folder (the caller's never
//   changes). One that is not a usable folder: "Bad exec: " and the reason on
//   standard error, no child, exit_code 1, finished 1; `error` holds the
//   same text for the caller to pass on (so does any other failure to start
//   the child).
// - exit_code is the child's exit status; a child killed by signal n gives
//   128 + n; 1 when no status can be had.
// - The reader takes whatever the pipe holds in one read (up to the room left
//   in the current buffer), so output reaches the chunks as soon as the child
//   writes it, in order, cut at chunk_size.
// - The Runner ends once the child itself has ended and the bytes that were in
//   the pipe at that moment are read. A background grandchild that keeps the
//   pipe open cannot keep the Runner running; what it writes after the child
//   has ended is lost.
// - A Runner destroyed while its child still runs has been abandoned: the
//   child's group is ended (SIGTERM, ChildProcess::default_grace, SIGKILL)
//   and what it wrote is dropped. Callers that wait for their children wait
//   for `finished` first, and then nothing is ended.
//
// Caller contract:
// - OutputChunk owns its bytes: the chunk frees them when it is destroyed.
// - pop() returns the oldest full chunk when there is one, otherwise hands
//   over `current` (an empty chunk, without allocating, when nothing waits).
// - output() reads without removing: it suits only outputs that stay below
//   max_chunks chunks, since nothing is read from the pipe while that many
//   wait. Callers of any other output pop.
// - A chunk_size of 0 is refused: the constructor throws std::invalid_argument.
// - A waiter sleeps in wait_finished() until the thread signals its end, or
//   polls ready_fd() beside other descriptors; on_output (when set before
//   start) is called after every read that added bytes. Consumers are told of
//   new output and of the end instead of polling for them.
// - The thread itself never sleeps on a timer and never blocks in waitpid:
//   it waits for output, the child's end (ChildWait, runtime/child_wait.h)
//   and its own abandonment in one poll, also after the child has closed its
//   output (`exec >file 2>&1; long_job`), so such a child is ended as soon as
//   its Runner is abandoned.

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

#include "runtime/child_process.h"
#include "runtime/output_pump.h"
#include "runtime/unique_fd.h"

namespace runtime {

class Runner {
public:
    // Stores the command line and the chunk size and allocates the first
    // buffer; nothing is started. Throws std::invalid_argument for a
    // chunk_size of 0, std::bad_alloc when the buffer cannot be had and
    // std::system_error when its descriptors cannot be had.
    Runner(const std::string& command, uint64_t chunk_size);
    // Joins the thread; a child still running is ended first (abandoned).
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
    // removed (see the caller contract above).
    std::string output();

    // Bytes read from the child so far.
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

    // A descriptor that polls readable once output has arrived or the
    // Runner has finished since the last clear_ready(), so that one consumer
    // can wait for its Runner in a poll() beside other descriptors (its
    // client's socket). The consumer clears it before it looks at the output
    // and at `finished`, so that nothing that comes later is missed.
    int ready_fd() const { return ready_fd_.get(); }
    void clear_ready();
    // Sleeps until ready_fd is readable or other (when >= 0) is readable,
    // hung up or in error; true when other is. Signals do not end the sleep.
    bool wait_ready(int other = -1) const;

    // The thread body.
    void operator()();

    const std::string command;
    // When not empty, the child's current folder. Set before start().
    std::string work_dir;
    // NAME=VALUE entries that replace or add to the child's environment (the
    // rest is this process's). Set before start().
    std::vector<std::string> environment;
    // The child dies with this process (see ChildProcess::Options). Set
    // before start().
    bool dies_with_owner = false;
    const uint64_t chunk_size;
    // Full chunks held at most before the pipe is left unread. Set before
    // start().
    std::size_t max_chunks;
    // 1 as the thread's very last action, once exit_code is stored
    // (release store; read with acquire).
    std::atomic<int32_t> finished{0};
    // Valid once finished is 1.
    int32_t exit_code = 0;
    // Valid once finished is 1: why no child could be run ("work folder
    // \"/x\": No such file or directory"), empty when one ran.
    std::string error;
    // When set (before start), called on the Runner's thread, without a
    // lock held, after each read that added output.
    std::function<void()> on_output;
    // When set (before start), called on the Runner's thread with the
    // child's process id (its group id) as soon as the child runs.
    std::function<void(pid_t)> on_spawn;

private:
    void run();
    // No child: error set to why, exit_code 1, and "Bad exec: " + why on
    // standard error.
    void fail_to_start(const std::string& why);
    // Reads the child's output until it has ended and its pipe is drained,
    // or until the Runner is abandoned.
    void pump_output(ChildProcess& child, int read_fd);
    // The steps of run and pump_output.
    struct PumpState;
    // False (reason stored and printed) when work_dir is set but cannot be
    // the child's current folder.
    bool work_folder_usable();
    // Starts the child writing to output_fd; false (reason stored) when it
    // could not be started.
    bool spawn(ChildProcess& child, int output_fd);
    // Sleeps until there is output, the child has ended or the Runner goes.
    void wait_for_output(PumpState& state);
    // One read of what the pipe holds; false once nothing more is to be read.
    bool read_output(PumpState& state);
    // After a read of n bytes that had room for room.
    void took_output(PumpState& state, uint64_t n, uint64_t room);
    // Wakes the thread from its wait for output (the Runner is being destroyed).
    void wake();
    // Makes ready_fd readable.
    void signal_ready();

    boost::thread thread_;
    std::mutex finish_mutex_;
    // Signalled, under finish_mutex_, when finished becomes 1.
    std::condition_variable finished_cv_;
    std::unique_ptr<OutputPump> pump_;
    UniqueFd wake_fd_;
    UniqueFd ready_fd_;
    std::atomic<pid_t> child_pid_{0};
    bool started_ = false;
};

}  // namespace runtime
