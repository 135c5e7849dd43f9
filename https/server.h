#pragma once
// The TLS listener of the console and the agent: binds the configured address
// and port, builds the server's TLS context, and keeps exactly one
// asynchronous accept pending on the event loop; every accepted connection
// goes to a new Session made by the program's session factory. When it stops
// it cuts every connection still live and waits until each one's thread has
// let go of the listener, so that whatever the connections use may go after
// it.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "https/connection_limits.h"
#include "https/live_connections.h"
#include "https/session.h"

class Config;
class MemFile;

class Server {
public:
    using SessionFactory = std::function<std::unique_ptr<Session>(
        boost::asio::io_context&, boost::asio::ssl::context&, Config*)>;

    // The factory of a program's own Session type S.
    template <class S>
    static SessionFactory session_factory()
    {
        return [](boost::asio::io_context& io, boost::asio::ssl::context& context, Config* config) {
            return std::unique_ptr<Session>(std::make_unique<S>(io, context, config));
        };
    }

    // Listens and starts accepting; throws with the failing step's text.
    Server(boost::asio::io_context& io, Config* config,
           SessionFactory make_session = session_factory<Session>());
    // Stops, when stop has not been called.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Resolves "general.listener_address" with "general.listener_port" to
    // the first address configured on this host and writes its numeric form
    // back; false when nothing resolves (the setting is left alone).
    static bool resolve_listener_address(boost::asio::io_context& io, Config& config);

    // A listening socket on "general.listener_address" (numeric) and
    // "general.listener_port", with SO_REUSEADDR and the largest backlog.
    // Port 0 binds a port of the system's choice: it becomes the setting,
    // and the log gets listening_line with the bound address and port
    // ("127.0.0.1:40123"), whatever the log level.
    static boost::asio::ip::tcp::acceptor open_acceptor(boost::asio::io_context& io,
                                                        Config& config);
    static constexpr const char* listening_line = "Listening on ";

    // The key password: the setting "general.certkey".
    std::string get_password() const;
    void start_accept();
    void handle_accept(const boost::system::error_code& error);

    // Stops accepting, cuts every connection (its socket is shut down, so a
    // handshake, read or write waiting on it fails at once) and returns once
    // no connection thread uses anything of the server, the event loop or
    // the settings any longer. Call it on the loop's thread or after the
    // loop has stopped; a completion that comes after it leaves the server
    // alone.
    void stop();

    boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor.local_endpoint(); }
    // Connections admitted and not yet ended.
    const ConnectionLimits& connections() const { return *limits_; }
    // The TLS context that every connection of this listener handshakes with.
    boost::asio::ssl::context& tls_context() { return sslContext; }

private:
    void accept_later();
    // Starts the accepted session, or closes its connection at once when it
    // is over a cap.
    void admit(std::unique_ptr<Session> session);

    Config* config;
    void* repo = nullptr;
    MemFile* memFile = nullptr;
    boost::asio::io_context* io;
    SessionFactory make_session_;
    // The session whose socket the pending accept fills.
    std::unique_ptr<Session> pending_;
    std::shared_ptr<ConnectionLimits> limits_;
    std::shared_ptr<LiveConnections> live_ = LiveConnections::make();
    // Cleared by stop: completions that come later leave the server alone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    boost::asio::steady_timer retry_timer_;
    // Set while accepting fails for want of descriptors or memory: the
    // failure is logged once, not on every retry.
    bool accept_failing_ = false;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ssl::context sslContext;
};
