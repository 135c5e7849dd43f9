#pragma once
// A client's one connection to the daemon named by "general.remote_address"
// and "general.remote_port": the address, the TLS handshake with the daemon's
// certificate checked against "general.ca", request frames and the daemon's
// answers. What goes wrong is printed to err.

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/message_frame.h"
#include "transport/tls_stream.h"

namespace runtime { class Config; }

namespace net {

class DaemonLink {
public:
    // Connecting and the TLS handshake together may take this long.
    static constexpr std::chrono::seconds connect_timeout{30};

    DaemonLink(runtime::Config& config, std::ostream& err);
    ~DaemonLink();
    DaemonLink(const DaemonLink&) = delete;
    DaemonLink& operator=(const DaemonLink&) = delete;

    // Resolves the daemon's address; false (having said so) when nothing
    // resolves. A resolver error throws.
    bool resolve();
    // TCP connect to the first endpoint that accepts, then the TLS handshake.
    void connect();
    // A request of type with the passphrase.
    Tree request(const std::string& type) const;
    // The whole frame of a request; throws when it is longer than a daemon
    // reads before the passphrase check.
    static std::string request_frame(const Tree& request);
    // Writes bytes (a frame, or a length) to the daemon.
    void send(const std::string& bytes);
    void send(const char* data, std::size_t size);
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
    // Closes the connection without a TLS close notification; the error, if any.
    boost::system::error_code close();
    // Closes the connection at the end of a request and logs it.
    void close_and_log();

    transport::TlsStream& stream() { return *stream_; }

private:
    runtime::Config& config_;
    std::ostream& err_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::resolver::results_type endpoints_;
    std::optional<boost::asio::ssl::context> context_;
    std::unique_ptr<transport::TlsStream> stream_;
};

}  // namespace net
