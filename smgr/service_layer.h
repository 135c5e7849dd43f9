#pragma once
// The Linux service layer: what a service control manager does for zovsmgr.
//
// Registry: one file per service in registry_dir (JSON: name, display name,
// description, the host's executable and arguments, the account; never a
// password), replaced atomically (temporary file, fsync, rename), readable
// by everyone, written only by root.
//
// Run state: run_dir/NAME/ belongs to the service's account and holds
// "status" (state, check point and the reporting host's process id, replaced
// atomically) and "lock": the running host holds a POSIX write lock on it,
// so a host that crashed or was killed reads as stopped whatever its status
// file says.
//
// Start: the registered command runs detached (double fork, new session,
// standard streams on /dev/null, a fresh small environment) under the
// service's account. It gets a pipe named by ZOVSMGR_READY_FD and closes it
// once it holds the lock and has made its first report (Host below), which
// is how start knows when to begin asking for the state.
//
// Stop: SIGTERM to the lock holder, which the host turns into its control
// handler's stop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

#include "runtime/unique_fd.h"

class ServiceLayer {
public:
    // The numbers are the ones status reports print for an unknown state.
    enum class State { stopped = 1, start_pending = 2, stop_pending = 3, running = 4 };

    struct Record {
        std::string name;
        std::string display_name;
        std::string description;
        std::vector<std::string> command;  // executable, then its arguments
        std::string account;
    };

    struct Status {
        State state = State::stopped;
        uint32_t check_point = 0;
        pid_t host = 0;  // the lock holder, 0 when no host runs
    };

    // A failed layer call: code (an errno value) and its text, which the
    // commands print as the system's last error.
    class Error : public std::runtime_error {
    public:
        Error(int code, const std::string& text) : std::runtime_error(text), code(code) {}
        explicit Error(const std::system_error& e) : std::runtime_error(e.what()), code(e.code().value()) {}
        int code;
    };

    // Says why a file of the run folder was not read (the service then
    // counts as not running).
    using Warn = std::function<void(const std::string&)>;
    static Warn warn_on_standard_error();

    ServiceLayer(std::string registry_dir, std::string run_dir, Warn warn = warn_on_standard_error());

    // Registers a service. Error EEXIST when the name is taken.
    void create(const Record& record) const;
    // The registered service. Error ENOENT when there is none.
    Record open(const std::string& name) const;
    // Removes the registration and the run state.
    void remove(const std::string& name) const;
    // The state now (the service must be registered: see open).
    Status query(const std::string& name) const;

    // Starts the host of a registered, stopped service and returns once it
    // has made its first report, it has ended, or `limit` has passed. A host
    // that has reported STOPPED but still holds the lock (it is ending) is
    // waited for within `limit`, so a start right after a stop works.
    // Error EALREADY when a host runs, or the reason a start cannot be made.
    void start(const std::string& name, std::chrono::milliseconds limit) const;
    // Asks the running host to stop. False when no host runs.
    bool stop(const std::string& name) const;
    // Kills the running host and every process below it.
    void kill(const std::string& name) const;

    // The host side: held by `zovsmgr -s NAME` for as long as it serves.
    class Host {
    public:
        // Takes the lock and reports START_PENDING with check point 0, then
        // tells the starter it is up. Error when the process was not started
        // by the layer or another host holds the lock.
        Host(const ServiceLayer& layer, const std::string& name);
        ~Host();
        Host(const Host&) = delete;
        Host& operator=(const Host&) = delete;

        // Sets the state and reports it; every report after the first adds
        // one to the check point. Safe from any thread.
        void report(State state);
        State state() const;

        // The control handler's stop: only while RUNNING; sets the stop flag
        // and reports STOP_PENDING. False when ignored.
        bool control_stop();
        bool stop_requested() const;

    private:
        void write_status();

        std::string folder_;
        runtime::UniqueFd lock_fd_;
        mutable std::mutex mutex_;
        State state_ = State::start_pending;
        uint32_t check_point_ = 0;
        bool stop_requested_ = false;
    };

    // The dispatcher: becomes the host of `name` (see Host), makes this
    // process a child subreaper, runs service_main on a thread of its own and
    // turns each SIGTERM into a control stop until service_main returns.
    // False (nothing run) when the host cannot be set up.
    bool dispatch(const std::string& name, const std::function<void(Host&)>& service_main) const;

    // Name of the environment variable that carries the ready pipe.
    static constexpr const char* ready_variable = "ZOVSMGR_READY_FD";

private:
    std::string registry_file(const std::string& name) const;
    std::string run_folder(const std::string& name) const;
    pid_t lock_holder(const std::string& name) const;
    // A file of the run folder, opened only when it is a regular file (no
    // link followed, no blocking open); invalid, with a warning, otherwise.
    runtime::UniqueFd open_run_file(const std::string& name, const char* file) const;
    // The status file's text (at most 64 KiB); "" when there is none to read.
    std::string read_status_text(const std::string& name) const;
    // Returns once no host holds the lock of `name`, or its holder reports
    // anything but STOPPED, or at the deadline.
    void wait_for_stopped_host(const std::string& name, std::chrono::steady_clock::time_point deadline) const;

    std::string registry_dir_;
    std::string run_dir_;
    Warn warn_;
};
