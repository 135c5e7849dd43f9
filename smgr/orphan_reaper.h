#pragma once
// The service host is the subreaper of its tree: a process whose parent
// ends below it becomes its child, and ends as its zombie. Those are reaped
// here, when SIGCHLD says a child has ended; the target itself is left to
// the Runner that waits for it.

#include <sys/types.h>

namespace smgr {

class OrphanReaper {
public:
    // Reaps the ended children of this process, except `keep` (0: every
    // one). Stops early, leaving the rest for the next call, when `keep`
    // has ended and not been reaped yet.
    static void reap(pid_t keep);
};

}  // namespace smgr
