#pragma once
// The command-line face of zovsmgr: the account check and the five service
// commands, each printing its texts and returning the exit status. Only root
// may install, uninstall, start and stop; anyone may ask for the status.

#include <chrono>
#include <string>

#include "smgr/service_layer.h"
#include "smgr/smgr_config.h"

namespace smgr {

class ServiceCommands {
public:
    // Deadlines of the waits for a service's state.
    static constexpr std::chrono::seconds start_limit{10};
    static constexpr std::chrono::seconds stop_limit{30};

    explicit ServiceCommands(SmgrConfig& config);

    int usercheck();
    int install();
    int uninstall();
    int start();
    int stop();
    // 0 running, 10 stopped, 2 starting, 3 stopping, 1 otherwise.
    int status();

    // The status block that follows a status query with --mode GUI.
    static std::string status_block(int result);

private:
    enum class StopRequest { not_running, requested, failed };

    // Hands the stop to a running host, first waiting for a starting one to
    // run; what came of it, at the latest at deadline.
    StopRequest request_stop(std::chrono::steady_clock::time_point deadline, std::string* why);
    // Uninstall's first step: a running service is stopped (killed when
    // it does not stop in time). ServiceError when its state cannot be read.
    void stop_before_removal();
    // Waits while the service is in `state`, printing "." every `period`,
    // until deadline. The state it ends in (0 when it cannot be read).
    int wait_while(ServiceState state, std::chrono::milliseconds period,
                   std::chrono::steady_clock::time_point deadline);
    // The registration of the service into *record (when not null); false
    // after printing why there is none.
    bool open_service(ServiceRecord* record);
    // "doing NAME service", a dot every 100 ms while the service is pending,
    // then done (0) once it reaches goal, or failed (1).
    int follow(const char* doing, ServiceState pending, ServiceState goal, const char* done,
               const char* failed, std::chrono::steady_clock::time_point deadline);
    // The steps of install after the account check, each printing what
    // came of it: the registration, its access rights, and the account's
    // right to run the service.
    bool register_service(const std::string& account);
    bool registration_guarded() const;
    bool logon_right_taken(const std::string& account) const;
    // True when root runs us; otherwise the refusal is printed.
    bool privileged() const;
    // privileged, then open_service: the first step of start, stop and
    // uninstall.
    bool open_as_root(ServiceRecord* record);
    // The log file of the service's host and the log folder of its target,
    // made over to the account that will write them.
    void prepare_logs(const ServiceRecord& record) const;
    // The service host's log file, its size now (0 when there is none), and
    // the text of its last error line written past offset from ("" when none).
    std::string host_log() const;
    uint64_t host_log_size() const;
    std::string last_host_error(uint64_t from) const;

    SmgrConfig& config_;
    ServiceLayer layer_;
    std::string name_;
    std::string display_;
};

}  // namespace smgr
