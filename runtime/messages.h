#pragma once
// The texts that the programs share through the runtime (start-up, the daemon
// modes, settings every daemon needs), one constant per event. Code and tests
// both take them from here; each program's own texts are in its folder's
// messages.h. A text that follows a program name begins with its blank.

namespace runtime::msg {

inline constexpr char config_unreadable[] = "There is a problem with config file";
inline constexpr char log_unusable[] = "There is a problem with log file";
inline constexpr char exception_in_main[] = "Exception in main: ";
inline constexpr char option_error[] = "Error: ";   // then the option library's text
inline constexpr char daemon_argument_invalid[] =
    "Error with the argument daemon(-d). Valid options are start|stop|status|killpid";
inline constexpr char passphrase_missing[] = "passphrase must be set up";
inline constexpr char listen_address_unknown[] = "listen IP not found";
// A peer that went on guessing after the throttle's last free failure.
inline constexpr char too_many_wrong_passphrases[] = "too many wrong passphrases, connection dropped";

// The daemon modes: start, status, stop and killpid.
inline constexpr char already_running[] = "Process is working already";
inline constexpr char stored_pid[] = "pid: ";
inline constexpr char not_found[] = " not found";
inline constexpr char pid_not_found[] = " pid not found: ";
inline constexpr char stop_not_implemented[] = "Not implemented in Windows";
inline constexpr char pid_deleted[] = " pid has been deleted";

// The repository modes of the console and the agent (standard output), and
// the log of an automatic purge that failed (then the error).
inline constexpr char repo_purged[] = "repository has been purged";
inline constexpr char autopurge_failed[] = "autopurge: ";

// Trace of a compressed JSON reply, inflated again (then the reply).
inline constexpr char inflated_reply_traced[] = "decompressed respond: ";

// The "response" of a JSON reply from the console's or the agent's API.
inline constexpr char operation_done[] = "operation has been executed successfully";
inline constexpr char operation_not_done[] = "operation has not been executed successfully";

}  // namespace runtime::msg
