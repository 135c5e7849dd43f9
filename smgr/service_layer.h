#pragma once
// The Linux service layer: what a service control manager does for zovsmgr,
// over the registry of services (ServiceRegistry) and their run state
// (RunState).
//
// Start: the registered command runs detached (double fork, new session,
// standard streams on /dev/null, a fresh small environment) under the
// service's account. It gets a pipe named by HostLock::ready_variable and
// closes it once it holds the lock and has made its first report (HostLock),
// which is how start knows when to begin asking for the state.
//
// Stop: SIGTERM to the lock holder, which the host turns into its control
// handler's stop.

#include <chrono>
#include <functional>
#include <string>

#include "smgr/host_lock.h"
#include "smgr/run_state.h"
#include "smgr/service_error.h"
#include "smgr/service_registry.h"

namespace smgr {

class ServiceLayer {
public:
    ServiceLayer(std::string registry_dir, std::string run_dir);

    // Registers a service. ServiceError EEXIST when the name is taken.
    void create(const ServiceRecord& record) const { registry_.create(record); }
    // The registered service. ServiceError ENOENT when there is none.
    ServiceRecord open(const std::string& name) const { return registry_.open(name); }
    // Removes the registration and the run state.
    void remove(const std::string& name) const;
    // The state now (the service must be registered: see open). ServiceError
    // also when its run state cannot be read (see RunState::status).
    ServiceStatus query(const std::string& name) const;

    // Starts the host of a registered, stopped service and returns once it
    // has made its first report, it has ended, or `limit` has passed. A host
    // that has reported STOPPED but still holds the lock (it is ending), and
    // the guardian of an ended host while it ends what the host left, are
    // waited for within `limit`, so a start right after a stop or a killed
    // host works. ServiceError EALREADY when a host runs (or the old run's
    // processes outlast `limit`), or the reason a start cannot be made.
    void start(const std::string& name, std::chrono::milliseconds limit) const;
    // Asks the running host to stop. False when no host runs.
    bool stop(const std::string& name) const;
    // Kills the running host and every process below it.
    void kill(const std::string& name) const;

    // See HostLock::dispatch.
    bool dispatch(const std::string& name, const std::function<void(HostLock&)>& service_main) const
    {
        return HostLock::dispatch(registry_, run_state_, name, service_main);
    }

private:
    // Returns once neither a host nor a guardian holds the lock of `name`,
    // or a host holds it that reports anything but STOPPED, or at the
    // deadline.
    void wait_for_stopped_host(const std::string& name, std::chrono::steady_clock::time_point deadline) const;
    // The run folder of name, made and handed to uid/gid.
    void prepare_run_folder(const std::string& name, uid_t uid, gid_t gid) const;

    ServiceRegistry registry_;
    RunState run_state_;
};

}  // namespace smgr
