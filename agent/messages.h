#pragma once
// The texts zovagent answers and logs, one constant per event. Code and
// tests both take them from here, so that each text is written once; the
// success and failure responses every API shares are the runtime's. A text
// that another value follows ends with its separator.

namespace agent::msg {

// Pushes of task state to the consoles (log).
inline constexpr char connection_problem[] = "connection problem!";
inline constexpr char connection_problem_with[] = "connection problem : ";   // then the error
inline constexpr char closing_task_failed[] = "error in closing task";
inline constexpr char closing_task_failed_with[] = "error in closing task : ";   // then the error
inline constexpr char line_count_failed[] = "wc problem : ";                  // then the error
// Traces of a push: a running task's update and a finished task's, the
// data and the whole request sent, the console's answer; then the debug
// lines of a closed task and of a console no longer served.
inline constexpr char update_traced[] = "UPDATE : ";       // then the task id
inline constexpr char end_traced[] = "END : ";             // then the task id
inline constexpr char data_traced[] = "Data: ";
inline constexpr char request_traced[] = "request: ";
inline constexpr char answer_traced[] = "respond: ";
inline constexpr char task_ended[] = "End of task: ";     // then the task id
inline constexpr char pushing_stopped[] = "stopping pushing for: ";   // then the console's host
// The console's acceptance of final records could not be stored.
inline constexpr char delivery_not_stored[] = "cannot store the delivery of task records to ";   // then console, ": ", why

// The API: what a request is refused with (the "response" of the JSON
// answer; the throttle's last word is the runtime's).
inline constexpr char wrong_request[] = "wrong request";
inline constexpr char wrong_passphrase[] = "wrong passphrase";
inline constexpr char no_command[] = "no command found";
inline constexpr char bad_pid[] = "invalid parameter pid";
inline constexpr char task_not_stored[] = "problem during adding task";   // logged with ": " and why
inline constexpr char json_file_not_written[] = "temporary JSON file could not be written: ";   // then why
inline constexpr char file_refused[] = "file refused: only regular files in the download folder are sent";
// A body that found no room among the bodies in flight.
inline constexpr char agent_busy[] = "the agent is busy: try again";

// The API's log: the command asked for, a console registered, the command
// line run (masked), the temporary JSON file, and the reply written.
inline constexpr char command_received[] = "Command: ";
inline constexpr char console_registered[] = "Adding web server to pusher: ";   // then its host
inline constexpr char command_line_run[] = "Real Command: ";
inline constexpr char json_file_created[] = "Creating json file: ";
inline constexpr char reply_traced[] = "Respond : ";
inline constexpr char output_traced[] = "Output look: ";   // a synchronous run's output
inline constexpr char group_not_stored[] = "cannot store the process group of task ";   // then id, ": ", why

// Downloads: the name asked for and its last part, a refusal, and a file
// that could not be read to its end ("download of NAME cut short...").
inline constexpr char download_name[] = "full file name: ";
inline constexpr char download_base_name[] = "file name: ";
inline constexpr char download_refused[] = "get-file refused: ";
inline constexpr char download_of[] = "download of ";
inline constexpr char download_cut_short[] = " cut short: file read failed";

// Start-up and the child of a task.
inline constexpr char temp_files_removed[] = "Removed temporary JSON files left over: ";   // then the count
inline constexpr char group_ending[] = "Ending the process group ";   // then the group,
inline constexpr char of_task[] = " of task ";                         // the task
inline constexpr char left_running[] = ", left running by an earlier run";
inline constexpr char task_error[] = "Task Error: ";   // standard error, then the error
// A detachable task whose tool failed without an error block (log):
// "task ID ended with exit code N; its last line: LINE".
inline constexpr char task_failed[] = "task ";
inline constexpr char task_exit_code[] = " ended with exit code ";
inline constexpr char task_last_line[] = "; its last line: ";

// The repository modes (standard output; the purge is the runtime's).
inline constexpr char repo_reset[] = "repository has been reset";

}  // namespace agent::msg
