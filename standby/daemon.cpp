/*
 * Tracks one QCF's daemon by a POSIX write lock on its lock file. run holds the lock while it
 * lives, and holder asks the kernel who holds it; running, start_detached and stop all judge the
 * daemon by that answer. start_detached re-executes this program in a detached grandchild and stop
 * sends SIGTERM, and both then poll through wait_for until the lock state changes.
 */
#include "standby/daemon.h"

#include <cerrno>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "standby/tool_error.h"

namespace standby {

namespace {

using Clock = std::chrono::steady_clock;

// Polls done every 20 ms and checks it before the deadline, so a zero limit still gives one check.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string own_program()
{
    char path[4096];
    // readlink does not terminate the text, so only the n bytes it returns are used.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        throw ToolError(ToolError::kFailed, "Cannot find the zovctl program");
    return std::string(path, static_cast<std::size_t>(n));
}

}  // namespace

Daemon::Daemon(const StateStore& store, const std::string& qcf)
    : qcf_(qcf), lock_path_(store.folder() + "/daemon-" + qcf + ".lock")
{
}

pid_t Daemon::holder() const
{
    const int fd = ::open(lock_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // F_GETLK fills in the pid of a process whose lock would block this write lock, or sets
    // F_UNLCK when none would; a missing lock file also gives 0.
    const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held ? probe.l_pid : 0;
}

int Daemon::run(TaggedWriter& out, std::chrono::milliseconds period) const
{
    // The stop signals are blocked so that they wait for sigtimedwait below instead of ending the
    // process by their default action.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

    const int fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0)
        throw ToolError(ToolError::kFailed, "The zovctl daemon of " + qcf_ + " is already running");

    out.text("zovctl daemon of " + qcf_ + " started (pid " + std::to_string(::getpid()) + ")");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period);
    // Splits the period into the form sigtimedwait takes: 1500 ms gives 1 s and 500,000,000 ns.
    const timespec tick{static_cast<time_t>(seconds.count()),
                        static_cast<long>((period - seconds).count()) * 1000000L};
    for (;;) {
        // Returns at each tick with no signal, which writes the running line, and leaves the loop
        // only on a queued SIGINT or SIGTERM.
        const int sig = ::sigtimedwait(&stop_signals, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM)
            break;
        out.text("zovctl daemon of " + qcf_ + " is running");
    }
    out.text("zovctl daemon of " + qcf_ + " stopped");
    ::close(fd);
    return 0;
}

bool Daemon::start_detached(std::chrono::milliseconds limit) const
{
    std::vector<std::string> words{own_program(), "-D", "start", "-d", qcf_};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t first = ::fork();
    if (first < 0)
        throw ToolError(ToolError::kFailed, "Cannot start the zovctl daemon of " + qcf_);
    if (first == 0) {
        ::setsid();
        // The new session leader forks once more and exits, so the grandchild that execs is not a
        // session leader; the caller reaps that first child below.
        if (::fork() != 0)
            ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
    return wait_for([this] { return running(); }, limit);
}

bool Daemon::stop(std::chrono::milliseconds limit) const
{
    const pid_t pid = holder();
    if (pid != 0)
        ::kill(pid, SIGTERM);
    return wait_for([this] { return !running(); }, limit);
}

}  // namespace standby
