#pragma once
// The body of a service: run by the service layer as `zovsmgr -s NAME`, it
// opens the service's own log, runs the target program of the known-service
// table as its child, writes the child's output to the log and reports the
// service's states. A stop request ends the child together with every
// process below it; the service stops by itself when the child ends, and
// whatever the child left running then ends too. The body sleeps until
// there is output, a stop request or the child's end: an idle host costs no
// processor time.

#include <atomic>
#include <chrono>
#include <string>

#include "runtime/unique_fd.h"
#include "smgr/host_guardian.h"
#include "smgr/service_layer.h"
#include "smgr/smgr_config.h"

namespace runtime { class Runner; }

namespace smgr {

class ServiceHost {
public:
    // How long the processes below the host get to end after SIGINT.
    static constexpr std::chrono::milliseconds stop_grace = HostGuardian::stop_grace;
    // How long the target must run before the service reports RUNNING.
    static constexpr std::chrono::milliseconds settle_time{1000};

    explicit ServiceHost(SmgrConfig& config);

    // The run mode: 0 once the service has stopped, 1 when this process was
    // not started as the service (message printed).
    int run();

    // The child's command line: the target program's path and each word of
    // its arguments, every part quoted for the shell.
    std::string target_command() const;

private:
    using Clock = std::chrono::steady_clock;

    void service_main(HostLock& host);
    // Runs the output loop until the child has ended and its output is
    // logged; handles the stop request on the way.
    void serve(HostLock& host, runtime::Runner& runner);
    // Takes the target's output for settle_time or until it ends; true when
    // it still runs then.
    bool settle(HostLock& host, runtime::Runner& runner, std::string& last_output);
    // Reports RUNNING; false when that failed, and then the tree is being
    // stopped.
    bool report_running(HostLock& host);
    // The output loop proper: logs the output until the target has ended and
    // nothing is left, starting the stop when it is asked for (and again
    // every 5 s while it is overdue).
    void pump_until_ended(HostLock& host, runtime::Runner& runner, bool& stopping, std::string& last_output);
    void begin_stop(HostLock& host);
    // Logs why the target ended when it failed or ended before it ran.
    void log_target_end(const runtime::Runner& runner, bool stopping, bool ended_at_once, std::string last_output);
    void stop_tree();
    // Logs one chunk of the target's output (its last line kept in
    // last_output); false when none was waiting.
    bool take_output(runtime::Runner& runner, std::string& last_output);
    // Sleeps until the host's wake event (output, a stop request), the
    // target's end or `until`, whichever comes first.
    void wait_for_event(HostLock& host, Clock::time_point until);
    // On the Runner's thread, as soon as the target runs.
    void watch_target(HostLock& host, pid_t pid);

    SmgrConfig& config_;
    // The target's pidfd (polls readable once it has ended); set once by
    // watch_target, read after target_watched_.
    runtime::UniqueFd target_exit_;
    std::atomic<bool> target_watched_{false};
    bool target_exited_ = false;
};

}  // namespace smgr
