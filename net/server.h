#pragma once
// The zovnet daemon's TLS listener: a Listener whose connections are zovnet
// sessions (see transport/listener.h for the TLS context, the accept loop,
// the caps and the stop).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/listener.h"

namespace runtime { class Config; }

namespace net {

class Server {
public:
    // Listens and starts accepting; throws with the failing step's text.
    Server(boost::asio::io_context& io, runtime::Config* config);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // See Listener::stop (a speed test or a command still running is waited
    // for).
    void stop() { listener_.stop(); }

    boost::asio::ip::tcp::endpoint local_endpoint() const { return listener_.local_endpoint(); }
    // Connections admitted and not yet ended.
    const transport::ConnectionLimits& connections() const { return listener_.connections(); }

private:
    transport::Listener listener_;
};

}  // namespace net
