#pragma once
// The host side of a service: held by `zovsmgr -s NAME` for as long as it
// serves. It holds the write lock on the service's "lock" file (so that the
// service reads as running exactly while the host lives), reports the
// service's states into its "status" file and takes the stop request.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "runtime/unique_fd.h"
#include "smgr/run_state.h"

namespace smgr {

class ServiceRegistry;

class HostLock {
public:
    // Name of the environment variable that carries the ready pipe: the
    // starter waits until the host closes it.
    static constexpr const char* ready_variable = "ZOVSMGR_READY_FD";

    // Takes the lock and reports START_PENDING with check point 0, then
    // tells the starter it is up. ServiceError when the process was not
    // started by the service layer or another host holds the lock.
    HostLock(const ServiceRegistry& registry, const RunState& run_state, const std::string& name);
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
    bool stop_requested() const;

    // The dispatcher: becomes the host of `name`, makes this process a
    // child subreaper, runs service_main on a thread of its own and turns
    // each SIGTERM into a control stop until service_main returns. False
    // (nothing run) when the host cannot be set up.
    static bool dispatch(const ServiceRegistry& registry, const RunState& run_state, const std::string& name,
                         const std::function<void(HostLock&)>& service_main);

private:
    void write_status();

    std::string folder_;
    runtime::UniqueFd lock_fd_;
    mutable std::mutex mutex_;
    ServiceState state_ = ServiceState::start_pending;
    uint32_t check_point_ = 0;
    bool stop_requested_ = false;
};

}  // namespace smgr
