#pragma once
// The zovctl daemon of one QCF. Its body runs in the foreground (as the body
// of a service, or detached by a GUI start) and holds a POSIX write lock on
// FOLDER/daemon-QCF.lock of the state folder for as long as it runs, so
// whether it runs is whether that lock is held: a killed daemon reads as
// stopped.

#include <chrono>
#include <string>

#include <sys/types.h>

#include "standby/state_store.h"
#include "standby/tagged_writer.h"

namespace standby {

class Daemon {
public:
    Daemon(const StateStore& store, const std::string& qcf);

    // The body: takes the lock, writes a line at start, one every period
    // while it runs and one at the end, and returns 0 on SIGINT or SIGTERM.
    // Throws ToolError(kFailed) when a daemon of the QCF already runs.
    int run(TaggedWriter& out, std::chrono::milliseconds period) const;

    // The process holding the lock, 0 when none runs.
    pid_t holder() const;
    bool running() const { return holder() != 0; }

    // Starts this program's body for the QCF detached from the caller (own
    // session, standard streams on /dev/null). True once it runs, false when
    // it did not within limit.
    bool start_detached(std::chrono::milliseconds limit) const;
    // Asks the running daemon to end (SIGTERM). True once none runs, false
    // when it still does after limit.
    bool stop(std::chrono::milliseconds limit) const;

private:
    std::string qcf_;
    std::string lock_path_;
};

}  // namespace standby
