#pragma once
// A wake-up that a thread waits for in poll() together with other
// descriptors: any thread may notify it; the waiter clears it after it woke.
// Notifications made before the wait are not lost.

#include "runtime/unique_fd.h"

namespace smgr {

class WakeEvent {
public:
    // std::system_error when the system gives no descriptor.
    WakeEvent();

    // Makes the descriptor readable until the next clear. Safe from any
    // thread.
    void notify() const;
    // Takes back every notification made so far.
    void clear() const;
    // Polls readable while a notification waits.
    int fd() const { return fd_.get(); }

private:
    runtime::UniqueFd fd_;
};

}  // namespace smgr
