#pragma once
// The run state of the services: run_dir/NAME/ belongs to the service's
// account and holds "status" (state, check point and the reporting host's
// process id, replaced atomically) and "lock". The running host holds a
// POSIX write lock on the lock file's first byte, so a host that crashed or
// was killed reads as stopped whatever its status file says; the host's
// guardian holds one on its second byte until every process of the service
// has ended.

#include <cstdint>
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
    // The bytes of the lock file that the host and its guardian lock.
    static constexpr off_t host_byte = 0;
    static constexpr off_t guard_byte = 1;

    explicit RunState(std::string run_dir);

    // The state of name now, from its lock and status files. ServiceError
    // (naming the file) when either is there but cannot be read as a
    // regular file: whether the service runs is then unknown.
    ServiceStatus status(const std::string& name) const;
    // The process that holds the host's lock of name; 0 when none does.
    // ServiceError as for status.
    pid_t lock_holder(const std::string& name) const;
    // The process that holds the guardian's lock of name (the processes of
    // a run are still being ended); 0 when none does.
    pid_t guard_holder(const std::string& name) const;
    // Removes the run folder of name with all it holds.
    void remove(const std::string& name) const;

    // The folder of all run folders, and that of name.
    const std::string& run_dir() const { return run_dir_; }
    std::string folder(const std::string& name) const;

    // The status file's text for a state, as a host writes it.
    static std::string status_text(ServiceState state, uint32_t check_point, pid_t host);
    // Opens (creating it when missing) the lock file at path for a host or
    // guardian. ServiceError when it is not a regular file.
    static runtime::UniqueFd open_lock(const std::string& path);
    // Takes the write lock of one byte of the open lock file without
    // waiting; false when another process holds it.
    static bool try_lock(int fd, off_t byte);

private:
    // A file of the run folder, opened only when it is a regular file (no
    // link followed, no blocking open); invalid when there is none.
    runtime::UniqueFd open_file(const std::string& name, const char* file) const;
    // The status file's text (at most 64 KiB); "" when there is none.
    std::string read_status_text(const std::string& name) const;
    pid_t holder(const std::string& name, off_t byte) const;

    std::string run_dir_;
};

}  // namespace smgr
