/*
 * Serves TLS on a loopback port of the system's choice, for tests that play the server.
 * server_context loads a certificate chain and a password-protected key, and TlsListener binds and
 * listens with that context. Its accept waits for one client and hands the socket to
 * TlsConnection::accept for the handshake.
 */
#include "tests/testkit/tls_listener.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/testkit/testkit.h"

namespace testkit {

namespace {

int password_callback(char* buf, int size, int, void* userdata)
{
    const std::string& password = *static_cast<const std::string*>(userdata);
    // A password longer than OpenSSL's buffer is cut to size bytes; no terminating zero is needed
    // because the length is returned.
    const int n = std::min(size, static_cast<int>(password.size()));
    std::memcpy(buf, password.data(), static_cast<std::size_t>(n));
    return n;
}

}  // namespace

SslContext server_context(const std::string& cert_file, const std::string& key_file,
                          const std::string& password)
{
    SslContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context)
        throw std::runtime_error("server context: " + ssl_error_text());
    // The key is read here and now: the password is needed only meanwhile.
    std::string key_password = password;
    SSL_CTX_set_default_passwd_cb(context.get(), password_callback);
    // userdata points at a local copy, so both settings are cleared right after loading and the
    // context keeps no pointer to freed memory.
    SSL_CTX_set_default_passwd_cb_userdata(context.get(), &key_password);
    const bool loaded =
        SSL_CTX_use_certificate_chain_file(context.get(), cert_file.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(context.get(), key_file.c_str(), SSL_FILETYPE_PEM) == 1;
    SSL_CTX_set_default_passwd_cb_userdata(context.get(), nullptr);
    SSL_CTX_set_default_passwd_cb(context.get(), nullptr);
    if (!loaded)
        throw std::runtime_error("server certificate: " + ssl_error_text());
    return context;
}

TlsListener::TlsListener(const std::string& cert_file, const std::string& key_file,
                         const std::string& password, int backlog)
    : context_(server_context(cert_file, key_file, password))
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A failed socket call leaves fd_ at -1, and bind_loopback throws before listen is reached.
    port_ = bind_loopback(fd_, "listen failed");
    if (::listen(fd_, backlog) != 0) {
        ::close(fd_);
        throw std::runtime_error("listen failed");
    }
}

TlsListener::~TlsListener()
{
    ::close(fd_);
}

std::unique_ptr<TlsConnection> TlsListener::accept(int timeout_ms,
                                                   std::chrono::milliseconds io_timeout)
{
    pollfd ready{fd_, POLLIN, 0};
    // A time-out or a poll error gives nullptr, as does a failed accept; a failed handshake throws
    // instead.
    if (::poll(&ready, 1, timeout_ms) <= 0)
        return nullptr;
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0)
        return nullptr;
    return TlsConnection::accept(context_, fd, io_timeout);
}

}  // namespace testkit
