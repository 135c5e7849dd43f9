#pragma once
// The texts that the programs share through the runtime (start-up, the daemon
// modes, settings every daemon needs), one constant per event. Code and tests
// both take them from here; each program's own texts are in its folder's
// messages.h. A text that follows a program name begins with its blank.

namespace runtime::msg {

inline constexpr char config_unreadable[] = "There is a problem with config file";
inline constexpr char log_unusable[] = "There is a problem with log file";
inline constexpr char exception_in_main[] = "Exception in main: ";
// Standard error: then what failed (the option library's text, an error at
// the top of a program, a file send that failed).
inline constexpr char error_prefix[] = "Error: ";
inline constexpr char daemon_argument_invalid[] =
    "Error with the argument daemon(-d). Valid options are start|stop|status|killpid";
inline constexpr char passphrase_missing[] = "passphrase must be set up";
inline constexpr char listen_address_unknown[] = "listen IP not found";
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

// The log of a connection, in every daemon: its handshake (then the peer),
// the error that ended it (then why), and its close.
inline constexpr char connection_handshake[] = "Connection handshake: ";
inline constexpr char session_error[] = "Session Error: ";
inline constexpr char closing_connection[] = "Closing connection";
inline constexpr char closing_connection_error[] = "Closing connection error";

// The listener's log, in every daemon: set-up, the accept loop, and
// connections it refused or could not serve (then why).
inline constexpr char listener_setting_up[] = "Setting connection up";
inline constexpr char listener_accepting[] = "Start accepting connection";
inline constexpr char accept_paused[] = "Cannot accept connections for now: ";
inline constexpr char connection_refused[] = "Connection refused: ";
inline constexpr char session_not_created[] = "Cannot create session: ";
inline constexpr char thread_not_started[] = "Cannot start connection thread: ";

// The HTTP log of the console and the agent: the request as it comes in
// (its head, the body still due, a request read too far, the parse), who
// serves it, and the static file looked up for it.
inline constexpr char request_again_traced[] = "next attempt HTTP request : ";
inline constexpr char request_traced[] = "HTTP request : ";
inline constexpr char body_due[] = "Additional data: ";            // then the bytes, or the data
inline constexpr char chunk_due[] = "Additional chunk data: ";     // the same, when some came
inline constexpr char next_chunk[] = "Next chunk: ";
inline constexpr char head_parsed[] = "Parsed http: ";             // then the length,
inline constexpr char bytes_word[] = " bytes";                     // and this
inline constexpr char uri_traced[] = "URI: ";
inline constexpr char keep_alive[] = "Connection: keep-alive";
inline constexpr char thread_got[] = "Starting thread got: ";      // then the length,
inline constexpr char bytes_from[] = " bytes from: ";              // and the peer
inline constexpr char thread_peer_unknown[] = "Starting thread with unknown host";
inline constexpr char compression_flag[] = "Compression: ";        // then 1 or 0
inline constexpr char request_handled[] = "API processed";
inline constexpr char file_requested[] = "File requested: ";
inline constexpr char file_on_disk[] = "File in FS: ";
inline constexpr char file_not_on_disk[] = "File in FS not found";
inline constexpr char file_in_archive[] = "File in memory: ";
inline constexpr char file_not_in_archive[] = "File in memory not found";

// The repository a repository mode works on (log), and the standard error
// of a settings file that cannot be read, of a log writer that failed, of
// a child that could not be started and of tagged output that could not be
// parsed.
inline constexpr char repo_used[] = "Used repo: ";
inline constexpr char config_read_failed[] = "Error in Config::read_config: ";
inline constexpr char log_writer_failed[] = "EXEPTION: ";   // then the error, or:
inline constexpr char unknown_error[] = "unknown error";
inline constexpr char bad_exec[] = "Bad exec: ";
inline constexpr char tag_error[] = "TAG ERROR!!!";

// Trace of what a child wrote (a remote command's or a service's program).
inline constexpr char output_traced[] = "output: ";

// The "response" of a JSON reply from the console's or the agent's API.
inline constexpr char operation_done[] = "operation has been executed successfully";
inline constexpr char operation_not_done[] = "operation has not been executed successfully";

}  // namespace runtime::msg
