#include "smgr/host_lock.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "runtime/safe_file.h"
#include "smgr/atomic_file.h"
#include "smgr/messages.h"
#include "smgr/service_error.h"
#include "smgr/service_registry.h"

namespace smgr {

HostLock::HostLock(const ServiceRegistry& registry, const RunState& run_state, const std::string& name)
    : folder_(run_state.folder(name))
{
    const char* ready_text = std::getenv(ready_variable);
    if (!ready_text)
        throw ServiceError(EPERM, msg::not_started_as_service);
    runtime::UniqueFd ready(std::atoi(ready_text));
    ::unsetenv(ready_variable);
    registry.open(name);
    try {
        lock_fd_ = runtime::SafeFile::open(folder_ + "/lock", O_RDWR | O_CREAT);
    } catch (const std::exception& e) {
        throw ServiceError(EPERM, msg::lock_unopened + std::string(e.what()));
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(lock_fd_.get(), F_SETLK, &lock) != 0) {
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

void HostLock::report(ServiceState state)
{
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = state;
    ++check_point_;
    write_status();
}

ServiceState HostLock::state() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return state_;
}

bool HostLock::control_stop()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_ != ServiceState::running)
        return false;
    stop_requested_ = true;
    state_ = ServiceState::stop_pending;
    ++check_point_;
    write_status();
    return true;
}

bool HostLock::stop_requested() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return stop_requested_;
}

bool HostLock::dispatch(const ServiceRegistry& registry, const RunState& run_state, const std::string& name,
                        const std::function<void(HostLock&)>& service_main)
{
    // Blocked before any thread exists, so only the wait below takes it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);

    std::unique_ptr<HostLock> host;
    try {
        host = std::make_unique<HostLock>(registry, run_state, name);
    } catch (const std::exception&) {
        return false;
    }
    // Processes whose parents end below us come to us, so a stop finds them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::atomic<bool> done{false};
    std::thread body([&] {
        try {
            service_main(*host);
        } catch (const std::exception&) {
        }
        done = true;
    });
    while (!done) {
        const timespec tick{0, 50 * 1000 * 1000};
        if (::sigtimedwait(&term, nullptr, &tick) == SIGTERM)
            host->control_stop();
    }
    body.join();
    return true;
}

}  // namespace smgr
