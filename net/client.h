#pragma once
// The client side of zovnet: one connection to the daemon named by
// "general.remote_address" and "general.remote_port", one request, and the
// process's exit status as the outcome. Remote command output goes to out
// byte for byte; messages go to err (and progress lines to out).

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "transport/deadline_socket.h"
#include "net/message_frame.h"

class Config;

namespace net {

class Client {
public:
    // Connecting and the TLS handshake together may take this long.
    static constexpr std::chrono::seconds connect_timeout{30};

    Client(Config& config, std::ostream& out, std::ostream& err);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // -e: runs "command" on the daemon's host; its exit status.
    int run_command();
    // -f: sends "file" to "output" on the daemon's host; 0 when it arrived.
    int send_file();
    // -t: measures the connection, the network, both disks and the
    // compression levels, and recommends a range of levels.
    int speed_test();

    // Bytes of the speed test's network payload and disk sample (smaller in
    // tests); the generated client file is the largest multiple of 8 below.
    uint64_t test_bytes = 100000000;

    // Writes size bytes of log-like text (compressible as real logs are) to
    // path; throws when the file cannot be written.
    static void write_sample_file(const std::string& path, uint64_t size);

    // The client's exit status for a remote exit code: its low byte, except
    // that a failure whose low byte is 0 ("256") gives 1, and a text that is
    // not a 32-bit number gives 1.
    static int exit_status(const std::string& exit_code);

private:
    // Resolves the daemon's address; false (having said so) when nothing
    // resolves. A resolver error throws.
    bool resolve();
    // TCP connect to the first endpoint that accepts, then the TLS handshake
    // with the daemon's certificate checked against "general.ca".
    void connect();
    // A request of type with the passphrase.
    Tree request(const std::string& type) const;
    // The whole frame of a request; throws when it is longer than a daemon
    // reads before the passphrase check.
    static std::string request_frame(const Tree& request);
    Tree read_reply();
    // The daemon's next frame into *frame; false after printing "json error"
    // (followed by the frame's text when with_text) for one that does not
    // parse.
    bool next_frame(Tree* frame, bool with_text = false);
    // True after printing "Connection error: " and the daemon's text when
    // frame says "success" "false".
    bool refused(const Tree& frame);
    // The daemon's answer to a request read and checked; false once the
    // reason is printed.
    bool accepted();
    // The file transfer once the daemon accepted it; the exit status.
    int transfer(const std::string& file, uint64_t size);
    bool verbose() const;
    // Speed test steps after the acceptance; the exit status.
    int measure(std::chrono::steady_clock::time_point connected);
    uint64_t client_disk_speed(std::string& sample, uint64_t* sample_bytes);
    void compression_speeds(const std::string& sample, uint64_t sample_bytes, uint64_t bottleneck,
                            int* recommended);
    // Closes the connection without a TLS close notification; the error, if any.
    boost::system::error_code close();

    Config& config_;
    std::ostream& out_;
    std::ostream& err_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::resolver::results_type endpoints_;
    std::optional<boost::asio::ssl::context> context_;
    std::unique_ptr<TlsStream> stream_;
};

}  // namespace net
