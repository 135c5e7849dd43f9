#pragma once
// Waiting for the end of a child process together with other descriptors,
// in one poll(): the child's pidfd (see runtime/pidfd.h) and the caller's
// wake-up descriptors (output ready, client gone, stop asked). The child's
// end wakes the waiter at once; nothing here ever blocks in waitpid, so a
// waiter always notices its other descriptors too.
//
// The child is never reaped here: its id (and its process group id) stays
// its own until the caller reaps it (ChildProcess::reap, or waitpid).
//
// Without pidfds (see Pidfd::supported) a wait looks at the child every
// fallback_tick while it polls the other descriptors; it still never
// blocks on the child alone.
//
//     ChildWait child(pid);
//     switch (child.wait({stop_fd, output_fd})) {   // no time limit
//     case ChildWait::Outcome::ended: ...             // reap it now
//     case ChildWait::Outcome::woken: ...             // look at stop_fd, output_fd
//     case ChildWait::Outcome::timed_out: ...
//     }

#include <chrono>
#include <initializer_list>

#include <sys/types.h>

#include "runtime/pidfd.h"

namespace runtime {

class ChildWait {
public:
    enum class Outcome {
        ended,      // the child has ended (not reaped)
        woken,      // a wake-up descriptor is readable, hung up or in error
        timed_out,  // neither, within the time given
    };

    // How often a wait without a pidfd looks at the child.
    static constexpr std::chrono::milliseconds fallback_tick{10};
    // A wait without a time limit.
    static constexpr std::chrono::milliseconds forever{-1};

    // None: ended() is true, and a wait only watches its descriptors.
    ChildWait() = default;
    // Watches pid, a child of this process that has not been reaped.
    explicit ChildWait(pid_t pid);

    pid_t pid() const { return pid_; }
    // The child's pidfd (polls readable once it has ended); -1 without one.
    int fd() const { return pidfd_.get(); }

    // True once the child has ended (or cannot be waited for any more:
    // reaped already, SIGCHLD ignored). Does not block and does not reap.
    bool ended() const;

    // Sleeps until the child has ended, one of wake_fds is ready, or
    // timeout has passed (forever: no limit). When the child has ended and a
    // descriptor is ready too, the answer is `ended`; the caller looks at its
    // descriptors itself. Negative descriptors are left out. Signals that
    // interrupt the sleep do not end it.
    Outcome wait(std::initializer_list<int> wake_fds, std::chrono::milliseconds timeout = forever) const;

    // Sends sig to the child itself (not its group) through the pidfd, by
    // its id without one (safe while the child is unreaped); false when it
    // could not be sent.
    bool signal(int sig) const;

private:
    pid_t pid_ = 0;
    Pidfd pidfd_;
};

}  // namespace runtime
