#pragma once
// The host side of a service: held by `zovsmgr -s NAME` for as long as it
// serves. It holds the write lock on the host's byte of the service's "lock"
// file (so that the service reads as running exactly while the host lives),
// reports the service's states into its "status" file and takes the stop
// request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "runtime/unique_fd.h"
#include "smgr/run_state.h"
#include "smgr/wake_event.h"

namespace smgr {

class ServiceRegistry;

class HostLock {
public:
    // Name of the environment variable that carries the ready pipe: the
    // starter waits until the host closes it.
    static constexpr const char* ready_variable = "ZOVSMGR_READY_FD";

    // Takes the lock and reports START_PENDING with check point 0, then
    // tells the starter it is up by closing `ready`. ServiceError when the
    // service is not registered or another host holds the lock.
    HostLock(const ServiceRegistry& registry, const RunState& run_state, const std::string& name,
             runtime::UniqueFd ready);
    ~HostLock();
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

    // Sets the state and reports it; every report after the first adds
    // one to the check point. Safe from any thread.
    void report(ServiceState state);
    ServiceState state() const;

    // The control handler's stop: only while RUNNING; sets the stop flag
    // and reports STOP_PENDING. False when ignored.
    bool control_stop();
    // The guardian has gone: the service stops as soon as it runs, whatever
    // its state now.
    void guardian_lost();
    bool stop_requested() const;

    // Notified on every stop request; the body may notify it too (for
    // output of its target) and waits on it.
    const WakeEvent& wake() const { return wake_; }

    // The target, which its Runner waits for and reaps; every other child
    // of the host is reaped by the host's main thread. Until it is set,
    // nothing is reaped there.
    void set_target(pid_t pid) { target_.store(pid, std::memory_order_release); }
    pid_t target() const { return target_.load(std::memory_order_acquire); }

    // The dispatcher: becomes the host of `name` below a HostGuardian, makes
    // this process a child subreaper, runs service_main on a thread of its
    // own and, until service_main returns, turns each SIGTERM into a control
    // stop and reaps the ended children it has adopted. False (nothing run)
    // when the host cannot be set up. In the guardian it returns true once
    // the host and what it left have ended.
    static bool dispatch(const ServiceRegistry& registry, const RunState& run_state, const std::string& name,
                         const std::function<void(HostLock&)>& service_main);

private:
    void write_status();
    // Reports while the caller holds mutex_.
    void report_locked(ServiceState state);

    std::string folder_;
    runtime::UniqueFd lock_fd_;
    mutable std::mutex mutex_;
    ServiceState state_ = ServiceState::start_pending;
    uint32_t check_point_ = 0;
    bool stop_requested_ = false;
    WakeEvent wake_;
    std::atomic<pid_t> target_{0};
};

}  // namespace smgr
