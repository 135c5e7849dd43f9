#include "runtime/runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/errno_error.h"
#include "runtime/messages.h"

namespace runtime {

namespace {

// Moves fd to a number >= 3 (close-on-exec), so that the child's standard
// descriptors 0, 1 and 2 can be set up without clobbering it.
int above_stdio(int fd)
{
    if (fd >= 3)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// Empty when dir can be the child's current folder, otherwise the reason.
std::string unusable_folder(const std::string& dir)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return std::strerror(ENOTDIR);
    if (::access(dir.c_str(), X_OK) != 0)
        return std::strerror(errno);
    return "";
}

// Makes the eventfd fd readable (it stays so until it is read).
void bump(int fd)
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// An eventfd that does not block, or an exception.
UniqueFd new_eventfd()
{
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd.valid())
        throw errno_error("eventfd");
    return fd;
}

// The bytes the pipe holds now.
uint64_t pipe_holds(int fd)
{
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0 || pending < 0)
        return 0;
    return static_cast<uint64_t>(pending);
}

// The pipe that carries the child's output.
struct OutputPipe {
    UniqueFd write_end;
    UniqueFd read_end;
};

// Both ends close-on-exec in this process (the child gets the write end as
// its descriptors 1 and 2); the read end does not block.
OutputPipe open_output_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw errno_error("pipe");
    OutputPipe pipe{UniqueFd(above_stdio(ends[1])), UniqueFd(above_stdio(ends[0]))};
    if (!pipe.write_end.valid() || !pipe.read_end.valid())
        throw errno_error("pipe");
    int fl = ::fcntl(pipe.read_end.get(), F_GETFL);
    if (fl < 0 || ::fcntl(pipe.read_end.get(), F_SETFL, fl | O_NONBLOCK) != 0)
        throw errno_error("fcntl");
    return pipe;
}

}  // namespace

Runner::Runner(const std::string& command_line, uint64_t size)
    : command(command_line),
      chunk_size(size),
      max_chunks(OutputPump::default_max_chunks(size)),
      pump_(std::make_unique<OutputPump>(size, max_chunks)),
      wake_fd_(new_eventfd()),
      ready_fd_(new_eventfd())
{
}

Runner::~Runner()
{
    if (started_ && finished.load(std::memory_order_acquire) == 0) {
        // Abandoned: nobody takes the output any more, and the child goes.
        pump_->close();
        wake();
    }
    join();
}

void Runner::start()
{
    if (started_)
        throw std::logic_error("Runner::start called twice");
    if (max_chunks != pump_->max_chunks)
        pump_ = std::make_unique<OutputPump>(chunk_size, max_chunks);
    thread_ = boost::thread([this] { (*this)(); });
    started_ = true;
}

void Runner::join()
{
    if (thread_.joinable())
        thread_.join();
}

void Runner::wait_finished()
{
    std::unique_lock<std::mutex> lock(finish_mutex_);
    finished_cv_.wait(lock, [this] { return finished.load(std::memory_order_acquire) != 0; });
}

void Runner::wake()
{
    bump(wake_fd_.get());
}

void Runner::signal_ready()
{
    bump(ready_fd_.get());
}

bool Runner::wait_ready(int other) const
{
    pollfd fds[2] = {{ready_fd_.get(), POLLIN, 0}, {other, POLLIN | POLLRDHUP, 0}};
    for (;;) {
        const int rc = ::poll(fds, other >= 0 ? 2 : 1, -1);
        if (rc > 0)
            return other >= 0 && fds[1].revents != 0;
        if (rc < 0 && errno != EINTR)
            throw errno_error("poll");
    }
}

void Runner::clear_ready()
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(ready_fd_.get(), &count, sizeof count);
}

OutputChunk Runner::pop()
{
    return pump_->pop();
}

uint64_t Runner::has_data()
{
    return pump_->has_data();
}

std::string Runner::output()
{
    return pump_->output();
}

uint64_t Runner::bytes_read()
{
    return pump_->bytes_read();
}

void Runner::fail_to_start(const std::string& why)
{
    error = why.empty() ? "the command could not be run" : why;
    exit_code = 1;
    std::fprintf(stderr, "%s%s\n", msg::bad_exec, error.c_str());
    std::fflush(stderr);
}

void Runner::operator()()
{
    try {
        run();
    } catch (const std::exception& e) {
        fail_to_start(e.what());
    } catch (...) {
        fail_to_start("");
    }
    // Under the mutex, so that a waiter cannot miss the signal; the
    // destructor joins this thread, so the object outlives the notify.
    {
        std::lock_guard<std::mutex> lock(finish_mutex_);
        finished.store(1, std::memory_order_release);
        finished_cv_.notify_all();
    }
    signal_ready();
}

// Where the reading of a child's output stands.
struct Runner::PumpState {
    using clock = std::chrono::steady_clock;

    PumpState(ChildProcess& c, int fd) : child(c), rfd(fd) {}

    // Looks whether the child has ended, without waiting for it; once
    // it has, only what its pipe holds at that moment is still read.
    void check_child()
    {
        ended = child.reap(false);
        last_check = clock::now();
        if (ended)
            drain_left = pipe_holds(rfd);
    }

    ChildProcess& child;
    const int rfd;
    bool ended = false;
    // Once the child has ended: the bytes that were in the pipe at that
    // moment, which are all that is still read.
    uint64_t drain_left = std::numeric_limits<uint64_t>::max();
    clock::time_point last_check = clock::now();
    // After a read that emptied the pipe (a failed one, or one that took less
    // than it asked for), the next step waits instead of reading again.
    bool wait_first = false;
};

void Runner::run()
{
    exit_code = 1;
    OutputPipe pipe = open_output_pipe();
    if (!work_folder_usable())
        return;   // no child
    ChildProcess child;
    if (!spawn(child, pipe.write_end.get()))
        return;   // exit_code 1, no output
    pipe.write_end.reset();   // only the child (and what it starts) holds the write end now
    child_pid_.store(child.pid(), std::memory_order_release);
    if (on_spawn)
        on_spawn(child.pid());

    // Should this thread leave early (an exception), the child's destructor
    // ends its group.
    pump_output(child, pipe.read_end.get());
    pipe.read_end.reset();
    if (pump_->closed())
        child.end_group();
    else
        child.reap(true);
    exit_code = child.exit_code();
}

bool Runner::work_folder_usable()
{
    if (work_dir.empty())
        return true;
    const std::string why = unusable_folder(work_dir);
    if (why.empty())
        return true;
    fail_to_start("work folder \"" + work_dir + "\": " + why);
    return false;
}

bool Runner::spawn(ChildProcess& child, int output_fd)
{
    try {
        child = ChildProcess(command, {work_dir, environment, output_fd, dies_with_owner});
        return true;
    } catch (const std::system_error& e) {
        if (work_dir.empty())
            error = e.what();   // not printed
        else
            fail_to_start("work folder \"" + work_dir + "\": " + std::strerror(e.code().value()));
        return false;
    }
}

void Runner::pump_output(ChildProcess& child, int rfd)
{
    PumpState state(child, rfd);
    for (;;) {
        if (state.ended && state.drain_left == 0)
            return;
        // Back-pressure: while the consumer has not taken what is held, the
        // pipe is left unread and the child waits on it.
        if (!pump_->wait_for_room())
            return;   // abandoned
        if (state.wait_first && !state.ended) {
            state.wait_first = false;
            wait_for_output(state);
        } else if (!read_output(state)) {
            return;
        }
    }
}

void Runner::wait_for_output(PumpState& state)
{
    // Output, the child's end or the Runner's destruction, whichever comes
    // first; a child that has ended leaves only what its pipe holds to read.
    if (state.child.waiter().wait({state.rfd, wake_fd_.get()}) == ChildWait::Outcome::ended)
        state.check_child();
}

bool Runner::read_output(PumpState& state)
{
    const uint64_t room = std::min(pump_->room(), state.ended ? state.drain_left : pump_->room());
    const ssize_t n = pump_->read_from(state.rfd, room);
    const int read_errno = n < 0 ? errno : 0;
    if (n > 0) {
        took_output(state, static_cast<uint64_t>(n), room);
        return true;
    }
    if (n < 0 && read_errno == EINTR)
        return true;
    // A failed read: nothing waiting (EAGAIN), end of file, or an error.
    if (state.ended)
        return false;
    if (n == 0 || read_errno != EAGAIN) {
        // Nobody can write any more: only the child's end is left, unless
        // the Runner is abandoned first (its child is then ended).
        if (state.child.waiter().wait({wake_fd_.get()}) == ChildWait::Outcome::ended)
            state.check_child();
        return false;
    }
    state.wait_first = true;
    return true;
}

void Runner::took_output(PumpState& state, uint64_t n, uint64_t room)
{
    signal_ready();
    if (on_output)
        on_output();
    if (state.ended) {
        state.drain_left -= n;
        return;
    }
    if (PumpState::clock::now() - state.last_check >= std::chrono::milliseconds(10))
        state.check_child();   // a grandchild may keep the pipe busy
    state.wait_first = n < room;
}

}  // namespace runtime
