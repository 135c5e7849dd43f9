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

#include "https/deadline_socket.h"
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
    Tree read_reply();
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
