#pragma once
// The TLS listener of every daemon: binds "general.listener_address" and
// "general.listener_port", makes the server's TLS context from the
// certificate settings, and keeps exactly one asynchronous accept pending on
// the event loop. Each accepted connection is held to the caps (so many
// from one address, so many in all) and then handed to a new session of the
// program's protocol, made by its factory, which lives on the event loop
// until its opening is in (see Connection). Accepting that fails for want of
// descriptors or memory is tried again a moment later. When it stops it cuts
// every connection still live and waits until each one's thread has let go
// of the listener, so that whatever the connections use may go after it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "transport/connection.h"
#include "transport/connection_limits.h"

namespace runtime { class Config; }

namespace transport {

class ListenerState;

class Listener {
public:
    // A new session of the protocol, over the listener's TLS context.
    using Factory = std::function<std::unique_ptr<Connection>(boost::asio::ssl::context&)>;

    // Raises the process's descriptor limit to its most, binds, loads the
    // certificate chain and key (debug lines runtime::msg::listener_setting_up
    // and listener_accepting around it) and starts accepting; throws
    // with the failing step's text. The caps come from
    // ConnectionLimits::per_address_key and ConnectionLimits::total_key; the
    // cap in all never goes above what the descriptor limit leaves free (and
    // is that when it is not set).
    Listener(boost::asio::io_context& io, runtime::Config& config, Factory make_connection);
    // Stops, when stop has not been called.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Resolves "general.listener_address" with "general.listener_port" to
    // the first address configured on this host and writes its numeric form
    // back; false when nothing resolves (the setting is left alone).
    static bool resolve_listener_address(boost::asio::io_context& io, runtime::Config& config);

    // A listening socket on "general.listener_address" (numeric) and
    // "general.listener_port", with SO_REUSEADDR and the largest backlog, in
    // blocking mode. Port 0 binds a port of the system's choice: it becomes
    // the setting, and the log gets listening_line with the bound address
    // and port ("127.0.0.1:40123"), whatever the log level.
    static boost::asio::ip::tcp::acceptor open_acceptor(boost::asio::io_context& io,
                                                        runtime::Config& config);
    static constexpr const char* listening_line = "Listening on ";

    // The key password: the setting "general.certkey".
    std::string get_password() const;

    // Stops accepting, cuts every connection (its socket is closed on the
    // event loop or shut down under its thread, so whatever waits on it
    // fails at once) and returns once no connection thread uses anything of
    // the listener, the event loop or the settings any longer. Call it on
    // the loop's thread or after the loop has stopped; a completion that
    // comes after it leaves the listener alone.
    void stop();

    boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
    // Connections admitted and not yet ended.
    const ConnectionLimits& connections() const { return *limits_; }
    // The TLS context that every connection handshakes with.
    boost::asio::ssl::context& tls_context() { return context_; }
    // Times a connection went from the event loop to a connection thread (a
    // first request, or a kept connection's that came while it waited on
    // the loop), and times a kept connection went back to the loop.
    std::size_t thread_hand_offs() const;
    std::size_t loop_returns() const;

private:
    void start_accept();
    void handle_accept(const boost::system::error_code& error);
    void accept_later();
    // Starts the accepted connection, or closes it at once when it is over a
    // cap.
    void admit(std::unique_ptr<Connection> connection);

    runtime::Config& config_;
    boost::asio::io_context& io_;
    Factory make_connection_;
    std::shared_ptr<ConnectionLimits> limits_;
    std::shared_ptr<ListenerState> state_;
    // Cleared by stop: completions that come later leave the listener alone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    boost::asio::ssl::context context_;
    // The connection whose socket the pending accept fills.
    std::unique_ptr<Connection> pending_;
    boost::asio::steady_timer retry_timer_;
    // Set while accepting fails for want of descriptors or memory: the
    // failure is logged once, not on every retry.
    bool accept_failing_ = false;
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace transport
