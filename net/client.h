#pragma once
// The client side of zovnet for a remote command (-e) and a file send (-f):
// one connection to the daemon, one request, and the process's exit status
// as the outcome. Remote command output goes to out byte for byte; messages
// go to err (and progress lines to out). The speed test is SpeedTest's.

#include <ostream>
#include <string>

#include "net/daemon_link.h"

namespace runtime { class Config; }

namespace net {

class Buffer;

class Client {
public:
    Client(runtime::Config& config, std::ostream& out, std::ostream& err);

    // -e: runs "command" on the daemon's host; its exit status.
    int run_command();
    // -f: sends "file" to "output" on the daemon's host; 0 when it arrived.
    int send_file();

    // The client's exit status for a remote exit code: its low byte, except
    // that a failure whose low byte is 0 ("256") gives 1, and a text that is
    // not a 32-bit number gives 1.
    static int exit_status(const std::string& exit_code);

private:
    // The file transfer once the daemon accepted it; the exit status.
    int transfer(const std::string& file, uint64_t size);
    // Runs the Buffer that sends the file's blocks; why it failed in
    // *failure. *wire_bytes: what went over the connection.
    void send_blocks(const std::string& file, uint64_t size, uint64_t* wire_bytes, std::string* failure);
    // Progress lines (when verbose) until the file is read or the send failed.
    void show_progress(const Buffer& buffer);
    // Reads the daemon's last answer and prints one reason when the
    // transfer failed: the daemon's, else failure (what went wrong here);
    // the exit status.
    int finish_transfer(const std::string& failure);
    bool verbose() const;

    runtime::Config& config_;
    std::ostream& out_;
    std::ostream& err_;
    DaemonLink link_;
};

}  // namespace net
