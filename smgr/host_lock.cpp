#include "smgr/host_lock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "runtime/errno_error.h"
#include "smgr/atomic_file.h"
#include "smgr/host_guardian.h"
#include "smgr/messages.h"
#include "smgr/orphan_reaper.h"
#include "smgr/service_error.h"
#include "smgr/service_registry.h"

namespace smgr {

namespace {

// What the host's main thread takes through its signalfd: the stop request,
// the guardian's end and the end of children.
sigset_t host_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGCHLD);
    return set;
}

void take_signal(HostLock& host, uint32_t signal)
{
    if (signal == SIGTERM) {
        host.control_stop();
    } else if (signal == SIGHUP) {
        host.guardian_lost();
    } else if (signal == SIGCHLD) {
        if (const pid_t target = host.target())
            OrphanReaper::reap(target);
    }
}

// Sleeps until a signal comes or `done` is notified; serves the signals
// until then.
void serve_signals(HostLock& host, int signal_fd, const WakeEvent& done)
{
    for (;;) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {done.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw runtime::errno_error("poll");
        }
        if (fds[1].revents != 0)
            return;
        signalfd_siginfo info;
        while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            take_signal(host, info.ssi_signo);
    }
}

// The ready pipe that the service layer handed us; invalid when this
// process was not started by it.
runtime::UniqueFd take_ready_pipe()
{
    const char* text = std::getenv(HostLock::ready_variable);
    if (!text)
        return runtime::UniqueFd();
    runtime::UniqueFd ready(std::atoi(text));
    ::unsetenv(HostLock::ready_variable);
    return ready;
}

}  // namespace

HostLock::HostLock(const ServiceRegistry& registry, const RunState& run_state, const std::string& name,
                   runtime::UniqueFd ready)
    : folder_(run_state.folder(name))
{
    if (!ready.valid())
        throw ServiceError(EPERM, msg::not_started_as_service);
    registry.open(name);
    lock_fd_ = RunState::open_lock(folder_ + "/lock");
    if (!RunState::try_lock(lock_fd_.get(), RunState::host_byte)) {
        lock_fd_.reset();
        throw ServiceError(EALREADY, msg::already_running);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    write_status();
}

HostLock::~HostLock() = default;

void HostLock::write_status()
{
    AtomicFile::replace(folder_ + "/status", RunState::status_text(state_, check_point_, ::getpid()), 0644);
}

void HostLock::report_locked(ServiceState state)
{
    state_ = state;
    ++check_point_;
    write_status();
}

void HostLock::report(ServiceState state)
{
    std::lock_guard<std::mutex> guard(mutex_);
    report_locked(state);
}

ServiceState HostLock::state() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return state_;
}

bool HostLock::control_stop()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (state_ != ServiceState::running)
            return false;
        stop_requested_ = true;
        report_locked(ServiceState::stop_pending);
    }
    wake_.notify();
    return true;
}

void HostLock::guardian_lost()
{
    if (control_stop())
        return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_requested_ = true;
    }
    wake_.notify();
}

bool HostLock::stop_requested() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return stop_requested_;
}

bool HostLock::dispatch(const ServiceRegistry& registry, const RunState& run_state, const std::string& name,
                        const std::function<void(HostLock&)>& service_main)
{
    // Blocked before any thread exists, so only the signalfd below takes
    // them (and the guardian, which waits for them).
    const sigset_t signals = host_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    runtime::UniqueFd ready = take_ready_pipe();
    if (!ready.valid())
        return false;
    std::unique_ptr<HostLock> host;
    runtime::UniqueFd signal_fd;
    std::unique_ptr<WakeEvent> done;
    try {
        HostGuardian guardian(run_state.folder(name) + "/lock");
        if (!guardian.fork_host()) {
            ready.reset();   // the host tells the starter when it is up
            guardian.guard();
            return true;
        }
        host = std::make_unique<HostLock>(registry, run_state, name, std::move(ready));
        signal_fd = runtime::UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
        if (!signal_fd.valid())
            return false;
        done = std::make_unique<WakeEvent>();
    } catch (const std::exception&) {
        return false;
    }
    // Processes whose parents end below us come to us, so a stop finds them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::thread body([&] {
        try {
            service_main(*host);
        } catch (const std::exception&) {
        }
        done->notify();
    });
    try {
        serve_signals(*host, signal_fd.get(), *done);
    } catch (const std::exception&) {
        // Without its signals the host still serves until its body ends.
    }
    body.join();
    return true;
}

}  // namespace smgr
