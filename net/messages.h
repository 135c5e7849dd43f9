#pragma once
// The texts zovnet prints, logs and answers, one constant per event. Code and
// tests both take them from here, so that each text is written once. A text
// that another value follows ends with its separator; one that follows a
// value begins with its blank.

namespace net::msg {

// Settings of the client modes (standard error at start-up; the passphrase
// is the runtime's).
inline constexpr char remote_address_missing[] = "remote address must be set up";
inline constexpr char remote_port_missing[] = "remote port must be set up";

// Daemon: the answers a client reads under "respond".
inline constexpr char accepted[] = "OK";
inline constexpr char refused[] = "Incorrect passphrase, connection refused";
inline constexpr char missing_folder[] = "Directory is not exist";
inline constexpr char target_is_folder[] = " is a folder";   // after the target
inline constexpr char cannot_run[] = "Cannot run the command: ";   // also in the command's output

// Daemon log: the passphrase (the connection's log is the runtime's).
inline constexpr char password_accepted[] = "password accepted";
inline constexpr char password_not_accepted[] = "password not accepted";

// Daemon log: the speed test.
inline constexpr char got_test[] = "Got test: ";
inline constexpr char network_test[] = "network speed test";
inline constexpr char disk_test[] = "disk speed test: ";
inline constexpr char long_test[] = "long test";

// Daemon log: a command (its output is traced as the runtime's).
inline constexpr char got_command[] = "Got command: ";
inline constexpr char exit_code[] = "exit_code: ";
inline constexpr char client_gone[] = "The client of the command has gone: the command is ended";

// Daemon log: a file.
inline constexpr char got_file[] = "Got file : ";
inline constexpr char compression[] = "compression : ";
inline constexpr char size[] = "size : ";
inline constexpr char syncing_buffers[] = "Syncronisation buffers";
inline constexpr char renaming[] = "Renaming tmp to real file name";
inline constexpr char got_bytes[] = "got bytes(with headers): ";
inline constexpr char file_alignment[] = "file alignment ";   // then the granularity
inline constexpr char decompression_failed[] = "compress error";
// Daemon: the answer to a file of no bytes whose stream still sends blocks.
inline constexpr char empty_file_with_blocks[] = "an empty file has no blocks";

// Client: every operation.
inline constexpr char address_not_found[] = "IP not found";
inline constexpr char json_error[] = "json error";
inline constexpr char connection_error[] = "Connection error: ";
inline constexpr char error[] = "Error ";          // remote command and speed test; a file send's is the runtime's

// Client: remote command.
inline constexpr char shutdown_error[] = "Shutdown Error: ";

// Client: file send.
inline constexpr char file_word[] = "File ";
inline constexpr char not_found[] = " is not found";   // after "File " and the name
inline constexpr char wait_for_sync[] = "Wait for sync with target host";
inline constexpr char file_size[] = "File size: ";
inline constexpr char send_bytes[] = "Send bytes: ";
inline constexpr char server_error[] = "Server error: ";
inline constexpr char send_done[] = "Done";

// Client: speed test, line by line.
inline constexpr char connection_time[] = "Connection: ";
inline constexpr char response_time[] = "Response: ";
inline constexpr char milliseconds[] = " ms";
inline constexpr char network_speed[] = "Network speed test: ";
inline constexpr char speed_unit[] = " Mb/sec";
inline constexpr char creating_temp_file[] = "Creating temp file: ";
inline constexpr char client_file_invalid[] = "Argument client-file must be a filename";
inline constexpr char client_disk_speed[] = "Disk read speed test, client side: ";
inline constexpr char server_disk_speed[] = "Server disk speed test, server side: ";
inline constexpr char compression_error[] = "Compression speed test error";
inline constexpr char compression_speed[] = "Compression speed test ";
inline constexpr char level_separator[] = " : ";   // after the level
inline constexpr char time_test[] = "Time speed test ";
inline constexpr char long_running[] = "Long running test for ";
inline constexpr char minutes[] = " minute(s): ";
inline constexpr char recommended_level[] = "Please use compression level: 0-";
inline constexpr char test_done[] = "done ";

// Progress line of a file transfer: pct, then these between the figures.
inline constexpr char progress_disk[] = "% Disk: ";
inline constexpr char progress_network[] = " Mb/s Network: ";
inline constexpr char progress_compression[] = " Mb/s Compression: ";

}  // namespace net::msg
