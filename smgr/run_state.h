#pragma once
// The run state of the services: run_dir/NAME/ belongs to the service's
// account and holds "status" (state, check point and the reporting host's
// process id, replaced atomically) and "lock": the running host holds a
// POSIX write lock on it, so a host that crashed or was killed reads as
// stopped whatever its status file says.

#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

#include "runtime/unique_fd.h"

namespace smgr {

// The numbers are the ones status reports print for an unknown state.
enum class ServiceState { stopped = 1, start_pending = 2, stop_pending = 3, running = 4 };

struct ServiceStatus {
    ServiceState state = ServiceState::stopped;
    uint32_t check_point = 0;
    pid_t host = 0;  // the lock holder, 0 when no host runs
};

class RunState {
public:
    // Says why a file of the run folder was not read (the service then
    // counts as not running).
    using Warn = std::function<void(const std::string&)>;
    static Warn warn_on_standard_error();

    RunState(std::string run_dir, Warn warn);

    // The state of name now, from its lock and status files.
    ServiceStatus status(const std::string& name) const;
    // The process that holds the lock of name; 0 when none does.
    pid_t lock_holder(const std::string& name) const;
    // Removes the run folder of name with all it holds.
    void remove(const std::string& name) const;

    // The folder of all run folders, and that of name.
    const std::string& run_dir() const { return run_dir_; }
    std::string folder(const std::string& name) const;

    // The status file's text for a state, as a host writes it.
    static std::string status_text(ServiceState state, uint32_t check_point, pid_t host);

private:
    // A file of the run folder, opened only when it is a regular file (no
    // link followed, no blocking open); invalid, with a warning, otherwise.
    runtime::UniqueFd open_file(const std::string& name, const char* file) const;
    // The status file's text (at most 64 KiB); "" when there is none to read.
    std::string read_status_text(const std::string& name) const;

    std::string run_dir_;
    Warn warn_;
};

}  // namespace smgr
