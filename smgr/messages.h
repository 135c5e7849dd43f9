#pragma once
// The texts zovsmgr prints and logs, one constant per event. Code and tests
// both take them from here, so that each text is written once. A text that
// follows the service's display name begins with its blank.

namespace smgr::msg {

// Command line and settings (standard error; the plain "Error: " is the
// runtime's).
inline constexpr char account_missing[] = "Error: argument account must be set for service installation ";
inline constexpr char password_missing[] = "Error: argument password must be set for service installation ";
inline constexpr char qcf_missing[] = "Error: QCF is not set ";
inline constexpr char qcf_invalid[] = "Error: QCF name is not valid ";
inline constexpr char name_invalid[] = "Error: service name is not valid ";
inline constexpr char not_root[] = "Error: only root may install, uninstall, start or stop a service";

// Account check.
inline constexpr char local_system_account[] = "Used Local System username";
inline constexpr char account_accepted[] = "Correct username and password supplied.";
inline constexpr char account_rejected[] =
    "Incorrect user or password supplied, or user does not have sufficient permissions.";

// Install.
inline constexpr char create_failed[] = "Create Service failed";
inline constexpr char installed[] = "Service has been installed";
inline constexpr char security_not_updated[] = "Security Information has not been updated";
inline constexpr char security_updated[] = "Security Information has been updated";
inline constexpr char logon_right_not_taken[] = "Policy 'Log on as a service' has not been taken";
inline constexpr char logon_right_taken[] = "Policy 'Log on as a service' has been taken";

// Any command that finds no registration.
inline constexpr char cannot_connect[] = "Cannot connect to Service";

// Start and stop: "Starting NAME service", dots while pending, a line end,
// then the outcome.
inline constexpr char starting[] = "Starting";
inline constexpr char stopping[] = "Stopping";
inline constexpr char service_word[] = " service";
inline constexpr char progress_dot[] = ".";
inline constexpr char start_complete[] = "Start Complete";
inline constexpr char start_failed[] = "Service Starting error";
inline constexpr char stop_complete[] = "Stop Complete";
inline constexpr char stop_failed[] = "Service stoping error";
inline constexpr char still_pending[] = "The service did not leave that state before the deadline.";
inline constexpr char stop_unanswered[] = "The service did not answer the stop request in time.";
inline constexpr char start_unfinished[] = "The service did not finish starting in time.";

// Uninstall.
inline constexpr char uninstall_stopping[] = "Stopping Service";
inline constexpr char uninstall_killed[] = " the service did not stop in time and was killed";
inline constexpr char uninstall_stopped[] = "Service Stoped";
inline constexpr char uninstall_failed[] = "Service Uninstalling error";
inline constexpr char uninstalled[] = " service uninstalled successfully.";

// Status, after the display name.
inline constexpr char status_stopped[] = " service is not running";
inline constexpr char status_running[] = " service is running";
inline constexpr char status_stopping[] = " service is stopping";
inline constexpr char status_starting[] = " service is starting";
inline constexpr char status_unknown[] = " service has unknown status ";
inline constexpr char status_unreadable[] = " service status cannot be read";

// The status block's line by exit status.
inline constexpr char block_running[] = R"({"service":"installed","status":"running"})";
inline constexpr char block_stopped[] = R"({"service":"installed","status":"stopped"})";
inline constexpr char block_starting[] = R"({"service":"installed","status":"starting"})";
inline constexpr char block_stopping[] = R"({"service":"installed","status":"stopping"})";
inline constexpr char block_not_installed[] =
    R"({"service":"not installed or error during checking","status":"stopped"})";

// Handing log files to the service's account (standard error).
inline constexpr char warning_prefix[] = "Warning: ";
inline constexpr char log_file_not_handed[] = "Warning: the service's log file cannot be given to its account";
inline constexpr char log_folder_not_handed[] = " cannot be given to the service's account";   // after prefix and folder

// Service host: standard error when not run as a service, then its log (a
// line of the target's output is traced as the runtime's).
inline constexpr char not_a_service[] = "StartServiceCtrlDispatcher error";
inline constexpr char host_starting[] = "=== starting service zovsmgr ===";
inline constexpr char host_main_starting[] = "ServiceMain starting";
inline constexpr char host_running_not_reported[] = "Setting service status running";
inline constexpr char host_running[] = "Service is running";
inline constexpr char host_stopping[] = "Stopping service";
inline constexpr char host_stopped[] = "Service stopped";
// "Target ended with exit status N", then ": " and the target's last output
// line (or "cannot run it: " and the reason), or " after the stop request".
inline constexpr char target_ended[] = "Target ended with exit status ";
inline constexpr char target_not_run[] = "cannot run it: ";
inline constexpr char after_stop_request[] = " after the stop request";

// Service registry and run state (the system's last error of a failed
// command, or a warning on standard error).
inline constexpr char service_exists[] = "The specified service already exists.";
inline constexpr char service_missing[] = "The specified service does not exist as an installed service.";
inline constexpr char registration_unreadable[] = "The registration of the service cannot be read: ";   // then the file
inline constexpr char registration_without_program[] = "The registration of the service names no program: ";
inline constexpr char already_running[] = "An instance of the service is already running.";
inline constexpr char account_missing_for_service[] = "The account of the service does not exist: ";
inline constexpr char host_not_started[] = "The service host could not be started.";
inline constexpr char cannot_start[] = "Cannot start the service";
inline constexpr char stop_unsent[] = "Cannot send the stop request";
inline constexpr char cannot_hand[] = "Cannot hand ";   // then the run folder
inline constexpr char to_the_account[] = " to the account";
inline constexpr char cannot_create[] = "Cannot create ";   // then the path
inline constexpr char cannot_write[] = "Cannot write ";
inline constexpr char cannot_replace[] = "Cannot replace ";
inline constexpr char cannot_remove[] = "Cannot remove ";
// Whether the service runs is unknown: then the file and why.
inline constexpr char run_file_unreadable[] = "The run state of the service cannot be read: ";
inline constexpr char previous_run_ending[] = "The processes of the service's previous run are still being ended.";

// The host side of a service (its set-up fails with these).
inline constexpr char not_started_as_service[] = "The process was not started as a service.";
inline constexpr char lock_unopened[] = "Cannot open the lock of the service: ";

}  // namespace smgr::msg
