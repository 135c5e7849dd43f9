#pragma once
// The owner of a pidfd: a descriptor that names one process for as long as
// it is open, so that a signal sent through it can never reach another
// process that took the same id later. It polls readable once the process
// has ended.
//
// Systems without pidfds (Linux before 5.3, or a filter that refuses the
// calls) give an empty Pidfd; callers then fall back to the process id.

#include <sys/types.h>

#include "runtime/unique_fd.h"

namespace runtime {

class Pidfd {
public:
    // None.
    Pidfd() = default;
    // The pidfd of pid; empty when the process is gone or the system has
    // none (see supported()).
    explicit Pidfd(pid_t pid);

    bool valid() const { return fd_.valid(); }
    // The descriptor, -1 when empty.
    int get() const { return fd_.get(); }

    // Sends sig to the process; false when it has ended (ESRCH) or the
    // signal could not be sent, or the Pidfd is empty.
    bool send_signal(int sig) const;

    // Whether this system offers pidfds at all (asked once).
    static bool supported();

private:
    UniqueFd fd_;
};

}  // namespace runtime
