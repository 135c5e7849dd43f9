#include "runtime/runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/errno_error.h"
#include "runtime/unique_fd.h"

extern char** environ;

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

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// This process's environment with the entries of extra put in place of
// those of the same name, or added.
std::vector<std::string> child_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> out;
    const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const std::string& x : extra)
            replaced = replaced || name_of(x) == name_of(entry);
        if (!replaced)
            out.push_back(entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// RAII holders of the posix_spawn objects.
struct SpawnActions {
    posix_spawn_file_actions_t fa;
    SpawnActions()
    {
        if (int e = posix_spawn_file_actions_init(&fa))
            throw errno_error("posix_spawn_file_actions_init", e);
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
    posix_spawnattr_t at;
    SpawnAttr()
    {
        if (int e = posix_spawnattr_init(&at))
            throw errno_error("posix_spawnattr_init", e);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&at); }
};

void check(int e, const char* what)
{
    if (e != 0)
        throw errno_error(what, e);
}

// Lists the open descriptors >= 3 of this process, for C libraries without
// posix_spawn_file_actions_addclosefrom_np.
[[maybe_unused]] void add_close_inherited(posix_spawn_file_actions_t* fa, int keep)
{
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = 3; fd < max; ++fd) {
        if (fd != keep && ::fcntl(fd, F_GETFD) >= 0)
            posix_spawn_file_actions_addclose(fa, fd);
    }
}

// Reaps the child when the thread body leaves early (an exception) after the
// child was started. Declared before the pipe's read end, so that end is
// closed first: a child still writing then gets SIGPIPE instead of blocking.
struct ChildReaper {
    pid_t pid = 0;
    bool reaped = false;
    ~ChildReaper()
    {
        if (pid > 0 && !reaped) {
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

}  // namespace

class ChunkPool {
public:
    ChunkPool(std::size_t size, std::size_t keep) : size_(size), keep_(keep) { free_.reserve(keep_); }
    ~ChunkPool()
    {
        for (char* p : free_)
            delete[] p;
    }
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    char* take()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                char* p = free_.back();
                free_.pop_back();
                return p;
            }
        }
        return new char[size_];
    }

    void give(char* p) noexcept
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (free_.size() < keep_) {
                free_.push_back(p);   // never reallocates: reserved
                return;
            }
        }
        delete[] p;
    }

private:
    std::mutex mutex_;
    std::vector<char*> free_;
    const std::size_t size_;
    const std::size_t keep_;
};

void ChunkRelease::operator()(char* p) const noexcept
{
    if (!p)
        return;
    if (pool)
        pool->give(p);
    else
        delete[] p;
}

Runner::Runner(const std::string& command_line, uint64_t size)
    : command(command_line), chunk_size(size)
{
    if (chunk_size == 0)
        throw std::invalid_argument("Runner: chunk_size must be at least 1 byte");
    if (chunk_size > std::numeric_limits<std::size_t>::max() / 2)
        throw std::invalid_argument("Runner: chunk_size too large");
    // Keep up to 16 MiB of spare buffers (2 to 256 of them).
    const uint64_t keep = std::min<uint64_t>(256, std::max<uint64_t>(2, (16u << 20) / chunk_size));
    pool_ = std::make_shared<ChunkPool>(static_cast<std::size_t>(chunk_size), static_cast<std::size_t>(keep));
    current_ = new_buffer();
}

Runner::~Runner()
{
    join();
}

void Runner::start()
{
    if (started_)
        throw std::logic_error("Runner::start called twice");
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
    std::unique_lock<std::mutex> lock(mutex);
    finished_cv_.wait(lock, [this] { return finished.load(std::memory_order_acquire) != 0; });
}

ChunkBuffer Runner::new_buffer()
{
    return ChunkBuffer(pool_->take(), ChunkRelease{pool_});
}

void Runner::append_full_chunk_locked()
{
    ChunkBuffer fresh = new_buffer();
    chunks_.emplace_back();
    chunks_.back().data = std::move(current_);
    chunks_.back().length = fill_;
    current_ = std::move(fresh);
    fill_ = 0;
}

OutputChunk Runner::pop()
{
    std::lock_guard<std::mutex> lock(mutex);
    OutputChunk chunk;
    if (!chunks_.empty()) {
        chunk = std::move(chunks_.front());
        chunks_.pop_front();
        return chunk;
    }
    if (fill_ == 0)
        return chunk;
    ChunkBuffer fresh = new_buffer();
    chunk.data = std::move(current_);
    chunk.length = fill_;
    current_ = std::move(fresh);
    fill_ = 0;
    return chunk;
}

uint64_t Runner::has_data()
{
    std::lock_guard<std::mutex> lock(mutex);
    return chunks_.size() + (fill_ != 0 ? 1 : 0);
}

std::string Runner::output()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::string text;
    std::size_t size = fill_;
    for (const OutputChunk& c : chunks_)
        size += c.length;
    text.reserve(size);
    for (const OutputChunk& c : chunks_)
        text.append(c.data.get(), c.length);
    text.append(current_.get(), fill_);
    return text;
}

uint64_t Runner::bytes_read()
{
    std::lock_guard<std::mutex> lock(mutex);
    return total_bytes;
}

void Runner::fail_to_start(const std::string& why)
{
    error = why.empty() ? "the command could not be run" : why;
    exit_code = 1;
    std::fprintf(stderr, "Bad exec: %s\n", error.c_str());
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
    std::lock_guard<std::mutex> lock(mutex);
    finished.store(1, std::memory_order_release);
    finished_cv_.notify_all();
}

void Runner::run()
{
    exit_code = 1;
    // Declared first, so destroyed last: after the pipe's read end is closed.
    ChildReaper child;

    // 1. The pipe: both ends close-on-exec in this process (the child gets the
    //    write end as its descriptors 1 and 2); the read end does not block.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw errno_error("pipe");
    UniqueFd write_end(above_stdio(ends[1]));
    UniqueFd read_end(above_stdio(ends[0]));
    if (!write_end.valid() || !read_end.valid())
        throw errno_error("pipe");
    int fl = ::fcntl(read_end.get(), F_GETFL);
    if (fl < 0 || ::fcntl(read_end.get(), F_SETFL, fl | O_NONBLOCK) != 0)
        throw errno_error("fcntl");

    // 3. The work folder.
    if (!work_dir.empty()) {
        std::string why = unusable_folder(work_dir);
        if (!why.empty()) {
            fail_to_start("work folder \"" + work_dir + "\": " + why);
            return;   // no child
        }
    }

    // 2. and 4. Start /bin/sh -c COMMAND.
    SpawnActions actions;
    if (!work_dir.empty())
        check(posix_spawn_file_actions_addchdir_np(&actions.fa, work_dir.c_str()), "addchdir");
    check(posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0), "addopen");
    check(posix_spawn_file_actions_adddup2(&actions.fa, write_end.get(), 1), "adddup2");
    check(posix_spawn_file_actions_adddup2(&actions.fa, write_end.get(), 2), "adddup2");
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    check(posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3), "addclosefrom");
#else
    // Racy against descriptors that other threads open meanwhile without
    // close-on-exec; only for C libraries that lack addclosefrom_np.
    add_close_inherited(&actions.fa, -1);
#endif

    SpawnAttr attr;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    check(posix_spawnattr_setflags(&attr.at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                 POSIX_SPAWN_SETSIGMASK),
          "setflags");
    check(posix_spawnattr_setpgroup(&attr.at, 0), "setpgroup");
    check(posix_spawnattr_setsigdefault(&attr.at, &all), "setsigdefault");
    check(posix_spawnattr_setsigmask(&attr.at, &none), "setsigmask");

    std::string arg0 = "sh", arg1 = "-c", arg2 = command;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};

    pid_t pid = 0;
    std::vector<std::string> env_words;
    std::vector<char*> envp;
    if (!environment.empty()) {
        env_words = child_environment(environment);
        for (std::string& word : env_words)
            envp.push_back(word.data());
        envp.push_back(nullptr);
    }
    int err = posix_spawn(&pid, "/bin/sh", &actions.fa, &attr.at, argv, envp.empty() ? environ : envp.data());
    write_end.reset();   // only the child (and what it starts) holds the write end now
    if (err != 0) {
        if (work_dir.empty())
            error = std::string("cannot start /bin/sh: ") + std::strerror(err);   // not printed
        else
            fail_to_start("work folder \"" + work_dir + "\": " + std::strerror(err));
        return;   // exit_code 1, no output
    }
    child.pid = pid;
    child_pid_.store(pid, std::memory_order_release);

    UniqueFd pidfd(open_pidfd(pid));
    const int rfd = read_end.get();

    // 5. The read loop.
    bool ended = false;
    bool have_status = false;
    int status = 0;
    // Once the child has ended: the bytes that were in the pipe at that
    // moment, which are all that is still read.
    uint64_t drain_left = std::numeric_limits<uint64_t>::max();
    using clock = std::chrono::steady_clock;
    auto last_check = clock::now();

    auto check_child = [&](bool block) {
        for (;;) {
            pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
            if (r == pid) {
                ended = true;
                have_status = true;
                break;
            }
            if (r == 0)
                break;
            if (errno == EINTR)
                continue;
            ended = true;   // the wait failed (ECHILD: SIGCHLD ignored, say)
            break;
        }
        last_check = clock::now();
        if (ended) {
            child.reaped = true;
            int pending = 0;
            if (::ioctl(rfd, FIONREAD, &pending) == 0)
                drain_left = pending > 0 ? static_cast<uint64_t>(pending) : 0;
        }
    };

    // After a read that emptied the pipe (a failed one, or one that took less
    // than it asked for), the next step waits instead of reading again.
    bool wait_first = false;
    for (;;) {
        if (ended && drain_left == 0)
            break;
        if (wait_first && !ended) {
            // Wait for output or for the child's end (its pidfd); without a
            // pidfd, look at the child every 10 ms.
            wait_first = false;
            struct pollfd fds[2];
            fds[0].fd = rfd;
            fds[0].events = POLLIN;
            fds[0].revents = 0;
            fds[1].fd = pidfd.get();
            fds[1].events = POLLIN;
            fds[1].revents = 0;
            int pr = ::poll(fds, pidfd.valid() ? 2 : 1, pidfd.valid() ? -1 : 10);
            if (pr < 0 && errno != EINTR)
                throw errno_error("poll");
            if (!pidfd.valid() || fds[1].revents != 0)
                check_child(false);
            continue;
        }
        ssize_t n;
        int read_errno = 0;
        uint64_t room;
        {
            std::lock_guard<std::mutex> lock(mutex);
            room = chunk_size - fill_;
            if (ended)
                room = std::min(room, drain_left);
            room = std::min<uint64_t>(room, static_cast<uint64_t>(SSIZE_MAX));
            n = ::read(rfd, current_.get() + fill_, static_cast<std::size_t>(room));
            if (n > 0) {
                fill_ += static_cast<uint64_t>(n);
                total_bytes += static_cast<uint64_t>(n);
                if (fill_ == chunk_size)
                    append_full_chunk_locked();
            } else if (n < 0) {
                read_errno = errno;
            }
        }
        if (n > 0) {
            if (on_output)
                on_output();
            if (ended) {
                drain_left -= static_cast<uint64_t>(n);
            } else {
                if (clock::now() - last_check >= std::chrono::milliseconds(10))
                    check_child(false);   // a grandchild may keep the pipe busy
                wait_first = static_cast<uint64_t>(n) < room;
            }
            continue;
        }
        if (n < 0 && read_errno == EINTR)
            continue;
        // A failed read: nothing waiting (EAGAIN), end of file, or an error.
        if (ended)
            break;
        if (n == 0 || read_errno != EAGAIN) {
            // Nobody can write any more: only the child's end is left.
            check_child(true);
            break;
        }
        wait_first = true;
    }

    // 6. The exit code.
    if (have_status) {
        if (WIFEXITED(status))
            exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            exit_code = 128 + WTERMSIG(status);
        else
            exit_code = 1;
    } else {
        exit_code = 1;
    }
}
