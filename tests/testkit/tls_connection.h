#pragma once
// One TLS connection over a blocking loopback socket, for either side of a
// test: every send is one TLS record, every wait is bounded.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace testkit {

using SslContext = std::shared_ptr<SSL_CTX>;

// A client context that checks the peer against ca_file alone; max_version
// 0 leaves the library's range. Throws std::runtime_error on failure.
SslContext client_context(const std::string& ca_file, int max_version = 0);

// A client context that offers only what a TLS policy test names: protocol
// versions up to max_version (0: the library's range; from TLS 1.0 when
// given) and, below TLS 1.3, the suites of cipher_list ("" leaves the
// library's). Old versions and suites are allowed at the client's end; the
// peer is not verified. Throws std::runtime_error on failure.
SslContext offering_context(int max_version, const std::string& cipher_list);

// One row of a TLS policy table: what a client offers and whether a server
// of this system must take it.
struct TlsOffer {
    const char* what;
    int max_version;
    const char* cipher_list;
    bool taken;
};
// The rows every listener is held to: TLS 1.3 and TLS 1.2 with ECDHE and an
// AEAD cipher are taken; only CBC suites, only static RSA suites, or TLS
// 1.1 at most are refused.
extern const TlsOffer tls_policy_offers[];
extern const std::size_t tls_policy_offer_count;

// The OpenSSL error queue's latest entry as text.
std::string ssl_error_text();

class TlsConnection {
public:
    // How long a single blocking read or write may take unless told.
    static constexpr std::chrono::milliseconds default_io_timeout{10000};

    // Connects to 127.0.0.1:port and handshakes, trusting ca_file.
    // Throws std::runtime_error on failure.
    TlsConnection(unsigned short port, const std::string& ca_file, int max_version = 0);
    // The same over a TCP connection already made (the connection takes fd over).
    TlsConnection(int connected_fd, const std::string& ca_file);
    // A client of context over a TCP connection already made (taken over),
    // offering resume (when not null) for an abbreviated handshake, as a
    // browser does when it comes back to a server.
    TlsConnection(int connected_fd, const SslContext& context, SSL_SESSION* resume);
    // A client of context over a new connection to 127.0.0.1:port.
    TlsConnection(const SslContext& context, unsigned short port,
                  std::chrono::milliseconds io_timeout = default_io_timeout);
    // The server's side of an accepted connection (taken over): handshakes,
    // throws std::runtime_error when that fails.
    static std::unique_ptr<TlsConnection> accept(const SslContext& context, int accepted_fd,
                                                 std::chrono::milliseconds io_timeout);
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // data as one TLS record; throws std::runtime_error when it cannot go.
    void send(const std::string& data);
    // One read into rest: 1 data came, 0 the connection ended (error
    // explains an end that was not clean), -1 nothing within timeout_ms.
    int read_more(int timeout_ms);
    // One HTTP message (head and "Content-Length" body) taken from rest;
    // "" when the connection ended or nothing whole came within timeout_ms.
    std::string read_reply(int timeout_ms = 5000);
    // True when the peer ends the connection within timeout_ms; what came
    // before the end is appended to rest.
    bool wait_closed(int timeout_ms = 5000);
    // Sends the TLS close notification.
    void close_notify();
    // Ends the TCP connection without a TLS close notification.
    void drop();

    SSL* ssl() { return ssl_; }
    std::string rest;    // bytes received but not yet returned
    std::string error;   // why the connection ended, when it was not clean

private:
    struct Adopt {};
    // Takes fd over and readies TLS on it, before either side's handshake.
    TlsConnection(Adopt, SslContext context, int fd, std::chrono::milliseconds io_timeout);

    SslContext context_;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

}  // namespace testkit
