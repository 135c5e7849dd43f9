#pragma once
// The listening side of a stand-in TLS server for tests.

#include <chrono>
#include <memory>
#include <string>

#include "tests/testkit/tls_connection.h"

namespace testkit {

// A server context with cert_file's chain and key_file's key, opened with
// password when it is encrypted. Throws std::runtime_error on failure.
SslContext server_context(const std::string& cert_file, const std::string& key_file,
                          const std::string& password);

// A socket listening on a free port of 127.0.0.1 whose connections are
// served over TLS with the given certificate.
class TlsListener {
public:
    TlsListener(const std::string& cert_file, const std::string& key_file,
                const std::string& password, int backlog = 16);
    ~TlsListener();
    TlsListener(const TlsListener&) = delete;
    TlsListener& operator=(const TlsListener&) = delete;

    unsigned short port() const { return port_; }
    // The next connection with its handshake done, or nullptr when none
    // came within timeout_ms. Throws std::runtime_error when the handshake
    // of the connection that came fails.
    std::unique_ptr<TlsConnection> accept(int timeout_ms, std::chrono::milliseconds io_timeout);

private:
    SslContext context_;
    int fd_ = -1;
    unsigned short port_ = 0;
};

}  // namespace testkit
