#pragma once
// The zovnet daemon's TLS listener: binds "general.listener_address" and
// "general.listener_port", builds the TLS context once, and keeps exactly
// one asynchronous accept pending on the event loop; every accepted
// connection becomes a Session that serves itself from there on. When it
// stops it cuts every connection still live and waits until each one's
// thread has let go of the listener.

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "https/live_connections.h"
#include "net/session.h"

class Config;

namespace net {

class Server {
public:
    // Listens and starts accepting; throws with the failing step's text.
    Server(boost::asio::io_context& io, Config* config);
    // Stops, when stop has not been called.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The key password: the setting "general.certkey".
    std::string get_password() const;
    void start_accept();
    void handle_accept(const boost::system::error_code& error);

    // Stops accepting, cuts every connection and returns once no connection
    // thread uses anything of the server, the event loop or the settings any
    // longer (a speed test or a command still running is waited for). Call
    // it on the loop's thread or after the loop has stopped.
    void stop();

    boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor.local_endpoint(); }

private:
    void accept_later();

    Config* config;
    boost::asio::io_context* io;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ssl::context sslContext;
    // The session whose socket the pending accept fills.
    std::unique_ptr<Session> pending_;
    boost::asio::steady_timer retry_timer_;
    std::shared_ptr<LiveConnections> live_ = LiveConnections::make();
    // Cleared by stop: a completion that comes after it (the
    // cancelled accept) leaves the server alone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace net
