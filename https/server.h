#pragma once
// The HTTPS listener of the console and the agent: a Listener whose
// connections are sessions of the program's own Session type (see
// transport/listener.h for the TLS context, the accept loop, the caps and
// the stop).

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "https/session.h"
#include "transport/listener.h"

namespace runtime { class Config; }

namespace https {

class Server {
public:
    using SessionFactory = std::function<std::unique_ptr<Session>(
        boost::asio::io_context&, boost::asio::ssl::context&, runtime::Config*)>;

    // The factory of a program's own Session type S, made as
    // S(io, context, config, context_args...): each program hands its
    // sessions what they work with (the console and the agent their
    // Services, a plain Session its static files) as typed arguments, copied
    // into the factory.
    template <class S, class... Args>
    static SessionFactory session_factory(Args... context_args)
    {
        return [context_args...](boost::asio::io_context& io, boost::asio::ssl::context& context,
                                 runtime::Config* config) {
            return std::unique_ptr<Session>(std::make_unique<S>(io, context, config, context_args...));
        };
    }

    // Listens and starts accepting; throws with the failing step's text
    // (no "Repo" in the registry: std::out_of_range).
    Server(boost::asio::io_context& io, runtime::Config* config,
           SessionFactory make_session = session_factory<Session>());
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // See Listener::stop.
    void stop() { listener_.stop(); }

    boost::asio::ip::tcp::endpoint local_endpoint() const { return listener_.local_endpoint(); }
    // Connections admitted and not yet ended.
    const transport::ConnectionLimits& connections() const { return listener_.connections(); }
    // The TLS context that every connection of this listener handshakes with.
    boost::asio::ssl::context& tls_context() { return listener_.tls_context(); }
    // See Listener::thread_hand_offs and Listener::loop_returns.
    std::size_t thread_hand_offs() const { return listener_.thread_hand_offs(); }
    std::size_t loop_returns() const { return listener_.loop_returns(); }

private:
    transport::Listener listener_;
};

}  // namespace https
