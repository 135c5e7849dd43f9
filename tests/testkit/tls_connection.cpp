/*
 * Wraps an OpenSSL SSL object on a blocking loopback socket with a time-out on every wait. Each
 * constructor hands its descriptor to the private Adopt constructor, which takes the descriptor
 * over, sets socket time-outs and creates the SSL; the caller's constructor then runs SSL_connect,
 * or accept runs SSL_accept. Reads go through read_more, which appends decrypted bytes to rest;
 * read_reply and wait_closed loop over it against a single deadline. Context factories and a table
 * of client offers serve TLS policy tests.
 */
#include "tests/testkit/tls_connection.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>

#include "tests/testkit/http_reply.h"
#include "tests/testkit/testkit.h"

namespace testkit {

namespace {

bool wait_readable(int fd, int timeout_ms)
{
    // poll also reports a hang-up or an error as ready, and SSL_read then sees the end; a negative
    // timeout_ms waits without limit.
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, timeout_ms) > 0;
}

void set_io_timeout(int fd, std::chrono::milliseconds timeout)
{
    const auto ms = timeout.count();
    // SO_RCVTIMEO and SO_SNDTIMEO bound each blocking recv and send inside OpenSSL, handshakes
    // included. For example, 1500 ms becomes 1 s and 500000 µs, and zero means no limit.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int ms_left(std::chrono::steady_clock::time_point until)
{
    // The duration is truncated to whole milliseconds, so less than 1 ms left gives 0 and callers
    // treat the deadline as passed; once the deadline is past the value is negative.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                until - std::chrono::steady_clock::now())
                                .count());
}

std::chrono::steady_clock::time_point after_ms(int timeout_ms)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
}

std::string ssl_error_text_of(unsigned long code)
{
    char text[256] = {0};
    // The text is cut to fit the 256-byte buffer and always ends in a terminating zero.
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Why SSL_read found the connection over: "" for a close notification or an
// end without one (as a peer that just closes its socket makes).
std::string end_reason(int ssl_error)
{
    const unsigned long queued = ERR_peek_error();
    switch (ssl_error) {
    // The peer sent its close notification.
    case SSL_ERROR_ZERO_RETURN:
        return "";
    case SSL_ERROR_SSL:
        // Depending on the library, an end without notification shows either as this reason or as
        // the SYSCALL case with nothing queued and errno 0; read_more clears errno before SSL_read
        // for that check.
        if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return "";
        return "read: " + ssl_error_text_of(queued);
    case SSL_ERROR_SYSCALL:
        if (queued == 0 && errno == 0)
            return "";
        return std::string("read: ") + std::strerror(errno);
    default:
        return "read: SSL error " + std::to_string(ssl_error);
    }
}

}  // namespace

std::string ssl_error_text()
{
    // ERR_get_error removes the earliest entry in this thread's queue; with the queue empty, its
    // code is 0.
    return ssl_error_text_of(ERR_get_error());
}

SslContext client_context(const std::string& ca_file, int max_version)
{
    SslContext context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context)
        throw std::runtime_error("client context: " + ssl_error_text());
    if (max_version)
        SSL_CTX_set_max_proto_version(context.get(), max_version);
    // Only ca_file is trusted because no default paths are loaded, and with SSL_VERIFY_PEER and no
    // callback a failed chain check makes the handshake fail.
    if (SSL_CTX_load_verify_locations(context.get(), ca_file.c_str(), nullptr) != 1)
        throw std::runtime_error("CA: " + ssl_error_text());
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

SslContext offering_context(int max_version, const std::string& cipher_list)
{
    SslContext context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context)
        throw std::runtime_error("client context: " + ssl_error_text());
    // Security level 0 lets the library offer old versions and weak suites that its default level
    // would drop, so any refusal comes from the server.
    SSL_CTX_set_security_level(context.get(), 0);
    if (max_version) {
        // The floor is lowered to TLS 1.0 only with an explicit ceiling, so the TLS 1.1 row can
        // really offer 1.1.
        SSL_CTX_set_min_proto_version(context.get(), TLS1_VERSION);
        SSL_CTX_set_max_proto_version(context.get(), max_version);
    }
    if (!cipher_list.empty() && SSL_CTX_set_cipher_list(context.get(), cipher_list.c_str()) != 1)
        throw std::runtime_error("cipher list: " + ssl_error_text());
    // Without verification, the server's certificate never decides whether a policy row is taken
    // or refused.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    return context;
}

// The last row's @SECLEVEL=0 inside the cipher string also sets the context's security level when
// the list is applied.
const TlsOffer tls_policy_offers[] = {
    {"TLS 1.3", 0, "", true},
    {"TLS 1.2, ECDHE with AES-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
    {"TLS 1.2, ECDHE with ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
    {"only CBC suites", TLS1_2_VERSION,
     "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA", false},
    {"only static RSA suites", TLS1_2_VERSION,
     "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA", false},
    {"TLS 1.1 at most", TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false},
};
const std::size_t tls_policy_offer_count = sizeof tls_policy_offers / sizeof tls_policy_offers[0];

TlsConnection::TlsConnection(Adopt, SslContext context, int fd, std::chrono::milliseconds io_timeout)
    : context_(std::move(context)), fd_(fd)
{
    // Writes to a connection that the peer has closed must fail, not end
    // the test or benchmark.
    ignore_sigpipe();
    // A failed connect_loopback passes -1 here; nothing is open then, so nothing is closed.
    if (fd_ < 0)
        throw std::runtime_error("connect failed");
    // A peer that never answers must not hold the test.
    set_io_timeout(fd_, io_timeout);
    ssl_ = SSL_new(context_.get());
    if (!ssl_) {
        ::close(fd_);
        throw std::runtime_error("SSL_new: " + ssl_error_text());
    }
    // The SSL reads and writes fd directly, while the descriptor stays owned by this object and is
    // closed in the destructor or in drop.
    SSL_set_fd(ssl_, fd_);
}

TlsConnection::TlsConnection(const SslContext& context, unsigned short port,
                             std::chrono::milliseconds io_timeout)
    : TlsConnection(Adopt{}, context, connect_loopback(port), io_timeout)
{
    // The delegated constructor has finished, so if this throws the destructor runs, freeing ssl_
    // and closing the socket.
    if (SSL_connect(ssl_) != 1)
        throw std::runtime_error("handshake: " + ssl_error_text());
}

TlsConnection::TlsConnection(unsigned short port, const std::string& ca_file, int max_version)
    : TlsConnection(client_context(ca_file, max_version), port)
{
}

TlsConnection::TlsConnection(int connected_fd, const std::string& ca_file)
    : TlsConnection(Adopt{}, client_context(ca_file), connected_fd, default_io_timeout)
{
    if (SSL_connect(ssl_) != 1)
        throw std::runtime_error("handshake: " + ssl_error_text());
}

TlsConnection::TlsConnection(int connected_fd, const SslContext& context, SSL_SESSION* resume)
    : TlsConnection(Adopt{}, context, connected_fd, default_io_timeout)
{
    // SSL_set_session must come before SSL_connect; whether the server resumes the session shows
    // only after the handshake.
    if (resume && SSL_set_session(ssl_, resume) != 1)
        throw std::runtime_error("resume: " + ssl_error_text());
    if (SSL_connect(ssl_) != 1)
        throw std::runtime_error("handshake: " + ssl_error_text());
}

std::unique_ptr<TlsConnection> TlsConnection::accept(const SslContext& context, int accepted_fd,
                                                     std::chrono::milliseconds io_timeout)
{
    // new is used because the Adopt constructor is private; when SSL_accept fails and this throws,
    // the unique_ptr deletes the connection and so closes its socket.
    std::unique_ptr<TlsConnection> connection(new TlsConnection(Adopt{}, context, accepted_fd, io_timeout));
    if (SSL_accept(connection->ssl_) != 1)
        throw std::runtime_error("handshake: " + ssl_error_text());
    return connection;
}

TlsConnection::~TlsConnection()
{
    if (ssl_)
        SSL_free(ssl_);
    if (fd_ >= 0)
        ::close(fd_);
}

void TlsConnection::send(const std::string& data)
{
    // Without partial writes enabled, SSL_write returns only after writing everything or on
    // failure, so any other result is an error.
    if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
        throw std::runtime_error("write failed: " + ssl_error_text());
}

int TlsConnection::read_more(int timeout_ms)
{
    // After drop, ssl_ is null and the connection counts as ended.
    if (!ssl_)
        return 0;
    // Bytes that OpenSSL has already decrypted are no longer on the socket, so polling first would
    // wait for data that is already here.
    if (SSL_pending(ssl_) == 0 && !wait_readable(fd_, timeout_ms))
        return -1;
    char buf[16384];
    // Cleared so that end_reason can tell a bare end of stream, where errno stays 0, from a system
    // error.
    errno = 0;
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
        rest.append(buf, static_cast<std::size_t>(n));
        return 1;
    }
    const int reason = SSL_get_error(ssl_, n);
    if (reason == SSL_ERROR_WANT_READ) {
        // The socket's own time-out ran out inside a record (or after a
        // record that carried no data, such as a session ticket).
        ERR_clear_error();
        return -1;
    }
    error = end_reason(reason);
    ERR_clear_error();
    return 0;
}

std::string TlsConnection::read_reply(int timeout_ms)
{
    const auto until = after_ms(timeout_ms);
    for (;;) {
        const std::size_t length = http_message_length(rest);
        if (length != std::string::npos) {
            // Bytes past the message stay in rest for the next call, so pipelined replies are
            // returned one by one.
            std::string reply = rest.substr(0, length);
            rest.erase(0, length);
            return reply;
        }
        const int left = ms_left(until);
        // A single deadline covers all reads, so timeout_ms bounds the whole reply rather than
        // each read.
        if (left <= 0 || read_more(left) != 1)
            return "";
    }
}

bool TlsConnection::wait_closed(int timeout_ms)
{
    const auto until = after_ms(timeout_ms);
    for (;;) {
        const int left = ms_left(until);
        if (left <= 0)
            return false;
        const int r = read_more(left);
        // Data that arrives before the end is kept in rest, and the loop goes on.
        if (r == 0)
            return true;
        if (r < 0)
            return false;
    }
}

void TlsConnection::close_notify()
{
    if (ssl_)
        SSL_shutdown(ssl_);
}

void TlsConnection::drop()
{
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
    // SSL_free without SSL_shutdown sends no notification. Clearing both members keeps the
    // destructor and read_more from touching them again, and a second drop frees nothing.
    SSL_free(ssl_);
    ssl_ = nullptr;
}

}  // namespace testkit
