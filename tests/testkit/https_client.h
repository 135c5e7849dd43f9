#pragma once
// A small HTTPS client for tests and benchmarks: one new connection to a
// loopback port per exchange, the server checked against a given CA, every
// wait bounded by the client's time-out.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/testkit/http_reply.h"
#include "tests/testkit/tls_connection.h"

namespace testkit {

// Ordered name and value pairs: header lines, or form fields.
using Fields = std::vector<std::pair<std::string, std::string>>;

// A form body: each name as given, "=", the value percent-encoded, joined by '&'.
std::string form_body(const Fields& fields);

class HttpsClient {
public:
    HttpsClient(unsigned short port, const std::string& ca_file,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Sends raw and reads one reply: its head and as many bytes as its
    // "Content-Length" says, or everything up to the end of the connection
    // when it has none or until_close is set. A connection or handshake that
    // fails throws std::runtime_error; a write that fails ends the exchange
    // as closed; running out of time leaves what came, with error set.
    HttpReply exchange(const std::string& raw, bool until_close = false) const;

    // The request line, the headers in order, "Content-Length" when there
    // is a body or the method is POST, a blank line and the body.
    HttpReply request(const std::string& method, const std::string& path, const Fields& headers,
                      const std::string& body = "") const;

    unsigned short port() const { return port_; }

private:
    unsigned short port_;
    SslContext context_;
    std::chrono::milliseconds timeout_;
};

}  // namespace testkit
