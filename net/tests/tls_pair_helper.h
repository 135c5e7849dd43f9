#pragma once
// Both ends of one TLS connection over loopback TCP, for tests of the pieces
// that run on a connected stream: the server end with the test certificate,
// the client end trusting the test CA, handshakes done.

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "transport/tls_stream.h"
#include "net/net_config.h"

namespace net_test {

class TlsPair {
public:
    TlsPair();
    ~TlsPair();
    TlsPair(const TlsPair&) = delete;
    TlsPair& operator=(const TlsPair&) = delete;

    // Ends the TCP connection of one end without a TLS close notification.
    static void drop(transport::TlsStream& end);

    boost::asio::io_context io;
    boost::asio::ssl::context server_context;
    boost::asio::ssl::context client_context;
    transport::TlsStream server;
    transport::TlsStream client;
};

// zovnet settings with their defaults, a passphrase, and extra put over them.
void net_settings(net::NetConfig& config,
                  const std::vector<std::pair<std::string, std::string>>& extra = {});

// Text that compresses like a log (lines of counters, words and numbers),
// with a stretch of random bytes every so often; the same for the same size.
std::string log_like(std::size_t size);

}  // namespace net_test
