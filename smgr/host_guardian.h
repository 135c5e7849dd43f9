#pragma once
// The guardian of a service host. `zovsmgr -s NAME` splits in two as it
// starts: the child goes on as the host (its lock, its reports, the target),
// the parent stays behind as the host's guardian, a child subreaper that
// only waits. However the host ends, SIGKILL included, every process below
// it then comes to the guardian, which ends them all and only then lets go
// of its byte of the lock file (RunState::guard_byte), so that a new start
// never meets a process of the old run. Should the guardian end first, the
// host gets SIGHUP and stops its service.
//
// Made before any thread exists, with SIGTERM, SIGHUP and SIGCHLD blocked.

#include <chrono>
#include <string>

#include <sys/types.h>

#include "runtime/unique_fd.h"

namespace smgr {

class HostGuardian {
public:
    // How long the processes left below an ended host get after SIGINT,
    // and those below a stopping host likewise.
    static constexpr std::chrono::milliseconds stop_grace{500};
    // How long survivors of SIGKILL are killed again before the guardian
    // gives up on them.
    static constexpr std::chrono::milliseconds kill_limit{5000};

    // Opens the lock file at lock_path and takes the guardian's byte of it.
    // ServiceError when the file cannot be opened as a lock file or another
    // guardian still holds the byte.
    explicit HostGuardian(const std::string& lock_path);

    // Forks the host: true in the host, which keeps nothing of the
    // guardian's; false in the guardian. std::system_error when the fork
    // fails.
    bool fork_host();

    // The guardian's part, after fork_host: passes SIGTERM on to the host
    // and reaps; once the host has ended, ends every process left below
    // (SIGINT, at most stop_grace, then SIGKILL). Returns the host's exit
    // status.
    int guard();

private:
    // Reaps every ended child; true once the host is among them (its exit
    // status then in host_status_).
    bool reap();

    runtime::UniqueFd lock_;
    pid_t host_ = 0;
    int host_status_ = 0;
};

}  // namespace smgr
